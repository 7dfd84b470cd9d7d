"""The simulator and the bridge as processes, and an HTTP client that checks
every answer against the OpenAPI description in docs/bridge.md.

Environment: TQSIM (the simulator), TQBRIDGE (tqbridge, or tqbridge.exe with
TQ_WINE_RUNNER naming tests/wine/wine-run.sh), TQ_DOCS (docs/bridge.md)."""

import array
import fcntl
import http.client
import json
import os
import queue
import re
import select
import subprocess
import termios
import threading
import time

import jsonschema

TQSIM = os.environ.get("TQSIM", "")
TQBRIDGE = os.environ.get("TQBRIDGE", "")
WINE_RUNNER = os.environ.get("TQ_WINE_RUNNER", "")
UNDER_WINE = TQBRIDGE.endswith(".exe")
DOCS = os.environ.get("TQ_DOCS", os.path.join(os.path.dirname(__file__), "../../docs/bridge.md"))
RANGE = (20240000, 20249999)


# How long a program may take to print its first line (its pty, its address).
# Under Wine on a loaded two-core machine a start takes seconds, never this.
START_SECONDS = float(os.environ.get("TQ_START_SECONDS", "60"))


def wine_prefix():
    default = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tqcardreader-wine-%d" % os.getuid())
    return os.environ.setdefault("TQ_WINEPREFIX", default)


_wine_ready = []


def prepare_wine():
    """The prefix and its server, once per process, before any link into it
    or any Windows program: the runner makes both under the prefix lock."""
    if _wine_ready:
        return
    wine_prefix()
    seconds = 600  # a first use: wineboot on a busy machine
    try:
        run = subprocess.run(["sh", WINE_RUNNER], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=seconds)
    except subprocess.TimeoutExpired:
        raise AssertionError("the Wine prefix %s was not ready within %d s" %
                             (wine_prefix(), seconds))
    assert run.returncode == 0, "the Wine prefix %s: %s" % (wine_prefix(), run.stdout)
    _wine_ready.append(True)


class Lines:
    """Reads a child's pipe to its end on a thread of its own, so that the
    child (or a server it started) never blocks on a full pipe; the lines
    wait in a queue for whoever asks, or go to `keep`."""

    def __init__(self, stream, keep=None):
        self._stream = stream  # keeps the descriptor open
        self._fd = stream.fileno()
        self._queue = queue.Queue()
        self._keep = keep  # called with each line instead of queueing it
        self._lock = threading.Lock()  # held while a chunk is read and handled
        self._ended = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        pending = b""
        try:
            while True:
                select.select([self._fd], [], [])
                with self._lock:
                    chunk = os.read(self._fd, 65536)
                    if not chunk:
                        break
                    *lines, pending = (pending + chunk).split(b"\n")
                    for line in lines:
                        self._line(line + b"\n")
            if pending:
                self._line(pending)
        finally:
            self._ended = True
            self._queue.put(None)

    def _line(self, raw):
        line = raw.decode("utf-8", errors="replace")
        if self._keep is not None:
            self._keep(line)
        else:
            self._queue.put(line)

    def first(self, seconds, what):
        """The next line, waited for at most `seconds`; fails naming `what`."""
        try:
            line = self._queue.get(timeout=seconds)
        except queue.Empty:
            raise AssertionError("%s printed no first line within %g s" % (what, seconds))
        if line is None:
            raise AssertionError("%s ended its output before its first line" % what)
        return line

    def caught_up(self, what, seconds=10):
        """Returns once every byte written to the pipe so far is handled: a
        test that saw an effect (an answer) then sees the lines written before
        it. Nothing tells when the reader has got there, so it is looked at."""
        deadline = time.monotonic() + seconds
        waiting = array.array("i", [0])
        while True:
            with self._lock:
                if self._ended:
                    return
                fcntl.ioctl(self._fd, termios.FIONREAD, waiting)
                if waiting[0] == 0:
                    return
            if time.monotonic() > deadline:
                raise AssertionError("%s: its output was not read within %g s" % (what, seconds))
            time.sleep(0.001)

    def join(self, seconds=10):
        self._thread.join(seconds)


def make_card(path, serial, card_type=None, data1=None):
    """A genuine card of the build's deployment."""
    low, high = RANGE
    args = [TQSIM, "--new-card", str(serial), "--range", "%d-%d" % (low, high), "--out", path]
    if card_type is not None:
        args += ["--type", str(card_type)]
    if data1 is not None:
        args += ["--data1", data1]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return path


class Sim:
    """tqsim on a pty, with its control input and its trace of requests."""

    # Wine COM ports 230-255: other Wine tests share the prefix and take
    # 10-229. Each is claimed through a lock file, as the C++ suites claim
    # theirs (tests/support/host_runner.h): several pytest processes (the API
    # tests, the harness's own) link into the same prefix at once.
    _next_com = [229]

    @staticmethod
    def _claim_com():
        for _ in range(26):
            Sim._next_com[0] = 230 + (Sim._next_com[0] - 229) % 26
            number = Sim._next_com[0]
            fd = os.open("%s.com%d.lock" % (wine_prefix(), number),
                         os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return number, fd
            except BlockingIOError:
                os.close(fd)
        raise AssertionError("every Wine COM port from 230 to 255 is taken")

    def __init__(self, card=None, no_card=False, extra=()):
        args = [TQSIM, "--control", "--trace"]
        if card:
            args += ["--card", card]
        if no_card:
            args += ["--no-card"]
        self.com = None
        self._com_claim = None
        if UNDER_WINE:
            prepare_wine()  # the link goes into the prefix
            self.com, self._com_claim = Sim._claim_com()
            args += ["--link", "%s/dosdevices/com%d" % (wine_prefix(), self.com)]
        args += list(extra)
        self._lock = threading.Lock()
        self._frames = []  # (kind, command byte) in wire order: kind "host" or "sim"
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self._trace = Lines(self.proc.stderr, keep=self._read_trace)
        self._out = Lines(self.proc.stdout)
        try:
            self.pty = self._out.first(START_SECONDS, "tqsim (%s)" % TQSIM).strip()
        except AssertionError:
            self.proc.kill()
            self.stop()
            raise
        assert self.pty.startswith("/dev/"), self.pty

    def port_argument(self):
        return "COM%d" % self.com if UNDER_WINE else self.pty

    _TRACE = re.compile(r"^tqsim\s+[\d.]+ ms (host>|<sim ) ([0-9A-F]{2}) ")

    def _read_trace(self, line):
        m = self._TRACE.match(line)
        if m:
            with self._lock:
                self._frames.append(("host" if m.group(1) == "host>" else "sim", m.group(2)))

    def frames(self):
        self._trace.caught_up("tqsim's trace")
        with self._lock:
            return list(self._frames)

    def requests(self):
        return [c for kind, c in self.frames() if kind == "host"]

    def control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.control("quit")
                self.proc.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._trace.join()
        self._out.join()
        if self._com_claim is not None:
            os.close(self._com_claim)
            self._com_claim = None


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.raw = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.raw[:300])


class OpenApi:
    """The OpenAPI description from docs/bridge.md, for checking answers."""

    def __init__(self, path=DOCS):
        text = open(path, encoding="utf-8").read()
        block = re.search(r"### OpenAPI description.*?```json\n(.*?)```", text, re.S)
        assert block, "docs/bridge.md has no OpenAPI block"
        self.doc = json.loads(block.group(1))

    def resolve(self, node):
        if isinstance(node, dict):
            if "$ref" in node:
                target = self.doc
                for part in node["$ref"].lstrip("#/").split("/"):
                    target = target[part]
                return self.resolve(target)
            return {k: self.resolve(v) for k, v in node.items()}
        if isinstance(node, list):
            return [self.resolve(v) for v in node]
        return node

    def operation(self, method, path):
        ops = self.doc["paths"].get(path)
        return None if ops is None else ops.get(method.lower())

    def check(self, method, path, answer):
        """Raises when the answer is not what the description says."""
        if not path.startswith("/v1/") or method == "OPTIONS":
            return  # the page's files, and preflights (see test_cors_for_allowed_origins)
        op = self.operation(method, path)
        if op is None:
            if answer.status in (404, 405, 401, 403, 413, 400):
                return  # refused before routing; bodies checked below when JSON
            raise AssertionError("%s %s is not in the OpenAPI description" % (method, path))
        responses = op["responses"]
        if str(answer.status) not in responses:
            raise AssertionError("%s %s answered %d, which the description does not list: %r" %
                                 (method, path, answer.status, answer))
        response = self.resolve(responses[str(answer.status)])
        content = response.get("content", {})
        if "application/json" in content:
            assert answer.json is not None, answer
            schema = content["application/json"]["schema"]
            jsonschema.Draft202012Validator(schema).validate(answer.json)


OPENAPI = OpenApi()


class Bridge:
    """tqbridge on a free port against a simulator."""

    _count = 0

    def __init__(self, tmp_path, sim, config=None, args=(), token_file=None, user=None,
                 port=None, start_seconds=START_SECONDS):
        self.tmp = tmp_path
        self.config_path = os.path.join(str(tmp_path), "site.json")
        with open(self.config_path, "w", encoding="utf-8") as f:
            json.dump(config if config is not None else {}, f)
        self.token_file = token_file or os.path.join(str(tmp_path), "config", "tqbridge", "token")
        self.sim = sim
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(str(tmp_path), "config"))
        command = [TQBRIDGE, "--port", port or sim.port_argument(), "--http-port", "0",
                   "--config", self.winpath(self.config_path)]
        if token_file or UNDER_WINE:
            command += ["--token-file", self.winpath(self.token_file)]
        command += list(args)
        if UNDER_WINE:
            # Wine names no owner of a loopback connection.
            command += ["--no-owner-check"]
            command = ["sh", WINE_RUNNER] + command
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                       "--clear-groups"] + command
        if UNDER_WINE:
            prepare_wine()
        # Its messages go to a file: a pipe that nobody reads would stop it
        # (or, under Wine, the server that it started) once full.
        self.log_path = os.path.join(str(tmp_path), "tqbridge-%d.log" % Bridge._count)
        Bridge._count += 1
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=log, text=True, env=env)
        self._out = Lines(self.proc.stdout)
        program = os.path.basename(TQBRIDGE)
        try:
            line = self._out.first(start_seconds, "%s (%s)" % (program, TQBRIDGE))
        except AssertionError as e:
            self.stop()
            raise AssertionError("%s; its messages: %r" % (e, self.log()))
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.stop()
            raise AssertionError("%s did not start: %r %r" % (program, line, self.log()))
        self.port = int(m.group(1))
        self.host = "127.0.0.1:%d" % self.port
        self.origin = "http://127.0.0.1:%d" % self.port
        with open(self.token_file) as f:
            self.token = f.read().strip()

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    @staticmethod
    def winpath(path):
        return "Z:" + path.replace("/", "\\") if UNDER_WINE else path

    def request(self, method, path, body=None, token=True, origin=None, host=None,
                headers=None, raw=None, check=True, timeout=60):
        h = {"Host": host or self.host}
        if token:
            h["Authorization"] = "Bearer " + (self.token if token is True else token)
        if origin:
            h["Origin"] = origin
        if headers:
            h.update(headers)
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in h.items():
                if isinstance(v, list):
                    for item in v:
                        conn.putheader(k, item)
                else:
                    conn.putheader(k, v)
            if data is not None:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            r = conn.getresponse()
            answer = Answer(r.status, r.getheaders(), r.read().decode("utf-8"))
        finally:
            conn.close()
        if check:
            OPENAPI.check(method, path.split("?")[0], answer)
        return answer

    def ok(self, method, path, body=None, **kw):
        a = self.request(method, path, body, **kw)
        assert a.status == 200, a
        return a.json

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.join()


def wait_until(predicate, timeout=10.0, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def card_file_fields(path):
    """Type letter, password and operator as the card file holds them (the
    trailers' key B fields), read without the library."""
    with open(path, "rb") as f:
        data = f.read()
    block = lambda n: data[16 * n:16 * n + 16]
    text = lambda raw: raw.split(b"\0")[0].decode("gbk")
    return {"letter": chr(block(23)[9]),
            "password": text(block(23)[10:16] + block(27)[10:15]),
            "operator": text(block(15)[10:16] + block(19)[10:16])}
