"""The record dataclasses against the packed layouts of tqcardreader.h."""

import struct
import unittest

from tqcardreader import CardHead, CardStruct, Data1, PersonInfo


class CardStructLayoutTests(unittest.TestCase):
    def test_fields_land_at_their_offsets(self):
        record = CardStruct(card_type=106, password="pw", publish_operator="op", text1="张三",
                            text4="x" * 30, text7="0123456789", value1=1.5, value2=-2.0,
                            number=-7).to_bytes()
        self.assertEqual(len(record), 177)
        self.assertEqual(record[0], 106)
        self.assertEqual(record[1:11], b"pw".ljust(10, b"\0"))
        self.assertEqual(record[11:22], b"op".ljust(11, b"\0"))
        self.assertEqual(record[22:31], "张三".encode("gbk").ljust(9, b"\0"))
        self.assertEqual(record[53:84], b"x" * 30 + b"\0")
        self.assertEqual(record[146:157], b"0123456789\0")
        self.assertEqual(struct.unpack("<ddi", record[157:177]), (1.5, -2.0, -7))

    def test_full_width_password_and_operator_need_no_terminator(self):
        record = CardStruct(2, "p" * 10, "o" * 11).to_bytes()
        self.assertEqual(record[1:22], b"p" * 10 + b"o" * 11)

    def test_round_trip_through_bytes(self):
        original = CardStruct(5, "密码", "发卡员", "李四", "女", "x" * 18, "地址", "五", "六", "七",
                              3.25, 4.5, 2**31 - 1)
        self.assertEqual(CardStruct.from_bytes(original.to_bytes()), original)

    def test_bad_fields_are_refused_before_packing(self):
        cases = [
            ({"text1": "123456789"}, ValueError),  # 9 bytes: the field keeps 8
            ({"text2": "男女"}, ValueError),  # 4 GBK bytes for a 2-byte field
            ({"text4": "y" * 31}, ValueError),
            ({"password": "x" * 11}, ValueError),
            ({"publish_operator": "x" * 12}, ValueError),
            ({"text3": "a\0b"}, ValueError),
            ({"text5": "\U0001F600"}, ValueError),  # not in GBK
            ({"card_type": 256}, ValueError),
            ({"card_type": -1}, ValueError),
            ({"number": 2**31}, ValueError),
            ({"number": 1.0}, TypeError),
            ({"value1": "1.0"}, TypeError),
            ({"text6": 12}, TypeError),
        ]
        for fields, error in cases:
            with self.subTest(fields=fields):
                with self.assertRaises(error):
                    CardStruct(**{"card_type": 2, **fields}).to_bytes()

    def test_bytes_texts_are_taken_as_they_are(self):
        record = CardStruct(2, b"\xb0\xa1", b"op", text1=b"\xd5\xc5").to_bytes()
        self.assertEqual(record[1:3], b"\xb0\xa1")
        self.assertEqual(record[22:24], b"\xd5\xc5")


class OutputRecordTests(unittest.TestCase):
    def test_person_info_decodes_gbk_up_to_the_zero(self):
        raw = bytearray(206)
        raw[0:4] = "张三".encode("gbk")
        raw[124:135] = b"0123456789X"  # filled field: no terminator
        raw[135:155] = struct.pack("<ddi", 9.5, 0.25, 1234)
        raw[155:164] = "卡已挂失".encode("gbk") + b"\0"
        info = PersonInfo.from_bytes(bytes(raw))
        self.assertEqual(info.text1, "张三")
        self.assertEqual(info.text7, "0123456789X")
        self.assertEqual((info.value1, info.value2, info.number), (9.5, 0.25, 1234))
        self.assertEqual(info.status_text, "卡已挂失")
        self.assertEqual(info.raw, bytes(raw))

    def test_undecodable_bytes_do_not_raise(self):
        raw = bytearray(206)
        raw[0:2] = b"\xff\xfe"
        self.assertIn("\ufffd", PersonInfo.from_bytes(bytes(raw)).text1)

    def test_data1_fields(self):
        raw = bytearray(279)
        struct.pack_into("<I4s", raw, 0, 279, b"15CZ")
        raw[10], raw[11] = 1, 7
        raw[24:27] = b"one"
        raw[193:198] = b"eight"
        raw[224] = 42
        raw[225:225 + 14] = "卡上数据已损坏".encode("gbk")
        struct.pack_into("<I", raw, 275, 1)
        record = Data1.from_bytes(bytes(raw))
        self.assertEqual((record.record_length, record.record_tag, record.format_marker,
                          record.head_value), (279, "15CZ", 1, 7))
        self.assertEqual((record.text1, record.text8, record.data1_byte), ("one", "eight", 42))
        self.assertEqual(record.message, "卡上数据已损坏")
        self.assertTrue(record.failed)

    def test_card_head_fields(self):
        raw = struct.pack("<I6sBBI8s", 279, b"abcdef", 1, 9, 0xDEADBEEF, bytes(8))
        self.assertEqual(CardHead.from_bytes(raw),
                         CardHead(279, b"abcdef", 1, 9, 0xDEADBEEF, bytes(8)))

    def test_wrong_sizes_are_refused(self):
        for cls in (PersonInfo, CardStruct, CardHead, Data1):
            for size in (0, cls.SIZE - 1, cls.SIZE + 1):
                with self.subTest(record=cls.__name__, size=size):
                    with self.assertRaises(ValueError):
                        cls.from_bytes(bytes(size))
            with self.subTest(record=cls.__name__, kind="str"):
                with self.assertRaises(TypeError):
                    cls.from_bytes("x" * cls.SIZE)


if __name__ == "__main__":
    unittest.main()
