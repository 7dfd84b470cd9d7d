"""Loading the native library and declaring its exports for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Dict, List, Optional

# Names tried, in order, when TQCARDREADER_LIBRARY is not set.
LIBRARY_NAMES = ("libtqcardreader.so.0", "libtqcardreader.so", "TQCardReader.dll")

_c_short = ctypes.c_short
_c_char_p = ctypes.c_char_p
_c_void_p = ctypes.c_void_p

# name: (result type, argument types), exactly as include/tqcardreader.h has them.
PROTOTYPES = {
    "TQOpen": (_c_short, [ctypes.c_ushort, ctypes.c_uint]),
    "TQClose": (None, []),
    "TQBeep": (_c_short, [ctypes.c_ubyte]),
    "TQGetMessage": (_c_short, [_c_char_p, ctypes.c_ushort]),
    "TQGetMessageUtf8": (_c_short, [_c_char_p, ctypes.c_ushort]),
    "TQReadCard": (_c_short, []),
    "TQGetSerial": (_c_short, [ctypes.POINTER(ctypes.c_uint)]),
    "TQGetCardType": (_c_short, [ctypes.POINTER(ctypes.c_ubyte)]),
    "TQSetCardType": (_c_short, [ctypes.c_ubyte]),
    "TQGetPassword": (_c_short, [_c_char_p]),
    "TQSetPassword": (_c_short, [_c_char_p]),
    "TQGetPublishOperator": (_c_short, [_c_char_p]),
    "TQSetPublishOperator": (_c_short, [_c_char_p]),
    "TQWriteCard": (_c_short, []),
    "TQReadCardNo": (_c_short, [_c_char_p]),
    "TQReadCardType": (_c_short, [ctypes.POINTER(ctypes.c_ubyte)]),
    "TQReadCardPassword": (_c_short, [_c_char_p]),
    "TQWriteCardTypeAndPassword": (_c_short, [ctypes.c_ubyte, _c_char_p]),
    "TQClearCard": (_c_short, []),
    "TQSetCardStruct": (_c_short, [_c_void_p]),
    "TQGetCardPersonInfo": (_c_short, [_c_void_p]),
    "TQGetCardHead": (_c_short, [_c_void_p]),
    "TQGetCardData1": (_c_short, [_c_void_p]),
}


class LibraryError(OSError):
    """The native library could not be found, loaded or lacks an export."""


class Library:
    """One loaded copy of the native library.

    The library keeps a single reader context for the whole process and takes
    no locks, so every call goes through ``lock`` and ``owner`` names the
    Reader whose context is the current one (None when there is none).
    """

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        self.path = path
        self.lock = threading.RLock()
        self.owner: Optional[object] = None
        self.functions: Dict[str, object] = {}
        for name, (restype, argtypes) in PROTOTYPES.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LibraryError(f"{path} has no export {name}: not a tqcardreader library, "
                                   "or an older one") from None
            function.restype = restype
            function.argtypes = argtypes
            self.functions[name] = function
        self._handle = handle

    def __getattr__(self, name: str):
        try:
            return self.__dict__["functions"][name]
        except KeyError:
            raise AttributeError(name) from None


_loaded: Dict[str, Library] = {}
_loaded_lock = threading.Lock()


def _loader():
    # The DLL exports __stdcall functions; everywhere else there is one convention.
    return ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL


def _bitness_hint() -> str:
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 8:
        return " (TQCardReader.dll is a 32-bit DLL: it needs a 32-bit Python)"
    return ""


def load(path: Optional[str] = None) -> Library:
    """Loads the library once per path: the given one, else $TQCARDREADER_LIBRARY,
    else the usual names through the system's search."""
    if path is None:
        path = os.environ.get("TQCARDREADER_LIBRARY") or None
    with _loaded_lock:
        key = path or ""
        if key in _loaded:
            return _loaded[key]
        loader = _loader()
        if path is not None:
            try:
                handle = loader(path)
            except OSError as error:
                raise LibraryError(f"cannot load the tqcardreader library {path!r}: {error}"
                                   f"{_bitness_hint()}") from None
            library = Library(handle, path)
        else:
            library = _search(loader)
        _loaded[key] = library
        return library


def _search(loader) -> Library:
    names: List[str] = list(LIBRARY_NAMES)
    found = ctypes.util.find_library("tqcardreader")
    if found and found not in names:
        names.append(found)
    errors = []
    for name in names:
        try:
            return Library(loader(name), name)
        except OSError as error:
            errors.append(f"{name}: {error}")
    raise LibraryError("the tqcardreader library was not found; set TQCARDREADER_LIBRARY to its "
                       f"path{_bitness_hint()}. Tried: " + "; ".join(errors))
