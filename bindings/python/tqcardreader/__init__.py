"""Python bindings of the tqcardreader library (ctypes, standard library only).

    from tqcardreader import Reader

    with Reader("COM5") as reader:     # or 5, or a device path on Linux
        reader.read_card()
        print(reader.card_number(), reader.card_type, reader.person_info())

The library is taken from beside this package (a wheel's or a site's package
data), else from $TQCARDREADER_LIBRARY, else by its usual names
(libtqcardreader.so.0, TQCardReader.dll) on the system's search path.
Every error of the package is a TQError.
"""

from ._native import load
from ._version import __version__
from .errors import LibraryError, OpenError, RecordError, Status, TQError, WaitTimeout
from .reader import DEFAULT_BAUD, POLL_INTERVAL, Reader
from .records import CardHead, CardStruct, Data1, PersonInfo

__all__ = [
    "CardHead",
    "CardStruct",
    "Data1",
    "DEFAULT_BAUD",
    "LibraryError",
    "OpenError",
    "PersonInfo",
    "POLL_INTERVAL",
    "Reader",
    "RecordError",
    "Status",
    "TQError",
    "WaitTimeout",
    "load",
    "__version__",
]
