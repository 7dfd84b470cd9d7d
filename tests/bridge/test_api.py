"""The bridge's API against the simulator: every endpoint, the library's
errors, and the safety rules, each refusal with nothing sent to the reader."""

import http.client
import json
import os
import re
import stat
import subprocess
import threading
import time

import pytest

import harness
from harness import OPENAPI, UNDER_WINE, make_card, wait_until

ALLOWED = "http://app.example.test:8080"
READ_ONLY = "http://viewer.example.test"
SECRET = "https://secret.example.test"
FOREIGN = "http://evil.example.test"
CONFIG = {"origins": [{"origin": ALLOWED, "access": "write"},
                      {"origin": READ_ONLY, "access": "read"},
                      {"origin": SECRET, "access": "read", "password": True}]}
# No polling: every frame the reader sees then comes from a request.
QUIET = dict(CONFIG, poll_ms=0)

PERSON = {"type": 2, "password": "pw2024", "operator": "收银员01", "text1": "李四",
          "text2": "男", "text3": "110101199001011234", "text4": "北京市海淀区中关村大街",
          "text5": "计算机系", "text6": "2024级", "text7": "1380000000", "value1": 12.5,
          "value2": -3.25, "number": 42}


def test_reader_state_beep_open_message_close(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    state = b.ok("GET", "/v1/reader")
    assert state["open"] and not state["lost"] and not state["closed"]
    assert state["baud"] == 115200

    before = len(sim.requests())
    assert b.ok("POST", "/v1/reader/beep", {"count": 2})["status"] == 0
    assert sim.requests()[before:] == ["E5", "E5"]
    assert b.ok("POST", "/v1/reader/beep", {"count": 0})["status"] == 0
    assert len(sim.requests()) == before + 2  # TQBeep(0) sends nothing

    before = len(sim.requests())
    opened = b.ok("POST", "/v1/reader/open", {"baud": 115200})
    assert opened["result"] == 1 and opened["message"] == "操作成功！"
    assert sim.requests()[before:] == ["E0", "E5", "E5", "E5"]

    message = b.ok("GET", "/v1/reader/message")
    assert message["status"] == 0
    assert message["message_gbk_hex"] == "操作成功！".encode("gbk").hex()

    assert b.ok("POST", "/v1/reader/close") == {"closed": True}
    assert b.ok("GET", "/v1/reader")["closed"]
    # No context: the export gives -1, the bridge 503 with Retry-After.
    no_context = b.request("POST", "/v1/card/read")
    assert no_context.status == 503 and no_context.json["status"] == -1
    assert no_context.header("Retry-After") == "1"
    assert b.ok("POST", "/v1/reader/open")["result"] == 1
    assert b.ok("POST", "/v1/card/read")["status"] == 0


def test_card_image_fields_write_and_read_back(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    assert b.ok("POST", "/v1/card/read")["status"] == 0
    fields = b.ok("GET", "/v1/card/fields")
    assert fields["card_number"] == "0020240001" and fields["serial"] == 20240001
    assert fields["type"] == 0 and fields["record"] == "none"
    # A type-0 card has no data area to write: the library says so.
    b.ok("PUT", "/v1/card/fields", {"type": 2})
    assert b.request("POST", "/v1/card/write").json["status"] == 6

    b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/person", PERSON)
    assert b.ok("POST", "/v1/card/read")["status"] == 0
    assert b.ok("PUT", "/v1/card/fields",
                {"type": 5, "password": "pw123456", "operator": "收银员02"})["status"] == 0
    assert b.ok("POST", "/v1/card/write")["status"] == 0
    assert b.ok("POST", "/v1/card/read")["status"] == 0
    fields = b.ok("GET", "/v1/card/fields")
    assert (fields["type"], fields["operator"], fields["password"]) == (5, "收银员02", "pw123456")
    assert fields["record"] == "person"  # the bridge says which record, so the page need not guess
    assert fields["letter"] is not None and not fields["password_masked"]

    number = b.ok("GET", "/v1/card/number")
    assert number["card_number"] == "0020240001"


def test_person_record_head_and_block_map(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    assert b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/person", PERSON)["result"] == 0
    person = b.ok("GET", "/v1/card/person")
    expected = {k: v for k, v in PERSON.items() if k.startswith(("text", "value", "number"))}
    assert person["person"] == expected and person["status_text"] == ""
    head = b.ok("GET", "/v1/card/head")
    assert set(head["head"]) == {"record_length", "format_marker", "head_value", "body_checksum"}

    blocks = b.ok("GET", "/v1/card/blocks")
    assert len(blocks["blocks"]) == 64
    assert blocks["record"] == "person" and blocks["data_length"] == 210
    assert blocks["library_read"]["accepted"]
    trailer23 = blocks["blocks"][23]
    assert trailer23["roles"][:6] == ["key-a"] * 6 and "type-letter" in trailer23["roles"]
    assert trailer23["roles"][10:16] == ["password"] * 6
    assert trailer23["hex"].split()[:6] == ["**"] * 6  # key A is never shown
    assert "**" not in trailer23["hex"].split()[10:16]  # the token holder sees the password
    assert blocks["blocks"][1]["roles"] == ["data"] * 16
    # The reader was given a fresh context afterwards: calls work as before.
    assert b.ok("POST", "/v1/card/read")["status"] == 0

    # A read-only origin without the password sees neither it nor its bytes.
    masked = b.ok("GET", "/v1/card/blocks", token=False, origin=READ_ONLY)
    assert masked["password_masked"] and masked["password"] == "******"
    assert masked["blocks"][23]["hex"].split()[10:16] == ["**"] * 6
    fields = b.ok("GET", "/v1/card/fields", token=False, origin=READ_ONLY)
    assert fields["password"] is None and fields["password_masked"]
    shown = b.ok("GET", "/v1/card/fields", token=False, origin=SECRET)
    assert shown["password"] == PERSON["password"]


def test_password_is_not_even_read_for_a_caller_without_it(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/trailer", {"type": 5, "password": "abcdefghijk"})
    before = len(sim.requests())
    masked = b.ok("GET", "/v1/card/trailer", token=False, origin=READ_ONLY)
    reads_masked = len(sim.requests()) - before
    assert masked["type"] == 5 and masked["password"] is None
    before = len(sim.requests())
    shown = b.ok("GET", "/v1/card/trailer", token=False, origin=SECRET)
    assert shown["password"] == "abcdefghijk"
    assert len(sim.requests()) - before > reads_masked


def test_trailer_write_and_clear(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/person", PERSON)
    assert b.ok("GET", "/v1/card/trailer")["type"] == 2
    # Clearing needs a card image: a fresh context holds none.
    b.ok("POST", "/v1/reader/open")
    assert b.request("POST", "/v1/card/clear").json["status"] == 4
    b.ok("POST", "/v1/card/read")
    assert b.ok("POST", "/v1/card/clear")["status"] == 0
    assert b.ok("GET", "/v1/card/trailer")["type"] == 0
    assert b.ok("PUT", "/v1/card/trailer", {"type": 5, "password": "abcdefghijk"})["status"] == 0
    trailer = b.ok("GET", "/v1/card/trailer")
    assert (trailer["type"], trailer["password"]) == (5, "abcdefghijk")


def test_data1_record_and_head(make_sim, make_bridge, tmp_path):
    path = make_card(str(tmp_path / "d1.bin"), 20240002, data1="text1=Zhang San,text2=abc,byte=7,head=3")
    sim = make_sim(card=path)
    b = make_bridge(sim, config=QUIET)
    data1 = b.ok("GET", "/v1/card/data1")
    assert data1["result"] == 0 and data1["error_flag"] == 0
    assert (data1["data1"]["text1"], data1["data1"]["text2"]) == ("Zhang San", "abc")
    assert (data1["data1"]["byte"], data1["data1"]["head_value"]) == (7, 3)
    head = b.ok("GET", "/v1/card/head")["head"]
    assert (head["record_length"], head["format_marker"], head["head_value"]) == (279, 1, 3)
    # Its head makes it a data-1 record whatever the type, as the library's reads take it.
    assert b.ok("GET", "/v1/card/fields")["record"] == "data-1"
    assert b.ok("GET", "/v1/card/blocks")["record"] == "data-1"


@pytest.mark.parametrize("case", ["no card", "invalid card", "no image", "no reader",
                                  "person record of another type"])
def test_library_errors_carry_status_and_message(make_sim, make_bridge, tmp_path, case):
    if case == "no card":
        sim = make_sim(no_card=True)
    elif case == "invalid card":
        sim = make_sim()  # a blank card: never issued
    else:
        sim = make_sim(card=make_card(str(tmp_path / "c.bin"), 20240001))
    b = make_bridge(sim, config=QUIET)
    if case == "no card":
        a = b.request("GET", "/v1/card/number")
        assert (a.status, a.json["status"], a.json["message"]) == (409, 4, "卡未准备好！")
    elif case == "invalid card":
        a = b.request("POST", "/v1/card/read")
        assert (a.status, a.json["status"], a.json["message"]) == (422, 3, "无效卡！")
        assert a.json["message_en"]
    elif case == "no image":
        a = b.request("POST", "/v1/card/write")
        assert a.status == 409 and "read the card first" in a.json["error"]
    elif case == "no reader":
        sim.control("fault any:noanswer")
        a = b.request("GET", "/v1/card/trailer")
        assert a.status == 503 and a.json["status"] == 2 and a.header("Retry-After") == "1"
    else:
        # Type 0 holds no person record: the record says so in its status text.
        a = b.request("GET", "/v1/card/person")
        assert a.status == 200 and a.json["status_text"] == "无效卡"
        assert a.json["status_text_en"]
        # Storing a record keeps the card's type 0 unless one is given,
        # and type 0 has no stored form: refused, nothing written.
        a = b.request("PUT", "/v1/card/person", {"text1": "李四"})
        assert (a.status, a.json["result"], a.json["written"]) == (422, -1, False)


def read_events(b, into, stop):
    conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=30)
    conn.putrequest("GET", "/v1/events", skip_host=True)
    conn.putheader("Host", b.host)
    conn.putheader("Authorization", "Bearer " + b.token)
    conn.endheaders()
    r = conn.getresponse()
    assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream"
    event = {}
    while not stop.is_set():
        line = r.fp.readline().decode()
        if not line:
            break
        line = line.rstrip("\n")
        if line == "":
            if "event" in event:
                into.append((event["event"], json.loads(event.get("data", "{}"))))
            event = {}
        elif not line.startswith(":") and ":" in line:
            k, v = line.split(":", 1)
            event[k] = v.strip()
    conn.close()


def test_events_and_waiting_for_a_card(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=CONFIG)
    assert wait_until(lambda: b.ok("GET", "/v1/reader")["card"])
    events, stop = [], threading.Event()
    threading.Thread(target=read_events, args=(b, events, stop), daemon=True).start()
    assert wait_until(lambda: events and events[0][0] == "state")
    assert events[0][1] == {"open": True, "lost": False, "card": True,
                            "card_number": "0020240001"}

    assert b.ok("GET", "/v1/card/wait?timeout=5") == {"event": "card-placed",
                                                       "card_number": "0020240001"}
    sim.control("remove")
    assert b.ok("GET", "/v1/card/wait?removed=1&timeout=10") == {"event": "card-removed"}
    assert b.ok("GET", "/v1/card/wait?timeout=0") == {"event": "timeout"}
    threading.Timer(0.3, lambda: sim.control("insert")).start()
    assert b.ok("GET", "/v1/card/wait?timeout=10")["card_number"] == "0020240001"

    sim.control("fault any:noanswer")
    assert wait_until(lambda: ("reader-lost", {}) in events, timeout=20)
    assert b.ok("GET", "/v1/reader")["lost"]
    sim.control("clear-faults")
    assert wait_until(lambda: ("reader-back", {}) in events, timeout=20)
    assert wait_until(lambda: events[-1] == ("card-placed", {"number": "0020240001"}), timeout=20)
    stop.set()
    names = [e for e, _ in events]
    assert names[:1] == ["state"]
    assert names[1:] == ["card-removed", "card-placed", "card-removed", "reader-lost",
                         "reader-back", "card-placed"], events
    bad = b.request("GET", "/v1/card/wait?timeout=soon")
    assert bad.status == 400


STAMP = r"tqbridge: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "


def test_reader_losses_returns_and_open_failures_are_logged(make_sim, make_bridge, card,
                                                             tmp_path):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=CONFIG)
    assert wait_until(lambda: b.ok("GET", "/v1/reader")["open"])
    sim.control("fault any:noanswer")
    assert wait_until(lambda: b.ok("GET", "/v1/reader")["lost"], timeout=20)
    sim.control("clear-faults")
    assert wait_until(lambda: not b.ok("GET", "/v1/reader")["lost"], timeout=20)
    log = b.log()
    port = sim.port_argument()
    # The start names the port as it was given, not the COM number behind a path.
    assert "tqbridge: reader on %s at 115200 baud: ready" % port in log, log
    lost = re.search(STAMP + "reader lost on " + re.escape(port) + ": it stopped answering", log)
    back = re.search(STAMP + "reader back on " + re.escape(port) + "$", log, re.M)
    assert lost and back and lost.start() < back.start(), log

    if UNDER_WINE:
        return  # a device path is a Linux port
    # A device that is not there: the start line says so, as tqcard does.
    missing = str(tmp_path / "no-such-tty")
    b = make_bridge(sim, config=CONFIG, port=missing)
    log = b.log()
    assert ("tqbridge: cannot open the reader on %s at 115200 baud: no such device" % missing
            in log), log
    assert "(retrying every 2 s)" in log, log


def test_issue_for_a_serial_range(make_sim, make_bridge):
    sim = make_sim()  # a blank card, serial 0x4D3C2B1A
    b = make_bridge(sim, config=QUIET)
    assert b.request("POST", "/v1/card/read").json["status"] == 3  # not genuine yet
    outside = b.request("POST", "/v1/card/issue", {"low": 1, "high": 100})
    assert outside.status == 422 and not outside.json["issued"]
    issued = b.ok("POST", "/v1/card/issue", {"low": 1295788800, "high": 1295788899})
    assert issued["issued"] and issued["serial"] == 0x4D3C2B1A
    assert b.ok("POST", "/v1/card/read")["status"] == 0
    assert b.request("POST", "/v1/card/issue", {"low": 5, "high": 4}).status == 400


TOO_LONG_GBK = dict(PERSON, text1="张三李四王")  # 10 bytes in GBK, the field holds 8


def refusal_cases(b):
    big = json.dumps(dict(PERSON, text4="x" * 5000)).encode()
    port = b.port
    return [
        ("foreign origin", dict(method="PUT", path="/v1/card/person", body=PERSON, token=False,
                                origin=FOREIGN), 403),
        ("foreign origin with the token", dict(method="POST", path="/v1/card/write",
                                               origin=FOREIGN), 403),
        ("foreign preflight", dict(method="OPTIONS", path="/v1/card/person", token=False,
                                   origin=FOREIGN, headers={
                                       "Access-Control-Request-Method": "PUT",
                                       "Access-Control-Request-Private-Network": "true"}), 403),
        ("null origin", dict(method="POST", path="/v1/card/read", token=False, origin="null"), 403),
        ("origin with a path", dict(method="POST", path="/v1/card/read", token=False,
                                    origin=ALLOWED + "/x"), 403),
        ("rebinding host", dict(method="POST", path="/v1/card/read",
                                host="evil.example.test:%d" % port), 403),
        ("host without the port", dict(method="POST", path="/v1/card/read", host="127.0.0.1"), 403),
        ("host with another port", dict(method="POST", path="/v1/card/read",
                                        host="127.0.0.1:%d" % (port + 1)), 403),
        ("missing token", dict(method="POST", path="/v1/card/write", token=False), 401),
        ("wrong token", dict(method="POST", path="/v1/card/write", token="0" * 48), 401),
        ("cross-site without token", dict(method="POST", path="/v1/card/read", token=False,
                                          headers={"Sec-Fetch-Site": "cross-site"}), 401),
        ("read-only origin writes", dict(method="POST", path="/v1/card/write", token=False,
                                         origin=READ_ONLY), 403),
        ("read-only origin sets the person", dict(method="PUT", path="/v1/card/person",
                                                  body=PERSON, token=False, origin=READ_ONLY), 403),
        ("read-only origin clears", dict(method="POST", path="/v1/card/clear", token=False,
                                         origin=READ_ONLY), 403),
        ("read-only origin beeps", dict(method="POST", path="/v1/reader/beep", token=False,
                                        origin=READ_ONLY), 403),
        ("oversize body", dict(method="PUT", path="/v1/card/person", raw=big), 413),
        ("malformed JSON", dict(method="PUT", path="/v1/card/person", raw=b'{"type": 2,'), 400),
        ("body not an object", dict(method="PUT", path="/v1/card/person", raw=b"[2]"), 400),
        ("unknown field", dict(method="PUT", path="/v1/card/person",
                               body=dict(PERSON, colour="red")), 400),
        ("text too long in GBK", dict(method="PUT", path="/v1/card/person", body=TOO_LONG_GBK),
         400),
        ("password too long", dict(method="PUT", path="/v1/card/fields",
                                   body={"password": "12345678901"}), 400),
        ("trailer password too long", dict(method="PUT", path="/v1/card/trailer",
                                           body={"type": 2, "password": "123456789012"}), 400),
        ("text not in GBK", dict(method="PUT", path="/v1/card/person",
                                 body=dict(PERSON, text1="\U0001F600")), 400),
        ("wrong type", dict(method="PUT", path="/v1/card/person", body=dict(PERSON, type="2")),
         400),
        ("number out of range", dict(method="PUT", path="/v1/card/person",
                                     body=dict(PERSON, number=2 ** 31)), 400),
        # Above INT64_MAX JSON numbers read as unsigned: a signed read wraps them.
        ("number 2**64-1", dict(method="PUT", path="/v1/card/person",
                                body={"type": 2, "number": 18446744073709551615}), 400),
        ("number wrapping to INT32_MIN", dict(method="PUT", path="/v1/card/person",
                                              body={"type": 2, "number": 18446744071562067968}),
         400),
        ("number below INT32_MIN", dict(method="PUT", path="/v1/card/person",
                                        body={"number": -2 ** 31 - 1}), 400),
        ("value beyond a double", dict(method="PUT", path="/v1/card/person",
                                       raw=b'{"type": 2, "value1": 1e400}'), 400),
        ("reissue not a boolean", dict(method="POST", path="/v1/card/issue",
                                       body={"low": 1, "high": 2, "reissue": "yes"}), 400),
        ("body on a call without one", dict(method="POST", path="/v1/card/write", body={}), 400),
        ("repeated Host", dict(method="POST", path="/v1/card/read",
                               headers={"Host": ["127.0.0.1:%d" % port, "evil.example.test"]}),
         400),
        ("repeated Origin", dict(method="POST", path="/v1/card/write", token=False,
                                 headers={"Origin": [ALLOWED, FOREIGN]}), 400),
    ]


def test_refusals_send_nothing_to_the_reader(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    with open(card, "rb") as f:
        card_before = f.read()
    for name, kw, status in refusal_cases(b):
        frames = len(sim.frames())
        a = b.request(**kw)
        assert a.status == status, (name, a)
        assert a.json and a.json["error"] and a.json["error_zh"], (name, a)
        time.sleep(0.05)
        assert len(sim.frames()) == frames, name + ": something reached the reader"
        if kw.get("origin") in (FOREIGN, "null") or status in (401,):
            assert a.header("Access-Control-Allow-Origin") is None, name
            assert a.header("Access-Control-Allow-Private-Network") is None, name
    with open(card, "rb") as f:
        assert f.read() == card_before
    # The messages name what was wrong, in Chinese as much as in English.
    a = b.request("PUT", "/v1/card/person", TOO_LONG_GBK)
    assert "text1" in a.json["error"] and "10 bytes" in a.json["error"]
    assert a.json["error_zh"] == "'text1' 在 GBK 中为 10 字节，该字段最多 8 字节（一个汉字占 2 字节）", a
    a = b.request("PUT", "/v1/card/person", {"number": 18446744073709551615})
    assert "'number'" in a.json["error"] and "2147483647" in a.json["error"]
    assert a.json["error_zh"] == "'number' 必须是 -2147483648 到 2147483647 之间的整数", a
    for body, error, error_zh in [
        ({"count": 11}, "'count' must be a whole number from 0 to 10", "'count' 必须是 0 到 10 之间的整数"),
        ({"loud": True}, "unknown field 'loud'", "未知字段 'loud'"),
    ]:
        a = b.request("POST", "/v1/reader/beep", body)
        assert (a.status, a.json["error"], a.json["error_zh"]) == (400, error, error_zh), a
    for name, kw, status in refusal_cases(b):
        a = b.request(**kw)
        if status == 400:  # never only the general words
            assert a.json["error_zh"] != "请求内容无效", (name, a)
    # The bridge still works after all that.
    assert b.ok("POST", "/v1/card/read")["status"] == 0


def test_cors_for_allowed_origins(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    pre = b.request("OPTIONS", "/v1/card/person", token=False, origin=ALLOWED,
                    headers={"Access-Control-Request-Method": "PUT",
                             "Access-Control-Request-Headers": "content-type",
                             "Access-Control-Request-Private-Network": "true"})
    assert pre.status == 204
    assert pre.header("Access-Control-Allow-Origin") == ALLOWED
    assert pre.header("Access-Control-Allow-Private-Network") == "true"
    assert "PUT" in pre.header("Access-Control-Allow-Methods")
    assert pre.header("Vary") == "Origin"
    plain = b.request("OPTIONS", "/v1/card/person", token=False, origin=ALLOWED,
                      headers={"Access-Control-Request-Method": "PUT"})
    assert plain.header("Access-Control-Allow-Private-Network") is None

    assert b.request("POST", "/v1/card/read", token=False, origin=ALLOWED).status == 200
    written = b.request("PUT", "/v1/card/person", PERSON, token=False, origin=ALLOWED)
    assert written.status == 200 and written.header("Access-Control-Allow-Origin") == ALLOWED
    read = b.request("GET", "/v1/card/person", token=False, origin=READ_ONLY)
    assert read.status == 200 and read.header("Access-Control-Allow-Origin") == READ_ONLY
    # The page's own origin needs no configuration and gets no CORS headers.
    own = b.request("POST", "/v1/card/read", token=False, origin=b.origin)
    assert own.status == 200 and own.header("Access-Control-Allow-Origin") is None
    same = b.request("GET", "/v1/card/number", token=False, headers={"Sec-Fetch-Site": "same-origin"})
    assert same.status == 200


def test_busy_reader_answers_503_and_runs_nothing_late(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=dict(QUIET, queue=1, queue_wait_ms=200))
    probes_before = sim.requests().count("E0")
    answers = []

    def reopen():
        answers.append(b.request("POST", "/v1/reader/open"))

    threads = [threading.Thread(target=reopen) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done = [a for a in answers if a.status == 200]
    busy = [a for a in answers if a.status == 503]
    assert len(done) + len(busy) == 4 and done and busy
    assert all(a.header("Retry-After") == "1" and "busy" in a.json["error"] for a in busy)
    time.sleep(1.5)  # a dropped call would have run by now
    assert sim.requests().count("E0") - probes_before == len(done)


def test_two_clients_at_once_are_serialized(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/person", PERSON)
    frames_before = len(sim.frames())
    results = {"number": [], "person": []}

    def numbers():
        for _ in range(15):
            results["number"].append(b.request("GET", "/v1/card/number"))

    def persons():
        for _ in range(15):
            results["person"].append(b.request("GET", "/v1/card/person", token=False,
                                               origin=READ_ONLY))

    threads = [threading.Thread(target=numbers), threading.Thread(target=persons)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(a.status == 200 and a.json["card_number"] == "0020240001"
               for a in results["number"])
    assert all(a.status == 200 and a.json["person"]["text1"] == "李四" for a in results["person"])
    frames = sim.frames()[frames_before:]
    # One exchange at a time on the wire: every request is answered before the next.
    kinds = [k for k, _ in frames]
    assert kinds == ["host", "sim"] * (len(kinds) // 2)
    # Every number request reached the reader; under load a late answer may be
    # asked for again (seen once: 16 on two cores under ASan).
    assert [c for k, c in frames if k == "host"].count("E7") >= 15


def test_every_documented_operation_is_served(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    served = 0
    for path, ops in OPENAPI.doc["paths"].items():
        for method in ops:
            if path == "/v1/events":
                continue
            target = path + ("?timeout=0" if path == "/v1/card/wait" else "")
            body = {} if method in ("put",) or path == "/v1/card/issue" else None
            a = b.request(method.upper(), target, body)
            assert a.status not in (404, 405), (method, path, a)
            served += 1
    assert served == sum(len(ops) for ops in OPENAPI.doc["paths"].values()) - 1
    assert b.request("GET", "/v1/nothing").status == 404
    assert b.request("DELETE", "/v1/card/person").status == 405


def test_the_page_is_served_and_self_contained(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    page = b.request("GET", "/", token=False)
    assert page.status == 200 and page.header("Content-Type").startswith("text/html")
    assert "default-src 'self'" in page.header("Content-Security-Policy")
    for asset in re.findall(r'(?:src|href)="([^"]+)"', page.raw):
        assert asset.startswith("/"), asset  # nothing from elsewhere
        assert b.request("GET", asset, token=False).status == 200
    assert b.request("GET", "/", token=False, host="evil.example.test:%d" % b.port).status == 403
    assert b.request("GET", "/nothing.js", token=False).status == 404
    # The icon a browser asks for by itself is there too.
    icon = b.request("GET", "/favicon.ico", token=False)
    assert icon.status == 200 and icon.header("Content-Type") == "image/svg+xml", icon


def test_the_pages_byte_limits_are_the_ones_the_bridge_checks(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    page = b.request("GET", "/", token=False).raw
    limits = dict((name, int(n)) for n, name in
                  re.findall(r'<label data-bytes="([^"]*)">.*?<input name="([a-z0-9]+)"', page))
    assert sorted(limits) == sorted(["password", "operator"] + ["text%d" % i for i in range(1, 8)])
    for name, limit in limits.items():
        a = b.request("PUT", "/v1/card/person", {name: "a" * (limit + 1)})
        assert a.status == 400, (name, a)
        assert a.json["error"].endswith("the field holds %d (a Chinese character takes 2)" % limit), a


def test_the_pages_record_table_is_the_one_the_bridge_answers_by(make_sim, make_bridge, tmp_path):
    # The page maps no record kind, route or form field by hand: they are served
    # into it. Each must be what the bridge answers and accepts.
    path = make_card(str(tmp_path / "d1.bin"), 20240002, data1="text1=Zhang San,byte=7,head=3")
    b = make_bridge(make_sim(card=path), config=QUIET)
    page = b.request("GET", "/", token=False).raw
    found = re.search(r'<script id="records" type="application/json">(.*?)</script>', page)
    assert found, "no record table in the page"
    table = json.loads(found.group(1))
    fields = OPENAPI.doc["components"]["schemas"]["Fields"]["allOf"][1]["properties"]
    assert set(table["kinds"]) <= set(fields["record"]["enum"])
    assert set(table["kinds"].values()) <= set(table["reads"]) and table["form_read"] in table["reads"]
    for key, read in table["reads"].items():
        a = b.request("GET", read["route"])
        assert a.status in (200, 422), (key, a)  # a person read of a data-1 card does not check out
        assert read["message"] in a.json and read["message"] + "_en" in a.json, (key, a)
    # The card is a data-1 card: its kind's read answers its record under the table's key.
    read = table["reads"][table["kinds"][b.ok("GET", "/v1/card/fields")["record"]]]
    assert b.ok("GET", read["route"])[read["key"]]["text1"] == "Zhang San"
    # Every field of the form is one the write knows (refused for its value, not
    # as unknown), and a name outside the form is unknown.
    assert table["form"][0] == "type" and len(set(table["form"])) == len(table["form"])
    for name in table["form"]:
        a = b.request("PUT", "/v1/card/person", {name: []})
        assert a.status == 400 and not a.json["error"].startswith("unknown field"), (name, a)
    a = b.request("PUT", "/v1/card/person", {"text8": "x"})
    assert (a.status, a.json["error"]) == (400, "unknown field 'text8'"), a
    # The page's words for the record fields are for fields of the form's record.
    assert set(table["labels"]) <= set(table["form"])


@pytest.mark.skipif(UNDER_WINE, reason="POSIX file modes")
def test_token_file_is_private_and_kept(make_sim, make_bridge, card, tmp_path):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    assert stat.S_IMODE(os.stat(b.token_file).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(b.token_file)).st_mode) == 0o700
    assert len(b.token) >= 32
    token = b.token
    b.stop()
    again = make_bridge(sim, config=QUIET)
    assert again.token == token


@pytest.mark.skipif(UNDER_WINE, reason="start-up checks run natively")
@pytest.mark.parametrize("config,args,why", [
    ({"origins": [{"origin": "*"}]}, [], "no wildcards"),
    ({"origins": [{"origin": "http://*.example.test"}]}, [], "no wildcards"),
    ({"origins": [{"origin": "https://a.example.test/app"}]}, [], "no wildcards, no paths"),
    ({"origins": [{"origin": ALLOWED, "access": "admin"}]}, [], "access must be"),
    ({"origins": [], "listen_any": True}, [], "unknown or mistyped key"),
    ({}, ["--listen", "0.0.0.0"], "--listen needs --token-file"),
    ({}, ["--port", "COM300"], "names no port"),
])
def test_start_refuses_an_unsafe_or_unclear_setup(tmp_path, config, args, why):
    path = tmp_path / "site.json"
    path.write_text(json.dumps(config))
    port = [] if "--port" in args else ["--port", "5"]
    run = subprocess.run([harness.TQBRIDGE, "--config", str(path), "--http-port", "0"] + port + args, capture_output=True, text=True, timeout=20,
                         env=dict(os.environ, XDG_CONFIG_HOME=str(tmp_path)))
    assert run.returncode == 2 and why in run.stderr, run.stderr


@pytest.mark.skipif(UNDER_WINE, reason="a second loopback address")
def test_off_loopback_every_request_needs_the_token(make_sim, make_bridge, card, tmp_path):
    sim = make_sim(card=card)
    token_file = str(tmp_path / "site-token")
    b = make_bridge(sim, config=QUIET, args=["--listen", "127.0.0.2"], token_file=token_file)
    assert b.request("GET", "/v1/card/number", token=False, origin=ALLOWED).status == 401
    assert b.request("GET", "/v1/card/number", token=False, origin=b.origin).status == 401
    assert b.request("GET", "/v1/card/number", host="127.0.0.2:%d" % b.port).status == 200
    conn = http.client.HTTPConnection("127.0.0.2", b.port, timeout=10)
    conn.request("GET", "/v1/card/number", headers={"Authorization": "Bearer " + b.token})
    assert conn.getresponse().status == 200


@pytest.mark.skipif(UNDER_WINE or os.geteuid() != 0, reason="runs the bridge as another user")
def test_as_an_unprivileged_user(make_sim, card):
    """The device the user may not open yet, then may: the bridge says so and
    recovers; its token is the user's own, mode 0600."""
    import shutil
    import tempfile
    nobody = 65534
    home = tempfile.mkdtemp(prefix="tqbridge-user-")
    b = None
    try:
        os.chmod(home, 0o755)
        os.chown(home, nobody, nobody)
        sim = make_sim(card=card)
        # The test itself is another user to this bridge: named, with the token.
        b = harness.Bridge(home, sim, config=dict(CONFIG, users=["0"]), user=nobody)
        state = b.ok("GET", "/v1/reader")
        assert not state["open"] and state["lost"]  # the pty is root's, mode 0620
        a = b.request("GET", "/v1/card/number")
        assert a.status == 503 and a.json["status"] in (1, 2)
        os.chown(sim.pty, nobody, nobody)
        assert wait_until(lambda: b.ok("GET", "/v1/reader")["open"], timeout=15)
        assert b.ok("GET", "/v1/card/number")["card_number"] == "0020240001"
        info = os.stat(b.token_file)
        assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (nobody, 0o600)
    finally:
        if b is not None:
            b.stop()
        shutil.rmtree(home, ignore_errors=True)


def person_of(b):
    return b.ok("GET", "/v1/card/person")["person"]


def test_a_partial_write_keeps_every_other_field(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    assert b.ok("PUT", "/v1/card/person", PERSON)["written"] is True
    before = person_of(b)
    # Only the note: the password, the operator, the type and every other
    # field stay as the card held them (read from the card file itself).
    done = b.ok("PUT", "/v1/card/person", {"text6": "改过"})
    assert done["written"] is True and done["status"] == 0
    assert person_of(b) == dict(before, text6="改过")
    assert harness.card_file_fields(card) == {"letter": harness.card_file_fields(card)["letter"],
                                              "password": PERSON["password"],
                                              "operator": PERSON["operator"]}
    assert b.ok("GET", "/v1/card/fields")["type"] == 2
    # The image road: one field edited, the others written as read.
    b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/fields", {"operator": "clerk3"})
    assert b.ok("POST", "/v1/card/write")["written"] is True
    assert harness.card_file_fields(card)["operator"] == "clerk3"
    assert harness.card_file_fields(card)["password"] == PERSON["password"]
    assert person_of(b) == dict(before, text6="改过")
    # The trailer: the type alone keeps the password.
    b.ok("PUT", "/v1/card/trailer", {"type": 5})
    trailer = b.ok("GET", "/v1/card/trailer")
    assert (trailer["type"], trailer["password"]) == (5, PERSON["password"])


def test_a_blank_card_after_another_shows_and_gets_none_of_its_operator(make_sim, make_bridge,
                                                                        card, tmp_path):
    """A type-0 card's read takes no operator from the card, and the library
    keeps the one it held: the next card must not be shown or written with
    the card before's operator."""
    blank = harness.make_card(str(tmp_path / "blank.bin"), 20240009)  # type 0
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/person", PERSON)
    assert b.ok("GET", "/v1/card/fields")["operator"] == PERSON["operator"]
    sim.control("remove")
    sim.control("insert " + blank)
    fields = b.ok("GET", "/v1/card/fields")
    assert (fields["card_number"], fields["operator"]) == ("0020240009", ""), fields
    assert b.ok("PUT", "/v1/card/person", {"type": 2, "text1": "王五"})["written"] is True
    assert harness.card_file_fields(blank)["operator"] == ""


def test_two_clients_editing_one_card_one_gets_412(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/person", PERSON)
    # The record road: both read the same version, the second write is refused.
    tag_a = b.request("GET", "/v1/card/person").header("ETag")
    tag_b = b.request("GET", "/v1/card/person", token=False, origin=ALLOWED).header("ETag")
    assert tag_a and tag_a == tag_b and tag_a.startswith('"0020240001-')
    first = b.request("PUT", "/v1/card/person", {"text1": "甲", "text6": "甲改"},
                      headers={"If-Match": tag_a})
    assert first.status == 200 and first.header("ETag") != tag_a
    second = b.request("PUT", "/v1/card/person", {"text1": "乙", "text7": "123"}, token=False,
                       origin=ALLOWED, headers={"If-Match": tag_b})
    assert second.status == 412 and second.json["error_zh"]
    assert person_of(b) == dict(person_of(b), text1="甲", text6="甲改", text7=PERSON["text7"])

    # The image road: A edits, B reads the image afresh and edits; A's write
    # is refused, B's whole change is on the card.
    tag = b.request("POST", "/v1/card/read").header("ETag")
    edit_a = b.request("PUT", "/v1/card/fields", {"operator": "clerkA"},
                       headers={"If-Match": tag})
    assert edit_a.status == 200
    tag_b = b.request("POST", "/v1/card/read", token=False, origin=ALLOWED).header("ETag")
    edit_b = b.request("PUT", "/v1/card/fields", {"operator": "clerkB", "password": "pwB"},
                       token=False, origin=ALLOWED, headers={"If-Match": tag_b})
    assert edit_b.status == 200
    lost = b.request("POST", "/v1/card/write", headers={"If-Match": edit_a.header("ETag")})
    assert lost.status == 412
    won = b.request("POST", "/v1/card/write", token=False, origin=ALLOWED,
                    headers={"If-Match": edit_b.header("ETag")})
    assert won.status == 200 and won.json["written"] is True
    fields = harness.card_file_fields(card)
    assert (fields["operator"], fields["password"]) == ("clerkB", "pwB")


def test_an_image_goes_only_to_its_card_in_the_state_it_was_read(make_sim, make_bridge, card,
                                                                  tmp_path):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/person", PERSON)
    b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/fields", {"operator": "pending"})
    # Another program changes the card: the pending image no longer fits it.
    b.ok("PUT", "/v1/card/person", {"text1": "别人"})
    a = b.request("POST", "/v1/card/write")
    assert a.status == 412 and "changed" in a.json["error"]
    assert harness.card_file_fields(card)["operator"] == PERSON["operator"]
    # Another card on the reader: refused, nothing written to it.
    other = make_card(str(tmp_path / "other.bin"), 20240002)
    with open(other, "rb") as f:
        other_before = f.read()
    b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/fields", {"operator": "pending"})
    sim.control("remove")
    sim.control("insert " + other)
    assert wait_until(lambda: b.request("GET", "/v1/card/number").json.get("card_number")
                      == "0020240002", timeout=10), "the simulator did not take the other card"
    a = b.request("POST", "/v1/card/write")
    assert a.status == 412 and "another card" in a.json["error"]
    with open(other, "rb") as f:
        assert f.read() == other_before


def test_read_only_reads_leave_the_pending_edit_and_the_reader_alone(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/person", PERSON)
    b.ok("GET", "/v1/card/blocks")  # the map a writer read, for the read-only origin
    b.ok("POST", "/v1/card/read")
    b.ok("PUT", "/v1/card/fields", {"operator": "clerk3"})
    before = len(sim.requests())
    assert b.ok("POST", "/v1/card/read", token=False, origin=READ_ONLY)["status"] == 0
    shown = b.ok("GET", "/v1/card/fields", token=False, origin=READ_ONLY)
    assert shown["operator"] == PERSON["operator"]  # the card's, not the pending edit
    assert b.ok("GET", "/v1/card/person", token=False, origin=READ_ONLY)["person"]["text1"] == "李四"
    blocks = b.ok("GET", "/v1/card/blocks", token=False, origin=READ_ONLY)
    assert blocks["password_masked"] and len(blocks["blocks"]) == 64
    sent = sim.requests()[before:]
    assert "E0" not in sent and "E5" not in sent, sent  # no reopen, no beep
    written = b.ok("POST", "/v1/card/write")
    assert written["written"] is True
    assert harness.card_file_fields(card)["operator"] == "clerk3"
    # The card changed since the map was read: a read-only origin gets no stale map.
    stale = b.request("GET", "/v1/card/blocks", token=False, origin=READ_ONLY)
    assert stale.status == 409


def test_identical_read_only_requests_share_one_read(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    before = len(sim.requests())
    # Ten beeps hold the worker for about three seconds: the reads queue up behind them.
    beeping = threading.Thread(target=lambda: b.ok("POST", "/v1/reader/beep", {"count": 10}))
    beeping.start()
    assert wait_until(lambda: "E5" in sim.requests()[before:], timeout=10), "no beep was sent"
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(
        b.request("GET", "/v1/card/fields", token=False, origin=READ_ONLY))) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    beeping.join()
    assert [a.status for a in answers] == [200] * 6
    assert len({a.header("ETag") for a in answers}) == 1
    assert sim.requests()[before:].count("ED") == 1  # one whole-card read for all six


def test_issuing_a_live_card_needs_reissue(make_sim, make_bridge, card, tmp_path):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/person", PERSON)
    with open(card, "rb") as f:
        card_before = f.read()
    low, high = harness.RANGE
    refused = b.request("POST", "/v1/card/issue", {"low": low, "high": high})
    assert refused.status == 409 and refused.json["card_number"] == "0020240001"
    assert refused.json["holds"] == {"type": 2, "operator": PERSON["operator"],
                                     "person_record": True}
    assert "reissue" in refused.json["error"]
    with open(card, "rb") as f:
        assert f.read() == card_before
    issued = b.ok("POST", "/v1/card/issue", {"low": low, "high": high, "reissue": True})
    assert issued["issued"]
    assert harness.card_file_fields(card)["operator"] == ""


def test_issue_refuses_serial_zero(make_sim, make_bridge, tmp_path):
    # tqsim issues no card of serial 0 either: make one and give it serial 0.
    path = harness.make_card(str(tmp_path / "zero.bin"), harness.RANGE[0])
    with open(path, "r+b") as f:
        f.write(bytes(5))  # the serial and its check byte
    sim = make_sim(card=path)
    b = make_bridge(sim, config=QUIET)
    a = b.request("POST", "/v1/card/issue", {"low": 0, "high": 100, "reissue": True})
    assert a.status == 422 and "serial number is 0" in a.json["error"], a


def test_a_write_the_card_did_not_take_is_not_reported_done(make_sim, make_bridge, card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/person", PERSON)
    with open(card, "rb") as f:
        before = f.read()
    sim.control("fault F2:noanswer")  # the whole-card write gets no answer
    a = b.request("PUT", "/v1/card/person", {"text6": "丢失"})
    assert a.status != 200 and a.json["written"] is False, a
    sim.control("clear-faults")
    with open(card, "rb") as f:
        assert f.read() == before
    assert person_of(b)["text6"] == PERSON["text6"]


@pytest.mark.skipif(UNDER_WINE, reason="signals are POSIX; a Windows console stops it with Ctrl-C")
def test_a_stop_finishes_the_running_write_and_answers_the_waiting_calls(make_sim, make_bridge,
                                                                         card):
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    b.ok("PUT", "/v1/card/person", PERSON)
    before = person_of(b)
    beeps = sim.requests().count("E5")
    chunks = sim.requests().count("F2")
    answers = {}

    def call(name, method, path, body):
        answers[name] = b.request(method, path, body, timeout=30)

    writer = threading.Thread(target=call, args=("write", "PUT", "/v1/card/person",
                                                 {"text6": "停前写入"}))
    writer.start()
    assert wait_until(lambda: sim.requests().count("F2") > chunks, timeout=20), \
        "the write never began"
    waiting = threading.Thread(target=call, args=("beep", "POST", "/v1/reader/beep",
                                                  {"count": 1}))
    waiting.start()
    time.sleep(0.5)  # the beep reaches the queue; the write's 16 chunks take over 2 s
    assert "write" not in answers, "the write ended before the stop: nothing was tested"
    b.proc.terminate()
    assert b.proc.wait(timeout=30) == 0
    writer.join(timeout=30)
    waiting.join(timeout=30)
    assert answers["write"].status == 200 and answers["write"].json["written"] is True, answers
    assert answers["beep"].status == 503 and "stopping" in answers["beep"].json["error"], answers
    assert sim.requests().count("E5") == beeps, "the waiting beep reached the reader"
    with pytest.raises(OSError):
        b.request("GET", "/v1/reader", check=False, timeout=5)
    assert "SIGTERM: stopping" in b.log()
    # The card holds the whole new record, as the next bridge reads it.
    after = make_bridge(sim, config=QUIET)
    assert person_of(after) == dict(before, text6="停前写入")


@pytest.mark.skipif(UNDER_WINE, reason="the threads of tqbridge.exe are Wine's to name")
def test_a_connections_thread_is_kept_for_the_next(make_sim, make_bridge, card):
    """A call's thread serves the next connection instead of ending: under
    Wine a thread that ended while the next one started left that call
    accepted and never read."""
    sim = make_sim(card=card)
    b = make_bridge(sim, config=QUIET)
    tasks = "/proc/%d/task" % b.proc.pid

    def held_connection():
        conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=30)
        conn.request("GET", "/", headers={"Host": b.host})
        r = conn.getresponse()
        r.read()
        assert r.status == 200
        return conn  # kept open: its thread waits for the next request

    first = held_connection()
    threads = set(os.listdir(tasks))
    first.close()
    seen = set()
    for _ in range(3):  # one after another, and two at once
        one, two = held_connection(), held_connection()
        seen |= set(os.listdir(tasks))
        one.close()
        two.close()
    # Each of the six connections on a thread of its own would be six more.
    assert len(seen - threads) <= 1, "new threads for connections: %s" % sorted(seen - threads)
