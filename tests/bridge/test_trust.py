"""Whom the bridge trusts: only its own user's programs on loopback (another
user's are closed before their request is read), token files nobody else
can plant, bounded connections, and HTTPS on a --listen address. Each attack
is made as another local user would make it (setpriv), with nothing sent to
the reader."""

import json
import os
import select
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time

import pytest

import harness
from harness import UNDER_WINE, wait_until

native = pytest.mark.skipif(UNDER_WINE or os.geteuid() != 0,
                            reason="needs another local user (setpriv) and Linux sockets")

NOBODY = 65534
ALLOWED = "http://app.example.test:8080"
CONFIG = {"origins": [{"origin": ALLOWED, "access": "write"}], "poll_ms": 0}
PERSON = {"type": 2, "password": "999999"}

# Run as another user: each case connects, sends its bytes (if any) and reads
# to the end; it reports the answer's status line, or how the bridge closed.
CLIENT = r"""
import json, socket, sys, time
port, cases = int(sys.argv[1]), json.loads(sys.argv[2])
out = []
for raw in cases:
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.settimeout(4)  # below the bridge's 5 s head deadline: a close sooner is a refusal
    got, how = b"", "closed"
    try:
        if raw:
            s.sendall(raw.encode())
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        how = "reset"
    except socket.timeout:
        how = "timeout"
    except BrokenPipeError:
        how = "reset"
    s.close()
    out.append({"how": how, "answer": got.split(b"\r\n", 1)[0].decode(errors="replace")})
print(json.dumps(out))
"""


def as_user(uid, script, *args, timeout=90):
    run = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                          sys.executable, "-c", script] + [str(a) for a in args],
                         capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, "the client as uid %d failed: %s" % (uid, run.stderr)
    return json.loads(run.stdout)


def first_line(proc, what, timeout=60):
    """The child's first line of output, within `timeout` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "no line from %s within %d s" % (what, timeout)
    return proc.stdout.readline().strip()


def raw_request(b, method, path, headers, body=None):
    data = "" if body is None else json.dumps(body)
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % b.host]
    lines += ["%s: %s" % kv for kv in headers.items()]
    if body is not None:
        lines += ["Content-Type: application/json", "Content-Length: %d" % len(data.encode())]
    return "\r\n".join(lines) + "\r\n\r\n" + data


def attacks(b):
    """What another user's program can forge: each of these admits this user's."""
    return [
        ("allowed write Origin", raw_request(b, "PUT", "/v1/card/person",
                                             {"Origin": ALLOWED}, PERSON)),
        ("Sec-Fetch-Site", raw_request(b, "PUT", "/v1/card/person",
                                       {"Sec-Fetch-Site": "same-origin"}, PERSON)),
        ("the valid token", raw_request(b, "POST", "/v1/reader/beep",
                                        {"Authorization": "Bearer " + b.token}, {"count": 3})),
        ("the own page's Origin", raw_request(b, "POST", "/v1/card/read", {"Origin": b.origin})),
        ("nothing yet", ""),
    ]


@native
def test_another_user_is_closed_before_the_request_is_read(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=CONFIG)
    # The same requests from this user all pass the rules (the reader answers
    # them: a person record before a card read is the library's 409).
    b.ok("POST", "/v1/card/read")
    for name, raw in attacks(b)[:4]:
        answer = as_user(0, CLIENT, b.port, json.dumps([raw]))[0]["answer"]
        assert answer.split(" ")[1] in ("200", "409", "422"), (name, answer)
    person = b.ok("GET", "/v1/card/person")
    before = len(sim.requests())

    cases = attacks(b)
    seen = as_user(NOBODY, CLIENT, b.port, json.dumps([raw for _, raw in cases]))
    for (name, _), result in zip(cases, seen):
        assert result["answer"] == "" and result["how"] in ("closed", "reset"), (name, result)
    assert len(sim.requests()) == before
    assert b.ok("GET", "/v1/card/person")["person"] == person["person"]


@native
def test_a_configured_user_needs_the_token(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=dict(CONFIG, users=[str(NOBODY)]))
    before = len(sim.requests())
    cases = attacks(b)[:4]
    seen = as_user(NOBODY, CLIENT, b.port, json.dumps([raw for _, raw in cases]))
    answers = {name: result["answer"] for (name, _), result in zip(cases, seen)}
    assert answers == {"allowed write Origin": "HTTP/1.1 403 Forbidden",
                       "Sec-Fetch-Site": "HTTP/1.1 401 Unauthorized",
                       "the valid token": "HTTP/1.1 200 OK",
                       "the own page's Origin": "HTTP/1.1 403 Forbidden"}
    assert sim.requests()[before:] == ["E5"] * 3  # the token holder's beeps, and only those


@native
def test_a_user_the_system_does_not_know_stops_the_start(tmp_path):
    path = tmp_path / "site.json"
    path.write_text(json.dumps({"users": ["no-such-user-tq"]}))
    run = subprocess.run([harness.TQBRIDGE, "--port", "5", "--config", str(path),
                          "--http-port", "0"], capture_output=True, text=True, timeout=20,
                         env=dict(os.environ, XDG_CONFIG_HOME=str(tmp_path)))
    assert run.returncode == 2 and "no-such-user-tq" in run.stderr, run.stderr


# --- Token files --------------------------------------------------------------

def plant(folder, token_file, fault):
    os.makedirs(folder, mode=0o700)
    token = "f" * 48 + "\n"
    if fault == "folder of another user":
        os.chown(folder, NOBODY, NOBODY)
    elif fault == "folder 0777":
        os.chmod(folder, 0o777)
    elif fault == "folder 0755 (mkdir -p under umask 022)":
        os.chmod(folder, 0o755)
    elif fault == "symlinked folder":
        os.rmdir(folder)
        real = folder + "-real"
        os.makedirs(real, mode=0o700)
        os.symlink(real, folder)
    else:
        target = token_file
        if fault == "symlink to another user's file":
            target = os.path.join(os.path.dirname(folder), "nobody-token")
            os.symlink(target, token_file)
        with open(target, "w") as f:
            f.write(token)
        if fault in ("file of another user", "symlink to another user's file"):
            os.chown(target, NOBODY, NOBODY)
        os.chmod(target, {"file 0644": 0o644, "file 0640": 0o640}.get(fault, 0o600))


@native
@pytest.mark.parametrize("fault,says", [
    ("folder of another user", "belongs to another user (uid 65534)"),
    ("folder 0777", "can be reached by group or others (mode 0777"),
    ("folder 0755 (mkdir -p under umask 022)", "(mode 0755; it must be 0700)"),
    ("symlinked folder", "is a symbolic link"),
    ("file of another user", "belongs to another user (uid 65534)"),
    ("file 0644", "can be reached by group or others (mode 0644; it must be 0600)"),
    ("file 0640", "(mode 0640"),
    ("symlink to another user's file", "is a symbolic link"),
])
def test_a_planted_token_file_is_refused(tmp_path, fault, says):
    folder = str(tmp_path / "config" / "tqbridge")
    token_file = os.path.join(folder, "token")
    plant(folder, token_file, fault)
    named = folder if "folder" in fault else token_file
    run = subprocess.run([harness.TQBRIDGE, "--port", "5", "--http-port", "0"],
                         capture_output=True, text=True, timeout=20,
                         env=dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config")))
    assert run.returncode == 2, run.stderr
    assert named in run.stderr and says in run.stderr, run.stderr
    assert "listening" not in run.stdout


@native
def test_the_token_file_is_made_private_under_any_umask(tmp_path):
    config = tmp_path / "config"
    run = subprocess.Popen(["sh", "-c", "umask 000; exec \"$0\" --port 5 --http-port 0",
                            harness.TQBRIDGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=dict(os.environ, XDG_CONFIG_HOME=str(config)))
    try:
        line = first_line(run, "tqbridge under umask 000")
        assert "listening" in line, (line, run.stderr.read())
        token_file = config / "tqbridge" / "token"
        assert stat.S_IMODE(os.stat(token_file).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(token_file.parent).st_mode) == 0o700
    finally:
        run.terminate()
        run.communicate(timeout=10)


# --- Bounded connections ------------------------------------------------------

# Run as another user: holds `slow` connections that send a request head a
# byte at a time and never finish it, and `streams` event streams with the
# token, for `hold` seconds; reports when each slow connection was closed
# (seconds after it opened, or None) and each stream's status line.
FLOOD = r"""
import json, socket, sys, time
port, token, slow, streams, hold = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                    int(sys.argv[4]), float(sys.argv[5]))
host = "127.0.0.1:%d" % port
start = time.monotonic()
conns = []
heads = []
for _ in range(streams):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("GET /v1/events HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
               % (host, token)).encode())
    try:
        heads.append(s.recv(4096).split(b"\r\n", 1)[0].decode())
    except OSError:
        heads.append("")
    conns.append([s, None, None, 0])
for _ in range(slow):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    conns.append([s, time.monotonic(), None, 0])
print("flooding", flush=True)
head = b"GET /v1/card/number HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Pad: "
while time.monotonic() - start < hold:
    for c in conns:
        s, opened, closed, sent = c
        if opened is None or closed is not None:
            continue
        try:
            if s.recv(1) == b"":
                c[2] = time.monotonic() - opened
                continue
        except BlockingIOError:
            pass
        except OSError:
            c[2] = time.monotonic() - opened
            continue
        try:
            s.send(head[sent:sent + 1] if sent < len(head) else b"a")
            c[3] += 1
        except OSError:
            c[2] = time.monotonic() - opened
    time.sleep(0.25)  # the slow client's pace: a byte every quarter second
print(json.dumps({"closed": [c[2] for c in conns if c[1] is not None], "streams": heads}),
      flush=True)
"""


@native
def test_floods_of_another_user_leave_the_token_holder_served(make_sim, make_bridge, card):
    """Another user named in the configuration (so that its connections are
    read at all) floods with slow heads and event streams; the deadlines and
    its share of the slots keep this user's calls answering."""
    sim = make_sim(card=card)
    b = make_bridge(sim, config=dict(CONFIG, users=[str(NOBODY)]))
    flood = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", sys.executable, "-c", FLOOD, str(b.port), b.token,
                              "300", "10", "9"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert first_line(flood, "the flood as another user") == "flooding", flood.stderr.read()
        answers = []
        started = time.monotonic()
        while time.monotonic() - started < 6 and len(answers) < 40:
            answers.append(b.request("GET", "/v1/card/number", timeout=10).status)
        events = socket.create_connection(("127.0.0.1", b.port), timeout=10)
        events.sendall(("GET /v1/events HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\n\r\n"
                        % (b.host, b.origin)).encode())
        own_stream = events.recv(4096).split(b"\r\n", 1)[0]
        events.close()
        out, err = flood.communicate(timeout=60)
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.communicate()
    report = json.loads(out.strip().splitlines()[-1])
    assert answers and all(s == 200 for s in answers), answers
    assert own_stream == b"HTTP/1.1 200 OK"
    closed = report["closed"]
    # Beyond its share, as soon as accepted (before any deadline could end
    # them); within its share, by the head deadline (5 s).
    at_once = [t for t in closed if t is not None and t < 4.5]
    by_deadline = [t for t in closed if t is not None and 4.5 <= t < 8.5]
    assert len(at_once) >= 300 - 16, sorted(t if t is not None else 99 for t in closed)
    assert len(at_once) + len(by_deadline) == 300, closed
    # Its event streams: four at most, the rest answered 503.
    streams = report["streams"]
    assert streams.count("HTTP/1.1 200 OK") == 4, streams
    assert streams.count("HTTP/1.1 503 Service Unavailable") == 6, streams


def open_stream(b):
    s = socket.create_connection(("127.0.0.1", b.port), timeout=10)
    s.sendall(("GET /v1/events HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
               % (b.host, b.token)).encode())
    return s, s.recv(4096).split(b"\r\n", 1)[0].decode()


@native
def test_a_dead_event_client_gives_its_slot_back_within_seconds(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=CONFIG)
    held = [open_stream(b) for _ in range(4)]
    assert [head for _, head in held] == ["HTTP/1.1 200 OK"] * 4
    refused, head = open_stream(b)
    refused.close()
    assert head == "HTTP/1.1 503 Service Unavailable"
    # The client dies without a word to the bridge (as a killed process's
    # socket does: the kernel closes it).
    held[0][0].close()
    gone = time.monotonic()
    opened = []

    def a_stream_opens():
        s, head = open_stream(b)
        if head == "HTTP/1.1 200 OK":
            opened.append(s)
            return True
        s.close()
        return False

    assert wait_until(a_stream_opens, timeout=4, interval=0.2), \
        "a stream slot was not given back within 4 s of its client's end"
    assert time.monotonic() - gone < 4
    for s, _ in held[1:]:
        s.close()
    for s in opened:
        s.close()


@native
def test_a_slow_head_is_closed_by_its_deadline(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=CONFIG)
    s = socket.create_connection(("127.0.0.1", b.port), timeout=15)
    opened = time.monotonic()
    s.sendall(b"GET /v1/card/number HTTP/1.1\r\nHost: ")
    # The head never ends: the bridge closes it after its deadline, without an answer.
    assert s.recv(4096) == b""
    took = time.monotonic() - opened
    s.close()
    assert 4.5 <= took < 12, took


# --- HTTPS on a --listen address ----------------------------------------------

@native
def test_https_on_a_listen_address_and_plain_http_refused_there(make_sim, make_bridge, card,
                                                                 tmp_path):
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.2", "-addext", "subjectAltName=IP:127.0.0.2",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    sim = make_sim(card=card)
    b = make_bridge(sim, config=CONFIG, token_file=str(tmp_path / "site-token"),
                    args=["--listen", "127.0.0.2", "--tls-cert", cert, "--tls-key", key])
    context = ssl.create_default_context(cafile=cert)
    with socket.create_connection(("127.0.0.2", b.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.2") as s:
            s.sendall(("GET /v1/card/number HTTP/1.1\r\nHost: 127.0.0.2:%d\r\n"
                       "Authorization: Bearer %s\r\nConnection: close\r\n\r\n"
                       % (b.port, b.token)).encode())
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
    assert answer.startswith(b"HTTP/1.1 200 OK"), answer[:200]
    assert b'"card_number":"0020240001"' in answer
    # Plain HTTP there gets no answer at all: the token would travel in clear.
    before = len(sim.requests())
    with socket.create_connection(("127.0.0.2", b.port), timeout=10) as s:
        s.sendall(("GET /v1/card/number HTTP/1.1\r\nHost: 127.0.0.2:%d\r\n"
                   "Authorization: Bearer %s\r\n\r\n" % (b.port, b.token)).encode())
        got = b""
        try:
            while chunk := s.recv(4096):
                got += chunk
        except ConnectionResetError:
            pass
    assert not got.startswith(b"HTTP/"), got[:200]
    assert len(sim.requests()) == before
    # Loopback stays plain HTTP.
    assert b.request("GET", "/v1/card/number").status == 200


@native
@pytest.mark.parametrize("args,why", [
    (["--listen", "192.0.2.1"], "needs --tls-cert and --tls-key"),
    (["--listen", "127.0.0.2", "--tls-cert", "/nonexistent.pem"], "go together"),
    (["--tls-cert", "a.pem", "--tls-key", "b.pem"], "is for a --listen address"),
])
def test_tls_start_up_rules(tmp_path, args, why):
    token = tmp_path / "t" / "token"
    run = subprocess.run([harness.TQBRIDGE, "--port", "5", "--http-port", "0", "--token-file",
                          str(token)] + args, capture_output=True, text=True, timeout=20,
                         env=dict(os.environ, XDG_CONFIG_HOME=str(tmp_path)))
    assert run.returncode == 2 and why in run.stderr, run.stderr


# Run as another user: `threads` threads each asking `path` `rounds` times
# with the token; prints the statuses.
CALLS = r"""
import http.client, json, sys, threading
port, token, path, threads, rounds = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                      int(sys.argv[4]), int(sys.argv[5]))
statuses = []
def ask():
    for _ in range(rounds):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", path, headers={"Authorization": "Bearer " + token})
        statuses.append(c.getresponse().status)
        c.close()
ts = [threading.Thread(target=ask) for _ in range(threads)]
for t in ts:
    t.start()
print("asking", flush=True)
for t in ts:
    t.join()
print(json.dumps(statuses), flush=True)
"""


@native
def test_one_clients_flood_of_calls_leaves_room_for_anothers(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=dict(CONFIG, users=[str(NOBODY)], queue=8,
                                     queue_wait_ms=30000))
    flood = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", sys.executable, "-c", CALLS, str(b.port), b.token,
                              "/v1/card/blocks", "10", "2"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert first_line(flood, "the calls as another user") == "asking", flood.stderr.read()
        mine = [b.request("POST", "/v1/card/read", timeout=60).status for _ in range(4)]
        out, err = flood.communicate(timeout=120)
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.communicate()
    theirs = json.loads(out.strip().splitlines()[-1])
    assert mine == [200] * 4, mine
    # The flood had at most half the queue: some of its calls were turned away.
    assert len(theirs) == 20 and 503 in theirs and 200 in theirs, theirs


@pytest.mark.skipif(not UNDER_WINE, reason="tqbridge.exe under Wine")
@pytest.mark.parametrize("args,why", [
    ([], "Wine names no owner of another program's connection"),
    (["--no-owner-check", "--listen", "192.0.2.1"], "this build has no TLS"),
])
def test_windows_build_refuses_what_it_cannot_make_safe(tmp_path, args, why):
    token = harness.Bridge.winpath(str(tmp_path / "t" / "token"))
    run = subprocess.run(["sh", harness.WINE_RUNNER, harness.TQBRIDGE, "--port", "7",
                          "--http-port", "0", "--token-file", token] + args,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 2 and why in run.stderr, run.stderr


@pytest.mark.skipif(not UNDER_WINE, reason="tqbridge.exe under Wine")
def test_windows_build_refuses_a_token_file_others_can_read(tmp_path):
    folder = tmp_path / "t"
    folder.mkdir()
    token = folder / "token"
    token.write_text("f" * 48 + "\n")

    def start():  # refused at once; a start that is not would run until the time-out
        return subprocess.run(["sh", harness.WINE_RUNNER, harness.TQBRIDGE, "--port", "7",
                               "--http-port", "0", "--no-owner-check", "--token-file",
                               harness.Bridge.winpath(str(token))],
                              capture_output=True, text=True, timeout=120)

    # Readable by everyone (Wine lists a 0644 file for Everyone, S-1-1-0).
    os.chmod(token, 0o644)
    run = start()
    assert run.returncode == 2 and "can be reached by another account (S-1-1-0)" in run.stderr, \
        run.stderr
