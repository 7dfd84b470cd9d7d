"""Python bindings of the tqcardreader library (ctypes, standard library only).

    from tqcardreader import Reader

    with Reader(5) as reader:          # COM5; on Linux the device in $TQCARD_COM5
        reader.read_card()
        print(reader.card_number(), reader.card_type, reader.person_info())

The library is found through $TQCARDREADER_LIBRARY, else by its usual names
(libtqcardreader.so.0, TQCardReader.dll) on the system's search path.
"""

from ._native import LibraryError, load
from .reader import DEFAULT_BAUD, Reader, RecordError, Status, TQError
from .records import CardHead, CardStruct, Data1, PersonInfo

__all__ = [
    "CardHead",
    "CardStruct",
    "Data1",
    "DEFAULT_BAUD",
    "LibraryError",
    "PersonInfo",
    "Reader",
    "RecordError",
    "Status",
    "TQError",
    "load",
]
__version__ = "0.1.0"
