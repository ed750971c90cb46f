"""The Python modules velto and veltogui, built by the project's CMake build.

    python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .

Only the modules and what they link are compiled, in build-wheel/ (or in the configured
build directory VELTO_BUILD_DIR names); CMAKE_BUILD_PARALLEL_LEVEL sets the jobs.
"""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
MODULES = {"velto": "python", "veltogui": "python"}


class CMakeBuild(build_ext):
    def run(self):
        build_dir = os.environ.get("VELTO_BUILD_DIR") or os.path.join(ROOT, "build-wheel")
        build_dir = os.path.abspath(build_dir)
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            # A build of its own: no tests, benchmarks or fuzz targets.
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            self.spawn(["cmake", "-S", ROOT, "-B", build_dir, *generator, f"-DPYTHON_EXECUTABLE={sys.executable}",
                        "-DVELTO_BUILD_TESTS=OFF", "-DVELTO_BUILD_BENCH=OFF"])
        # The processors this process may run on, as nproc counts them (not every one the
        # machine has): each binding unit needs up to 3 GB while it compiles.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        self.spawn(["cmake", "--build", build_dir, "-j", jobs, "--target", *MODULES])
        for ext in self.extensions:
            built = self._built_module(build_dir, ext.name)
            target = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(built, target)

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


setup(ext_modules=[Extension(name, sources=[]) for name in MODULES], cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": os.path.join("build-wheel", "setuptools")}})
