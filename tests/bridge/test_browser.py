"""The counter page in a real browser: Debian's chromium, headless, driven by
Debian's selenium. A card placed through the simulator's control input is
read, its person record edited, written and read back, the block map checked;
the page from a foreign origin and under a rebinding host name is refused.
The screenshots go to TQ_BROWSER_ARTIFACTS."""

import http.server
import os
import threading

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

import harness

ARTIFACTS = os.environ.get("TQ_BROWSER_ARTIFACTS", "browser-artifacts")


@pytest.fixture
def browser():
    options = Options()
    for a in ("--headless=new", "--disable-gpu", "--window-size=1500,1000",
              "--host-resolver-rules=MAP rebound.example.test 127.0.0.1"):
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses root
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_for(driver, predicate, timeout=30):
    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda d: predicate(d))


def type_into(driver, name, value):
    field = driver.find_element(By.CSS_SELECTOR, '#person-form [name="%s"]' % name)
    field.clear()
    field.send_keys(value)


def choose_type(driver, value):
    Select(driver.find_element(By.CSS_SELECTOR, '#person-form [name="type"]')).select_by_value(value)


def test_counter_page_reads_edits_writes_and_maps_a_card(browser, make_sim, make_bridge, card):
    os.makedirs(ARTIFACTS, exist_ok=True)
    sim = make_sim(card=card, no_card=True)  # the card is in hand
    b = make_bridge(sim)
    browser.get(b.origin + "/")
    wait_for(browser, lambda d: d.find_element(By.ID, "reader-state").get_attribute("data-state") == "ready")
    assert "请放卡" in text(browser, "prompt") and "Place a card" in text(browser, "prompt")
    assert browser.find_element(By.ID, "write-button").get_attribute("disabled")

    sim.control("insert")
    wait_for(browser, lambda d: text(d, "card-number") == "0020240001")
    wait_for(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#blocks .block")) == 64)
    assert text(browser, "card-type") == "0"

    # A name too long for its field is caught in the page, in GBK bytes.
    type_into(browser, "text1", "张三李四王")
    wait_for(browser, lambda d: d.find_element(By.ID, "form-error").is_displayed())
    assert "10" in text(browser, "form-error") and "8" in text(browser, "form-error")
    assert browser.find_element(By.ID, "write-button").get_attribute("disabled")

    record = {"text1": "王小明", "text2": "男", "text3": "110101199001011234",
              "text4": "北京市海淀区", "text5": "计算机系", "text6": "2024级",
              "text7": "1380000000", "operator": "收银员01", "password": "pw2024",
              "value1": "12.5", "number": "42"}
    for name, value in record.items():
        type_into(browser, name, value)
    choose_type(browser, "2")  # a type-0 card: the clerk says which record it gets
    wait_for(browser, lambda d: not d.find_element(By.ID, "form-error").is_displayed())
    requests_before = len(sim.requests())
    browser.find_element(By.ID, "write-button").click()
    # The write is shown while it runs, then the read-back.
    wait_for(browser, lambda d: d.find_element(By.ID, "progress").is_displayed()
             or d.find_element(By.ID, "result-message").get_attribute("data-read-back"), 10)
    wait_for(browser, lambda d: d.find_element(By.ID, "result-message").get_attribute("data-read-back"), 60)
    result = browser.find_element(By.ID, "result-message")
    assert result.get_attribute("data-read-back") == "ok", result.text
    assert "写卡成功" in result.text and "written, read back and checked" in result.text
    assert "F2" in sim.requests()[requests_before:] or "E4" in sim.requests()[requests_before:]

    wait_for(browser, lambda d: text(d, "card-type") == "2")
    shown = {e.get_attribute("data-field"): e.text
             for e in browser.find_elements(By.CSS_SELECTOR, "#record dd")}
    assert shown["text1"] == "王小明" and shown["text4"] == "北京市海淀区" and shown["number"] == "42"
    assert text(browser, "card-operator") == "收银员01"
    assert text(browser, "card-length").startswith("210")

    # The block map: 64 blocks, bytes coloured by role.
    wait_for(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#blocks .block")) == 64)
    roles23 = [e.get_attribute("data-role") for e in
               browser.find_elements(By.CSS_SELECTOR, '#blocks .block[data-block="23"] .byte')]
    assert roles23[:6] == ["key-a"] * 6 and "type-letter" in roles23 and roles23[10:] == ["password"] * 6
    data_cells = browser.find_elements(By.CSS_SELECTOR, '#blocks .block[data-block="1"] .byte')
    assert [e.get_attribute("data-role") for e in data_cells] == ["data"] * 16
    colour = lambda css: browser.find_element(By.CSS_SELECTOR, css).value_of_css_property("background-color")
    assert len({colour('.block[data-block="0"] .byte[data-role="serial"]'),
                colour('.block[data-block="23"] .byte[data-role="password"]'),
                colour('.block[data-block="1"] .byte[data-role="data"]'),
                colour('.block[data-block="3"] .byte[data-role="header"]')}) == 4
    # The page's origin sees no password: its bytes are masked.
    assert [e.text for e in browser.find_elements(
        By.CSS_SELECTOR, '#blocks .block[data-block="23"] .byte[data-role="password"]')] == ["**"] * 6
    browser.set_window_size(1500, 1450)  # the whole block map in the picture
    browser.save_screenshot(os.path.join(ARTIFACTS, "counter.png"))

    # The card as the simulator holds it carries the record.
    person = b.ok("GET", "/v1/card/person")["person"]
    assert person["text1"] == "王小明" and person["value1"] == 12.5

    sim.control("remove")
    wait_for(browser, lambda d: text(d, "card-number") == "—")
    assert "请放卡" in text(browser, "prompt")


class ForeignSite(http.server.BaseHTTPRequestHandler):
    page = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(self.page)

    def log_message(self, *args):
        pass


def test_the_page_from_a_foreign_origin_is_refused(browser, make_sim, make_bridge, card):
    os.makedirs(ARTIFACTS, exist_ok=True)
    sim = make_sim(card=card)
    b = make_bridge(sim)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignSite)
    ForeignSite.page = b"<!doctype html><title>elsewhere</title><p>another site</p>"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        browser.get("http://127.0.0.1:%d/" % server.server_address[1])
        before = [c for c in sim.requests() if c != "E7"]  # polls read the card number
        outcome = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const base = arguments[0];
            const tries = [
              fetch(base + "/v1/card/read", {method: "POST"}),
              fetch(base + "/v1/card/person", {method: "PUT", headers: {"Content-Type": "application/json"},
                    body: JSON.stringify({type: 2, text1: "x"})}),
              fetch(base + "/v1/card/fields"),
            ];
            Promise.allSettled(tries).then((r) => done(r.map((x) => x.status)));
        """, b.origin)
        assert outcome == ["rejected", "rejected", "rejected"]
        events = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const es = new EventSource(arguments[0] + "/v1/events");
            es.onopen = () => { es.close(); done("open"); };
            es.onerror = () => { es.close(); done("refused"); };
        """, b.origin)
        assert events == "refused"
        assert [c for c in sim.requests() if c != "E7"] == before
        # Through the bridge's own address the same requests are answered 403.
        assert b.request("POST", "/v1/card/read", token=False,
                         origin="http://127.0.0.1:%d" % server.server_address[1]).status == 403
    finally:
        server.shutdown()

    # The bridge's page under a name that resolves to 127.0.0.1 (DNS rebinding).
    browser.get("http://rebound.example.test:%d/" % b.port)
    assert "Host" in browser.find_element(By.TAG_NAME, "body").text
    assert not browser.find_elements(By.ID, "person-form")
    browser.save_screenshot(os.path.join(ARTIFACTS, "rebinding-refused.png"))


def form_values(driver):
    return {e.get_attribute("name"): e.get_attribute("value")
            for e in driver.find_elements(By.CSS_SELECTOR, "#person-form input, #person-form select")}


def write_disabled(driver):
    return driver.find_element(By.ID, "write-button").get_attribute("disabled") is not None


ZHANG = {"type": 2, "password": "123456", "operator": "clerk1", "text1": "张三",
         "text2": "男", "text3": "110101199001011234", "text4": "北京", "text5": "计算机系",
         "text6": "旧备注", "text7": "1380000000", "value1": 12.5, "value2": -3.25, "number": 42}


def person_card(make_sim, make_bridge, tmp_path, serial, name):
    """A card file carrying ZHANG's record, written through a bridge of its own."""
    path = harness.make_card(str(tmp_path / name), serial)
    sim = make_sim(card=path)
    b = make_bridge(sim, config={"poll_ms": 0})
    assert b.ok("PUT", "/v1/card/person", ZHANG)["written"] is True
    b.stop()
    sim.stop()
    return path


def test_two_cards_in_a_row_the_second_gets_nothing_of_the_first(browser, make_sim, make_bridge,
                                                                  tmp_path):
    first = person_card(make_sim, make_bridge, tmp_path, 20240007, "first.bin")
    second = harness.make_card(str(tmp_path / "second.bin"), 20240008)  # type 0, no record
    with open(second, "rb") as f:
        second_before = f.read()
    sim = make_sim(card=first)
    b = make_bridge(sim)
    browser.get(b.origin + "/")
    wait_for(browser, lambda d: text(d, "card-number") == "0020240007")
    wait_for(browser, lambda d: form_values(d)["text1"] == "张三")
    assert form_values(browser)["password"] == ""  # never shown

    sim.control("remove")
    wait_for(browser, lambda d: text(d, "card-number") == "—")
    values = form_values(browser)
    assert not any(values.values()), values  # nothing of the card that left
    assert "110101199001011234" not in browser.find_element(By.TAG_NAME, "body").text
    assert write_disabled(browser)

    sim.control("insert " + second)
    wait_for(browser, lambda d: text(d, "card-number") == "0020240008")
    wait_for(browser, lambda d: "无" in text(d, "card-record"))
    values = form_values(browser)
    assert not any(values.values()), values
    wait_for(browser, lambda d: not write_disabled(d))
    browser.find_element(By.ID, "write-button").click()
    wait_for(browser, lambda d: "没有修改" in text(d, "result-message"))
    with open(second, "rb") as f:
        assert f.read() == second_before


def test_a_data1_card_shows_its_record_and_leaves_the_form_empty(browser, make_sim, make_bridge,
                                                                 tmp_path):
    # The bridge names the record (data-1, by its head) and the page shows it through
    # that record's read; the person form gets none of it.
    path = harness.make_card(str(tmp_path / "d1.bin"), 20240002,
                             data1="text1=Zhang San,text2=abc,byte=7,head=3")
    sim = make_sim(card=path)
    b = make_bridge(sim)
    browser.get(b.origin + "/")
    wait_for(browser, lambda d: text(d, "card-record") == "数据1记录 data-1 record")
    shown = {e.get_attribute("data-field"): e.text
             for e in browser.find_elements(By.CSS_SELECTOR, "#record dd")}
    assert (shown["text1"], shown["text2"], shown["byte"], shown["head_value"]) == \
        ("Zhang San", "abc", "7", "3"), shown
    values = form_values(browser)
    assert all(values[k] == "" for k in values if k not in ("type", "operator")), values


def test_a_change_of_one_field_keeps_the_rest_of_the_card(browser, make_sim, make_bridge,
                                                          tmp_path):
    path = person_card(make_sim, make_bridge, tmp_path, 20240007, "card.bin")
    sim = make_sim(card=path)
    b = make_bridge(sim)
    browser.get(b.origin + "/")
    wait_for(browser, lambda d: form_values(d)["text6"] == "旧备注")
    type_into(browser, "text6", "新备注")
    wait_for(browser, lambda d: not write_disabled(d))
    browser.find_element(By.ID, "write-button").click()
    wait_for(browser, lambda d: d.find_element(By.ID, "result-message").get_attribute("data-read-back"), 60)
    result = browser.find_element(By.ID, "result-message")
    assert result.get_attribute("data-read-back") == "ok", result.text
    # The card file itself: the password and the operator the page never showed are kept.
    assert harness.card_file_fields(path)["password"] == ZHANG["password"]
    assert harness.card_file_fields(path)["operator"] == ZHANG["operator"]
    person = b.ok("GET", "/v1/card/person")["person"]
    expected = {k: v for k, v in ZHANG.items() if k.startswith(("text", "value", "number"))}
    assert person == dict(expected, text6="新备注")
    assert b.ok("GET", "/v1/card/fields")["type"] == 2


def test_a_card_swapped_before_write_gets_nothing(browser, make_sim, make_bridge, tmp_path):
    first = person_card(make_sim, make_bridge, tmp_path, 20240007, "first.bin")
    second = person_card(make_sim, make_bridge, tmp_path, 20240008, "second.bin")
    with open(first, "rb") as f:
        first_before = f.read()
    with open(second, "rb") as f:
        second_before = f.read()
    sim = make_sim(card=first)
    # Slow polling: the page learns of the swap late, so the write reaches the bridge.
    b = make_bridge(sim, config={"poll_ms": 3000})
    browser.get(b.origin + "/")
    wait_for(browser, lambda d: form_values(d)["text1"] == "张三")
    type_into(browser, "text1", "李四")
    wait_for(browser, lambda d: not write_disabled(d))
    sim.control("remove")
    sim.control("insert " + second)
    browser.execute_script("document.getElementById('person-form').requestSubmit()")
    # Refused either by the bridge (the card is not the one read) or, had the
    # swap been seen first, by the page (the form was emptied).
    wait_for(browser, lambda d: "未写入" in text(d, "result-message")
             or text(d, "card-number") in ("—", "0020240008"))
    wait_for(browser, lambda d: text(d, "card-number") == "0020240008", 30)
    with open(second, "rb") as f:
        assert f.read() == second_before, "the swapped-in card was written"
    with open(first, "rb") as f:
        assert f.read() == first_before
    # The second card's own record, which the page reads after it shows the number.
    wait_for(browser, lambda d: form_values(d)["text1"] == "张三", 30)


def test_the_page_says_when_the_reader_or_the_bridge_is_gone(browser, make_sim, make_bridge,
                                                            card):
    sim = make_sim(card=card)
    b = make_bridge(sim)
    browser.get(b.origin + "/")
    wait_for(browser, lambda d: text(d, "card-number") == "0020240001")
    wait_for(browser, lambda d: "读卡" in text(d, "result-message"))

    sim.control("fault any:noanswer")  # as good as unplugged
    wait_for(browser, lambda d: d.find_element(By.ID, "reader-state").get_attribute("data-state") == "lost")
    assert "reader unplugged or not answering" in text(browser, "reader-state")
    wait_for(browser, lambda d: "unplugged" in text(d, "result-message"))
    assert "操作成功" not in text(browser, "result-message")
    assert text(browser, "card-number") == "—" and write_disabled(browser)
    # A click while the page is still busy with its own load would be lost.
    wait_for(browser, lambda d: d.find_element(By.ID, "read-button").is_enabled())
    browser.find_element(By.ID, "read-button").click()
    wait_for(browser, lambda d: "读卡：" in text(d, "result-message"))
    assert "端口冲突" not in text(browser, "result-message")
    assert "reader" in text(browser, "result-message")

    sim.control("clear-faults")
    wait_for(browser, lambda d: text(d, "card-number") == "0020240001")
    b.stop()
    wait_for(browser, lambda d: d.find_element(By.ID, "reader-state").get_attribute("data-state") == "bridge-lost")
    assert "bridge not reachable" in text(browser, "reader-state")
    # The stream's loss, or a request that was under way when it went.
    assert "the bridge" in text(browser, "result-message"), text(browser, "result-message")
    assert text(browser, "card-number") == "—" and write_disabled(browser)


def test_issuing_a_live_card_asks_naming_it(browser, make_sim, make_bridge, tmp_path):
    path = person_card(make_sim, make_bridge, tmp_path, 20240007, "card.bin")
    with open(path, "rb") as f:
        before = f.read()
    sim = make_sim(card=path)
    b = make_bridge(sim)
    browser.get(b.origin + "/")
    wait_for(browser, lambda d: form_values(d)["text1"] == "张三")
    low, high = harness.RANGE
    browser.find_element(By.CSS_SELECTOR, '#issue-form [name="low"]').send_keys(str(low))
    browser.find_element(By.CSS_SELECTOR, '#issue-form [name="high"]').send_keys(str(high))
    wait_for(browser, lambda d: d.find_element(By.ID, "issue-button").is_enabled())  # read done
    browser.find_element(By.ID, "issue-button").click()
    alert = WebDriverWait(browser, 30).until(expected_conditions.alert_is_present(),
                                             "no question before issuing a live card")
    assert "0020240007" in alert.text and "个人信息" in alert.text and "person record" in alert.text
    alert.dismiss()
    wait_for(browser, lambda d: "not issued again" in text(d, "result-message"))
    with open(path, "rb") as f:
        assert f.read() == before, "a declined re-issue changed the card"
