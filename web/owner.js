"use strict";

// The owner's page: drives the backend through its internal API and follows it live on the
// event stream. Everything that comes from outside (device names, file names, user agents,
// paths, error texts) reaches the page through textContent, never as markup.

const RECONNECT_DELAY_MS = 2000;
// Some changes send no event: a start of sharing, a change of the settings or of the offered
// files by another controller, a waiting device that leaves. So these are also read now and then.
const POLL_MS = 3000;
const HISTORY_PAGE = 10;
const FINISHED_TRANSFER_MS = 3000;

const $ = (id) => document.getElementById(id);

// The verification code of a device: FNV-1a (32 bit) over the UTF-8 bytes of its client id,
// modulo 10000, as four digits. The phone's page (app.js) shows the same code on its waiting
// card, so the owner approves the phone in their hand and not a device with a similar name.
function verificationCode(clientId) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(clientId)) {
    hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  }
  return String(hash % 10000).padStart(4, "0");
}

// A DOM element with a class, a text and children; outside text never becomes markup here.
function el(tag, { cls, text, attrs } = {}, children = []) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function formatSize(bytes) {
  if (!bytes) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), units.length - 1);
  return (bytes / Math.pow(1024, i)).toFixed(i === 0 ? 0 : 1) + " " + units[i];
}

// "2026-12-22T10:56:16.123456" -> "2026-12-22 10:56:16"
const formatTime = (at) => String(at).replace("T", " ").slice(0, 19);

// The API's answer as text: its message and detail, or its body as it came.
function describeFailure(status, text) {
  try {
    const body = JSON.parse(text);
    if (body && typeof body.message === "string") {
      const detail = Array.isArray(body.detail) ? ": " + body.detail.join("; ") : "";
      return body.message + detail;
    }
  } catch (e) {
    // not JSON: shown as it is
  }
  return text.trim() === "" ? `HTTP ${status}` : text;
}

class ApiError extends Error {}

// Calls the internal API; answers other than 2xx become an ApiError with the API's own text.
async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  const text = await res.text();
  if (!res.ok) throw new ApiError(describeFailure(res.status, text));
  return text === "" ? null : JSON.parse(text);
}

function showError(id, message) {
  const box = $(id);
  box.textContent = message || "";
  box.hidden = !message;
}

// Runs an action of a control, showing its failure in the error box `errorId`.
async function attempt(errorId, action) {
  try {
    await action();
    showError(errorId, "");
  } catch (e) {
    showError(errorId, e instanceof ApiError ? e.message : "The backend cannot be reached: " + e.message);
  }
}

// ---- Sharing ----

let status = null; // last answer of GET /internal/status
let config = null; // last answer of GET /internal/config
let formDirty = false; // the owner edited the form since it was filled

function fillForm() {
  if (!config) return;
  $("port").value = config.port;
  $("sharedDir").value = config.shared_dir;
  $("uploadDir").value = config.upload_dir;
  formDirty = false;
}

function formValues() {
  const port = $("port").value.trim();
  return {
    port: /^\d+$/.test(port) ? Number(port) : port,
    shared_dir: $("sharedDir").value,
    upload_dir: $("uploadDir").value,
  };
}

function renderSharing() {
  const running = status && status.running;
  const state = $("sharingState");
  state.textContent = !status ? "Loading…" : running ? `Sharing is on, on port ${status.port}` : "Sharing is off";
  state.classList.toggle("on", !!running);
  $("startBtn").textContent = running ? "Restart sharing" : "Start sharing";
  $("stopBtn").disabled = !running;
}

async function refreshSharing() {
  const [newStatus, newConfig] = await Promise.all([api("GET", "/internal/status"), api("GET", "/internal/config")]);
  const changed = JSON.stringify(newStatus) !== JSON.stringify(status);
  status = newStatus;
  config = newConfig;
  if (!formDirty) fillForm();
  renderSharing();
  if (changed) await refreshAddresses();
}

async function startSharing() {
  const answer = await api("POST", "/internal/start", { ...formValues(), internal_port: config ? config.internal_port : 8765 });
  formDirty = false;
  await refreshSharing();
  await refreshOffered();
  if (answer.status !== "success") {
    throw new ApiError(`Sharing could not start on port ${formValues().port} (the port may be in use)`);
  }
}

async function stopSharing() {
  await api("POST", "/internal/stop");
  await refreshSharing();
}

async function saveSettings() {
  await api("PUT", "/internal/config", formValues());
  formDirty = false;
  await refreshSharing();
}

// ---- Addresses ----

async function refreshAddresses() {
  const box = $("addresses");
  if (!status || !status.running) {
    box.replaceChildren();
    $("connectHint").textContent = "Start sharing to show the addresses phones connect to.";
    return;
  }
  const { ips } = await api("GET", "/internal/ips");
  $("connectHint").textContent = ips.length
    ? "Point the phone's camera at the code, or type the address into its browser."
    : "No network address found: is this machine connected to a network?";
  box.replaceChildren(
    ...ips.map((ip, i) => {
      const url = `http://${ip}:${status.port}/`;
      const img = el("img", { cls: "qr", attrs: { src: "/internal/qr?text=" + encodeURIComponent(url), alt: "QR code of " + url } });
      return el("figure", { cls: i === 0 ? "address primary" : "address" }, [img, el("figcaption", { cls: "url", text: url })]);
    }),
  );
}

// ---- Devices ----

function deviceInfo(client, meta) {
  return el("div", { cls: "device-info" }, [
    el("div", { cls: "device-name", text: client.device || "Unnamed device" }),
    ...meta.map((line) => el("div", { cls: "device-meta", text: line })),
  ]);
}

function pendingRow(client) {
  const code = el("div", { cls: "code" }, ["Code", el("span", { cls: "code-digits", text: verificationCode(client.id) })]);
  const button = (cls, label, decision, body) => {
    const node = el("button", { cls: "btn " + cls, text: label, attrs: { type: "button" } });
    node.addEventListener("click", () => attempt("devicesError", () => decide(decision, client.id, body)));
    return node;
  };
  const row = el("li", { cls: "device pending" }, [
    deviceInfo(client, [client.ip, client.user_agent]),
    code,
    el("div", { cls: "device-actions" }, [
      button("primary approve", "Approve", "approve"),
      // A remembered device is let in again without asking when it comes back before sharing stops.
      button("remember", "Approve and remember", "approve", { remember: true }),
      button("danger reject", "Reject", "reject"),
    ]),
  ]);
  row.dataset.id = client.id;
  return row;
}

function connectedRow(client) {
  const row = el("li", { cls: "device connected" }, [deviceInfo(client, [client.ip, "Connected since " + formatTime(client.connected_at)])]);
  row.dataset.id = client.id;
  return row;
}

function fillList(list, items, makeRow, emptyText) {
  list.replaceChildren(...(items.length ? items.map(makeRow) : [el("li", { cls: "empty", text: emptyText })]));
}

let shownDevices = ""; // the lists as last drawn, so that a poll that finds no change keeps the rows

async function refreshDevices() {
  const [{ pending }, { connected }] = await Promise.all([api("GET", "/internal/pending"), api("GET", "/internal/clients")]);
  const drawn = JSON.stringify([pending, connected]);
  if (drawn === shownDevices) return;
  shownDevices = drawn;
  fillList($("pendingList"), pending, pendingRow, "No device is waiting");
  fillList($("connectedList"), connected, connectedRow, "No device is connected");
}

async function decide(decision, id, body) {
  try {
    const answer = await api("POST", `/internal/${decision}/${encodeURIComponent(id)}`, body);
    if (answer.status !== "success") throw new ApiError("This device is no longer waiting");
  } finally {
    await refreshDevices();
  }
}

// ---- Offered files ----

let offered = [];

function offeredRow(file) {
  return el("li", { cls: "offered" }, [el("span", { cls: "offered-name", text: file.name }), el("span", { cls: "offered-path", text: file.path })]);
}

let shownOffer = "";

async function refreshOffered() {
  ({ files: offered } = await api("GET", "/internal/send-files"));
  offered.sort((a, b) => a.name.localeCompare(b.name));
  const drawn = JSON.stringify(offered);
  if (drawn === shownOffer) return;
  shownOffer = drawn;
  fillList($("offeredList"), offered, offeredRow, "Nothing offered: devices see the shared folder");
}

async function offerFile() {
  const path = $("offerPath").value.trim();
  if (path === "") return;
  const answer = await api("PUT", "/internal/send-files", { files: [...offered.map((f) => f.path), path] });
  const accepted = answer.files.length > offered.length;
  await refreshOffered();
  if (!accepted) throw new ApiError(`Not offered: ${path} is not an absolute path of a file`);
  $("offerPath").value = "";
}

async function clearOffer() {
  await api("PUT", "/internal/send-files", { files: [] });
  await refreshOffered();
}

// ---- Transfers ----

const transfers = new Map(); // id -> { row, parts, bytes, time, speed }

function transferRow() {
  const parts = {
    name: el("span", { cls: "transfer-name" }),
    amount: el("span", { cls: "transfer-amount" }),
    meta: el("span", { cls: "transfer-meta" }),
    bar: el("progress", { cls: "transfer-bar", attrs: { max: "100" } }),
  };
  const row = el("li", { cls: "transfer" }, [parts.name, parts.amount, parts.meta, parts.bar]);
  return { row, parts, bytes: 0, time: performance.now(), speed: 0 };
}

function updateTransfer(data) {
  let entry = transfers.get(data.id);
  if (!entry) {
    entry = transferRow();
    entry.row.dataset.id = data.id;
    transfers.set(data.id, entry);
    $("activeList").querySelector("li.empty")?.remove();
    $("activeList").append(entry.row);
  }
  const now = performance.now();
  const seconds = (now - entry.time) / 1000;
  if (seconds > 0 && data.bytes >= entry.bytes) {
    const sample = (data.bytes - entry.bytes) / seconds;
    entry.speed = entry.speed ? entry.speed * 0.5 + sample * 0.5 : sample;
  }
  entry.bytes = data.bytes;
  entry.time = now;

  const { parts } = entry;
  const upload = data.direction === "upload";
  parts.name.textContent = (upload ? "↑ " : "↓ ") + data.filename;
  parts.meta.textContent = (upload ? "from " : "to ") + (data.device || "unknown device");
  const known = typeof data.total === "number" && data.total > 0;
  if (known) parts.bar.value = Math.min(100, Math.round((data.bytes / data.total) * 100));
  else parts.bar.removeAttribute("value");
  const amount = formatSize(data.bytes) + (known ? " of " + formatSize(data.total) : "");
  if (data.state === "active") {
    parts.amount.textContent = `${amount} · ${formatSize(entry.speed)}/s`;
    return;
  }
  entry.row.classList.add(data.state);
  // "paused": the request ended with the file incomplete; the phone may go on in a new one.
  parts.amount.textContent = `${amount} · ${data.state}`;
  if (data.state === "done") parts.bar.value = 100;
  setTimeout(() => {
    entry.row.remove();
    transfers.delete(data.id);
    if (transfers.size === 0) showNoTransfers();
  }, FINISHED_TRANSFER_MS);
  refreshHistory();
}

function showNoTransfers() {
  if (!$("activeList").children.length) $("activeList").append(el("li", { cls: "empty", text: "No transfer in progress" }));
}

let historyOffset = 0;

function historyRow(entry) {
  const upload = entry.direction === "upload";
  return el("tr", {}, [
    el("td", { cls: "num", text: formatTime(entry.at) }),
    el("td", { text: upload ? "↑ Upload" : "↓ Download" }),
    el("td", { text: entry.filename }),
    el("td", { cls: "num", text: formatSize(entry.size) }),
    el("td", { text: upload ? entry.from_device : entry.to_device }),
  ]);
}

async function refreshHistory() {
  const page = await api("GET", `/internal/activity?offset=${historyOffset}&limit=${HISTORY_PAGE}`);
  if (page.total > 0 && historyOffset >= page.total) {
    historyOffset = Math.max(0, page.total - HISTORY_PAGE);
    return refreshHistory();
  }
  const body = $("historyBody");
  if (page.entries.length) body.replaceChildren(...page.entries.map(historyRow));
  else body.replaceChildren(el("tr", {}, [el("td", { cls: "empty", text: "No transfers yet", attrs: { colspan: "5" } })]));
  const last = historyOffset + page.entries.length;
  $("historyPage").textContent = page.total ? `${historyOffset + 1}–${last} of ${page.total}` : "";
  $("newerBtn").disabled = historyOffset === 0;
  $("olderBtn").disabled = last >= page.total;
}

function turnHistoryPage(step) {
  historyOffset = Math.max(0, historyOffset + step);
  refreshHistory().catch(() => {});
}

// ---- Live updates ----

function setLive(live) {
  const state = $("liveState");
  state.textContent = live ? "Live" : "Reconnecting…";
  state.classList.toggle("live", live);
}

const quietly = (promise) => promise.catch(() => {}); // the next event or poll tries again

function refreshAll() {
  quietly(refreshSharing());
  quietly(refreshDevices());
  quietly(refreshOffered());
  quietly(refreshHistory());
}

function onEvent(message) {
  const { event, data } = message;
  if (event === "progress") {
    updateTransfer(data);
  } else if (event === "file") {
    quietly(refreshHistory());
  } else if (event === "client") {
    quietly(refreshDevices());
    if (data.action === "sharing_stopped") {
      quietly(refreshSharing());
      quietly(refreshOffered());
    }
  }
}

function connectEvents() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${location.host}/internal/ws/events?progress=1`);
  socket.onopen = () => {
    setLive(true);
    // Whatever happened while the stream was down is read afresh.
    refreshAll();
  };
  socket.onmessage = (message) => {
    let parsed;
    try {
      parsed = JSON.parse(message.data);
    } catch (e) {
      return;
    }
    if (parsed && parsed.data) onEvent(parsed);
  };
  socket.onclose = () => {
    setLive(false);
    setTimeout(connectEvents, RECONNECT_DELAY_MS);
  };
}

function wireControls() {
  const form = $("sharingForm");
  form.addEventListener("input", () => (formDirty = true));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    attempt("sharingError", startSharing);
  });
  $("stopBtn").addEventListener("click", () => attempt("sharingError", stopSharing));
  $("saveBtn").addEventListener("click", () => attempt("sharingError", saveSettings));
  $("offerForm").addEventListener("submit", (event) => {
    event.preventDefault();
    attempt("offerError", offerFile);
  });
  $("clearOffer").addEventListener("click", () => attempt("offerError", clearOffer));
  $("newerBtn").addEventListener("click", () => turnHistoryPage(-HISTORY_PAGE));
  $("olderBtn").addEventListener("click", () => turnHistoryPage(HISTORY_PAGE));
}

document.addEventListener("DOMContentLoaded", () => {
  wireControls();
  showNoTransfers();
  refreshAll();
  connectEvents();
  setInterval(() => {
    quietly(refreshSharing());
    quietly(refreshDevices());
    quietly(refreshOffered());
  }, POLL_MS);
});
