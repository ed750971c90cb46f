"""The source archive (`python3 setup.py sdist`) carries every file the build of the modules
reads, as the build the tests run against read them, and nothing of build trees or virtual
environments; unpacked, it configures. With VELTO_SLOW_TESTS=1 it is also installed
offline into a fresh environment, a whole build of the modules (minutes)."""
import os
import re
import shutil
import subprocess
import sys
import tarfile

import pytest

import velto

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.dirname(os.path.dirname(os.path.abspath(velto.__file__)))
TOP = "velto-0.1.0"
# What the archive may hold: the folders the build reads, the files at the top, and the
# metadata setuptools writes.
FOLDERS = {"cmake", "src", "sim", "gui", "examples", "scripts"}
METADATA = {"PKG-INFO", "setup.cfg", "velto.egg-info"}


def checkout_files():
    """The files of a clean checkout: git's tracked files and the new ones it does not ignore."""
    if not os.path.isdir(os.path.join(ROOT, ".git")) and not os.path.isfile(os.path.join(ROOT, ".git")):
        pytest.skip("not a git checkout")
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode()
    return {f for f in listed.split("\0") if f and os.path.isfile(os.path.join(ROOT, f))}


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """(path of the archive, its files relative to its top folder), made in a clean copy."""
    source = tmp_path_factory.mktemp("checkout")
    for name in checkout_files():
        os.makedirs(source / os.path.dirname(name), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, name), source / name)
    dist = tmp_path_factory.mktemp("dist")
    result = subprocess.run([sys.executable, "setup.py", "sdist", "-d", str(dist)], cwd=source,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert result.returncode == 0, result.stdout
    assert not re.search(r"(?i)warn", result.stdout), result.stdout
    (path,) = dist.iterdir()
    with tarfile.open(path) as tar:
        names = [m.name for m in tar.getmembers() if m.isfile()]
    assert all(n.startswith(TOP + "/") for n in names), names
    return path, {n[len(TOP) + 1:] for n in names}


def files_the_build_read():
    """The project's files that the configure and the compiles of the modules read in the
    build velto comes from: the CMake files, and each object's source and headers."""
    if not os.path.isfile(os.path.join(BUILD_DIR, "build.ninja")):
        pytest.skip("velto does not come from a Ninja build directory")
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
        home = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache.read(), re.M).group(1)
    if os.path.realpath(home) != os.path.realpath(ROOT):
        pytest.skip("velto was built from another checkout")

    def ninja(*args):
        return subprocess.run(["ninja", "-C", BUILD_DIR, *args], stdout=subprocess.PIPE, text=True, check=True,
                              timeout=120).stdout

    with open(os.path.join(BUILD_DIR, "build.ninja"), encoding="utf-8") as rules:
        manifest = rules.read()
    modules = [t for t in ("velto", "veltogui") if f"\nbuild {t}: phony" in manifest]
    commands = ninja("-t", "commands", *modules)
    objects = re.findall(r" -o (\S+\.o) ", commands)
    paths = set(re.findall(r" -c (\S+)", commands))
    for line in ninja("-t", "deps", *objects).splitlines():  # "object: #deps ...", then its inputs indented
        if line.startswith(" ") and line.strip():
            paths.add(line.strip())
    # The CMake files, but those of the tests and benchmarks, which an install leaves out.
    rerun = re.search(r"^build build\.ninja: RERUN_CMAKE [^|]*\| (.*)$", manifest, re.M).group(1)
    paths |= {p for p in rerun.split() if not os.path.relpath(p, ROOT).startswith(("tests/", "bench/", "fuzz/"))}
    read = set()
    for path in paths:
        absolute = os.path.realpath(os.path.join(BUILD_DIR, path.replace("$ ", " ")))
        if absolute.startswith(os.path.realpath(ROOT) + os.sep) and not absolute.startswith(
                os.path.realpath(BUILD_DIR) + os.sep):
            read.add(os.path.relpath(absolute, os.path.realpath(ROOT)))
    assert objects and any(p.startswith("src/") for p in read) and "CMakeLists.txt" in read
    return read


def test_the_archive_holds_what_the_build_reads_and_no_build_tree(archive):
    _, names = archive
    read = files_the_build_read()
    assert not read - names, sorted(read - names)[:20]
    checkout = checkout_files()
    assert {n for n in names if n.split("/")[0] not in METADATA} <= checkout
    assert {n.split("/")[0] for n in names if "/" in n} <= FOLDERS | METADATA
    assert {"CMakeLists.txt", "setup.py", "setup_backend.py", "pyproject.toml", "README.md", "MANIFEST.in"} <= names
    assert not [n for n in names if "__pycache__" in n or n.startswith((".venv", "build"))]


@pytest.mark.skipif(not shutil.which("cmake"), reason="needs cmake")
def test_the_unpacked_archive_configures(archive, tmp_path):
    path, _ = archive
    with tarfile.open(path) as tar:
        tar.extractall(tmp_path)
    result = subprocess.run(["cmake", "-S", str(tmp_path / TOP), "-B", str(tmp_path / "configured"),
                             f"-DPYTHON_EXECUTABLE={sys.executable}", "-DVELTO_BUILD_TESTS=OFF",
                             "-DVELTO_BUILD_BENCH=OFF"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout
    assert "CMake Warning" not in result.stdout, result.stdout


@pytest.mark.release_modules
@pytest.mark.skipif(os.environ.get("VELTO_SLOW_TESTS") != "1", reason="a whole build: set VELTO_SLOW_TESTS=1")
def test_the_archive_installs_offline_and_imports(archive, tmp_path):
    path, _ = archive
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)], check=True, timeout=120)
    python = str(env_dir / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELTO_BUILD_DIR")}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = env.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    result = subprocess.run([python, "-m", "pip", "install", "-v", "--no-build-isolation", "--no-index", "--no-input",
                             str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            timeout=3600)
    assert result.returncode == 0, result.stdout[-5000:]
    warnings = re.findall(r"^.*(?:: warning:|Warning:).*$", result.stdout, re.M)  # the compiler's, Python's
    assert not warnings, warnings
    check = "import velto, veltogui; print(velto.VeltoNode.__name__, callable(veltogui.runVisualizer))"
    result = subprocess.run([python, "-c", check], cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, timeout=120)
    assert result.returncode == 0 and result.stdout.splitlines() == ["finished bindings", "VeltoNode True"], \
        result.stdout
