"""Loading the native library and declaring its exports for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Dict, List, Optional, Tuple

from .errors import LibraryError

# Names tried, in order, beside the package and through the system's search.
LIBRARY_NAMES = ("libtqcardreader.so.0", "libtqcardreader.so", "TQCardReader.dll")

# Where a wheel or a site puts the library as package data.
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

# On Windows a process loads only a DLL of its own architecture, so the package
# carries one TQCardReader.dll per architecture, each in its folder (x86/ and
# x64/, as in the ZIP), and takes the one of the running interpreter.
WINDOWS_DLL = "TQCardReader.dll"
WINDOWS_ARCH_FOLDERS = {4: "x86", 8: "x64"}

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


class Library:
    """One loaded copy of the native library.

    The library keeps a single reader context for the whole process and takes
    no locks, so every call goes through ``lock``, and ``owner`` is the token
    of the Reader whose context is the current one (None when there is none).
    The token is not the Reader itself, so that an unclosed Reader can still be
    collected.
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


# Keyed by the system's handle of the loaded object: the same file reached
# through two spellings (a symlink, a relative path) is one library with one
# context, so it must get one lock and one owner. The path names are only a
# shortcut to that handle.
_by_handle: Dict[int, Library] = {}
_by_request: Dict[Tuple[str, ...], Library] = {}
_loaded_lock = threading.Lock()


def _loader():
    # The DLL exports __stdcall functions; everywhere else there is one convention.
    return ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL


def _is_windows() -> bool:
    return sys.platform == "win32"


def _pointer_size() -> int:
    return ctypes.sizeof(ctypes.c_void_p)


def _windows_arch() -> Optional[str]:
    """x86 or x64: the folder of the DLL that this interpreter can load."""
    return WINDOWS_ARCH_FOLDERS.get(_pointer_size())


def _bitness_hint() -> str:
    if not _is_windows():
        return ""
    arch = _windows_arch()
    bits = 8 * _pointer_size()
    if arch is None:
        return f" (this is a {bits}-bit Python; TQCardReader.dll is built for x86 and x64 only)"
    return (f" (this is a {bits}-bit Python: it loads only the {arch} TQCardReader.dll, "
            f"the one in {arch}/ of the ZIP)")


def _open(loader, name: str) -> Library:
    """Loads `name` and returns the one Library of the object it reaches."""
    handle = loader(name)
    key = int(handle._handle)
    library = _by_handle.get(key)
    if library is None:
        library = Library(handle, name)
        _by_handle[key] = library
    return library


def _add_dll_directory(directory: str) -> None:
    # The DLL imports only system DLLs, but a site may ship helpers beside it.
    if sys.platform == "win32" and hasattr(os, "add_dll_directory"):
        try:
            os.add_dll_directory(directory)
        except OSError:
            pass


def _candidates(path: Optional[str]) -> List[Tuple[str, str]]:
    """(name to load, where it came from), in the order they are tried."""
    if path is not None:
        return [(path, "the path given")]
    found: List[Tuple[str, str]] = []
    if _is_windows() and _windows_arch() is not None:
        # The interpreter's own architecture only: the other folder's DLL
        # could never load into this process.
        arch = _windows_arch()
        beside = os.path.join(PACKAGE_DIR, arch, WINDOWS_DLL)
        if os.path.exists(beside):
            found.append((beside, f"beside the package, {arch}/"))
    for name in LIBRARY_NAMES:
        beside = os.path.join(PACKAGE_DIR, name)
        if os.path.exists(beside):
            found.append((beside, "beside the package"))
    from_env = os.environ.get("TQCARDREADER_LIBRARY") or None
    if from_env is not None:
        found.append((from_env, "$TQCARDREADER_LIBRARY"))
    for name in LIBRARY_NAMES:
        found.append((name, "the system's search"))
    system = ctypes.util.find_library("tqcardreader")
    if system and system not in LIBRARY_NAMES:
        found.append((system, "the system's search"))
    return found


def load(path: Optional[str] = None) -> Library:
    """The library: the given path, else the first that loads of a copy beside
    the package (a wheel's or a site's package data; on Windows first the DLL
    in the folder of the interpreter's architecture, x86/ or x64/),
    $TQCARDREADER_LIBRARY, and the usual names through the system's search.
    Loaded once per process."""
    candidates = _candidates(path)
    request = tuple(name for name, _ in candidates)
    with _loaded_lock:
        library = _by_request.get(request)
        if library is not None:
            return library
        loader = _loader()
        errors = []
        for name, origin in candidates:
            if os.path.isabs(name):
                _add_dll_directory(os.path.dirname(name))
            try:
                library = _open(loader, name)
            except LibraryError:
                raise
            except OSError as error:
                if path is not None or origin == "$TQCARDREADER_LIBRARY":
                    # A library named explicitly that cannot be loaded is an
                    # error, not a reason to take another one.
                    raise LibraryError(f"cannot load {name!r} ({origin}): {error}"
                                       f"{_bitness_hint()}") from None
                errors.append(f"{name}: {error}")
                continue
            _by_request[request] = library
            return library
        raise LibraryError("the library was not found; put it beside the package, or set "
                           f"TQCARDREADER_LIBRARY to its path{_bitness_hint()}. Tried: " +
                           "; ".join(errors))
