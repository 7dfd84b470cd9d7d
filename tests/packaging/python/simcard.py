"""Test fixture: a card file made by tq_make_card, put on a tqsim simulator
whose pty the library opens as COM5."""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PORT = 5
BLOCK = 16


_libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None
PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # A test process that is killed (a time-out, a crash in the library)
    # takes its simulator with it instead of leaving it running.
    if _libc is not None:
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def line_within(stream, seconds, what):
    """The next line of a child's pipe, waited for at most `seconds`; the
    failure names what it waited for."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    if reader.is_alive():
        raise AssertionError(f"no line from {what} within {seconds} s")
    return got[0]


def tool(name: str) -> str:
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        raise unittest.SkipTest(f"${name} does not name the built program")
    return path


def data_block(index: int) -> int:
    """Card block of data block `index` (blocks 1, 2, 4, 5, 6, 8, ...)."""
    if index < 2:
        return index + 1
    sector = 1 + (index - 2) // 3
    return 4 * sector + (index - 2) % 3


def data_offset(k: int) -> int:
    """Card offset of byte k of the data area."""
    return data_block(k // BLOCK) * BLOCK + k % BLOCK


class Simulator:
    """tqsim holding one card; `card_args` go to tq_make_card (None: tqsim's
    own blank card, which is not genuine)."""

    def __init__(self, card_args=("serial=0x01020304",), extra=(), edit=None, control=False):
        self._dir = tempfile.TemporaryDirectory(prefix="tq-py-")
        self._process = None
        self._control = control
        try:
            self._start(card_args, extra, edit)
        except BaseException:
            self.close()
            raise

    def _start(self, card_args, extra, edit):
        self.card = os.path.join(self._dir.name, "card.bin")
        ready = os.path.join(self._dir.name, "ready")
        command = [tool("TQSIM"), "--control" if self._control else "--no-control",
                   "--ready-file", ready, *extra]
        if card_args is not None:
            # The helper takes texts as the card holds them: GBK bytes.
            args = [a.encode("gbk") if isinstance(a, str) else a for a in card_args]
            subprocess.run([tool("TQ_MAKE_CARD"), self.card, *args], check=True)
            if edit is not None:
                data = bytearray(self.read())
                edit(data)
                with open(self.card, "wb") as f:
                    f.write(data)
            command += ["--card", self.card]
        self._log = os.path.join(self._dir.name, "tqsim.log")
        with open(self._log, "wb") as log:
            self._process = subprocess.Popen(command, stderr=log,
                                             stdout=subprocess.PIPE if self._control
                                             else subprocess.DEVNULL,
                                             stdin=subprocess.PIPE if self._control else None,
                                             preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 10
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if self._process.poll() is not None or time.monotonic() > deadline:
                error = self._stop()
                raise RuntimeError(f"tqsim did not start: {error}")
            time.sleep(0.02)
        with open(ready) as f:
            self.pty = f.read().strip()
        os.environ[f"TQCARD_COM{PORT}"] = self.pty

    def send(self, command: str) -> None:
        """A line on the simulator's control input (insert, remove, fault ...),
        waited for: the status line that follows it proves it was carried out."""
        self._process.stdin.write(command.encode() + b"\n")
        self._process.stdin.flush()
        while True:  # the pty's path comes first; then one answer per command
            line = line_within(self._process.stdout, 30,
                               f"tqsim's answer to {command!r}").decode(errors="replace")
            if not line:
                raise RuntimeError(f"tqsim ended before it answered {command!r}")
            if line.startswith("ok:"):
                return
            if line.startswith("error:"):
                raise RuntimeError(f"tqsim refused {command!r}: {line.strip()}")

    def read(self) -> bytes:
        """The card as the simulator last saved it."""
        with open(self.card, "rb") as f:
            return f.read()

    def _stop(self) -> str:
        if self._process is None:
            return ""
        for stream in (self._process.stdin, self._process.stdout):
            if stream is not None:
                stream.close()
        if self._process.poll() is None:
            self._process.terminate()
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process = None
        with open(self._log, "rb") as log:
            return log.read().decode(errors="replace")

    def close(self) -> None:
        self._stop()
        os.environ.pop(f"TQCARD_COM{PORT}", None)
        self._dir.cleanup()
