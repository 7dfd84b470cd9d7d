"""What a host program meets: one owner per process however the library is
named, every error a TQError, ports by name and why an open failed, waiting
for a card, and the counter-loop example against the simulator."""

import ctypes
import fcntl
import gc
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import tqcardreader
from tqcardreader import (CardStruct, LibraryError, OpenError, Reader, Status, TQError,
                          WaitTimeout)
from tqcardreader import _native, ports

from simcard import PORT, Simulator, line_within
from test_reader import EXAMPLES

SERIAL_NUMBER = "0016909060"  # the card number of serial 0x01020304


def _bundled() -> bool:
    return any(os.path.exists(os.path.join(_native.PACKAGE_DIR, n)) for n in _native.LIBRARY_NAMES)


def _run_example(name, *args, env=None, **kwargs):
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


class OneOwnerTests(unittest.TestCase):
    """The same library reached by two names is one context, one lock, one owner."""

    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.close)
        path = tqcardreader.load().path
        if not os.path.isabs(path):
            self.skipTest("the library was found by the system's search, not by a path")
        folder = tempfile.mkdtemp(prefix="tq-py-names-")
        self.addCleanup(shutil.rmtree, folder)
        self.other_name = os.path.join(folder, "another-name.so")
        os.symlink(path, self.other_name)
        self.path = path

    def test_two_spellings_and_four_threads(self):
        first = Reader(PORT, library=self.path)
        self.addCleanup(first.close)
        second = Reader(PORT, library=self.other_name)
        self.addCleanup(second.close)
        self.assertIs(_native.load(self.path), _native.load(self.other_name))
        with self.assertRaises(TQError) as caught:
            first.card_number()  # its context was replaced by the second's
        self.assertEqual(caught.exception.status, Status.NO_CONTEXT)

        results, errors = [], []

        def work():
            for _ in range(30):
                try:
                    results.append(second.card_number())
                except TQError as error:
                    errors.append(error)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(results, [SERIAL_NUMBER] * 120)


class ErrorFamilyTests(unittest.TestCase):
    def test_a_missing_library_is_a_tq_error(self):
        with self.assertRaises(TQError) as caught:
            tqcardreader.load("/nonexistent/libtqcardreader.so.0")
        self.assertIsInstance(caught.exception, LibraryError)
        self.assertIsInstance(caught.exception, OSError)
        self.assertIn("/nonexistent/libtqcardreader.so.0", str(caught.exception))

    def test_the_example_catches_a_missing_library(self):
        if _bundled():
            self.skipTest("the package carries its own library, which comes first")
        env = dict(os.environ, TQCARDREADER_LIBRARY="/nonexistent/libtqcardreader.so.0")
        result = _run_example("read_card.py", "5", env=env)
        out, err = result.communicate(timeout=60)
        self.assertEqual(result.returncode, 1, err)
        self.assertNotIn("Traceback", err)
        self.assertTrue(err.startswith("reader: load the tqcardreader library: cannot load"), err)

    def test_repr_masks_the_password(self):
        record = CardStruct(2, "s3cr3t", "op", "张三", number=7)
        for text in (repr(record), str(record), f"{[record]}"):
            self.assertNotIn("s3cr3t", text)
            self.assertIn("password=******", text)
            self.assertIn("text1='张三'", text)
            self.assertIn("number=7", text)

    def test_an_unclosed_reader_is_collected_and_warns(self):
        reader = Reader(0)
        library = reader._lib
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del reader
            gc.collect()
        self.assertIsNone(library.owner)
        self.assertTrue(any(w.category is ResourceWarning and "unclosed" in str(w.message)
                            for w in caught), [str(w.message) for w in caught])
        with warnings.catch_warnings(record=True) as caught:  # a closed one is quiet
            warnings.simplefilter("always")
            with Reader(0):
                pass
            gc.collect()
        self.assertEqual([w for w in caught if w.category is ResourceWarning], [])

    def test_a_replaced_reader_is_not_kept_alive(self):
        first = Reader(0)
        second = Reader(0)
        alive = [first]
        del first
        import weakref

        ref = weakref.ref(alive.pop())
        gc.collect()
        self.assertIsNone(ref())
        self.assertFalse(second.closed)  # collecting the first left the second's context
        second.close()


class PortNameTests(unittest.TestCase):
    def test_spellings(self):
        cases = [
            (0, (0, None)),
            (5, (5, None)),
            (256, (256, None)),
            ("7", (7, None)),
            ("COM5", (5, None)),
            ("com12", (12, None)),
            (" COM3 ", (3, None)),
            ("\\\\.\\COM9", (9, None)),
        ]
        if sys.platform != "win32":
            cases += [("/dev/ttyUSB0", (0, "/dev/ttyUSB0")),
                      ("/dev/serial/by-id/usb-X-if00-port0", (0, "/dev/serial/by-id/usb-X-if00-port0"))]
        for given, expected in cases:
            with self.subTest(port=given):
                self.assertEqual(ports.parse_port(given), expected)
        refused = [(257, ValueError), (-1, ValueError), ("COM0", ValueError), ("COM257", ValueError),
                   ("COMX", ValueError), ("ttyUSB0", ValueError), ("", ValueError),
                   (True, TypeError), (5.0, TypeError), (None, TypeError)]
        for given, error in refused:
            with self.subTest(refused=given):
                with self.assertRaises(error):
                    ports.parse_port(given)

    def test_a_device_path_reaches_the_simulator(self):
        sim = Simulator()
        self.addCleanup(sim.close)
        taken = {k: v for k, v in os.environ.items() if k.startswith("TQCARD_COM")}
        with Reader(sim.pty) as reader:
            self.assertEqual(reader.card_number(), SERIAL_NUMBER)
            self.assertEqual(os.environ[f"TQCARD_COM{reader.com}"], sim.pty)
            self.assertIn(f"{sim.pty} (COM{reader.com})", repr(reader))
        # $TQCARD_COM5 named the pty already: that mapping is used and kept.
        self.assertEqual(reader.com, PORT)
        self.assertEqual({k: v for k, v in os.environ.items() if k.startswith("TQCARD_COM")}, taken)

        del os.environ[f"TQCARD_COM{PORT}"]
        with Reader(sim.pty) as reader:
            self.assertEqual(reader.card_number(), SERIAL_NUMBER)
            mapped = f"TQCARD_COM{reader.com}"
            self.assertEqual(os.environ[mapped], sim.pty)
        self.assertNotIn(mapped, os.environ)  # the mapping it set went with it

        # A Reader replaced by another on the same device: closing the first
        # leaves the mapping the second still relies on.
        first = Reader(sim.pty)
        second = Reader(sim.pty)
        self.assertEqual(first.com, second.com)
        first.close()
        self.assertEqual(os.environ.get(mapped), sim.pty)
        self.assertEqual(second.card_number(), SERIAL_NUMBER)
        second.close()
        self.assertNotIn(mapped, os.environ)


class OpenFailureTests(unittest.TestCase):
    """Each cause of a failed open gives its own line, naming the device."""

    def open_error(self, port, baud=115200):
        with self.assertRaises(OpenError) as caught:
            Reader(port, baud)
        error = caught.exception
        self.assertEqual(len(str(error).splitlines()), 1)
        self.assertIsNone(tqcardreader.load().owner)
        return error

    def test_causes(self):
        folder = tempfile.mkdtemp(prefix="tq-py-open-")
        self.addCleanup(shutil.rmtree, folder)
        regular = os.path.join(folder, "file")
        open(regular, "w").close()
        dangling = os.path.join(folder, "ttyUSB9")
        os.symlink("/dev/ttyUSB-gone", dangling)
        cases = [
            ("/dev/nonexistent-tty", Status.PORT_CONFLICT, "no such device"),
            (dangling, Status.PORT_CONFLICT, "no such device (/dev/ttyUSB-gone"),
            (regular, Status.PORT_CONFLICT, "not a terminal (a regular file)"),
            (folder, Status.PORT_CONFLICT, "not a terminal (a directory)"),
            ("/dev/null", Status.PORT_CONFLICT, "not a terminal (a character device, but no tty)"),
        ]
        for device, status, reason in cases:
            with self.subTest(device=device):
                error = self.open_error(device)
                self.assertEqual(error.status, status)
                self.assertEqual(error.device, device)
                self.assertTrue(error.reason.startswith(reason), error.reason)
                self.assertIn(device, str(error))
                self.assertIn("端口冲突！", str(error))

    def test_com_number_names_the_device(self):
        os.environ["TQCARD_COM9"] = "/dev/nonexistent-tty"
        self.addCleanup(os.environ.pop, "TQCARD_COM9", None)
        error = self.open_error(9)
        self.assertEqual(str(error).split(" [")[0],
                         "open COM9: /dev/nonexistent-tty: no such device")

    def test_no_reader_answers(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        error = self.open_error(os.ttyname(slave), 9600)
        self.assertEqual(error.status, Status.READER_ERROR)
        self.assertEqual(error.reason, "opened, but no reader answered the probe at 9600 baud: "
                         "check the baud rate, the cable and the reader's power")

    def test_in_use_names_the_process(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        path = os.ttyname(slave)
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, sys; fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY); "
             "fcntl.flock(fd, fcntl.LOCK_EX); print('held', flush=True); sys.stdin.read()", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(line_within(holder.stdout, 30, "the port's holder").strip(), "held")
        os.close(slave)  # only the holder has the port open now
        error = self.open_error(path)
        self.assertEqual(error.status, Status.PORT_CONFLICT)
        self.assertRegex(error.reason, rf"^in use by \S+ \(pid {holder.pid}\)")

    def test_permission_denied_names_the_group(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        path = os.ttyname(slave)
        if os.geteuid() != 0:
            os.chmod(path, 0)
            error = self.open_error(path)
            self.assertTrue(error.reason.startswith("permission denied"), error.reason)
            return
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        import grp

        # As a serial adapter is set up: the group dialout may read and write.
        try:
            dialout = grp.getgrnam("dialout").gr_gid
        except KeyError:
            self.skipTest("there is no group dialout")
        os.chown(path, 0, dialout)
        os.chmod(path, 0o660)
        result = subprocess.run(self.as_user(path), capture_output=True, text=True, timeout=60,
                                **self.user_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(),
                         "1 permission denied: join the group 'dialout' (sudo usermod -aG "
                         "dialout $USER, then log in again)")

    def test_in_use_by_the_same_user(self):
        """As an ordinary user: a second program meets the port exclusion of the first
        (TIOCEXCL, which root passes) and learns which process holds it."""
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run both programs as another user")
        sim = Simulator()
        self.addCleanup(sim.close)
        os.chown(sim.pty, 65534, -1)
        holder = subprocess.Popen(self.as_user(sim.pty, hold=True), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, **self.user_env())
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(line_within(holder.stdout, 30, "the port's holder").strip(), "held")
        result = subprocess.run(self.as_user(sim.pty), capture_output=True, text=True,
                                timeout=60, **self.user_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.strip(), rf"^1 in use by \S+ \(pid {holder.pid}\)$")

    def user_env(self):
        """Where an ordinary user can read the package and the library: copies in an
        open folder (the test's own folders may be private)."""
        if not hasattr(self, "_user_folder"):
            folder = tempfile.mkdtemp(prefix="tq-py-user-")
            self.addCleanup(shutil.rmtree, folder)
            os.chmod(folder, 0o755)
            shutil.copytree(os.path.dirname(tqcardreader.__file__),
                            os.path.join(folder, "tqcardreader"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            shutil.copy(tqcardreader.load().path, os.path.join(folder, "lib.so"))
            self._user_folder = folder
        return {"env": dict(os.environ, PYTHONPATH=self._user_folder), "cwd": self._user_folder}

    def as_user(self, device, hold=False):
        """A command that opens `device` as uid 65534: prints the status and reason of
        the OpenError, or with `hold` keeps the port open until its input ends."""
        script = ("import sys\nfrom tqcardreader import Reader, OpenError\n"
                  "try:\n    r = Reader(sys.argv[1], library=sys.argv[2])\n"
                  "except OpenError as e:\n    print(int(e.status), e.reason)\n"
                  "else:\n    print('held', flush=True)\n    sys.stdin.read()\n")
        library = os.path.join(self.user_env()["cwd"], "lib.so")
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                "-c", script, device, library]


class WaitTests(unittest.TestCase):
    """The card put on and taken off through the simulator's control input."""

    def setUp(self):
        self.sim = Simulator(extra=("--no-card",), control=True)
        self.addCleanup(self.sim.close)
        self.reader = Reader(PORT)
        self.addCleanup(self.reader.close)

    def later(self, seconds, command):
        timer = threading.Timer(seconds, self.sim.send, (command,))
        timer.start()
        self.addCleanup(timer.join)

    def test_wait_for_card_and_removal(self):
        started = time.monotonic()
        with self.assertRaises(WaitTimeout) as caught:
            self.reader.wait_for_card(timeout=0.6)
        waited = time.monotonic() - started
        self.assertIsInstance(caught.exception, TimeoutError)
        self.assertEqual(caught.exception.status, Status.CARD_NOT_READY)
        self.assertIn("no card was placed on the reader within 0.6 s", str(caught.exception))
        self.assertGreaterEqual(waited, 0.6)

        self.later(0.5, "insert")
        self.assertEqual(self.reader.wait_for_card(timeout=30), SERIAL_NUMBER)
        self.assertEqual(self.reader.wait_for_card(timeout=0), SERIAL_NUMBER)  # already there

        with self.assertRaises(WaitTimeout) as caught:
            self.reader.wait_for_removal(timeout=0.5)
        self.assertIn(f"card {SERIAL_NUMBER} was still on the reader", str(caught.exception))

        self.later(0.5, "remove")
        self.reader.wait_for_removal(timeout=30)
        self.reader.wait_for_removal(timeout=0)  # nothing there: at once
        with self.assertRaises(TQError) as caught:
            self.reader.card_number()
        self.assertEqual(caught.exception.status, Status.CARD_NOT_READY)

    def test_a_replaced_reader_is_not_waited_for(self):
        other = Reader(0)
        self.addCleanup(other.close)
        started = time.monotonic()
        for wait in (self.reader.wait_for_card, self.reader.wait_for_removal):
            with self.subTest(wait=wait.__name__):
                with self.assertRaises(TQError) as caught:
                    wait(timeout=30)
                self.assertNotIsInstance(caught.exception, WaitTimeout)
                self.assertEqual(caught.exception.status, Status.NO_CONTEXT)
        self.assertLess(time.monotonic() - started, 10)

    def test_counter_loop_example(self):
        self.reader.close()  # the example opens its own
        loop = _run_example("counter_loop.py", str(PORT), "--cards", "2", "--timeout", "60")
        self.addCleanup(loop.kill)
        lines = []

        def expect(text):
            line = line_within(loop.stdout, 60, "counter_loop.py (%r next)" % text).strip()
            lines.append(line)
            self.assertEqual(line, text, lines)

        for visit in (1, 2):
            expect("waiting for a card")
            self.sim.send("insert")
            expect(f"card {SERIAL_NUMBER}: visit {visit}, take the card off")
            self.sim.send("remove")
            expect(f"card {SERIAL_NUMBER}: taken off")
        out, err = loop.communicate(timeout=60)
        self.assertEqual(loop.returncode, 0, err)
        self.sim.send("insert")
        info = self.reader.__class__(PORT)
        self.addCleanup(info.close)
        record = info.person_info()
        self.assertEqual((record.text1, record.number), ("visitor", 2))


if __name__ == "__main__":
    unittest.main()
