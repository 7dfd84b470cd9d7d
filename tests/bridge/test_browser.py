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
from selenium.webdriver.support.ui import WebDriverWait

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
