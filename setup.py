"""The Python modules velto and veltogui, built by the project's CMake build.

    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .

Only the modules and what they link are compiled, in build-wheel/ (or in the configured
build directory VELTO_BUILD_DIR names); CMAKE_BUILD_PARALLEL_LEVEL sets the jobs;
VELTO_WITH_LIBCAER=1 serves real cameras through the camera library (libcaer) instead of
the simulated cameras' protocol. Only Debian's /usr/bin/python3 (or a virtual environment
made from it) builds them.
"""
import os
import shutil
import subprocess
import sys
import sysconfig

# Checked before setuptools is imported (pip's back end checks first): another interpreter
# may have none, or one without the wheel command pip asks for.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from setup_backend import build_folder, interpreter_refusal  # noqa: E402,F401  (ends another interpreter)

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402
from setuptools.command.install_lib import install_lib  # noqa: E402
from setuptools.errors import SetupError  # noqa: E402

ROOT = os.path.dirname(os.path.abspath(__file__))
MODULES = {"velto": "python", "veltogui": "python"}


def with_libcaer():
    """VELTO_WITH_LIBCAER as the CMake option's value: unset or empty, 0 or 1 (or off, on)."""
    value = os.environ.get("VELTO_WITH_LIBCAER", "").strip().lower()
    if value in ("", "0", "off", "no", "false"):
        return "OFF"
    if value in ("1", "on", "yes", "true"):
        return "ON"
    raise SetupError(f"VELTO_WITH_LIBCAER must be 1 or 0 (on or off), not {os.environ['VELTO_WITH_LIBCAER']!r}")

# What building the modules needs, each as the Debian package that brings it and how to see
# that it is there: a program on PATH, a pkg-config module, or a header the compiler finds.
# scripts/install-deps installs them all.
BUILD_DEPENDENCIES = [
    ("cmake", "program", "cmake"),
    ("pkg-config", "program", "pkg-config"),
    ("build-essential", "program", os.environ.get("CXX") or "c++"),
    ("libzmq3-dev", "pkg-config", "libzmq"),
    ("cppzmq-dev", "header", "zmq.hpp"),
    ("liblog4cpp5-dev", "pkg-config", "log4cpp"),
    ("nettle-dev", "pkg-config", "nettle"),
    ("libusb-1.0-0-dev", "pkg-config", "libusb-1.0"),
    ("libumockdev-dev", "pkg-config", "umockdev-1.0"),
    ("libglfw3-dev", "pkg-config", "glfw3"),
    ("libx11-dev", "pkg-config", "x11"),
    ("libglew-dev", "pkg-config", "glew"),
    ("libimgui-dev", "pkg-config", "imgui"),
    ("libcereal-dev", "header", "cereal/cereal.hpp"),
    ("rapidjson-dev", "header", "rapidjson/document.h"),
    ("libconcurrentqueue-dev", "header", "concurrentqueue/blockingconcurrentqueue.h"),
    ("pybind11-dev", "header", "pybind11/pybind11.h"),
    ("python3-dev", "header", "Python.h"),
]


def _include_dirs():
    """The directories the C++ compiler searches for <headers>, and this Python's own."""
    dirs = []
    compiler = os.environ.get("CXX") or "c++"
    if shutil.which(compiler):
        listing = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="", stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True).stderr.splitlines()
        if "#include <...> search starts here:" in listing:
            for line in listing[listing.index("#include <...> search starts here:") + 1:]:
                if not line.startswith(" "):
                    break
                dirs.append(line.strip())
    if not dirs:
        dirs = ["/usr/local/include", "/usr/include"]
    return dirs + [sysconfig.get_paths()["include"]]


def _has_pkg_config_module(name):
    if shutil.which("pkg-config"):
        return subprocess.run(["pkg-config", "--exists", name]).returncode == 0
    # Without pkg-config (itself reported missing), look for the module's file where it would be.
    multiarch = sysconfig.get_config_var("MULTIARCH")
    dirs = os.environ.get("PKG_CONFIG_PATH", "").split(":") + ["/usr/local/lib/pkgconfig", "/usr/lib/pkgconfig",
                                                               "/usr/share/pkgconfig"]
    if multiarch:
        dirs.append(f"/usr/lib/{multiarch}/pkgconfig")
    return any(d and os.path.exists(os.path.join(d, name + ".pc")) for d in dirs)


def missing_packages(dependencies=None):
    """The packages of the dependencies (BUILD_DEPENDENCIES by default) that are not there."""
    dependencies = BUILD_DEPENDENCIES if dependencies is None else dependencies
    include_dirs = None
    missing = []
    for package, kind, name in dependencies:
        if kind == "program":
            present = shutil.which(name) is not None
        elif kind == "pkg-config":
            present = _has_pkg_config_module(name)
        else:
            include_dirs = include_dirs or _include_dirs()
            present = any(os.path.exists(os.path.join(d, name)) for d in include_dirs)
        if not present and package not in missing:
            missing.append(package)
    return missing


def is_configured(build_dir):
    """True when a configure of build_dir ran to its end: it writes the build files last."""
    return os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and any(
        os.path.exists(os.path.join(build_dir, name)) for name in ("build.ninja", "Makefile"))


def cached_value(build_dir, name):
    """The value of a variable in build_dir's CMake cache, or None."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.rstrip("\n").split("=", 1)[1]
    except OSError:
        pass
    return None


class CMakeBuild(build_ext):
    def run(self):
        build_dir = build_folder(ROOT)
        libcaer = with_libcaer()
        # A tree configured with the other camera back end is configured again.
        if not is_configured(build_dir) or (cached_value(build_dir, "VELTO_WITH_LIBCAER") or "OFF").upper() != libcaer:
            # A configure that failed (or was cut short) is run again, once what it needs is there.
            missing = missing_packages()
            if missing:
                raise SetupError("the build needs these packages, which are missing: " + " ".join(missing) +
                                 "\nInstall them with scripts/install-deps (or: sudo apt-get install " +
                                 " ".join(missing) + "), then install again.")
            # A build of its own: no tests, benchmarks or fuzz targets. A build directory that
            # already has a cache keeps the generator it was made with.
            generator = []
            if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and shutil.which("ninja"):
                generator = ["-G", "Ninja"]
            self.configure(build_dir, ["cmake", "-S", ROOT, "-B", build_dir, *generator,
                                       f"-DPYTHON_EXECUTABLE={sys.executable}", "-DVELTO_BUILD_TESTS=OFF",
                                       "-DVELTO_BUILD_BENCH=OFF", f"-DVELTO_WITH_LIBCAER={libcaer}"])
        # The processors this process may run on, as nproc counts them (not every one the
        # machine has): each binding unit needs up to 3 GB while it compiles.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        self.spawn(["cmake", "--build", build_dir, "-j", jobs, "--target", *MODULES])
        for ext in self.extensions:
            built = self._built_module(build_dir, ext.name)
            target = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(built, target)

    def configure(self, build_dir, command):
        """Runs the configure `command`. One that fails on a configured tree (the camera
        library asked for where it is missing) leaves the tree's cache as it was, time
        stamp too: the next install builds on it as before, without configuring it again."""
        cache = os.path.join(build_dir, "CMakeCache.txt")
        kept = None
        if is_configured(build_dir):
            with open(cache, "rb") as before:
                kept = before.read(), os.stat(cache)
        try:
            self.spawn(command)
        except BaseException:
            if kept is not None:
                with open(cache, "wb") as after:
                    after.write(kept[0])
                os.utime(cache, ns=(kept[1].st_atime_ns, kept[1].st_mtime_ns))
            raise

    def _built_module(self, build_dir, name):
        directory = os.path.join(build_dir, MODULES[name])
        suffix = self.get_ext_filename(name)[len(name):]
        for candidate in (name + suffix, name + ".so"):
            path = os.path.join(directory, candidate)
            if os.path.exists(path):
                return path
        found = [f for f in os.listdir(directory) if f.startswith(name + ".")] if os.path.isdir(directory) else []
        if len(found) == 1:
            return os.path.join(directory, found[0])
        raise RuntimeError(f"the build left no {name} module in {directory}")


class InstallModules(install_lib):
    """Installs the built modules. With no Python files among them there is nothing to
    byte-compile: setuptools would try all the same and, with bytecode off (as pip runs
    it), warn that byte-compiling is disabled."""

    def byte_compile(self, files):
        python = [name for name in files if name.endswith(".py")]
        if python:
            super().byte_compile(python)


# No Python modules or packages of their own (the folders beside setup.py are no packages).
# setuptools' own files go in the checkout's build-wheel/, or, in a checkout that is only
# read, in the build folder that VELTO_BUILD_DIR names.
SETUPTOOLS_FILES = os.path.join(os.path.join(ROOT, "build-wheel") if os.access(ROOT, os.W_OK) else build_folder(ROOT),
                                "setuptools")
if __name__ == "__main__":  # run by setuptools (a test may load this file without building)
    os.makedirs(SETUPTOOLS_FILES, exist_ok=True)
setup(py_modules=[], ext_modules=[Extension(name, sources=[]) for name in MODULES], cmdclass={"build_ext": CMakeBuild, "install_lib": InstallModules},
      options={"build": {"build_base": SETUPTOOLS_FILES}, "egg_info": {"egg_base": SETUPTOOLS_FILES}})
