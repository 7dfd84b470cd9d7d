"""Reader against the built library: without a reader, and end to end against
the simulator with cards made by tq_make_card."""

import os
import subprocess
import sys
import unittest

import tqcardreader
from tqcardreader import CardStruct, PersonInfo, Reader, RecordError, Status, TQError

from simcard import PORT, Simulator, data_offset

# Load the library before any simulator starts, so that a library that cannot
# be loaded fails here and not in the middle of a test.
tqcardreader.load()

SERIAL = 0x01020304
# The examples of the source tree: the package under test may be an installed copy.
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                        os.pardir, "bindings", "python", "examples")
EXAMPLE = os.path.join(EXAMPLES, "read_card.py")


class WithoutReaderTests(unittest.TestCase):
    def tearDown(self):
        os.environ.pop("TQCARD_COM9", None)

    def test_every_call_on_a_closed_reader_raises_no_context(self):
        reader = Reader(0)
        reader.close()
        self.assertTrue(reader.closed)
        calls = {
            "beep": lambda: reader.beep(),
            "read_card": reader.read_card,
            "serial": lambda: reader.serial,
            "card_type": lambda: reader.card_type,
            "set card_type": lambda: setattr(reader, "card_type", 2),
            "password": lambda: reader.password,
            "set password": lambda: setattr(reader, "password", "123"),
            "publish_operator": lambda: reader.publish_operator,
            "set publish_operator": lambda: setattr(reader, "publish_operator", "op"),
            "write_card": reader.write_card,
            "card_number": reader.card_number,
            "trailer_type": reader.trailer_type,
            "trailer_password": reader.trailer_password,
            "write_type_and_password": lambda: reader.write_type_and_password(2, "123"),
            "clear_card": reader.clear_card,
            "set_card_struct": lambda: reader.set_card_struct(CardStruct(2)),
            "person_info": reader.person_info,
            "card_head": reader.card_head,
            "data1": reader.data1,
            "last_status": lambda: reader.last_status,
            "last_message_gbk": lambda: reader.last_message_gbk,
        }
        for name, call in calls.items():
            with self.subTest(call=name):
                with self.assertRaises(TQError) as caught:
                    call()
                self.assertEqual(caught.exception.status, Status.NO_CONTEXT)

    def test_port_zero_has_no_link(self):
        with Reader(0) as reader:
            self.assertEqual(reader.last_status, Status.OK)
            with self.assertRaises(TQError) as caught:
                reader.read_card()
            self.assertEqual(caught.exception.status, Status.PORT_CONFLICT)
            self.assertEqual(caught.exception.message, "端口冲突！")
            self.assertEqual(reader.last_message_gbk, "端口冲突！".encode("gbk"))
        self.assertTrue(reader.closed)

    def test_failed_open_raises_and_leaves_no_context(self):
        os.environ["TQCARD_COM9"] = "/nonexistent/tty"
        with self.assertRaises(TQError) as caught:
            Reader(9)
        self.assertEqual(caught.exception.status, Status.PORT_CONFLICT)
        self.assertIsNone(tqcardreader.load().owner)

    def test_a_second_reader_takes_the_context(self):
        first = Reader(0)
        second = Reader(0)
        with self.assertRaises(TQError) as caught:
            first.read_card()
        self.assertEqual(caught.exception.status, Status.NO_CONTEXT)
        self.assertIn("another Reader", caught.exception.message)
        first.close()  # must not end the second reader's context
        self.assertEqual(second.last_status, Status.OK)
        second.close()

    def test_bad_arguments_never_reach_the_library(self):
        with Reader(0) as reader:
            cases = [
                (lambda: reader.beep(256), ValueError),
                (lambda: setattr(reader, "card_type", 300), ValueError),
                (lambda: setattr(reader, "password", "x" * 11), ValueError),
                (lambda: setattr(reader, "password", "a\0b"), ValueError),
                (lambda: setattr(reader, "password", 123456), TypeError),
                (lambda: setattr(reader, "publish_operator", "x" * 12), ValueError),
                (lambda: reader.write_type_and_password(2, "x" * 12), ValueError),
                (lambda: reader.write_type_and_password(-1, "1"), ValueError),
                (lambda: reader.set_card_struct(bytes(176)), ValueError),
                (lambda: reader.set_card_struct(bytes(178)), ValueError),
                (lambda: reader.set_card_struct("not a record"), TypeError),
                (lambda: reader.set_card_struct(CardStruct(2, text1="x" * 9)), ValueError),
                (lambda: reader.open(port=70000), ValueError),
                (lambda: reader.open(port=257), ValueError),
                (lambda: reader.open(port="five"), ValueError),
            ]
            for number, (call, error) in enumerate(cases):
                with self.subTest(case=number):
                    self.assertRaises(error, call)
            # Any call that reached the library would have left another status
            # (a setter without a card image gives NO_DATA, a beep PORT_CONFLICT).
            self.assertEqual(reader.last_status, Status.OK)


class SimulatorTestCase(unittest.TestCase):
    card_args = ("serial=0x01020304",)
    sim_extra = ()

    def setUp(self):
        self.sim = Simulator(self.card_args, self.sim_extra)
        self.addCleanup(self.sim.close)
        self.reader = Reader(PORT)
        self.addCleanup(self.reader.close)


class GenuineCardTests(SimulatorTestCase):
    def test_read_card_and_trailers(self):
        self.assertEqual(self.reader.card_number(), "0016909060")
        self.reader.read_card()
        self.assertEqual(self.reader.serial, SERIAL)
        self.assertEqual(self.reader.card_type, 0)
        self.assertEqual(self.reader.trailer_type(), 0)

    def test_person_record_round_trip(self):
        self.reader.read_card()
        record = CardStruct(2, "secret", "发卡员01", "张三", "男", "110101199001011234",
                            "北京市东城区某街道一号院", "工程师", "z" * 30, "0123456789", 12.5,
                            -3.25, 42)
        self.reader.set_card_struct(record)
        # The write emptied the image: this reads the card anew.
        info = self.reader.person_info()
        self.assertEqual(info, PersonInfo("张三", "男", "110101199001011234",
                                          "北京市东城区某街道一号院", "工程师", "z" * 30,
                                          "0123456789", 12.5, -3.25, 42, ""))
        self.assertEqual(self.reader.card_type, 2)
        self.assertEqual(self.reader.password, "secret")
        self.assertEqual(self.reader.publish_operator, "发卡员01")
        self.assertEqual(self.reader.trailer_type(), 2)
        self.assertEqual(self.reader.trailer_password()[:7], b"secret\0")

        # Edit the image through the setters, write it, read it back.
        self.reader.password = "pw2"
        self.reader.publish_operator = "op2"
        self.reader.write_card()
        self.assertEqual((self.reader.password, self.reader.publish_operator), ("pw2", "op2"))
        self.assertEqual(self.reader.person_info().text1, "张三")

    def test_values_only_card_type(self):
        self.reader.read_card()
        self.reader.set_card_struct(CardStruct(7, "1", "op", text1="dropped", value1=1.5,
                                               value2=2.5, number=9))
        self.assertEqual(self.reader.person_info(), PersonInfo(value1=1.5, value2=2.5))

    def test_type_zero_card_has_no_person_record(self):
        info = self.reader.person_info()
        self.assertEqual(info.status_text, "无效卡")
        self.assertEqual(info.texts, ("",) * 7)

    def test_refused_card_structs(self):
        with self.assertRaises(TQError) as caught:
            self.reader.set_card_struct(CardStruct(2, "1", "op"))  # no card read yet
        self.assertEqual(caught.exception.status, Status.NO_DATA)
        self.assertEqual(caught.exception.message, "没有数据！")

        before = self.sim.read()
        self.reader.read_card()
        with self.assertRaises(RecordError) as caught:
            self.reader.set_card_struct(CardStruct(1, "1", "op"))
        self.assertIn("card type 1", caught.exception.message)
        self.assertEqual(self.sim.read(), before)

    def test_write_card_without_data_and_clear(self):
        self.reader.read_card()
        with self.assertRaises(TQError) as caught:
            self.reader.write_card()  # a type-0 card carries no data area
        self.assertEqual(caught.exception.status, Status.NO_DATA)

        self.reader.write_type_and_password(5, "12345678901")
        self.assertEqual(self.reader.trailer_type(), 5)
        self.assertEqual(self.reader.trailer_password(), b"12345678901")
        self.reader.read_card()
        self.reader.clear_card()
        self.assertEqual(self.reader.trailer_type(), 0)
        self.assertTrue(self.reader.trailer_password()[:6].isdigit())
        with self.assertRaises(TQError) as caught:
            self.reader.clear_card()  # the clear emptied the image
        self.assertEqual(caught.exception.status, Status.CARD_NOT_READY)

    def test_example_program(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.reader.close()  # the example opens its own
        # The port as a number, a COM name and the device path itself.
        for port in (str(PORT), f"COM{PORT}", self.sim.pty):
            with self.subTest(port=port):
                result = subprocess.run([sys.executable, EXAMPLE, port], env=env,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("card number: 0016909060", result.stdout)
                self.assertIn("type: 0", result.stdout)


    def test_asyncio_example(self):
        self.reader.close()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        result = subprocess.run([sys.executable, os.path.join(EXAMPLES, "asyncio_reader.py"),
                                 str(PORT)], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:2], ["card number: 0016909060 type: 0", "person: 无效卡"])
        # The open alone keeps a worker thread for about a second: the loop
        # must have run meanwhile.
        ticks = int(lines[2].rsplit(" ", 1)[1])
        self.assertGreater(ticks, 0)


class BlankCardTests(SimulatorTestCase):
    card_args = None  # tqsim's own blank card, never issued

    def test_not_genuine(self):
        self.assertEqual(self.reader.card_number(), "1295788826")
        with self.assertRaises(TQError) as caught:
            self.reader.read_card()
        self.assertEqual(caught.exception.status, Status.INVALID_CARD)
        self.assertEqual(caught.exception.message, "无效卡！")


DATA1_CARD = ("serial=0x01020304", "letter=A", "data1=一|two|three|四|five|six|seven|eight",
              "head=7", "byte=9")


class Data1CardTests(SimulatorTestCase):
    card_args = DATA1_CARD

    def test_data1_and_head(self):
        record = self.reader.data1()
        self.assertEqual((record.record_length, record.record_tag, record.format_marker),
                         (279, "15CZ", 1))
        self.assertEqual(record.texts, ("一", "two", "three", "四", "five", "six", "seven",
                                        "eight"))
        self.assertEqual((record.head_value, record.data1_byte, record.error_flag), (7, 9, 0))
        head = self.reader.card_head()
        self.assertEqual((head.record_length, head.format_marker, head.head_value),
                         (279, 1, 7))


class DamagedData1Tests(unittest.TestCase):
    def test_damaged_record_raises_with_the_record(self):
        def damage(card):  # a byte behind Data1Byte, covered by the checksum
            card[data_offset(250)] ^= 0x01

        sim = Simulator(DATA1_CARD, edit=damage)
        self.addCleanup(sim.close)
        with Reader(PORT) as reader:
            with self.assertRaises(RecordError) as caught:
                reader.data1()
        self.assertEqual(caught.exception.message, "卡上数据已损坏")
        self.assertTrue(caught.exception.record.failed)
        self.assertEqual(caught.exception.record.texts, ("",) * 8)


class NoCardTests(SimulatorTestCase):
    sim_extra = ("--no-card",)

    def test_records_without_a_card(self):
        # A failed whole-card read is reported as an invalid card.
        with self.assertRaises(TQError) as caught:
            self.reader.data1()
        self.assertNotIsInstance(caught.exception, RecordError)
        self.assertEqual(caught.exception.status, Status.INVALID_CARD)
        self.assertEqual(caught.exception.record.message, "TQ卡数据长度错误")
        with self.assertRaises(TQError) as caught:
            self.reader.person_info()
        self.assertEqual(caught.exception.status, Status.INVALID_CARD)
        self.assertIsNone(caught.exception.record)


if __name__ == "__main__":
    unittest.main()
