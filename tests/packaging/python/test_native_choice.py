"""Which DLL the package takes on Windows: the one of the interpreter's
architecture from its folder beside the package, never the other one. There
is no Windows Python here, so the platform and the pointer size are stood in
for and the candidates are checked without loading them."""

import os
import shutil
import tempfile
import unittest
from unittest import mock

from tqcardreader import _native


class WindowsFolderTests(unittest.TestCase):
    def setUp(self):
        self.package = tempfile.mkdtemp(prefix="tq-py-arch-")
        self.addCleanup(shutil.rmtree, self.package)
        for patch in (mock.patch.object(_native, "PACKAGE_DIR", self.package),
                      mock.patch.object(_native.sys, "platform", "win32"),
                      mock.patch.dict(os.environ, {"TQCARDREADER_LIBRARY": ""})):
            patch.start()
            self.addCleanup(patch.stop)

    def put(self, relative):
        path = os.path.join(self.package, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"MZ")
        return path

    def beside_package(self, pointer_size):
        with mock.patch.object(_native, "_pointer_size", return_value=pointer_size):
            return [name for name, origin in _native._candidates(None)
                    if origin.startswith("beside the package")]

    def test_each_interpreter_takes_its_own_folder(self):
        x86 = self.put("x86/TQCardReader.dll")
        x64 = self.put("x64/TQCardReader.dll")
        cases = [(4, [x86]), (8, [x64])]
        for pointer_size, expected in cases:
            with self.subTest(bits=8 * pointer_size):
                self.assertEqual(self.beside_package(pointer_size), expected)

    def test_the_other_architecture_is_never_a_candidate(self):
        self.put("x86/TQCardReader.dll")
        self.assertEqual(self.beside_package(8), [])
        self.put("x64/TQCardReader.dll")
        os.remove(os.path.join(self.package, "x86/TQCardReader.dll"))
        self.assertEqual(self.beside_package(4), [])

    def test_the_folder_comes_before_a_dll_of_the_older_flat_layout(self):
        flat = self.put("TQCardReader.dll")
        x64 = self.put("x64/TQCardReader.dll")
        self.assertEqual(self.beside_package(8), [x64, flat])

    def test_a_missing_dll_names_the_architecture_it_needs(self):
        for pointer_size, words in [(8, "64-bit Python: it loads only the x64"),
                                    (4, "32-bit Python: it loads only the x86")]:
            with self.subTest(bits=8 * pointer_size), \
                    mock.patch.object(_native, "_pointer_size", return_value=pointer_size):
                self.assertIn(words, _native._bitness_hint())

    def test_linux_ignores_the_windows_folders(self):
        self.put("x64/TQCardReader.dll")
        with mock.patch.object(_native.sys, "platform", "linux"):
            self.assertEqual(self.beside_package(8), [])
            self.assertEqual(_native._bitness_hint(), "")


if __name__ == "__main__":
    unittest.main()
