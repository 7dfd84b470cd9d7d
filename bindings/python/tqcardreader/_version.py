"""The package's version, kept in one place: the CMake project version of the
source tree. A built package (sdist, wheel) carries it in _built_version.py,
which setup.py writes; a source tree on PYTHONPATH reads CMakeLists.txt."""

import os
import re

_HERE = os.path.dirname(os.path.abspath(__file__))
_BUILT = re.compile(r'^VERSION = "([^"]+)"$', re.MULTILINE)
_CMAKE = re.compile(r"\bproject\(\s*tqcardreader\s+VERSION\s+([0-9][0-9A-Za-z.+-]*)")


def _search(path: str, pattern: "re.Pattern[str]"):
    try:
        with open(path, encoding="utf-8") as f:
            match = pattern.search(f.read())
    except OSError:
        return None
    return match.group(1) if match else None


def read_version(package_dir: str = _HERE) -> str:
    """The version of the package in `package_dir`."""
    built = _search(os.path.join(package_dir, "_built_version.py"), _BUILT)
    if built:
        return built
    tree = os.path.join(package_dir, os.pardir, os.pardir, os.pardir, "CMakeLists.txt")
    return _search(tree, _CMAKE) or "0+unknown"


__version__ = read_version()
