"""setup.py's build of the modules, without building them: a configure that failed is run
again by the next install, and missing build dependencies are all named before configuring.
Each test works on a copy of setup.py in a temporary directory, beside a small stand-in
project, so the checkout is never written."""
import importlib.util
import os
import shutil
import sys

import pytest
import setuptools
from setuptools import Distribution, Extension
from setuptools.errors import ExecError, SetupError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Configures only once the file "fixed" exists; its module targets leave empty modules.
STAND_IN = """cmake_minimum_required(VERSION 3.16)
project(stand_in NONE)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/fixed)
  message(FATAL_ERROR "stand-in dependency missing")
endif()
foreach(module velto veltogui)
  add_custom_target(${module} COMMAND ${CMAKE_COMMAND} -E make_directory python
                    COMMAND ${CMAKE_COMMAND} -E touch python/${module}.so)
endforeach()
"""


@pytest.fixture
def project(tmp_path, monkeypatch):
    """The copy of setup.py (loaded as a module) in a directory with the stand-in project."""
    shutil.copy(os.path.join(ROOT, "setup.py"), tmp_path / "setup.py")
    (tmp_path / "CMakeLists.txt").write_text(STAND_IN)
    monkeypatch.delenv("VELTO_BUILD_DIR", raising=False)
    monkeypatch.setenv("CMAKE_BUILD_PARALLEL_LEVEL", "1")
    spec = importlib.util.spec_from_file_location("velto_setup_copy", tmp_path / "setup.py")
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setattr(setuptools, "setup", lambda **kwargs: None)  # loading it must not run a build
    spec.loader.exec_module(module)
    return tmp_path, module


def build(setup_module, out_dir):
    """What `pip install` runs: the build_ext command of the copy."""
    extensions = [Extension(name, sources=[]) for name in setup_module.MODULES]
    distribution = Distribution({"name": "velto", "ext_modules": extensions})
    command = setup_module.CMakeBuild(distribution)
    command.initialize_options()
    command.build_lib = str(out_dir)
    command.build_temp = str(out_dir / "temp")
    command.finalize_options()
    command.run()


@pytest.mark.skipif(not shutil.which("cmake"), reason="needs cmake")
def test_a_failed_configure_is_run_again(project, monkeypatch, tmp_path):
    directory, module = project
    monkeypatch.setattr(module, "missing_packages", lambda dependencies=None: [], raising=False)
    with pytest.raises(ExecError):
        build(module, tmp_path / "out")
    build_dir = directory / "build-wheel"
    assert (build_dir / "CMakeCache.txt").exists()
    assert not any((build_dir / name).exists() for name in ("build.ninja", "Makefile"))

    (directory / "fixed").write_text("")
    build(module, tmp_path / "out")  # not "ninja: error: loading 'build.ninja'"
    assert sorted(name.split(".")[0] for name in os.listdir(tmp_path / "out")) == ["velto", "veltogui"]

    # A complete configuration is not run again: the build goes straight on.
    calls = []
    monkeypatch.setattr(module.CMakeBuild, "spawn", lambda self, command: calls.append(command[:2]))
    build(module, tmp_path / "out")
    assert calls == [["cmake", "--build"]]


def test_every_missing_package_is_named_before_configuring(project, monkeypatch, tmp_path):
    directory, module = project
    # No pkg-config module can be found: every package found that way is missing at once.
    monkeypatch.setenv("PKG_CONFIG_LIBDIR", str(tmp_path / "no-modules"))
    monkeypatch.setenv("PKG_CONFIG_PATH", "")
    monkeypatch.setattr(module, "BUILD_DEPENDENCIES", module.BUILD_DEPENDENCIES + [
        ("no-such-tool", "program", "velto-no-such-tool"),
        ("no-such-dev", "header", "velto/no-such-header.h"),
    ])
    spawned = []
    monkeypatch.setattr(module.CMakeBuild, "spawn", lambda self, command: spawned.append(command))
    with pytest.raises(SetupError) as error:
        build(module, tmp_path / "out")
    by_pkg_config = [package for package, kind, _ in module.BUILD_DEPENDENCIES if kind == "pkg-config"]
    assert "liblog4cpp5-dev" in by_pkg_config and "nettle-dev" in by_pkg_config
    named = str(error.value).split("\n")[0].split(": ", 1)[1].split()
    assert named == by_pkg_config + ["no-such-tool", "no-such-dev"]
    assert "scripts/install-deps" in str(error.value)
    assert spawned == []  # nothing configured
    assert not (directory / "build-wheel").exists()


def test_the_dependencies_of_this_machine_are_all_found():
    # The modules are built here, so each probe of the table must find its package.
    spec = importlib.util.spec_from_file_location("velto_setup_probe", os.path.join(ROOT, "setup.py"))
    module = importlib.util.module_from_spec(spec)
    original = setuptools.setup
    setuptools.setup = lambda **kwargs: None
    try:
        spec.loader.exec_module(module)
    finally:
        setuptools.setup = original
    assert module.missing_packages() == []
