"""Builds the extension camtap._camtap with the tree's CMake build, for the interpreter that
runs this script, and puts it beside python/camtap in the wheel."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(camTap VERSION ([0-9.]+) ", text, re.M).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # A build folder for each interpreter: CMake keeps the one it found in its cache.
        tag = hashlib.sha1(sys.executable.encode()).hexdigest()[:12]
        build = Path(self.build_temp).resolve() / f"cmake-{tag}"
        stage = Path(self.build_temp).resolve() / f"stage-{tag}"
        # Only the library, the platform and the module, static and position-independent: the
        # module carries them in one shared library of its own (camtap/libcamtap_python.so).
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DCAMTAP_PYTHON_EXECUTABLE={sys.executable}",
            "-DCAMTAP_BUILD_PYTHON=ON",
            "-DCAMTAP_PYTHON_INSTALL_DIR=site",
            "-DBUILD_SHARED_LIBS=OFF",
            "-DCAMTAP_BUILD_TESTS=OFF", "-DCAMTAP_BUILD_BENCH=OFF",
            "-DCAMTAP_BUILD_EXAMPLES=OFF", "-DCAMTAP_BUILD_DEMO=OFF",
            "-DCAMTAP_BUILD_TOOLS=OFF",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CAMTAP_JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target",
                        "camtap_python_extension", "camtap_python_files"], check=True)
        # The install gives the programs their installed RUNPATH ($ORIGIN).
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "python",
                        "--prefix", str(stage)], check=True)
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        built = stage / "site" / "camtap"
        extensions = list(built.glob("_camtap.*.so"))
        if len(extensions) != 1 or extensions[0].name != target.name:
            raise RuntimeError(f"CMake built {[e.name for e in extensions]}, not {target.name}")
        # setuptools keeps its build folder: a library an earlier build left there must not
        # go into the wheel.
        for stale in target.parent.glob("*.so"):
            stale.unlink()
        for library in built.glob("*.so"):
            shutil.copy2(library, target.parent / library.name)


setup(
    version=project_version(),
    packages=["camtap"],
    package_dir={"": "python"},
    ext_modules=[CMakeExtension("camtap._camtap")],
    cmdclass={"build_ext": CMakeBuild},
)
