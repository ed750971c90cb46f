"""setup.py's build of the modules, without building them: a configure that failed is run
again by the next install, missing build dependencies are all named before configuring,
another interpreter is refused at once (by pip's back end too, before it imports
setuptools), the camera-library option reaches the configure, a configure refused for it
leaves the tree as it was, and configuring the project again changes no compile command.
Each test works on a copy of setup.py in a temporary directory, beside a small stand-in
project, or builds into a temporary directory, so the checkout is never written."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest
import setuptools
from setuptools import Distribution, Extension
from setuptools.errors import ExecError, SetupError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Configures only once the file "fixed" exists, and never with the camera library; its
# module targets leave empty modules.
STAND_IN = """cmake_minimum_required(VERSION 3.16)
project(stand_in NONE)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/fixed)
  message(FATAL_ERROR "stand-in dependency missing")
endif()
if(VELTO_WITH_LIBCAER)
  message(FATAL_ERROR "stand-in camera library missing")
endif()
foreach(module velto veltogui)
  add_custom_target(${module} COMMAND ${CMAKE_COMMAND} -E make_directory python
                    COMMAND ${CMAKE_COMMAND} -E touch python/${module}.so)
endforeach()
"""


@pytest.fixture
def project(tmp_path, monkeypatch):
    """The copy of setup.py (loaded as a module) in a directory with the stand-in project."""
    for name in ("setup.py", "setup_backend.py"):
        shutil.copy(os.path.join(ROOT, name), tmp_path / name)
    (tmp_path / "CMakeLists.txt").write_text(STAND_IN)
    monkeypatch.delenv("VELTO_BUILD_DIR", raising=False)
    monkeypatch.setenv("CMAKE_BUILD_PARALLEL_LEVEL", "1")
    return tmp_path, load_setup(tmp_path / "setup.py", "velto_setup_copy")


def load_setup(path, name):
    """setup.py at path as a module, without running its setup() (loading it must not build)."""
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    original = setuptools.setup
    setuptools.setup = lambda **kwargs: None
    try:
        found.loader.exec_module(module)
    finally:
        setuptools.setup = original
    return module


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
    assert load_setup(os.path.join(ROOT, "setup.py"), "velto_setup_probe").missing_packages() == []


def test_another_interpreter_is_refused_at_once(project, tmp_path):
    # A copy of Debian's interpreter elsewhere stands for another Python (pyenv's, conda's,
    # a virtual environment of one): setup.py names the interpreter it needs before
    # setuptools is asked for any command.
    directory, _ = project
    other = tmp_path / "other" / "python3"
    other.parent.mkdir()
    shutil.copy(os.path.realpath(sys.executable), other)
    run = subprocess.run([str(other), "setup.py", "bdist_wheel"], cwd=directory, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 1
    assert run.stderr.startswith(f"error: velto is built with Debian's Python, /usr/bin/python3, or a virtual "
                                 f"environment made from it; this is {other} (Python ")
    assert "/usr/bin/python3 -m venv --system-site-packages .venv" in run.stderr
    assert "bdist_wheel" not in run.stdout + run.stderr
    assert not (directory / "build-wheel").exists()
    assert module_refusal_for(directory, "/usr/bin/python3") is None


def test_pips_back_end_refuses_another_interpreter_before_it_imports_setuptools(tmp_path):
    # The back end pip loads, from where pyproject.toml says, in an interpreter that has no
    # setuptools (-S: no site directories) and is not Debian's (a copy elsewhere).
    import tomllib
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as project_file:
        system = tomllib.load(project_file)["build-system"]
    other = tmp_path / "python3"
    shutil.copy(os.path.realpath(sys.executable), other)
    paths = [os.path.join(ROOT, path) for path in system.get("backend-path", [])]
    load = f"import sys; sys.path[:0] = {paths!r}; import {system['build-backend']}"
    run = subprocess.run([str(other), "-S", "-c", load], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith("error: velto is built with Debian's Python, /usr/bin/python3"), run.stderr
    assert "Traceback" not in run.stderr
    # Debian's interpreter gets setuptools' hooks.
    run = subprocess.run([sys.executable, "-c", load + f"; print(callable({system['build-backend']}.build_wheel))"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["True"], run.stderr


def module_refusal_for(directory, needed):
    """The copy's verdict on this interpreter (Debian's, or a virtual environment of it)."""
    return load_setup(directory / "setup.py", "velto_setup_verdict").interpreter_refusal(needed)


@pytest.mark.parametrize("value, option", [("", "OFF"), ("0", "OFF"), ("1", "ON"), ("on", "ON")])
def test_the_camera_library_option_is_passed_to_the_configure(project, monkeypatch, tmp_path, value, option):
    directory, module = project
    monkeypatch.setattr(module, "missing_packages", lambda dependencies=None: [], raising=False)
    monkeypatch.setenv("VELTO_WITH_LIBCAER", value)
    spawned = []
    monkeypatch.setattr(module.CMakeBuild, "spawn", lambda self, command: spawned.append(command))
    with pytest.raises(RuntimeError):  # the stand-in spawn builds nothing
        build(module, tmp_path / "out")
    assert spawned[0][:2] == ["cmake", "-S"] and f"-DVELTO_WITH_LIBCAER={option}" in spawned[0]


def test_a_tree_of_the_other_camera_back_end_is_configured_again(project, monkeypatch, tmp_path):
    directory, module = project
    monkeypatch.setattr(module, "missing_packages", lambda dependencies=None: [], raising=False)
    (directory / "fixed").write_text("")
    build(module, tmp_path / "out")
    calls = []
    monkeypatch.setattr(module.CMakeBuild, "spawn", lambda self, command: calls.append(command[:2]))
    build(module, tmp_path / "out")
    assert calls == [["cmake", "--build"]]  # configured without the option, asked without it
    calls.clear()
    monkeypatch.setenv("VELTO_WITH_LIBCAER", "1")
    build(module, tmp_path / "out")
    assert calls == [["cmake", "-S"], ["cmake", "--build"]]


@pytest.mark.skipif(not shutil.which("cmake"), reason="needs cmake")
def test_a_configure_refused_for_the_camera_library_leaves_the_tree_as_it_was(project, monkeypatch, tmp_path):
    directory, module = project
    monkeypatch.setattr(module, "missing_packages", lambda dependencies=None: [], raising=False)
    (directory / "fixed").write_text("")
    build(module, tmp_path / "out")
    cache = directory / "build-wheel" / "CMakeCache.txt"
    before = cache.read_bytes(), os.stat(cache).st_mtime_ns
    monkeypatch.setenv("VELTO_WITH_LIBCAER", "1")
    with pytest.raises(ExecError):
        build(module, tmp_path / "out")
    assert (cache.read_bytes(), os.stat(cache).st_mtime_ns) == before
    # The next ordinary install builds the tree as it is.
    monkeypatch.delenv("VELTO_WITH_LIBCAER")
    calls = []
    monkeypatch.setattr(module.CMakeBuild, "spawn", lambda self, command: calls.append(command[:2]))
    build(module, tmp_path / "out")
    assert calls == [["cmake", "--build"]]


def test_an_unknown_camera_library_value_is_refused(project, monkeypatch, tmp_path):
    _, module = project
    monkeypatch.setenv("VELTO_WITH_LIBCAER", "maybe")
    with pytest.raises(SetupError, match="VELTO_WITH_LIBCAER must be 1 or 0"):
        build(module, tmp_path / "out")


@pytest.mark.skipif(not shutil.which("cmake") or not shutil.which("pkg-config"), reason="needs cmake and pkg-config")
def test_the_camera_library_option_without_the_library_stops_the_configure(tmp_path):
    if subprocess.run(["pkg-config", "--exists", "libcaer"]).returncode == 0:
        pytest.skip("the camera library is installed here")
    # setup.py's own build command, as pip runs it, into a build directory of the test's own.
    env = dict(os.environ, VELTO_WITH_LIBCAER="1", VELTO_BUILD_DIR=str(tmp_path / "build"))
    run = subprocess.run([sys.executable, os.path.join(ROOT, "setup.py"), "build_ext"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode != 0
    output = " ".join((run.stdout + run.stderr).split())  # CMake wraps its messages
    assert ("VELTO_WITH_LIBCAER is on, but the camera library libcaer is not installed (pkg-config finds no "
            "libcaer.pc)") in output
    assert "-- Configuring incomplete, errors occurred!" in run.stdout + run.stderr
    assert not (tmp_path / "build" / "build.ninja").exists() and not (tmp_path / "build" / "Makefile").exists()


@pytest.mark.skipif(not shutil.which("cmake") or not shutil.which("ninja"), reason="needs cmake and ninja")
def test_configuring_again_changes_no_compile_command(tmp_path):
    # What scripts/build does on every run and an install does after a refused configure:
    # a tree configured again must not build anything again.
    build_dir = tmp_path / "build"
    configure = ["cmake", "-S", ROOT, "-B", str(build_dir), "-DVELTO_BUILD_TESTS=OFF", "-DVELTO_BUILD_BENCH=OFF",
                 f"-DPYTHON_EXECUTABLE={sys.executable}"]

    def commands():
        listing = subprocess.run(["ninja", "-C", str(build_dir), "-t", "compdb"], capture_output=True, text=True,
                                 check=True, timeout=120).stdout
        assert '"command"' in listing
        return listing

    subprocess.run(configure + ["-G", "Ninja"], capture_output=True, check=True, timeout=600)
    first = commands()
    subprocess.run(configure, capture_output=True, check=True, timeout=600)
    assert commands() == first
