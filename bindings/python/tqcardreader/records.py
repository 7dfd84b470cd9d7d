"""The library's packed host records as dataclasses.

Texts are str in Python and GBK byte strings in fixed-width fields on the
library's side. Reading decodes up to the first zero byte (bytes that are not
GBK become U+FFFD; ``raw`` keeps the record's bytes as the library gave them).
Writing checks every field before anything reaches the library: a text that
does not fit, a zero byte inside a text or a number out of range raises
ValueError, a value of the wrong kind TypeError.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field, fields
from typing import ClassVar, Union

TextLike = Union[str, bytes, bytearray]

ENCODING = "gbk"

# Little-endian and packed, as the library lays the records out.
_PERSON_FIELDS = "9s3s19s31s31s31s11sddi"
_PERSON_INFO = struct.Struct("<" + _PERSON_FIELDS + "51s")
_CARD_STRUCT = struct.Struct("<B10s11s" + _PERSON_FIELDS)
_CARD_HEAD = struct.Struct("<I6sBBI8s")
_DATA1 = struct.Struct("<I4s2sBB12s21s31s31s3s21s31s31s31sB50sI")

# Widths of PersonText1..7 in both records.
PERSON_TEXT_WIDTHS = (9, 3, 19, 31, 31, 31, 11)

assert _PERSON_INFO.size == 206 and _CARD_STRUCT.size == 177
assert _CARD_HEAD.size == 24 and _DATA1.size == 279


def decode_text(data: bytes) -> str:
    """A fixed-width field's text: up to the first zero byte, from GBK."""
    end = data.find(b"\0")
    if end >= 0:
        data = data[:end]
    return data.decode(ENCODING, errors="replace")


def encode_text(value: TextLike, limit: int, name: str) -> bytes:
    """The bytes of a text for a field that keeps at most `limit` bytes."""
    if isinstance(value, str):
        try:
            data = value.encode(ENCODING)
        except UnicodeEncodeError as error:
            # A password is never quoted back: errors end up in logs.
            shown = "the text" if "password" in name else repr(value)
            raise ValueError(f"{name}: {shown} cannot be written in GBK "
                             f"({error.reason} at position {error.start})") from None
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError(f"{name}: a text cannot hold a zero byte (the library would cut it there)")
    if len(data) > limit:
        raise ValueError(f"{name}: {len(data)} bytes in GBK, the field holds at most {limit}")
    return data


def _check_int(value: object, low: int, high: int, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must lie in {low}..{high}, not {value}")
    return value


def _check_float(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _check_size(data: object, size: int, name: str) -> bytes:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"a {name} is built from bytes, not {type(data).__name__}")
    data = bytes(data)
    if len(data) != size:
        raise ValueError(f"a {name} is {size} bytes, got {len(data)}")
    return data


@dataclass
class PersonInfo:
    """PersonInfoRecord (206 bytes), what person_info() returns.

    ``status_text`` is empty for a card that carries a person record, else the
    library's words: "卡数据错误", "卡已挂失" or "无效卡".
    """

    SIZE: ClassVar[int] = 206

    text1: str = ""
    text2: str = ""
    text3: str = ""
    text4: str = ""
    text5: str = ""
    text6: str = ""
    text7: str = ""
    value1: float = 0.0
    value2: float = 0.0
    number: int = 0
    status_text: str = ""
    raw: bytes = field(default=b"", repr=False, compare=False)

    @classmethod
    def from_bytes(cls, data: bytes) -> "PersonInfo":
        data = _check_size(data, cls.SIZE, "PersonInfoRecord")
        *texts, value1, value2, number, status = _PERSON_INFO.unpack(data)
        return cls(*(decode_text(t) for t in texts), value1, value2, number,
                   decode_text(status), raw=data)

    @property
    def texts(self) -> tuple:
        return (self.text1, self.text2, self.text3, self.text4, self.text5, self.text6, self.text7)


@dataclass
class CardStruct:
    """CardStruct (177 bytes), the input of Reader.set_card_struct().

    Each person text keeps at most its field width less one byte (the library
    never reads the last byte), the password 10 bytes, the operator 11.
    """

    SIZE: ClassVar[int] = 177

    card_type: int = 0
    password: TextLike = ""
    publish_operator: TextLike = ""
    text1: TextLike = ""
    text2: TextLike = ""
    text3: TextLike = ""
    text4: TextLike = ""
    text5: TextLike = ""
    text6: TextLike = ""
    text7: TextLike = ""
    value1: float = 0.0
    value2: float = 0.0
    number: int = 0

    def __repr__(self) -> str:
        # The password never reaches a log or a traceback through repr().
        shown = ", ".join(
            f"{f.name}={'******' if f.name == 'password' else repr(getattr(self, f.name))}"
            for f in fields(self))
        return f"{type(self).__name__}({shown})"

    @classmethod
    def from_person_info(cls, info: PersonInfo, *, card_type: int, password: TextLike,
                         publish_operator: TextLike) -> "CardStruct":
        """The record to store `info` again (for instance after editing it)."""
        return cls(card_type, password, publish_operator, *info.texts, info.value1, info.value2,
                   info.number)

    def to_bytes(self) -> bytes:
        texts = [
            encode_text(getattr(self, f"text{i + 1}"), width - 1, f"text{i + 1}")
            for i, width in enumerate(PERSON_TEXT_WIDTHS)
        ]
        return _CARD_STRUCT.pack(
            _check_int(self.card_type, 0, 255, "card_type"),
            encode_text(self.password, 10, "password"),
            encode_text(self.publish_operator, 11, "publish_operator"),
            *texts,
            _check_float(self.value1, "value1"),
            _check_float(self.value2, "value2"),
            _check_int(self.number, -(2**31), 2**31 - 1, "number"),
        )

    @classmethod
    def from_bytes(cls, data: bytes) -> "CardStruct":
        data = _check_size(data, cls.SIZE, "CardStruct")
        card_type, password, operator, *texts, value1, value2, number = _CARD_STRUCT.unpack(data)
        texts = [decode_text(t[: width - 1]) for t, width in zip(texts, PERSON_TEXT_WIDTHS)]
        return cls(card_type, decode_text(password), decode_text(operator), *texts, value1,
                   value2, number)


@dataclass
class CardHead:
    """CardHead (24 bytes): the first bytes of the data area, as the card holds them."""

    SIZE: ClassVar[int] = 24

    record_length: int = 0
    reserved1: bytes = bytes(6)
    format_marker: int = 0
    head_value: int = 0
    body_checksum: int = 0
    reserved2: bytes = bytes(8)
    raw: bytes = field(default=b"", repr=False, compare=False)

    @classmethod
    def from_bytes(cls, data: bytes) -> "CardHead":
        data = _check_size(data, cls.SIZE, "CardHead")
        return cls(*_CARD_HEAD.unpack(data), raw=data)


@dataclass
class Data1:
    """Data1Record (279 bytes), what data1() returns.

    ``message`` holds the library's failure words and ``error_flag`` is 1 when
    the record failed its checks; the texts are filled only for a record that
    passed them.
    """

    SIZE: ClassVar[int] = 279

    record_length: int = 0
    record_tag: str = ""
    format_marker: int = 0
    head_value: int = 0
    text1: str = ""
    text2: str = ""
    text3: str = ""
    text4: str = ""
    text5: str = ""
    text6: str = ""
    text7: str = ""
    text8: str = ""
    data1_byte: int = 0
    message: str = ""
    error_flag: int = 0
    raw: bytes = field(default=b"", repr=False, compare=False)

    @classmethod
    def from_bytes(cls, data: bytes) -> "Data1":
        data = _check_size(data, cls.SIZE, "Data1Record")
        (length, tag, _, marker, head_value, _, *texts, byte, message,
         flag) = _DATA1.unpack(data)
        return cls(length, tag.decode("latin-1"), marker, head_value,
                   *(decode_text(t) for t in texts), byte, decode_text(message), flag, raw=data)

    @property
    def failed(self) -> bool:
        return self.error_flag != 0

    @property
    def texts(self) -> tuple:
        return (self.text1, self.text2, self.text3, self.text4, self.text5, self.text6,
                self.text7, self.text8)
