// The counter page: talks only to the bridge that served it (/v1/...).
// Card texts are shown with textContent only: they come from cards.
"use strict";

const $ = (id) => document.getElementById(id);

const ROLES = {
  "serial": ["序列号", "serial"], "key-a": ["密钥A", "key A"], "access": ["访问位", "access bits"],
  "type-letter": ["类型字母", "type letter"], "header": ["序列号范围头", "serial-range header"],
  "length": ["数据长度", "data length"], "serial-check": ["序列号校验", "serial checksum"],
  "operator": ["发卡人", "operator"], "password": ["密码", "password"],
  "unused-key-b": ["未用密钥B", "unused key B"], "data": ["数据", "data"],
  "unused": ["未用", "unused"], "plain": ["厂商/其他", "maker/other"],
};
// The bridge's record reads (route, words), which read answers each kind of
// record, the words for the records' fields and the person form's fields,
// served into the page.
const RECORDS = JSON.parse($("records").textContent);
const RECORD_LABELS = RECORDS.labels;
const FORM_FIELDS = RECORDS.form;

// The form belongs to one card: the one it was filled from (formCard, at
// version formTag, with the values it showed in formShown). Write is offered
// only while that card is on the reader and the bridge and reader answer.
let formCard = null;
let formTag = null;
let formShown = {};
let onReader = null;      // the card number the bridge's polling sees now, or null
let bridgeUp = false;     // the event stream is connected
let readerUp = false;     // the reader answers
let working = false;

// --- GBK widths -------------------------------------------------------------
// The characters GBK can write, from the browser's own GBK decoder; each takes
// two bytes, ASCII one.
let gbkChars = null;
function gbkSet() {
  if (gbkChars === null) {
    gbkChars = new Set();
    const decoder = new TextDecoder("gbk");
    const pair = new Uint8Array(2);
    for (let lead = 0x81; lead <= 0xfe; lead++) {
      for (let trail = 0x40; trail <= 0xfe; trail++) {
        if (trail === 0x7f) continue;
        pair[0] = lead; pair[1] = trail;
        const ch = decoder.decode(pair);
        if (ch.length === 1 && ch !== "\uFFFD") gbkChars.add(ch);
      }
    }
  }
  return gbkChars;
}
function gbkBytes(text) {
  let n = 0;
  for (const ch of text) {
    if (ch.codePointAt(0) < 0x80) n += 1;
    else if (gbkSet().has(ch)) n += 2;
    else return -1;
  }
  return n;
}

// --- Output -----------------------------------------------------------------
function bilingual(el, zh, en) {
  el.replaceChildren(document.createTextNode(zh + " "));
  const span = document.createElement("span");
  span.className = "en";
  span.textContent = en;
  el.appendChild(span);
}
function say(ok, zh, en) {
  const el = $("result-message");
  el.dataset.ok = ok ? "yes" : "no";
  bilingual(el, zh, en ? "(" + en + ")" : "");
}
// The page's own words for the states the library names by its status code.
const STATUS_WORDS = {
  "-1": ["读卡器未打开", "the reader is not open"],
  "1": ["读卡器未连接或已拔出", "the reader is not connected (unplugged?)"],
  "2": ["读卡器无应答", "the reader does not answer"],
  "4": ["读卡器上没有卡", "no card on the reader"],
};
// The message of an answer: the library's, or the bridge's refusal.
function sayAnswer(what, answer) {
  const d = answer.data || {};
  if (answer.status === 0) {
    say(false, what[0] + "：无法连接读卡服务", what[1] + ": the bridge cannot be reached");
  } else if (!answer.ok && bridgeUp && !readerUp) {
    // The polling already knows the reader is gone: that, not the library's
    // guess from a failed transfer, is why.
    say(false, what[0] + "：读卡器已拔出或无应答", what[1] + ": the reader is unplugged or does not answer");
  } else if (d.status !== undefined && STATUS_WORDS[String(d.status)]) {
    const w = STATUS_WORDS[String(d.status)];
    say(false, what[0] + "：" + w[0], what[1] + ": " + w[1]);
  } else if (d.message !== undefined) {
    say(answer.ok, what[0] + "：" + d.message, what[1] + ": " + (d.message_en || ""));
  } else if (d.error !== undefined) {
    say(false, what[0] + "：" + d.error_zh, what[1] + ": " + d.error);
  } else {
    say(answer.ok, what[0] + (answer.ok ? "：完成" : "：失败"), what[1] + (answer.ok ? ": done" : ": failed"));
  }
}

async function api(method, path, body, ifMatch) {
  const init = { method, headers: {} };
  if (ifMatch) init.headers["If-Match"] = ifMatch;
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    const r = await fetch(path, init);
    let data = {};
    try { data = await r.json(); } catch (e) { data = {}; }
    return { status: r.status, ok: r.ok, data, etag: r.headers.get("ETag") };
  } catch (e) {
    return { status: 0, ok: false, data: { error: "the bridge cannot be reached", error_zh: "无法连接读卡服务" } };
  }
}

// --- Reader state -------------------------------------------------------------
function showState(s) {
  const el = $("reader-state");
  readerUp = !!s.open && !s.lost;
  if (s.lost) { el.dataset.state = "lost"; bilingual(el, "读卡器未连接或无应答", "reader unplugged or not answering"); }
  else if (s.open) { el.dataset.state = "ready"; bilingual(el, "读卡器就绪", "reader ready"); }
  else { el.dataset.state = "closed"; bilingual(el, "读卡器未打开", "reader not open"); }
  updateForm();
}
function showPrompt(card) {
  const p = $("prompt");
  p.dataset.card = card === null ? "unknown" : card ? "yes" : "no";
  if (card === null) bilingual(p, "卡状态未知", "card state unknown");
  else if (card) bilingual(p, "卡已放置", "card on the reader");
  else bilingual(p, "请放卡", "Place a card on the reader");
}

function setWorking(on, zh, en) {
  working = on;
  $("progress").hidden = !on;
  for (const id of ["read-button", "map-button", "issue-button"]) $(id).disabled = on;
  updateForm();
  if (on) say(true, zh, en);
}

// --- The card report ------------------------------------------------------------
// Empties the report and the form: nothing of a card that left stays on screen.
function clearReport() {
  for (const id of ["card-number", "card-type", "card-operator", "card-length", "card-record"]) $(id).textContent = "—";
  $("card-letter").textContent = "";
  $("record").replaceChildren();
  $("blocks").replaceChildren();
  const form = $("person-form");
  for (const k of FORM_FIELDS) form[k].value = "";
  formCard = null;
  formTag = null;
  formShown = {};
  updateForm();
}
function showRecord(entries) {
  const dl = $("record");
  dl.replaceChildren();
  for (const [key, value] of entries) {
    const label = RECORD_LABELS[key] || [key, key];
    const dt = document.createElement("dt");
    bilingual(dt, label[0], label[1]);
    const dd = document.createElement("dd");
    dd.dataset.field = key;
    dd.textContent = value === null ? "—" : String(value);
    dl.append(dt, dd);
  }
}
// Fills the form from one card's answers; what it shows is kept, so that a
// write sends only what the clerk changed. The password is never shown.
function fillForm(f, person, tag) {
  const form = $("person-form");
  for (const k of FORM_FIELDS) form[k].value = "";
  const option = [...form.type.options].find((o) => o.value === String(f.type));
  form.type.value = option ? option.value : "";
  form.operator.value = f.operator || "";
  if (person) {
    for (const k of Object.keys(RECORD_LABELS)) {
      if (form[k] && person[k] !== null && person[k] !== undefined) form[k].value = person[k];
    }
  }
  formShown = {};
  for (const k of FORM_FIELDS) formShown[k] = form[k].value;
  formCard = f.card_number;
  formTag = tag;
  updateForm();
}

async function loadCard(withMap) {
  clearReport();
  const read = await api("POST", "/v1/card/read");
  sayAnswer(["读卡", "read"], read);
  if (!read.ok) return false;
  const f = await api("GET", "/v1/card/fields");
  if (!f.ok) { sayAnswer(["读字段", "fields"], f); return false; }
  if (onReader !== null && f.data.card_number !== onReader) return false;  // swapped meanwhile: the next event reads it
  $("card-number").textContent = f.data.card_number;
  $("card-type").textContent = String(f.data.type);
  $("card-letter").textContent = f.data.letter ? "(" + f.data.letter + ")" : "";
  $("card-operator").textContent = f.data.operator || "—";
  // Which record the data area holds is the bridge's to say (f.data.record),
  // and which read answers it; any other card shows what the form's read says.
  const record = RECORDS.reads[RECORDS.kinds[f.data.record]] || RECORDS.reads[RECORDS.form_read];
  const forForm = record.key === RECORDS.form_read;
  const r = await api("GET", record.route);
  const rows = r.data[record.key];
  if (r.ok && rows && (!forForm || r.data[record.message] === "")) {
    bilingual($("card-record"), record.words[0], record.words[1]);
    showRecord(Object.entries(rows));
    fillForm(f.data, forForm ? rows : null, forForm ? r.etag : f.etag);
  } else {
    // The read's status words tell why there is no record.
    const text = r.data[record.message] || "";
    const en = r.data[record.message + "_en"] || text;
    bilingual($("card-record"), text ? record.none[0] + "（" + text + "）" : "无记录",
              text ? record.none[1] + " (" + en + ")" : "no record");
    $("record").replaceChildren();
    fillForm(f.data, null, (forForm && r.etag) || f.etag);
  }
  sayAnswer(["读卡", "read"], read);
  if (withMap) await loadMap();
  return true;
}

// --- Block map ------------------------------------------------------------------
function drawLegend() {
  const legend = $("legend");
  for (const [role, names] of Object.entries(ROLES)) {
    const s = document.createElement("span");
    s.style.setProperty("--swatch", "var(--" + role + ")");
    s.textContent = names[0] + " " + names[1];
    legend.appendChild(s);
  }
}
function drawMap(m) {
  const grid = $("blocks");
  grid.replaceChildren();
  for (let sector = 0; sector < 16; sector++) {
    const label = document.createElement("div");
    label.className = "sector";
    label.textContent = "S" + sector;
    grid.appendChild(label);
    for (let i = 0; i < 4; i++) {
      const b = m.blocks[sector * 4 + i];
      const el = document.createElement("div");
      el.className = "block" + (b.problem ? " problem" : "");
      el.dataset.block = String(b.block);
      el.dataset.kind = b.kind;
      el.title = "块 block " + b.block + ": " + b.note;
      const hex = b.hex.split(" ");
      for (let j = 0; j < 16; j++) {
        const cell = document.createElement("span");
        cell.className = "byte";
        cell.dataset.role = b.roles[j];
        cell.textContent = hex[j];
        el.appendChild(cell);
      }
      grid.appendChild(el);
    }
  }
  $("card-length").textContent = m.data_length + " 字节 bytes";
  if (m.type_letter) $("card-letter").textContent = "(" + m.type_letter + ")";
}
async function loadMap() {
  const m = await api("GET", "/v1/card/blocks");
  if (!m.ok) { sayAnswer(["块图", "block map"], m); return false; }
  drawMap(m.data);
  return true;
}

// --- The person form ----------------------------------------------------------------
function formProblems() {
  const form = $("person-form");
  const problems = [];
  for (const label of form.querySelectorAll("label[data-bytes]")) {
    const input = label.querySelector("input");
    const max = Number(label.dataset.bytes);
    const n = gbkBytes(input.value);
    const bad = n < 0 || n > max;
    label.classList.toggle("too-long", bad);
    if (bad) {
      const name = label.firstChild.textContent.trim();
      const en = label.querySelector(".en").textContent;
      problems.push(n < 0
        ? [name + "含有GBK无法表示的字符", en + " has a character GBK cannot write"]
        : [name + "为" + n + "字节，最多" + max + "字节", en + " is " + n + " bytes in GBK, the field holds " + max]);
    }
  }
  return problems;
}
function updateForm() {
  const problems = formProblems();
  const err = $("form-error");
  err.hidden = problems.length === 0;
  if (problems.length) bilingual(err, problems.map((p) => p[0]).join("；"), problems.map((p) => p[1]).join("; "));
  $("write-button").disabled = working || !bridgeUp || !readerUp || formCard === null ||
    onReader !== formCard || problems.length > 0;
}
// Only the fields the clerk changed; the bridge keeps every other one as the
// card holds it. An empty password box means "keep".
function formBody() {
  const form = $("person-form");
  const body = {};
  for (const k of FORM_FIELDS) {
    const v = form[k].value;
    if (v === formShown[k] || (k === "password" && v === "")) continue;
    if (k === "type") { if (v !== "") body.type = Number(v); }
    else if (k === "value1" || k === "value2") body[k] = Number(v || 0);
    else if (k === "number") body[k] = Number(v || 0);
    else body[k] = v;
  }
  return body;
}

async function writeCard(event) {
  event.preventDefault();
  // Only onto the card the form was filled from, while it is on the reader.
  if (working || formCard === null || onReader !== formCard || formProblems().length) return;
  const expected = formCard;
  const tag = formTag;
  const body = formBody();
  if (Object.keys(body).length === 0) { say(true, "没有修改，未写卡", "nothing changed: nothing written"); return; }
  if ("number" in body && !Number.isInteger(body.number)) {
    say(false, "编号须为整数", "the number must be a whole number"); return;
  }
  setWorking(true, "写卡中…", "writing…");
  let outcome = null;
  try {
    // The bridge reads the card, refuses it when it is not the card and
    // version this form was filled from (412), writes and reads it back.
    const written = await api("PUT", "/v1/card/person", body, tag);
    if (written.status === 412) {
      outcome = [false, "卡已更换或已被修改，未写入，请重新读卡", "another card, or the card changed: nothing written; read it again", "refused"];
    } else if (written.data.written === true) {
      outcome = [true, "写卡成功，已读回核对：" + written.data.message, "written, read back and checked: " + written.data.message_en, "ok"];
    } else if (written.data.written === false) {
      sayAnswer(["写卡失败，未写入", "not written"], written);
    } else if (written.status === 0) {
      outcome = [false, "写卡结果未知：无法连接读卡服务", "outcome unknown: the bridge cannot be reached", "unknown"];
    } else if (written.ok || written.data.written === null) {
      outcome = [false, "写卡结果未知（卡可能已被取走），请重新读卡核对", "outcome unknown (was the card taken off?): read it again", "unknown"];
    } else {
      sayAnswer(["写卡", "write"], written);
    }
    if (outcome && outcome[3] === "ok" && onReader === expected) await loadCard(true);
  } finally {
    setWorking(false);
  }
  if (outcome) {
    say(outcome[0], outcome[1], outcome[2]);
    $("result-message").dataset.readBack = outcome[3];
  }
}

async function issueCard(event) {
  event.preventDefault();
  const form = $("issue-form");
  const low = Number(form.low.value), high = Number(form.high.value);
  if (!Number.isInteger(low) || !Number.isInteger(high) || low < 0 || high < low || high > 4294967295) {
    say(false, "序列号范围无效", "the serial range is not valid (low <= high)");
    return;
  }
  setWorking(true, "发行中…", "issuing…");
  try {
    let r = await api("POST", "/v1/card/issue", { low, high });
    if (r.status === 409 && r.data.holds) {
      // A live card: issuing it again resets it. Ask, naming the card.
      const h = r.data.holds;
      const loses = (h.person_record ? "个人信息、" : "") + "类型 " + h.type + "、密码" + (h.operator ? "、发卡人 " + h.operator : "");
      const yes = window.confirm("卡 " + r.data.card_number + " 已发行。重新发行将清除：" + loses + "。确定重新发行吗？\n" +
        "Card " + r.data.card_number + " is already issued. Issuing it again erases its " +
        (h.person_record ? "person record, " : "") + "type " + h.type + " and password. Issue it again?");
      if (!yes) { say(false, "未重新发行，卡未改动", "not issued again: the card is unchanged"); return; }
      r = await api("POST", "/v1/card/issue", { low, high, reissue: true });
    }
    if (r.data.outcome) say(r.ok, r.ok ? "发行成功" : "发行失败", r.data.outcome);
    else sayAnswer(["发行", "issue"], r);
    if (r.ok) await loadCard(true);
  } finally {
    setWorking(false);
  }
}

// --- Events ---------------------------------------------------------------------------
function connect() {
  const events = new EventSource("/v1/events");
  events.addEventListener("state", (e) => {
    const s = JSON.parse(e.data);
    bridgeUp = true;
    showState(s);
    onReader = s.card ? s.card_number : null;
    showPrompt(s.card);
    if (s.card) onPlaced(s.card_number);
    else if (!working) clearReport();
  });
  events.addEventListener("card-placed", (e) => onPlaced(JSON.parse(e.data).number));
  events.addEventListener("card-removed", () => {
    onReader = null;
    showPrompt(false);
    clearReport();
    if (!working) say(false, "卡已取走", "the card was taken off the reader");
  });
  events.addEventListener("reader-lost", () => {
    onReader = null;
    showState({ lost: true });
    showPrompt(null);
    clearReport();
    say(false, "读卡器已拔出或无应答", "the reader is unplugged or does not answer");
  });
  events.addEventListener("reader-back", () => showState({ open: true }));
  events.onerror = () => {
    bridgeUp = false;
    onReader = null;
    const el = $("reader-state");
    el.dataset.state = "bridge-lost";
    bilingual(el, "读卡服务断开", "bridge not reachable");
    showPrompt(null);
    clearReport();
    say(false, "与读卡服务的连接已断开", "the connection to the bridge is lost");
  };
}
async function onPlaced(number) {
  onReader = number;
  showPrompt(true);
  if (number !== formCard) clearReport();
  if (working || number === formCard) return;
  setWorking(true, "读卡中…", "reading…");
  try { await loadCard(true); } finally { setWorking(false); }
  // Another card may have come while this one was read.
  if (onReader !== null && onReader !== number && !working) onPlaced(onReader);
}

document.addEventListener("DOMContentLoaded", () => {
  drawLegend();
  for (const input of $("person-form").querySelectorAll("input")) input.addEventListener("input", updateForm);
  $("person-form").addEventListener("submit", writeCard);
  $("issue-form").addEventListener("submit", issueCard);
  $("read-button").addEventListener("click", async () => {
    setWorking(true, "读卡中…", "reading…");
    try { await loadCard(false); } finally { setWorking(false); }
  });
  $("map-button").addEventListener("click", async () => {
    setWorking(true, "读块图…", "reading the block map…");
    try { if (await loadMap()) say(true, "块图已读取", "block map read"); } finally { setWorking(false); }
  });
  updateForm();
  connect();
});
