"""Build hooks: the version comes from the CMake project version (through
tqcardreader/_version.py) and is written into every built package; a native
library placed in tqcardreader/ ships as package data and makes the wheel
platform-specific."""

import os
import runpy

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "tqcardreader")
VERSION = runpy.run_path(os.path.join(PACKAGE, "_version.py"))["read_version"](PACKAGE)
NATIVE = ("libtqcardreader.so.0", "TQCardReader.dll", "x86/TQCardReader.dll",
          "x64/TQCardReader.dll")
BUNDLED = [name for name in NATIVE if os.path.exists(os.path.join(PACKAGE, name))]
# A wheel of Windows DLLs only is a Windows wheel whichever machine builds it:
# tagged for the architectures it carries (both: one wheel for either Python).
WINDOWS_TAGS = {"x86/TQCardReader.dll": "win32", "x64/TQCardReader.dll": "win_amd64"}
WINDOWS_PLATFORM = ".".join(WINDOWS_TAGS[name] for name in BUNDLED if name in WINDOWS_TAGS)
if any(name not in WINDOWS_TAGS for name in BUNDLED):
    WINDOWS_PLATFORM = ""


def _write_version(package_dir):
    with open(os.path.join(package_dir, "_built_version.py"), "w", encoding="utf-8") as f:
        f.write(f'# Written by setup.py from the CMake project version.\nVERSION = "{VERSION}"\n')


class BuildPy(build_py):
    def run(self):
        super().run()
        _write_version(os.path.join(self.build_lib, "tqcardreader"))


class Sdist(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        target = os.path.join(base_dir, "tqcardreader", "_built_version.py")
        if os.path.exists(target):
            os.remove(target)  # a hard link into the source tree: never write through it
        _write_version(os.path.join(base_dir, "tqcardreader"))


commands = {"build_py": BuildPy, "sdist": Sdist}

if BUNDLED:
    from wheel.bdist_wheel import bdist_wheel

    class BdistWheel(bdist_wheel):
        """ctypes needs no particular Python, but the library is built for one
        platform: py3-none-<platform>."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", WINDOWS_PLATFORM or platform

    commands["bdist_wheel"] = BdistWheel

setup(version=VERSION, cmdclass=commands)
