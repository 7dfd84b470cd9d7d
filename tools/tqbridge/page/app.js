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
const RECORD_LABELS = {
  text1: ["姓名", "name"], text2: ["性别", "sex"], text3: ["证件号", "ID number"],
  text4: ["地址", "address"], text5: ["单位", "unit"], text6: ["备注", "note"],
  text7: ["电话", "phone"], value1: ["数值 1", "value 1"], value2: ["数值 2", "value 2"],
  number: ["编号", "number"],
};
const TEXT_FIELDS = ["password", "operator", "text1", "text2", "text3", "text4", "text5", "text6", "text7"];

let shownNumber = null;  // the card number the report shows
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
// The message of an answer: the library's, or the bridge's refusal.
function sayAnswer(what, answer) {
  const d = answer.data || {};
  if (d.message !== undefined) {
    say(answer.ok, what[0] + "：" + d.message, what[1] + ": " + (d.message_en || ""));
  } else if (d.error !== undefined) {
    say(false, what[0] + "：" + d.error_zh, what[1] + ": " + d.error);
  } else {
    say(answer.ok, what[0] + (answer.ok ? "：完成" : "：失败"), what[1] + (answer.ok ? ": done" : ": failed"));
  }
}

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    const r = await fetch(path, init);
    let data = {};
    try { data = await r.json(); } catch (e) { data = {}; }
    return { status: r.status, ok: r.ok, data };
  } catch (e) {
    return { status: 0, ok: false, data: { error: "the bridge cannot be reached", error_zh: "无法连接读卡服务" } };
  }
}

// --- Reader state -------------------------------------------------------------
function showState(s) {
  const el = $("reader-state");
  if (s.lost) { el.dataset.state = "lost"; bilingual(el, "读卡器无应答", "reader not answering"); }
  else if (s.open) { el.dataset.state = "ready"; bilingual(el, "读卡器就绪", "reader ready"); }
  else { el.dataset.state = "closed"; bilingual(el, "读卡器未打开", "reader not open"); }
}
function showPrompt(card) {
  const p = $("prompt");
  p.dataset.card = card ? "yes" : "no";
  if (card) bilingual(p, "卡已放置", "card on the reader");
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
function clearReport() {
  for (const id of ["card-number", "card-type", "card-operator", "card-length", "card-record"]) $(id).textContent = "—";
  $("card-letter").textContent = "";
  $("record").replaceChildren();
  $("blocks").replaceChildren();
  shownNumber = null;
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
function fillForm(f, person) {
  const form = $("person-form");
  if (f) {
    if (f.type === 2 || f.type === 5) form.type.value = String(f.type);
    form.operator.value = f.operator || "";
  }
  if (person) {
    for (const k of Object.keys(RECORD_LABELS)) {
      if (form[k] && person[k] !== null && person[k] !== undefined) form[k].value = person[k];
    }
  }
  updateForm();
}

async function loadCard(withMap) {
  const read = await api("POST", "/v1/card/read");
  sayAnswer(["读卡", "read"], read);
  if (!read.ok) return false;
  const f = await api("GET", "/v1/card/fields");
  if (!f.ok) { sayAnswer(["读字段", "fields"], f); return false; }
  shownNumber = f.data.card_number;
  $("card-number").textContent = f.data.card_number;
  $("card-type").textContent = String(f.data.type);
  $("card-letter").textContent = f.data.letter ? "(" + f.data.letter + ")" : "";
  $("card-operator").textContent = f.data.operator || "—";
  const person = await api("GET", "/v1/card/person");
  if (person.ok && person.data.status_text === "" && person.data.person) {
    bilingual($("card-record"), "个人信息", "person record");
    showRecord(Object.entries(person.data.person));
    fillForm(f.data, person.data.person);
  } else {
    const data1 = await api("GET", "/v1/card/data1");
    if (data1.ok && data1.data.data1) {
      bilingual($("card-record"), "数据1记录", "data-1 record");
      showRecord(Object.entries(data1.data.data1));
    } else {
      const text = person.data.status_text || "";
      bilingual($("card-record"), text ? "无个人信息（" + text + "）" : "无记录",
                text ? "no person record (" + (person.data.status_text_en || text) + ")" : "no record");
      $("record").replaceChildren();
    }
    fillForm(f.data, null);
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
  $("write-button").disabled = working || shownNumber === null || problems.length > 0;
}
function formBody() {
  const form = $("person-form");
  const body = { type: Number(form.type.value) };
  for (const k of TEXT_FIELDS) body[k] = form[k].value;
  body.value1 = Number(form.value1.value || 0);
  body.value2 = Number(form.value2.value || 0);
  body.number = Math.trunc(Number(form.number.value || 0));
  return body;
}

async function writeCard(event) {
  event.preventDefault();
  if (formProblems().length) return;
  const expected = shownNumber;
  const body = formBody();
  setWorking(true, "写卡中…", "writing…");
  try {
    // A fresh image of the same card, then the record goes on it.
    const read = await api("POST", "/v1/card/read");
    const f = read.ok ? await api("GET", "/v1/card/fields") : read;
    if (!f.ok) { sayAnswer(["写卡", "write"], f); return; }
    if (f.data.card_number !== expected) {
      say(false, "卡已更换，未写入", "another card is on the reader: nothing written");
      return;
    }
    const written = await api("PUT", "/v1/card/person", body);
    if (!written.ok) { sayAnswer(["写卡", "write"], written); return; }
    // Read back and compare.
    await loadCard(true);
    const back = await api("GET", "/v1/card/person");
    const p = back.data.person || {};
    const same = Object.keys(RECORD_LABELS).every((k) => String(p[k]) === String(body[k]));
    if (same) say(true, "写卡成功，已读回核对：" + written.data.message, "written, read back and checked: " + written.data.message_en);
    else say(false, "写卡后读回不一致", "the card read back differs from what was written");
    $("result-message").dataset.readBack = same ? "ok" : "differs";
  } finally {
    setWorking(false);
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
    const r = await api("POST", "/v1/card/issue", { low, high });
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
    showState(s);
    showPrompt(s.card);
    if (s.card) onPlaced(s.card_number);
  });
  events.addEventListener("card-placed", (e) => onPlaced(JSON.parse(e.data).number));
  events.addEventListener("card-removed", () => {
    showPrompt(false);
    if (!working) clearReport();
  });
  events.addEventListener("reader-lost", () => showState({ lost: true }));
  events.addEventListener("reader-back", () => showState({ open: true }));
  events.onerror = () => {
    const el = $("reader-state");
    el.dataset.state = "lost";
    bilingual(el, "读卡服务断开", "bridge not reachable");
  };
}
async function onPlaced(number) {
  showPrompt(true);
  if (working || number === shownNumber) return;
  setWorking(true, "读卡中…", "reading…");
  try { await loadCard(true); } finally { setWorking(false); }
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
