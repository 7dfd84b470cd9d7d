"""Reader: the library's exports as methods of one open reader."""

from __future__ import annotations

import ctypes
import time
import warnings
from typing import Optional, Tuple, Union

from . import _native, ports
from .errors import OpenError, RecordError, Status, TQError, WaitTimeout
from .errors import as_status as _as_status
from .ports import PortLike
from .records import CardHead, CardStruct, Data1, PersonInfo, TextLike, decode_text, encode_text

DEFAULT_BAUD = 115200

# Card types whose person form TQSetCardStruct can store.
_PERSON_TYPES = frozenset((2, 5, 6, 7, 8, 9, 106, 107, 108, 109))

# Between two card-number polls while waiting: short enough that a card laid
# on the reader is seen at once, long enough to leave the line to others.
POLL_INTERVAL = 0.25


class _Token:
    """Stands for a Reader as the library's owner without keeping it alive."""

    __slots__ = ("__weakref__",)


def _pause(deadline: Optional[float], interval: float) -> bool:
    """Sleeps until the next poll; False once the deadline has passed (the
    last poll falls on the deadline itself)."""
    if deadline is None:
        time.sleep(interval)
        return True
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        return False
    time.sleep(min(interval, remaining))
    return True


def _spell(port: object, number: int) -> str:
    """How a port shows in messages: COM5, or /dev/ttyUSB0 (COM256)."""
    if isinstance(port, str) and "/" in port:
        return f"{port} (COM{number})" if number else port
    return f"COM{number}"


def _u8(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value <= 255:
        raise ValueError(f"{name} must lie in 0..255, not {value}")
    return value


class Reader:
    """The card reader on a port: a COM number (1-256; 0 makes a context
    without a port), a COM name ("COM5") or, on Linux, a device path
    (/dev/ttyUSB0, /dev/serial/by-id/...), which the Reader reaches through a
    TQCARD_COM<N> mapping it sets for itself.

    The library holds one reader context per process: opening a Reader
    replaces the context of any other, whose calls then raise TQError with
    Status.NO_CONTEXT. Use it with ``with`` so that it is closed::

        with Reader("/dev/ttyUSB0") as reader:
            print(reader.card_number())

    Every failing call raises a TQError (a failed open an OpenError that says
    why); wrong arguments raise ValueError or TypeError before the library is
    called. A Reader collected while open closes its context with a
    ResourceWarning.
    """

    def __init__(self, port: PortLike = 0, baud: int = DEFAULT_BAUD, *,
                 library: Optional[str] = None) -> None:
        self._token = _Token()
        self._device: Optional[str] = None
        self._mapped = False  # whether open() set a TQCARD_COM<N> to reach _device
        self._lib = _native.load(library)
        self.port = port
        self.baud = baud
        self.com = 0
        self.open(port, baud)

    # --- context --------------------------------------------------------

    def open(self, port: Optional[PortLike] = None, baud: Optional[int] = None) -> None:
        """(Re)opens the reader: a new library context, the port opened and the
        reader probed (three beeps, about 1 s). On failure the context is closed
        again and OpenError says which device was tried and why."""
        port = self.port if port is None else port
        baud = self.baud if baud is None else baud
        number, device = ports.parse_port(port)
        if isinstance(baud, bool) or not isinstance(baud, int) or not 0 <= baud <= 0xFFFFFFFF:
            raise ValueError(f"baud must be an int in 0..4294967295, not {baud!r}")
        with self._lib.lock:
            self.close()
            self._device = device
            if device is not None:
                number, self._mapped = ports.map_device(device)
            result = self._lib.TQOpen(number, baud)
            self._lib.owner = self._token
            self.port, self.baud, self.com = port, baud, number
            if result != 1:
                status, message = self._message()
                if status in (Status.PORT_CONFLICT, Status.READER_ERROR):
                    tried, reason = ports.diagnose(number, baud, status)
                    self.close()
                    raise OpenError(status, message, port=_spell(port, number), device=tried,
                                    reason=reason if tried == device else f"{tried}: {reason}")
                self.close()
                raise TQError(status, message or "no reader context could be created",
                              operation=f"open {_spell(port, number)}")

    def _unmap(self) -> None:
        if self._mapped:
            ports.unmap_device(self.com, self._device)
            self._mapped = False

    def close(self) -> None:
        """Ends this reader's context; does nothing when it has none."""
        with self._lib.lock:
            if self._lib.owner is self._token:
                self._lib.TQClose()
                self._lib.owner = None
            self._unmap()

    @property
    def closed(self) -> bool:
        return self._lib.owner is not self._token

    def __enter__(self) -> "Reader":
        if self.closed:
            self.open()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        lib = getattr(self, "_lib", None)
        if lib is None or lib.owner is not getattr(self, "_token", None):
            return
        try:
            warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
            self.close()
        except Exception:  # interpreter shutdown: nothing left to report to
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tqcardreader.Reader {_spell(self.port, self.com)} {self.baud} baud, {state}>"

    def _message(self) -> Tuple[Union[Status, int], str]:
        buffer = ctypes.create_string_buffer(256)
        status = self._lib.TQGetMessageUtf8(buffer, len(buffer))
        return _as_status(status), buffer.value.decode("utf-8", errors="replace")

    def _require_context(self, operation: str) -> None:
        if self._lib.owner is not self._token:
            why = ("the reader is closed" if self._lib.owner is None else
                   "another Reader has opened the library's reader context since")
            raise TQError(Status.NO_CONTEXT, why, operation=operation)

    def _call(self, operation: str, name: str, *args: object) -> int:
        """Calls an export on this reader's context; the lock is held by the caller."""
        self._require_context(operation)
        return getattr(self._lib, name)(*args)

    def _status_call(self, operation: str, name: str, *args: object) -> None:
        with self._lib.lock:
            result = self._call(operation, name, *args)
            if result == 0:
                return
            if result == -1:
                raise TQError(Status.NO_CONTEXT, "the library has no reader context",
                              operation=operation)
            _, message = self._message()
            raise TQError(result, message, operation=operation)

    @property
    def last_status(self) -> Union[Status, int]:
        """The status of the last operation."""
        with self._lib.lock:
            self._require_context("last_status")
            return self._message()[0]

    @property
    def last_message(self) -> str:
        """The message of the last status, in UTF-8 (TQGetMessageUtf8)."""
        with self._lib.lock:
            self._require_context("last_message")
            return self._message()[1]

    @property
    def last_message_gbk(self) -> bytes:
        """The same message as the library keeps it, in GBK (TQGetMessage)."""
        buffer = ctypes.create_string_buffer(256)
        with self._lib.lock:
            self._call("last_message_gbk", "TQGetMessage", buffer, len(buffer))
        return buffer.value

    def beep(self, count: int = 1) -> None:
        """Sounds the beeper `count` times, 300 ms each."""
        self._status_call("beep", "TQBeep", _u8(count, "count"))

    # --- card image -----------------------------------------------------

    def read_card(self) -> None:
        """Reads and proves the whole card into the library's card image."""
        self._status_call("read_card", "TQReadCard")

    @property
    def serial(self) -> int:
        """The card's serial number (reads the card when no image is loaded)."""
        value = ctypes.c_uint(0)
        self._status_call("serial", "TQGetSerial", ctypes.byref(value))
        return value.value

    @property
    def card_type(self) -> int:
        """The card type of the image (reads the card when no image is loaded)."""
        value = ctypes.c_ubyte(0)
        self._status_call("card_type", "TQGetCardType", ctypes.byref(value))
        return value.value

    @card_type.setter
    def card_type(self, value: int) -> None:
        self._status_call("card_type", "TQSetCardType", _u8(value, "card_type"))

    @property
    def password(self) -> str:
        """The password of the image, at most 10 bytes in GBK when set."""
        buffer = ctypes.create_string_buffer(12)
        self._status_call("password", "TQGetPassword", buffer)
        return decode_text(buffer.raw[:11])

    @password.setter
    def password(self, value: TextLike) -> None:
        self._status_call("password", "TQSetPassword", encode_text(value, 10, "password"))

    @property
    def publish_operator(self) -> str:
        """The publishing operator of the image, at most 11 bytes in GBK."""
        buffer = ctypes.create_string_buffer(12)
        self._status_call("publish_operator", "TQGetPublishOperator", buffer)
        return decode_text(buffer.raw[:11])

    @publish_operator.setter
    def publish_operator(self, value: TextLike) -> None:
        self._status_call("publish_operator", "TQSetPublishOperator",
                          encode_text(value, 11, "publish_operator"))

    def write_card(self) -> None:
        """Writes the image back to the card on the reader and empties it."""
        self._status_call("write_card", "TQWriteCard")

    # --- straight from the trailers -------------------------------------

    def card_number(self) -> str:
        """The card's serial number as ten decimal digits."""
        buffer = ctypes.create_string_buffer(12)
        self._status_call("card_number", "TQReadCardNo", buffer)
        return buffer.raw[:10].decode("ascii")

    def trailer_type(self) -> int:
        """The card type read from its trailer, without the card image."""
        value = ctypes.c_ubyte(0)
        self._status_call("trailer_type", "TQReadCardType", ctypes.byref(value))
        return value.value

    def trailer_password(self) -> bytes:
        """The 11 password bytes read from the trailers, raw: no terminator is
        added or expected, and unused bytes are whatever the trailers hold."""
        buffer = ctypes.create_string_buffer(11)
        self._status_call("trailer_password", "TQReadCardPassword", buffer)
        return buffer.raw

    def write_type_and_password(self, card_type: int, password: TextLike) -> None:
        """Writes a card type and a password (at most 11 bytes, zero-padded)
        straight into their trailers."""
        code = _u8(card_type, "card_type")
        data = encode_text(password, 11, "password").ljust(11, b"\0")
        buffer = ctypes.create_string_buffer(data, 11)
        self._status_call("write_type_and_password", "TQWriteCardTypeAndPassword", code, buffer)

    def clear_card(self) -> None:
        """Resets the card to type 0 and the default password; needs a read card."""
        self._status_call("clear_card", "TQClearCard")

    # --- records ----------------------------------------------------------

    def set_card_struct(self, record: Union[CardStruct, bytes]) -> None:
        """Sets type, password and operator, stores the person form of the card
        type and writes the card (needs a read card). Takes a CardStruct or its
        177 bytes."""
        if isinstance(record, CardStruct):
            data = record.to_bytes()
        elif isinstance(record, (bytes, bytearray, memoryview)):
            data = bytes(record)
            if len(data) != CardStruct.SIZE:
                raise ValueError(f"a CardStruct is {CardStruct.SIZE} bytes, got {len(data)}")
        else:
            raise TypeError(f"set_card_struct takes a CardStruct, not {type(record).__name__}")
        buffer = ctypes.create_string_buffer(data, len(data))
        with self._lib.lock:
            if self._call("set_card_struct", "TQSetCardStruct", buffer) == 0:
                return
            status, message = self._message()
        if status != Status.OK:
            raise TQError(status, message, operation="set_card_struct")
        card_type = data[0]
        if card_type not in _PERSON_TYPES:
            why = f"card type {card_type} has no stored person form; the card was not written"
        else:
            why = "the encrypted record's checksum came out 0; the card was not written"
        raise RecordError(status, why, operation="set_card_struct")

    def _record_call(self, operation: str, name: str, size: int):
        # The buffer starts as 0xFF so that a record the library did not
        # write cannot pass for one it wrote.
        buffer = ctypes.create_string_buffer(b"\xff" * size, size)
        with self._lib.lock:
            result = self._call(operation, name, buffer)
            status, message = self._message()
        return result, status, message, buffer.raw

    def person_info(self) -> PersonInfo:
        """The person-information record (reads the card when no image is loaded).

        A card without person data gives a record whose ``status_text`` says
        so ("卡已挂失", "无效卡"); a damaged one raises RecordError."""
        result, status, message, raw = self._record_call("person_info", "TQGetCardPersonInfo",
                                                         PersonInfo.SIZE)
        if status != Status.OK:
            raise TQError(status, message, operation="person_info")
        record = PersonInfo.from_bytes(raw)
        if result != 0:
            raise RecordError(status, record.status_text, operation="person_info", record=record)
        return record

    def card_head(self) -> CardHead:
        """The first 24 bytes of the data area (reads the card when needed)."""
        result, status, message, raw = self._record_call("card_head", "TQGetCardHead",
                                                         CardHead.SIZE)
        if result != 0:
            raise TQError(status, message, operation="card_head")
        return CardHead.from_bytes(raw)

    def data1(self) -> Data1:
        """The data-1 record; a record that fails its checks raises RecordError,
        a card that cannot be read TQError (both carry the record)."""
        result, status, message, raw = self._record_call("data1", "TQGetCardData1", Data1.SIZE)
        record = Data1.from_bytes(raw)
        if status != Status.OK:
            raise TQError(status, message, operation="data1", record=record)
        if result != 0:
            raise RecordError(status, record.message, operation="data1", record=record)
        return record

    # --- waiting for a card -------------------------------------------------

    def _poll_card_number(self, operation: str) -> Tuple[Optional[str], Union[Status, int]]:
        """(card number or None, status) of one TQReadCardNo. No card on the
        reader (CARD_NOT_READY) is an answer; any other failure raises."""
        buffer = ctypes.create_string_buffer(12)
        with self._lib.lock:
            result = self._call(operation, "TQReadCardNo", buffer)
            if result == 0:
                return buffer.raw[:10].decode("ascii"), Status.OK
            if result == -1:
                raise TQError(Status.NO_CONTEXT, "the library has no reader context",
                              operation=operation)
            status, message = self._message()
        if status != Status.CARD_NOT_READY:
            raise TQError(status, message, operation=operation)
        return None, status

    def wait_for_card(self, timeout: Optional[float] = None,
                      interval: float = POLL_INTERVAL) -> str:
        """Waits until a card lies on the reader and returns its card number
        (at once when one is there). Polls the card number every `interval`
        seconds, holding the lock only for each poll; after `timeout` seconds
        (None: no limit) raises WaitTimeout. A failure other than "no card"
        (the reader stops answering) raises TQError."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            number, status = self._poll_card_number("wait_for_card")
            if number is not None:
                return number
            if not _pause(deadline, interval):
                raise WaitTimeout(status, f"no card was placed on the reader within {timeout} s",
                                  operation="wait_for_card", timeout=timeout)

    def wait_for_removal(self, timeout: Optional[float] = None,
                         interval: float = POLL_INTERVAL) -> None:
        """Waits until the card on the reader is taken off (returns at once
        when there is none; a different card in its place counts as taken off).
        Polls as wait_for_card does; after `timeout` seconds raises WaitTimeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        first: Optional[str] = None
        while True:
            number, status = self._poll_card_number("wait_for_removal")
            if number is None or (first is not None and number != first):
                return
            first = number
            if not _pause(deadline, interval):
                raise WaitTimeout(status, f"card {number} was still on the reader after "
                                  f"{timeout} s", operation="wait_for_removal", timeout=timeout)
