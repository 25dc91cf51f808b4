// The rack console's page. Everything the server sends is put on the page through textContent,
// attributes and form values, never parsed as HTML. Every call is a same-origin fetch (the
// session cookie goes with it); changes are POSTs with JSON bodies.
"use strict";

const UNITS_EVERY_MS = 1000;
const LATENCY_EVERY_MS = 2000;
const TRACE_ROWS = 1000;
// The server's own status poll: its reads of the three status registers, hidden unless asked.
const POLL_COMMANDS = new Set(["1A0A", "1A0B", "1A0C"]);
const REGISTERS = ["HWStatus", "SysStatus", "MainStatus"];
const DOWNLOAD_LIMIT = 16 * 1024 * 1024;  // the server's own bound for a download body

const state = {
  units: [],            // the last GET /api/units
  cards: new Map(),     // unit id -> its card's elements
  selected: null,       // the unit the settings, trace and download are for
  commands: [],         // the catalogue, normalised
  trace: null,          // the trace's EventSource
  download: null,       // the download's EventSource
  chart: null,
};

// ---- small helpers ----

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function $(id) { return document.getElementById(id); }

function unitPath(id, rest) {
  return "/api/units/" + encodeURIComponent(id) + (rest || "");
}

function hex2(n) {
  return n === null || n === undefined ? "-" : "0x" + Number(n).toString(16).padStart(2, "0");
}

// An error from the server: {status, code, name, message, holder}.
class ApiError extends Error {
  constructor(status, body) {
    const e = (body && body.error) || {};
    super(e.message || ("HTTP " + status));
    this.status = status;
    this.code = e.code;
    this.name = e.name || "HTTP " + status;
    this.holder = e.holder;
    this.retryAfter = e.retry_after === undefined ? null : e.retry_after;
  }
}

async function api(method, path, body, type) {
  const init = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
  if (body !== undefined) {
    if (type) {
      init.headers["Content-Type"] = type;
      init.body = body;
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    setConnection("unreachable", "the server does not answer");
    throw new ApiError(0, { error: { name: "unreachable", message: "the server does not answer" } });
  }
  const text = await response.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
  if (response.status === 401) setConnection("signed-out", "not signed in");
  if (!response.ok) {
    const error = new ApiError(response.status, data);
    error.retryAfter = response.headers.get("Retry-After") || error.retryAfter;
    throw error;
  }
  return data;
}

// Shows an error in `box`: the library's error name first, then what the server said. Code 0
// (HIDLINK_OK) is the server's own refusal (a bad value, an unknown unit), no library failure.
function showError(box, error) {
  box.replaceChildren();
  box.className = "result error";
  box.dataset.errorName = error.name || "";
  const own = error.code === 0 || error.name === "HIDLINK_OK";
  box.append(el("strong", { class: "error-name", text: own ? "refused" : error.name || "error" }));
  if (!own && error.code !== undefined && error.code !== null) box.append(" (" + error.code + ")");
  if (error.message) box.append(": " + error.message);
  if (error.holder) box.append(" - held by process " + error.holder);
  if (error.retryAfter) box.append(" - try again in " + error.retryAfter + " s");
  if (error.status) box.append(el("span", { class: "muted", text: " [HTTP " + error.status + "]" }));
}

function showOk(box, ...children) {
  box.replaceChildren(...children);
  box.className = "result ok";
  delete box.dataset.errorName;
}

function setConnection(kind, text) {
  const node = $("connection");
  node.className = "connection " + kind;
  node.textContent = text;
  const notice = $("notice");
  if (kind === "signed-out") {
    notice.textContent = "Not signed in: open the address that hidctl serve printed " +
      "(the one with ?token=) once in this browser.";
    notice.hidden = false;
  } else if (kind === "ok") {
    notice.hidden = true;
  }
}

// ---- the catalogue: fields and their checks ----

const TYPE_BOUNDS = {
  u8: [0n, 255n], u16: [0n, 65535n], u32: [0n, 4294967295n], u64: [0n, 18446744073709551615n],
  i32: [-2147483648n, 2147483647n], int: [-2147483648n, 2147483647n],
};

function toBig(v) {
  if (v === null || v === undefined) return null;
  try {
    if (typeof v === "number") return Number.isFinite(v) ? BigInt(Math.round(v)) : null;
    return BigInt(v);
  } catch (e) { return null; }
}

// One field, whichever shape the server gives: {name, type, min, max, choices, hex}, or the
// tool's {name, type, range: "0-255" | "0|2" | "true|false" | "up to 32 characters"}.
function normaliseField(f) {
  const field = { name: f.name, type: f.type, min: null, max: null, choices: null, hex: !!f.hex };
  if (field.type === "bool" || field.type === "text") {
    if (field.type === "text") {
      field.max = typeof f.max === "number" ? f.max : null;
      const m = /up to (\d+)/.exec(f.range || "");
      if (field.max === null && m) field.max = Number(m[1]);
    }
    return field;
  }
  const bounds = TYPE_BOUNDS[field.type] || TYPE_BOUNDS.u64;
  let min = toBig(f.min), max = toBig(f.max);
  let choices = Array.isArray(f.choices) ? f.choices.map(toBig) : null;
  if (typeof f.range === "string") {
    const range = f.range.replace(/\s/g, "");
    let m;
    if ((m = /^(-?(?:0x)?[0-9a-f]+)-(-?(?:0x)?[0-9a-f]+)$/i.exec(range))) {
      min = toBig(m[1]); max = toBig(m[2]);
    } else if (/^[-0-9a-fx|]+$/i.test(range) && range.includes("|")) {
      choices = range.split("|").map(toBig);
    }
    if (/0x/i.test(range)) field.hex = true;
  }
  // JSON numbers past 2^53 arrive rounded: the type's own bounds are exact.
  field.min = min === null || min < bounds[0] ? bounds[0] : min;
  field.max = max === null || max > bounds[1] ? bounds[1] : max;
  field.choices = choices && choices.every((c) => c !== null) ? choices : null;
  return field;
}

function normaliseCommand(c) {
  const list = (v) => (Array.isArray(v) ? v.map(normaliseField) : []);
  const setFields = Array.isArray(c.set_fields) ? c.set_fields : (Array.isArray(c.set) ? c.set : []);
  const getOutputs = Array.isArray(c.get_outputs) ? c.get_outputs : (Array.isArray(c.get) ? c.get : []);
  return {
    name: c.name,
    summary: c.summary || "",
    canGet: typeof c.get === "boolean" ? c.get : Array.isArray(c.get),
    canSet: typeof c.set === "boolean" ? c.set : Array.isArray(c.set),
    setFields: list(setFields),
    getIndex: list(c.get_index),
    getOutputs: list(getOutputs),
    setOutputs: list(c.set_outputs),
  };
}

function rangeText(field) {
  if (field.type === "bool") return "true or false";
  if (field.type === "text") return field.max !== null ? "up to " + field.max + " characters" : "text";
  if (field.choices) return "one of " + field.choices.map((c) => formatNumber(field, c)).join(", ");
  return formatNumber(field, field.min) + " to " + formatNumber(field, field.max);
}

function formatNumber(field, v) {
  const big = toBig(v);
  if (big === null) return String(v);
  if (field.hex && big >= 0n) return "0x" + big.toString(16).toUpperCase();
  return big.toString();
}

function formatValue(field, v) {
  if (v === null || v === undefined) return "-";
  if (typeof v === "boolean") return v ? "true" : "false";
  if (typeof v === "number" && field && field.type !== "text") return formatNumber(field, v);
  if (typeof v === "string") return v;
  return JSON.stringify(v);
}

// Reads one input against its field: {value} to send, or {error}.
function checkInput(field, input) {
  if (field.type === "bool") return { value: input.checked };
  const raw = input.value.trim();
  if (field.type === "text") {
    if (field.max !== null && [...input.value].length > field.max) {
      return { error: field.name + ": at most " + field.max + " characters" };
    }
    return { value: input.value };
  }
  if (raw === "") return { error: field.name + ": a value is needed (" + rangeText(field) + ")" };
  if (!/^-?(0x[0-9a-f]+|[0-9]+)$/i.test(raw)) {
    return { error: field.name + ": " + JSON.stringify(raw) + " is not a number" };
  }
  const negative = raw.startsWith("-");
  let big = BigInt(negative ? raw.slice(1) : raw);
  if (negative) big = -big;
  if (field.choices && !field.choices.some((c) => c === big)) {
    return { error: field.name + ": " + raw + " is not " + rangeText(field) };
  }
  if (big < field.min || big > field.max) {
    return { error: field.name + ": " + raw + " is out of range (" + rangeText(field) + ")" };
  }
  // Numbers JavaScript holds exactly go as numbers; larger ones as "0x.." strings.
  const value = big >= BigInt(-Number.MAX_SAFE_INTEGER) && big <= BigInt(Number.MAX_SAFE_INTEGER)
    ? Number(big) : "0x" + big.toString(16);
  return { value };
}

function fieldInput(field, prefix) {
  const id = prefix + "-" + field.name;
  let input;
  if (field.type === "bool") {
    input = el("input", { type: "checkbox", id, name: field.name });
  } else if (field.choices) {
    input = el("select", { id, name: field.name });
    for (const c of field.choices) {
      input.append(el("option", { value: c.toString(), text: formatNumber(field, c) }));
    }
  } else if (field.type === "text") {
    input = el("input", { type: "text", id, name: field.name, autocomplete: "off" });
    if (field.max !== null) input.setAttribute("maxlength", String(field.max));
  } else {
    input = el("input", { type: "text", id, name: field.name, inputmode: "numeric",
                          autocomplete: "off", placeholder: rangeText(field) });
  }
  input.dataset.field = field.name;
  input.addEventListener("input", () => { input.classList.remove("invalid"); input.removeAttribute("aria-invalid"); });
  const label = el("label", { for: id, text: field.name });
  const hint = el("span", { class: "hint", text: rangeText(field) });
  return { row: el("div", { class: "field" }, label, input, hint), input };
}

function setInputValue(field, input, value) {
  if (field.type === "bool") input.checked = !!value;
  else if (input.tagName === "SELECT") input.value = String(toBig(value));
  else input.value = formatValue(field, value);
}

// ---- the settings: a form per command ----

function buildCommands() {
  const box = $("commands");
  box.replaceChildren();
  for (const command of state.commands) box.append(commandForm(command));
  filterCommands();
}

function commandForm(command) {
  const prefix = "c-" + command.name;
  const form = el("form", { class: "command", dataset: { command: command.name }, novalidate: "" });
  const details = el("details", { class: "command-box", dataset: { command: command.name } },
    el("summary", {}, el("code", { text: command.name }), " ", command.summary), form);

  // The set's fields; an index of the get with the same name shares its input.
  const inputs = new Map();
  const fieldsBox = el("div", { class: "fields" });
  const add = (field) => {
    if (inputs.has(field.name)) return;
    const { row, input } = fieldInput(field, prefix);
    inputs.set(field.name, { field, input });
    fieldsBox.append(row);
  };
  if (command.canSet) command.setFields.forEach(add);
  if (command.canGet) command.getIndex.forEach(add);
  const values = el("dl", { class: "values" });
  const result = el("div", { class: "result" });
  const buttons = el("div", { class: "row" });
  if (command.canGet) {
    buttons.append(el("button", { type: "button", class: "read", text: "Read",
                                  onclick: () => readCommand(command, inputs, values, result) }));
  }
  if (command.canSet) {
    buttons.append(el("button", { type: "submit", class: "set", text: "Set" }));
  }
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (command.canSet) setCommand(command, inputs, values, result);
    else readCommand(command, inputs, values, result);  // Enter in a form that only reads
  });
  form.append(fieldsBox, buttons, result, values);
  return details;
}

// Checks the named fields; marks the wrong ones and returns null when any is wrong.
function collect(fields, inputs, result) {
  const body = {};
  const errors = [];
  for (const field of fields) {
    const { input } = inputs.get(field.name);
    const checked = checkInput(inputs.get(field.name).field, input);
    if (checked.error) {
      errors.push(checked.error);
      input.classList.add("invalid");
      input.setAttribute("aria-invalid", "true");
    } else {
      body[field.name] = checked.value;
    }
  }
  if (errors.length) {
    result.replaceChildren(...errors.map((e) => el("div", { text: e })));
    result.className = "result invalid-input";
    return null;
  }
  return body;
}

function showValues(list, fields, values) {
  list.replaceChildren();
  const byName = new Map(fields.map((f) => [f.name, f]));
  for (const [name, value] of Object.entries(values || {})) {
    list.append(el("dt", { text: name }),
                el("dd", { dataset: { field: name }, text: formatValue(byName.get(name), value) }));
  }
}

async function readCommand(command, inputs, values, result) {
  if (!state.selected) return;
  const query = collect(command.getIndex, inputs, result);
  if (!query) return;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) params.set(k, String(v));
  const q = params.toString();
  try {
    const data = await api("GET", unitPath(state.selected, "/commands/" + encodeURIComponent(command.name)) + (q ? "?" + q : ""));
    showValues(values, command.getOutputs, data.values);
    // What was read goes into the set's inputs of the same name, ready to change and set.
    for (const [name, value] of Object.entries(data.values || {})) {
      const entry = inputs.get(name);
      if (entry && !command.getIndex.some((f) => f.name === name)) setInputValue(entry.field, entry.input, value);
    }
    showOk(result, "read " + new Date().toLocaleTimeString());
  } catch (error) {
    showError(result, error);
  }
}

async function setCommand(command, inputs, values, result) {
  if (!state.selected) return;
  const body = collect(command.setFields, inputs, result);
  if (!body) return;
  try {
    const data = await api("POST", unitPath(state.selected, "/commands/" + encodeURIComponent(command.name)), body);
    showValues(values, command.setOutputs, data.values);
    showOk(result, data.acknowledged === false ? "sent, not acknowledged" : "set, acknowledged");
    result.dataset.acknowledged = String(data.acknowledged);
  } catch (error) {
    showError(result, error);
  }
}

// The catalogue's description of a command's field, for showing its value as the tool does.
function fieldOf(commandName, fieldName) {
  const command = state.commands.find((c) => c.name === commandName);
  if (!command || !fieldName) return null;
  const name = String(fieldName).split(/\s+/).pop();
  for (const list of [command.getOutputs, command.setFields, command.getIndex, command.setOutputs]) {
    const field = list.find((f) => f.name === name);
    if (field) return field;
  }
  return null;
}

function filterCommands() {
  const words = $("command-filter").value.toLowerCase().split(/\s+/).filter(Boolean);
  for (const box of $("commands").children) {
    const text = box.querySelector("summary").textContent.toLowerCase();
    box.hidden = !words.every((w) => text.includes(w));
  }
}

async function loadCatalogue() {
  try {
    const data = await api("GET", "/api/catalogue");
    state.commands = (data.commands || []).map(normaliseCommand).filter((c) => c.canGet || c.canSet);
    buildCommands();
  } catch (error) {
    const box = $("commands");
    box.replaceChildren(el("div", { class: "result" }));
    showError(box.firstChild, error);
  }
}

// ---- the rack ----

function card(unit) {
  const parts = {
    root: el("article", { class: "card", tabindex: "0", dataset: { unit: unit.id } }),
    serial: el("h3", { class: "serial" }),
    state: el("span", { class: "badge" }),
    busy: el("span", { class: "badge busy", text: "busy" }),
    path: el("div", { class: "path" }),
    status: el("div", { class: "status" }),
    counts: el("div", { class: "counts muted" }),
    holder: el("div", { class: "holder" }),
    error: el("div", { class: "last-error" }),
    errorName: el("strong", { class: "error-name" }),
    errorMessage: el("span", { class: "error-message" }),
    registers: {},
  };
  for (const name of REGISTERS) {
    parts.registers[name] = el("span", { class: "byte" });
    parts.status.append(el("span", { class: "reg", dataset: { register: name } },
                           el("span", { class: "name", text: name }), parts.registers[name]));
  }
  parts.error.append(parts.errorName, parts.errorMessage);
  parts.root.append(el("div", { class: "card-head" }, parts.serial, parts.state, parts.busy),
                    parts.path, parts.status, parts.counts, parts.holder, parts.error);
  const choose = () => selectUnit(parts.root.dataset.unit);
  parts.root.addEventListener("click", choose);
  parts.root.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") choose(); });
  return parts;
}

function fillCard(parts, unit) {
  parts.serial.textContent = unit.serial || unit.id;
  parts.serial.title = "id " + unit.id;
  parts.state.textContent = unit.up ? "up" : "down";
  parts.state.className = "badge " + (unit.up ? "up" : "down");
  parts.root.classList.toggle("is-down", !unit.up);
  parts.root.dataset.up = String(!!unit.up);
  parts.root.classList.toggle("selected", unit.id === state.selected);
  parts.busy.hidden = !unit.busy;
  parts.path.textContent = unit.path || "";
  const s = unit.status;
  for (const name of REGISTERS) parts.registers[name].textContent = hex2(s ? s[name] : null);
  const latency = typeof unit.latency_ms === "number" ? unit.latency_ms.toFixed(2) + " ms" : "-";
  const count = (n, what) => (n || 0) + " " + what + (n === 1 ? "" : "s");
  parts.counts.textContent = count(unit.exchanges, "exchange") + ", " + count(unit.failures, "failure") +
    ", last poll " + latency;
  parts.holder.textContent = unit.holder ? "held by process " + unit.holder : "";
  const e = unit.last_error;
  parts.error.hidden = !e;
  parts.errorName.textContent = e ? e.name || "error" : "";
  parts.errorMessage.textContent = e && e.message ? ": " + e.message : "";
  if (e) parts.error.dataset.errorName = e.name || "";
  else delete parts.error.dataset.errorName;
}

function renderRack(units) {
  const rack = $("rack");
  const seen = new Set();
  for (const unit of units) {
    seen.add(unit.id);
    let parts = state.cards.get(unit.id);
    if (!parts) {
      parts = card(unit);
      state.cards.set(unit.id, parts);
    }
    fillCard(parts, unit);
    rack.append(parts.root);  // keeps the server's order
  }
  for (const [id, parts] of state.cards) {
    if (!seen.has(id)) { parts.root.remove(); state.cards.delete(id); }
  }
  $("rack-empty").hidden = units.length > 0;
  fillUnitSelects(units);
}

function fillSelect(select, units, fallback) {
  const current = select.value;
  const ids = units.map((u) => u.id);
  const same = select.options.length === ids.length && ids.every((id, i) => select.options[i].value === id);
  if (!same) {
    select.replaceChildren(...units.map((u) => el("option", { value: u.id, text: u.serial || u.id })));
  }
  if (ids.includes(current)) select.value = current;
  else if (ids.length) select.value = ids[Math.min(fallback, ids.length - 1)];
}

function fillUnitSelects(units) {
  fillSelect($("unit-select"), units, 0);
  fillSelect($("diff-a"), units, 0);
  fillSelect($("diff-b"), units, 1);
  if (units.some((u) => u.id === state.selected)) $("unit-select").value = state.selected;
  else if (units.length) selectUnit(units[0].id);
}

async function pollUnits() {
  try {
    const data = await api("GET", "/api/units");
    state.units = data.units || [];
    setConnection("ok", "connected");
    renderRack(state.units);
  } catch (error) {
    if (error.status && error.status !== 401) setConnection("failing", error.name);
  } finally {
    setTimeout(pollUnits, UNITS_EVERY_MS);
  }
}

function selectUnit(id) {
  if (id === state.selected) return;
  const tracing = !!state.trace;
  stopTrace();
  state.selected = id;
  $("unit-select").value = id;
  for (const [unitId, parts] of state.cards) parts.root.classList.toggle("selected", unitId === id);
  for (const list of $("commands").querySelectorAll(".values, .result")) {
    list.replaceChildren();
    list.className = list.classList.contains("values") ? "values" : "result";
  }
  $("trace-table").tBodies[0].replaceChildren();
  if (tracing) startTrace();
}

// ---- the live trace ----

function traceRow(report) {
  const time = new Date(report.time * 1000);
  const stamp = time.toLocaleTimeString([], { hour12: false }) + "." +
    String(time.getMilliseconds()).padStart(3, "0");
  const fields = el("td", { class: "trace-fields" });
  for (const [name, value] of Object.entries(report.fields || {})) {
    fields.append(el("span", { class: "chip", dataset: { field: name } },
                     el("span", { class: "muted", text: name + "=" }),
                     formatValue(fieldOf(report.command, name), value)));
  }
  const pairs = String(report.hex || "").replace(/\s+/g, "").match(/../g) || [];
  const bytes = pairs.join(" ");
  const short = pairs.slice(0, 12).join(" ");
  const row = el("tr", { class: "dir-" + report.dir,
                         dataset: { command: report.command || "", dir: report.dir, kind: report.kind || "" } },
    el("td", { class: "mono", text: stamp }),
    el("td", { text: (report.dir === "out" ? "\u2192 " : "\u2190 ") + (report.kind || report.dir) }),
    el("td", { class: "mono", text: report.command || "" }),
    fields,
    el("td", { class: "mono bytes", title: bytes, text: short + (short.length < bytes.length ? " \u2026" : "") }));
  if (POLL_COMMANDS.has(report.command)) row.classList.add("poll");
  return row;
}

function startTrace() {
  if (!state.selected || state.trace) return;
  const source = new EventSource(unitPath(state.selected, "/trace"));
  state.trace = source;
  const body = $("trace-table").tBodies[0];
  const box = $("trace-table").parentElement;
  $("trace-toggle").textContent = "Stop";
  $("trace-state").textContent = "connecting";
  source.addEventListener("open", () => { $("trace-state").textContent = "live"; });
  source.addEventListener("report", (event) => {
    let report;
    try { report = JSON.parse(event.data); } catch (e) { return; }
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    body.append(traceRow(report));
    // Past the bound the oldest status poll goes first, then the oldest report.
    while (body.rows.length > TRACE_ROWS) (body.querySelector("tr.poll") || body.rows[0]).remove();
    if (atEnd) box.scrollTop = box.scrollHeight;
  });
  source.addEventListener("end", (event) => {
    let message = "ended";
    try { message = JSON.parse(event.data).message || message; } catch (e) { /* keep "ended" */ }
    stopTrace();
    $("trace-state").textContent = message;
  });
  source.addEventListener("error", () => {
    if (state.trace !== source) return;
    $("trace-state").textContent = source.readyState === EventSource.CLOSED ? "closed" : "reconnecting";
    if (source.readyState === EventSource.CLOSED) stopTrace();
  });
}

function stopTrace() {
  if (state.trace) state.trace.close();
  state.trace = null;
  $("trace-toggle").textContent = "Start";
  $("trace-state").textContent = "stopped";
}

// ---- the download ----

function setProgress(percent) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  $("download-bar").value = p;
  $("download-percent").textContent = (Number.isInteger(p) ? p : p.toFixed(1)) + "%";
}

async function startDownload() {
  const result = $("download-result");
  const file = $("download-file").files[0];
  const unit = state.selected;
  if (!unit) return;
  if (!file) { showError(result, { name: "no file", message: "choose a file to download first" }); return; }
  if (file.size === 0) { showError(result, { name: "empty file", message: "an empty file is not downloaded" }); return; }
  if (file.size > DOWNLOAD_LIMIT) {
    showError(result, { name: "too big", message: file.name + " has " + file.size + " bytes, the bound is " + DOWNLOAD_LIMIT });
    return;
  }
  const button = $("download-start");
  button.disabled = true;
  setProgress(0);
  showOk(result, "sending " + file.name + " (" + file.size + " bytes) to " + unit);
  result.dataset.state = "running";
  const done = (ok, node) => {
    if (state.download) state.download.close();
    state.download = null;
    button.disabled = false;
    result.dataset.state = ok ? "done" : "failed";
  };
  try {
    const data = await file.arrayBuffer();
    const started = await api("POST", unitPath(unit, "/download"), data, "application/octet-stream");
    const source = new EventSource(unitPath(unit, "/download/events"));
    state.download = source;
    source.addEventListener("progress", (event) => {
      try { setProgress(JSON.parse(event.data).percent); } catch (e) { /* a later event says more */ }
    });
    source.addEventListener("end", (event) => {
      let end = {};
      try { end = JSON.parse(event.data); } catch (e) { end = { ok: false, name: "bad event" }; }
      if (end.ok) {
        setProgress(100);
        showOk(result, "downloaded " + (started && started.bytes !== undefined ? started.bytes : file.size) +
                       " bytes to " + unit);
      } else {
        showError(result, end);
      }
      done(!!end.ok);
    });
    source.addEventListener("error", () => {
      if (state.download === source && source.readyState === EventSource.CLOSED) {
        showError(result, { name: "stream closed", message: "the progress stream closed before the end" });
        done(false);
      }
    });
  } catch (error) {
    showError(result, error);
    done(false);
  }
}

// ---- the diff ----

async function runDiff() {
  const a = $("diff-a").value, b = $("diff-b").value;
  const result = $("diff-result");
  if (!a || !b) return;
  const q = new URLSearchParams({ a, b, all: $("diff-all").checked ? "1" : "0" });
  result.dataset.state = "running";
  try {
    const data = await api("GET", "/api/diff?" + q.toString());
    const differences = data.differences || [];
    if (data.same || (differences.length === 0 && !(data.parts || []).length)) {
      showOk(result, el("p", { class: "same", text: a + " and " + b + " have the same settings" }));
    } else {
      const head = el("tr", {}, el("th", { text: "command" }), el("th", { text: "index" }),
                      el("th", { text: "field" }), el("th", { text: data.a || a }), el("th", { text: data.b || b }));
      const indexField = (command) => {
        const c = state.commands.find((x) => x.name === command);
        return c && c.getIndex.length ? c.getIndex[0] : null;
      };
      const rows = differences.map((d) => {
        const field = fieldOf(d.command, d.field);
        const hasIndex = d.index !== null && d.index !== undefined;
        return el("tr", { dataset: { command: d.command, field: d.field === null ? "" : d.field,
                                     index: hasIndex ? String(d.index) : "" } },
          el("td", { class: "mono", text: d.command }),
          el("td", { class: "mono", text: hasIndex ? formatValue(indexField(d.command), d.index) : "" }),
          el("td", { text: d.field === null ? "(only on one side)" : d.field }),
          el("td", { class: "mono side-a", text: formatValue(field, d.a) }),
          el("td", { class: "mono side-b", text: formatValue(field, d.b) }));
      });
      for (const p of data.parts || []) {
        rows.push(el("tr", { dataset: { part: p.part } },
          el("td", { class: "mono", text: p.part }), el("td", {}), el("td", {}),
          el("td", { class: "mono side-a", text: formatValue(null, p.a) }),
          el("td", { class: "mono side-b", text: formatValue(null, p.b) })));
      }
      const count = differences.length + (data.parts || []).length;
      showOk(result, el("p", { text: count + " difference" + (count === 1 ? "" : "s") }),
             el("table", { class: "diff" }, el("thead", {}, head), el("tbody", {}, ...rows)));
    }
    result.dataset.state = "done";
  } catch (error) {
    showError(result, error);
    result.dataset.state = "failed";
  }
}

// ---- response times ----

const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2"];

async function pollLatency() {
  try {
    if (typeof Chart === "undefined") {
      $("latency-note").textContent = "The plot needs /static/chart.min.js (Debian's libjs-chart.js).";
      return;
    }
    const units = state.units.slice();
    const answers = await Promise.all(units.map((u) =>
      api("GET", unitPath(u.id, "/latency")).then((d) => d.samples || [], () => [])));
    const now = Date.now() / 1000;
    const datasets = units.map((u, i) => ({
      label: u.serial || u.id,
      data: answers[i].map(([t, ms]) => ({ x: t - now, y: ms })),
      borderColor: COLOURS[i % COLOURS.length],
      backgroundColor: COLOURS[i % COLOURS.length],
      borderWidth: 1.5, pointRadius: 0, showLine: true,
    }));
    if (!state.chart) {
      state.chart = new Chart($("latency-chart"), {
        type: "scatter",
        data: { datasets },
        options: {
          animation: false, maintainAspectRatio: false, parsing: false,
          scales: {
            x: { type: "linear", title: { display: true, text: "seconds (0 = now)" }, max: 0 },
            y: { beginAtZero: true, title: { display: true, text: "response time (ms)" } },
          },
          plugins: { legend: { position: "bottom" } },
        },
      });
    } else {
      state.chart.data.datasets = datasets;
      state.chart.update("none");
    }
    const counts = answers.reduce((n, s) => n + s.length, 0);
    $("latency-note").textContent = counts ? "" : "No poll has been timed yet.";
  } finally {
    setTimeout(pollLatency, LATENCY_EVERY_MS);
  }
}

// ---- start ----

function start() {
  $("unit-select").addEventListener("change", (e) => selectUnit(e.target.value));
  $("command-filter").addEventListener("input", filterCommands);
  $("trace-toggle").addEventListener("click", () => (state.trace ? stopTrace() : startTrace()));
  $("trace-clear").addEventListener("click", () => $("trace-table").tBodies[0].replaceChildren());
  const polls = () => $("trace-table").classList.toggle("hide-polls", !$("trace-polls").checked);
  $("trace-polls").addEventListener("change", polls);
  polls();
  $("download-start").addEventListener("click", startDownload);
  $("diff-run").addEventListener("click", runDiff);
  loadCatalogue();
  pollUnits();
  pollLatency();
}

document.addEventListener("DOMContentLoaded", start);
