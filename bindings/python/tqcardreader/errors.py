"""Status codes and the exceptions of the package: every error it raises for
the library, the reader or the card is a TQError."""

from __future__ import annotations

import enum
from typing import Union


class Status(enum.IntEnum):
    """Status codes of the library (TQ_STATUS_* in tqcardreader.h)."""

    NO_CONTEXT = -1  # no reader context: never opened, closed, or replaced
    OK = 0
    PORT_CONFLICT = 1
    READER_ERROR = 2
    INVALID_CARD = 3
    CARD_NOT_READY = 4
    NO_DATA = 6
    CARD_DATA_ERROR = 8
    DATA_SIZE = 9
    UNKNOWN = 100


def as_status(code: int) -> Union[Status, int]:
    try:
        return Status(code)
    except ValueError:
        return code


class TQError(Exception):
    """A failed library call: ``status`` (a Status where the code is known) and
    ``message``, the library's own UTF-8 text of that status where it gave one.
    Record calls also attach the ``record`` the library handed back, if any.

    The base of every error of the package (LibraryError, OpenError,
    RecordError, WaitTimeout)."""

    def __init__(self, status: int, message: str, *, operation: str = "",
                 record: object = None) -> None:
        super().__init__(status, message)
        self.status = as_status(status)
        self.message = message
        self.operation = operation
        self.record = record

    def __str__(self) -> str:
        name = self.status.name if isinstance(self.status, Status) else "status"
        where = f"{self.operation}: " if self.operation else ""
        return f"{where}{self.message} ({name} {int(self.status)})"


class RecordError(TQError):
    """A record call that reached the card but whose record the library
    refused; ``message`` is the words inside the record and ``record`` the
    record itself. ``status`` is the context's status, normally OK."""


class LibraryError(TQError, OSError):
    """The native library could not be found or loaded, or lacks an export.
    ``status`` is NO_CONTEXT: without the library there is no reader context.
    Also an OSError, as a failed load is in ctypes."""

    def __init__(self, message: str) -> None:
        super().__init__(Status.NO_CONTEXT, message, operation="load the tqcardreader library")

    def __str__(self) -> str:
        return f"{self.operation}: {self.message}"


class OpenError(TQError):
    """TQOpen failed. ``status`` and ``message`` are the library's (PORT_CONFLICT
    when the port could not be opened, READER_ERROR when nothing answered);
    ``device`` is what was tried and ``reason`` says why in one line."""

    def __init__(self, status: int, message: str, *, port: object, device: str,
                 reason: str) -> None:
        super().__init__(status, message, operation=f"open {port}")
        self.port = port
        self.device = device
        self.reason = reason

    def __str__(self) -> str:
        code = self.status.name if isinstance(self.status, Status) else "status"
        return f"{self.operation}: {self.reason} [{self.message} ({code} {int(self.status)})]"


class WaitTimeout(TQError, TimeoutError):
    """wait_for_card / wait_for_removal gave up: no card came, or the card
    stayed, within ``timeout`` seconds. ``status`` is the last status the
    card-number poll gave. Also a TimeoutError."""

    def __init__(self, status: int, message: str, *, operation: str, timeout: float) -> None:
        super().__init__(status, message, operation=operation)
        self.timeout = timeout

    def __str__(self) -> str:
        return f"{self.operation}: {self.message}"
