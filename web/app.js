"use strict";

// State of this page.
let ws = null; // the current client WebSocket
let sessionToken = null; // from the approved message or the status answer
let socketDecided = false; // the owner's approval or refusal arrived over the socket
let selectedFiles = []; // File objects of the next upload batch
let folderPaths = new Map(); // File -> its path in a chosen or dropped folder ("photos/2024/a.jpg")
let currentPath = ""; // shared folder being browsed, relative to the shared root

const VIEWS = ["waiting", "denied", "menu", "uploadView", "filesView"];
const RECONNECT_DELAY_MS = 3000;
const ALERT_MS = 4000;

const svg = (size, body) =>
  `<svg viewBox="0 0 24 24" width="${size}" height="${size}" fill="none" stroke="currentColor" ` +
  `stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
const ICON_UPLOAD = svg(16, '<path d="M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4"/><path d="M12 15V3"/><path d="M7 8l5-5 5 5"/>');
const ICON_FOLDER = svg(20, '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>');
const ICON_FILE = svg(20, '<path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z"/><path d="M14 3v6h6"/>');

const $ = (id) => document.getElementById(id);

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function formatSize(bytes) {
  if (bytes === 0) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), 3);
  return (bytes / Math.pow(1024, i)).toFixed(1) + " " + units[i];
}

// The first matching entry of each table wins, so the order matters: an Edge user agent also
// names Chrome and Safari, an Android one names Linux, an iPhone one names Mac OS X.
const BROWSERS = [["Edg/", "Edge"], ["OPR/", "Opera"], ["Firefox/", "Firefox"], ["Chrome/", "Chrome"], ["Safari/", "Safari"]];
const SYSTEMS = [
  ["Windows NT 10", "Windows 10/11"], ["Windows NT 6.1", "Windows 7"], ["Android", "Android"],
  ["iPhone", "iOS"], ["iPad", "iOS"], ["Mac OS X", "macOS"], ["Linux", "Linux"],
];
function deviceName(userAgent) {
  const pick = (table, fallback) => (table.find(([word]) => userAgent.includes(word)) || [null, fallback])[1];
  return pick(BROWSERS, "Browser") + " on " + pick(SYSTEMS, "Unknown OS");
}

// The verification code of this device: FNV-1a (32 bit) over the UTF-8 bytes of its client id,
// modulo 10000, as four digits. The owner's page (owner.js) shows the same code beside the
// waiting device, so the owner can tell this phone from a device with a similar name.
function verificationCode(clientId) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(clientId)) {
    hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  }
  return String(hash % 10000).padStart(4, "0");
}

function showVerificationCode(clientId) {
  $("verifyDigits").textContent = verificationCode(clientId);
  $("verifyCode").hidden = false;
}

function showView(name) {
  for (const id of VIEWS) $(id).style.display = "none";
  $(name).style.display = "block";
  viewShown(name);
}

// Alerts are shown one at a time, each for ALERT_MS; one raised while another is showing waits
// for its turn, so a batch's error alert stays readable before its success alert replaces it.
const alertQueue = [];
let alertTimer = null;
function showAlert(message, type) {
  alertQueue.push({ message, type });
  if (alertTimer === null) nextAlert();
}
function nextAlert() {
  const el = $("alert");
  const next = alertQueue.shift();
  if (!next) {
    el.className = "alert";
    alertTimer = null;
    return;
  }
  el.className = "alert " + next.type + " show";
  el.textContent = next.message;
  announce(next.message);
  alertTimer = setTimeout(nextAlert, ALERT_MS);
}

async function checkStatus() {
  let data = null;
  try {
    const res = await fetch("/api/status");
    data = await res.json();
  } catch (e) {
    // A failed request or an answer that is not JSON counts as not approved.
  }
  // The socket may have brought the owner's decision while this answer was on its way (a
  // remembered device is approved at once): the socket's word is the newer one.
  if (socketDecided) return;
  if (data && data.status === "approved") {
    sessionToken = data.session_id;
    showView("menu");
    return;
  }
  showView("waiting");
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + location.host + "/ws/client");
  ws = socket;
  socket.onopen = () => {
    console.log("WS connected");
    const userAgent = navigator.userAgent;
    socket.send(JSON.stringify({ device: deviceName(userAgent), ip: "", user_agent: userAgent, device_key: deviceKey() }));
  };
  socket.onmessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!msg) return;
    if (msg.action === "pending" && typeof msg.client_id === "string") {
      showVerificationCode(msg.client_id);
    } else if (msg.action === "approved") {
      socketDecided = true;
      sessionToken = msg.token;
      document.cookie = "session_id=" + msg.token + "; path=/; SameSite=Lax";
      showView("menu");
      announce("Connection approved");
    } else if (msg.action === "rejected") {
      socketDecided = true;
      showView("denied");
    }
  };
  // Errors are followed by a close, so the close alone drives the retry.
  socket.onclose = () => setTimeout(connect, RECONNECT_DELAY_MS);
}

function setSelection(files) {
  selectedFiles = Array.from(files).filter((file) => file.size > 0);
  folderPaths = new Map();
  renderSelection();
}

// The files of a folder, each with its path in the folder's tree; empty files belong to the
// tree too and are kept.
function setFolderSelection(found) {
  selectedFiles = found.map(({ file }) => file);
  folderPaths = new Map(found.map(({ file, path }) => [file, path]));
  renderSelection();
}

const entryFile = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
const entryBatch = (reader) => new Promise((resolve, reject) => reader.readEntries(resolve, reject));

// Every file below dropped entries, with its path from the dropped folder on ("photos/a.jpg").
async function filesOfEntries(entries) {
  const found = [];
  const walk = async (entry) => {
    if (entry.isFile) {
      found.push({ file: await entryFile(entry), path: entry.fullPath.replace(/^\/+/, "") });
      return;
    }
    const reader = entry.createReader();
    // A folder hands its entries over in batches; an empty batch is the end.
    for (let batch = await entryBatch(reader); batch.length > 0; batch = await entryBatch(reader)) {
      for (const child of batch) await walk(child);
    }
  };
  for (const entry of entries) await walk(entry);
  return found;
}

// A drop of plain files selects them as before; a drop holding a folder selects the files of
// its whole tree (and any files dropped beside it).
async function takeDrop(dataTransfer) {
  const entries = Array.from(dataTransfer.items || [], (item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (!entries.some((entry) => entry.isDirectory)) {
    setSelection(dataTransfer.files);
    return;
  }
  try {
    setFolderSelection(await filesOfEntries(entries));
  } catch (e) {
    showAlert("The dropped folder could not be read", "error");
  }
}

function renderSelection() {
  const list = $("selectedFiles");
  const button = $("uploadBtn2");
  button.disabled = selectedFiles.length === 0;
  list.innerHTML = selectedFiles
    .map((file, i) => {
      const name = escapeHtml(folderPaths.get(file) ?? file.name);
      return (
        `<li data-index="${i}"><div class="file-item-row"><div class="info">` +
        `<div class="file-icon">${ICON_FILE}</div>` +
        `<div><div class="name">${name}</div><div class="size">${formatSize(file.size)}</div></div></div>` +
        `<button type="button" class="remove" data-index="${i}" aria-label="Remove ${name}">×</button></div>` +
        `<div class="progress-container" style="display: none">` +
        `<progress class="progress-bar" value="0" max="100" aria-label="Upload progress of ${name}"></progress>` +
        `<span class="progress-text">0%</span>` +
        `<button type="button" class="cancel" aria-label="Cancel upload of ${name}">×</button></div></li>`
      );
    })
    .join("");
}

// --- Resumable uploads (tus 1.0.0) -------------------------------------------------------------
// A file is created on the server, then sent in pieces; each confirmed piece moves its progress.
// An interrupted file asks the server how far it got and goes on from there, after growing
// pauses (at once when the network returns or the page is shown again), until it has made no
// progress for RETRY_WINDOW_MS. Its address is kept in localStorage under its name, size and
// modification time, so that choosing the same file again after a reload continues it.
const FIRST_PIECE = 256 * 1024;
const LARGEST_PIECE = 16 * 1024 * 1024;
const RETRY_DELAYS_MS = [1000, 2000, 4000, 8000, 16000, 30000];
const RETRY_WINDOW_MS = 5 * 60 * 1000;
const UPLOAD_KEY_PREFIX = "pontoon-upload:";
const DEVICE_KEY = "pontoon-device-key";

const activeUploads = new Map(); // row index -> AbortController of its upload

// localStorage may be unavailable (private modes, storage turned off): then nothing is kept.
function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}
function storageSet(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch (e) {
    // nothing kept
  }
}

// A random key of this browser, announced so that the owner can choose to remember the device.
function deviceKey() {
  let key = storageGet(DEVICE_KEY);
  if (!key || !/^[0-9a-f]{64}$/.test(key)) {
    key = Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => b.toString(16).padStart(2, "0")).join("");
    storageSet(DEVICE_KEY, key);
  }
  return key;
}

// Files of a folder also count their place in it: two a.jpg of two sub-folders are two uploads.
const uploadKey = (file) =>
  UPLOAD_KEY_PREFIX +
  JSON.stringify(folderPaths.has(file) ? [folderPaths.get(file), file.size, file.lastModified] : [file.name, file.size, file.lastModified]);

function tusHeaders(extra) {
  return Object.assign({ "Tus-Resumable": "1.0.0", "X-Session-Token": sessionToken }, extra);
}

// A refusal that trying again cannot mend (no session, a file too large, ...).
class UploadRefused extends Error {}
const isRefusal = (status) => status >= 400 && status < 500 && status !== 409 && status !== 423;

function base64Utf8(text) {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// The server's offset of the upload at `url`; null when it is gone or belongs to another file.
async function serverOffset(url, file, signal) {
  const res = await fetch(url, { method: "HEAD", headers: tusHeaders(), signal, cache: "no-store" });
  if (res.status === 404 || res.status === 410) return null;
  if (isRefusal(res.status)) throw new UploadRefused();
  if (!res.ok) throw new Error("status " + res.status);
  if (Number(res.headers.get("Upload-Length")) !== file.size) return null;
  return Number(res.headers.get("Upload-Offset"));
}

async function createUpload(file, signal) {
  // A file of a folder names its place in the tree, which the server recreates.
  let metadata = "filename " + base64Utf8(file.name);
  if (folderPaths.has(file)) metadata += ",relativePath " + base64Utf8(folderPaths.get(file));
  const headers = tusHeaders({ "Upload-Length": String(file.size), "Upload-Metadata": metadata });
  const res = await fetch("/api/uploads", { method: "POST", headers, signal });
  if (res.status === 201) return new URL(res.headers.get("Location"), location.href).pathname;
  if (isRefusal(res.status)) throw new UploadRefused();
  throw new Error("status " + res.status);
}

// Sends pieces from `offset` on, growing them while they succeed. Returns the offset reached, or
// null when the upload is gone from the server (it is then started anew).
async function sendPieces(url, file, offset, onProgress, signal) {
  let piece = FIRST_PIECE;
  while (offset < file.size) {
    const headers = tusHeaders({ "Content-Type": "application/offset+octet-stream", "Upload-Offset": String(offset) });
    const body = file.slice(offset, Math.min(offset + piece, file.size));
    const res = await fetch(url, { method: "PATCH", headers, body, signal });
    if (res.status === 204) {
      offset = Number(res.headers.get("Upload-Offset"));
      onProgress(offset);
      piece = Math.min(piece * 2, LARGEST_PIECE);
    } else if (res.status === 409) {
      offset = await serverOffset(url, file, signal);
      if (offset === null) return null;
    } else if (res.status === 404) {
      return null;
    } else if (isRefusal(res.status)) {
      throw new UploadRefused();
    } else {
      throw new Error("status " + res.status);
    }
  }
  return offset;
}

// Waits `ms`, or less when the network comes back, the page is shown again or the upload is
// cancelled.
function retryPause(ms, signal) {
  return new Promise((resolve) => {
    const onVisible = () => document.visibilityState === "visible" && done();
    const done = () => {
      clearTimeout(timer);
      window.removeEventListener("online", done);
      document.removeEventListener("visibilitychange", onVisible);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    window.addEventListener("online", done);
    document.addEventListener("visibilitychange", onVisible);
    signal.addEventListener("abort", done);
  });
}

// "done", "failed" or "cancelled".
async function sendFile(file, onProgress, signal) {
  const key = uploadKey(file);
  let url = storageGet(key);
  let offset = null;
  let failures = 0;
  let lastProgress = Date.now();
  const progressed = (value) => {
    lastProgress = Date.now();
    failures = 0;
    onProgress(value);
  };
  for (;;) {
    try {
      if (url !== null) offset = await serverOffset(url, file, signal);
      if (offset === null) {
        url = await createUpload(file, signal);
        storageSet(key, url);
        offset = 0;
      }
      onProgress(offset);
      offset = await sendPieces(url, file, offset, progressed, signal);
      if (offset === null) {
        url = null; // gone from the server: start anew
        continue;
      }
      storageSet(key, null);
      return "done";
    } catch (error) {
      if (signal.aborted) return "cancelled";
      if (error instanceof UploadRefused || Date.now() - lastProgress > RETRY_WINDOW_MS) return "failed";
    }
    offset = null;
    await retryPause(RETRY_DELAYS_MS[Math.min(failures++, RETRY_DELAYS_MS.length - 1)], signal);
    if (signal.aborted) return "cancelled";
  }
}

// Cancels the upload of a row: its request is stopped and the server's copy removed.
async function cancelUpload(file, index) {
  const controller = activeUploads.get(index);
  if (!controller) return;
  controller.abort();
  const key = uploadKey(file);
  const url = storageGet(key);
  storageSet(key, null);
  if (url !== null) {
    try {
      await fetch(url, { method: "DELETE", headers: tusHeaders() });
    } catch (e) {
      // the server removes abandoned uploads itself
    }
  }
}

// Resolves to "done", "failed" or "cancelled".
async function uploadFile(file, index) {
  const row = $("selectedFiles").querySelector(`li[data-index="${index}"]`);
  if (!row) return "failed";
  const bar = row.querySelector(".progress-bar");
  const text = row.querySelector(".progress-text");
  row.querySelector(".progress-container").style.display = "flex";
  row.querySelector(".remove").style.display = "none";
  bar.value = 0;
  text.textContent = "0%";
  const cancel = row.querySelector(".cancel");
  cancel.onclick = () => cancelUpload(file, index);

  const controller = new AbortController();
  activeUploads.set(index, controller);
  const showProgress = (offset) => {
    // An empty file of a folder is complete from the start.
    const percent = file.size === 0 ? 100 : Math.round((offset / file.size) * 100);
    bar.value = percent;
    text.textContent = percent + "%";
    bar.setAttribute("aria-valuetext", text.textContent);
  };
  const outcome = await sendFile(file, showProgress, controller.signal);
  activeUploads.delete(index);
  cancel.style.display = "none";
  if (outcome === "done") bar.value = 100;
  text.textContent = { done: "✓ Done", failed: "✗ Failed", cancelled: "✗ Cancelled" }[outcome];
  announceOutcome(file, outcome, bar);
  return outcome;
}

async function uploadBatch() {
  if (selectedFiles.length === 0) return;
  const button = $("uploadBtn2");
  button.disabled = true;
  button.innerHTML = '<span class="btn-spinner" aria-hidden="true"></span> Uploading...';
  $("selectedFiles").focus(); // the disabled button can no longer hold it

  // Later changes of the selection do not change what this batch uploads.
  const files = selectedFiles.slice();
  let succeeded = 0;
  let failed = 0;
  for (let i = 0; i < files.length; i++) {
    const outcome = await uploadFile(files[i], i);
    if (outcome === "done") succeeded++;
    else if (outcome === "failed") failed++;
  }
  if (failed > 0) showAlert(`${failed} file(s) failed to upload`, "error");
  if (succeeded > 0) showAlert(`${succeeded} file(s) uploaded successfully`, "success");

  selectedFiles = [];
  renderSelection();
  button.innerHTML = ICON_UPLOAD + " Upload Files";
  if (document.activeElement === document.body || $("selectedFiles").contains(document.activeElement)) {
    $("dropZone").focus();
  }
}

function renderBreadcrumb() {
  const item = (path, label) =>
    `<button type="button" class="breadcrumb-item clickable" data-path="${escapeHtml(path)}">${escapeHtml(label)}</button>`;
  let html = item("", "Shared");
  let path = "";
  if (currentPath !== "") {
    for (const part of currentPath.split("/")) {
      path = path === "" ? part : path + "/" + part;
      html += '<span class="breadcrumb-sep" aria-hidden="true">/</span>' + item(path, part);
    }
  }
  $("breadcrumb").innerHTML = html;
  markCurrentCrumb();
}

// `place` holds extra attributes of the list item (a windowed row's place in the listing).
function entryRow(entry, place = "") {
  const name = escapeHtml(entry.name);
  if (entry.isDirectory === true) {
    return (
      `<li${place} data-path="${escapeHtml(entry.path)}">` +
      `<div class="file-info" role="button" tabindex="0" aria-label="Open folder ${name}"><div class="file-icon folder">${ICON_FOLDER}</div>` +
      `<div class="details"><div class="filename">${name}</div></div></div></li>`
    );
  }
  const href = "/api/files/" + encodeURIComponent(entry.path);
  return (
    `<li${place}><div class="file-info"><div class="file-icon">${ICON_FILE}</div>` +
    `<div class="details"><div class="filename" title="${name}">${name}</div>` +
    `<div class="filesize">${formatSize(entry.size)}</div></div></div>` +
    `<a class="download-btn" href="${escapeHtml(href)}" download aria-label="Download ${name}">Download</a></li>`
  );
}

// "Download all" takes the folder shown (or all offered files) as one ZIP; it is offered only
// while the list shows something to take.
function renderDownloadAll(query, hasEntries) {
  const link = $("downloadAll");
  link.href = "/api/archive" + query;
  link.hidden = !hasEntries;
}

async function loadFiles() {
  const list = $("filesList");
  const query = currentPath === "" ? "" : "?path=" + encodeURIComponent(currentPath);
  let entries;
  try {
    const res = await fetch("/api/files" + query, { headers: { "X-Session-Token": sessionToken } });
    entries = await res.json();
  } catch (e) {
    stopRows();
    list.innerHTML = '<li class="empty-state">Failed to load files</li>';
    renderDownloadAll(query, false);
    return;
  }
  renderBreadcrumb();
  const hasEntries = Array.isArray(entries) && entries.length > 0;
  renderDownloadAll(query, hasEntries);
  if (!hasEntries) {
    stopRows();
    list.innerHTML = '<li class="empty-state">No files in this folder</li>';
    return;
  }
  renderRows(list, entries);
}

async function openFolder(path) {
  currentPath = path;
  await loadFiles();
  focusCurrentCrumb();
}

// Enter and Space act like a click on the controls that are not buttons themselves.
const isActivateKey = (event) => event.key === "Enter" || event.key === " ";

function wireControls() {
  const dropZone = $("dropZone");
  const fileInput = $("fileInput");

  $("uploadBtn").addEventListener("click", () => showView("uploadView"));
  $("browseBtn").addEventListener("click", () => {
    currentPath = "";
    showView("filesView");
    loadFiles();
  });
  $("backFromUpload").addEventListener("click", () => showView("menu"));
  $("backFromFiles").addEventListener("click", () => showView("menu"));

  dropZone.addEventListener("click", () => fileInput.click());
  dropZone.addEventListener("keydown", (event) => {
    if (!isActivateKey(event)) return;
    event.preventDefault();
    fileInput.click();
  });
  dropZone.addEventListener("dragover", (event) => {
    event.preventDefault();
    dropZone.classList.add("dragover");
  });
  dropZone.addEventListener("dragleave", () => dropZone.classList.remove("dragover"));
  dropZone.addEventListener("drop", (event) => {
    event.preventDefault();
    dropZone.classList.remove("dragover");
    takeDrop(event.dataTransfer);
  });
  // A file dropped beside the zone would otherwise replace the page, ending the session.
  window.addEventListener("dragover", (event) => {
    event.preventDefault();
    if (!dropZone.contains(event.target)) event.dataTransfer.dropEffect = "none";
  });
  window.addEventListener("drop", (event) => event.preventDefault());

  fileInput.addEventListener("change", () => {
    setSelection(fileInput.files);
    fileInput.value = "";
  });
  const folderInput = $("folderInput");
  $("folderBtn").addEventListener("click", () => folderInput.click());
  folderInput.addEventListener("change", () => {
    setFolderSelection(Array.from(folderInput.files, (file) => ({ file, path: file.webkitRelativePath || file.name })));
    folderInput.value = "";
  });

  $("selectedFiles").addEventListener("click", (event) => {
    const remove = event.target.closest(".remove");
    if (!remove) return;
    const index = Number(remove.dataset.index);
    folderPaths.delete(selectedFiles[index]);
    selectedFiles.splice(index, 1);
    renderSelection();
    focusAfterRemoval(index);
  });
  $("uploadBtn2").addEventListener("click", uploadBatch);

  $("breadcrumb").addEventListener("click", (event) => {
    const item = event.target.closest(".breadcrumb-item.clickable");
    if (item) openFolder(item.dataset.path);
  });
  const filesList = $("filesList");
  filesList.addEventListener("click", (event) => {
    const row = event.target.closest("li[data-path]");
    if (row) openFolder(row.dataset.path);
  });
  filesList.addEventListener("keydown", (event) => {
    if (!isActivateKey(event) || !event.target.matches("li[data-path] > [role=button]")) return;
    event.preventDefault();
    openFolder(event.target.parentElement.dataset.path);
  });
}

// --- Assistive technology ----------------------------------------------------------------------
// Focus follows the view, and what a sighted visitor sees change is said in the status region.

const VIEW_NEWS = {
  waiting: "Waiting for approval...",
  denied: "Connection denied. Your access was rejected by the device owner",
};

// The region keeps the last few messages, so that several raised together are all read.
const ANNOUNCEMENTS_KEPT = 4;
function announce(message) {
  const region = $("announcer");
  const line = document.createElement("p");
  line.textContent = message;
  region.append(line);
  while (region.childElementCount > ANNOUNCEMENTS_KEPT) region.firstElementChild.remove();
}

function viewShown(name) {
  if (name !== "filesView") leaveFiles();
  $(name).querySelector("h2").focus();
  if (VIEW_NEWS[name]) announce(VIEW_NEWS[name]);
}

function announceOutcome(file, outcome, bar) {
  const word = { done: "Done", failed: "Failed", cancelled: "Cancelled" }[outcome];
  bar.setAttribute("aria-valuetext", word);
  announce(file.name + ": " + word);
}

// The last breadcrumb item is the folder on show.
function markCurrentCrumb() {
  const items = $("breadcrumb").querySelectorAll(".breadcrumb-item");
  items[items.length - 1].setAttribute("aria-current", "location");
}
function focusCurrentCrumb() {
  if ($("filesView").style.display === "none") return;
  const current = $("breadcrumb").querySelector('[aria-current="location"]');
  if (current) current.focus();
}

// The removed row's successor takes its place, and with it the focus; without one, the drop zone.
function focusAfterRemoval(index) {
  const next = $("selectedFiles").querySelector(`li[data-index="${index}"] .remove`);
  (next || $("dropZone")).focus();
}

// --- Big folders -------------------------------------------------------------------------------
// A listing of up to WHOLE_LIST_MAX entries is built at once. A bigger one is windowed: only the
// rows near the viewport are in the list, each built as in a small listing, and the list's
// padding stands in for the rows above and below, so that the page scrolls as if all were there.
// Each row tells assistive technology its place and the count (aria-posinset, aria-setsize).
// The focused row keeps neighbours on both sides, so Tab and Shift+Tab walk the whole listing.
// The price: the browser's find in page sees only the rows near the viewport.
const WHOLE_LIST_MAX = 300;
const OVERSCAN_PX = 800; // rows are built this far beyond each edge of the viewport
const FOCUS_NEIGHBOURS = 3;
const ROW_ESTIMATE_PX = 65; // a row's height until one has been measured

let rowWindow = null; // the windowed listing on show

function stopRows() {
  rowWindow?.stop();
  rowWindow = null;
}

// Out of sight, the rows of a listing would still cost the page at every change; the list goes
// back to its first state, and the next Browse lists anew, as always.
function leaveFiles() {
  stopRows();
  const list = $("filesList");
  if (list.childElementCount > 1) list.innerHTML = '<li class="empty-state">Loading files...</li>';
}

function renderRows(list, entries) {
  stopRows();
  if (entries.length <= WHOLE_LIST_MAX) {
    list.innerHTML = entries.map((entry) => entryRow(entry)).join("");
    return;
  }
  rowWindow = new RowWindow(list, entries);
}

const rowKind = (entry) => (entry.isDirectory === true ? "folder" : "file");

class RowWindow {
  constructor(list, entries) {
    this.list = list;
    this.entries = entries;
    this.start = 0; // the rows [start, end) are in the list
    this.end = 0;
    this.heights = { folder: 0, file: 0 }; // measured heights; 0 while unknown
    this.offsets = new Float64Array(entries.length + 1); // top of each row, and the total height
    this.frame = 0;
    this.onScroll = () => {
      if (this.frame === 0) this.frame = requestAnimationFrame(() => this.update());
    };
    this.onResize = () => {
      this.heights = { folder: 0, file: 0 };
      this.onScroll();
    };
    this.onFocus = () => this.focusArrived();
    this.onKey = (event) => this.tabFromList(event);
    window.addEventListener("scroll", this.onScroll, { passive: true });
    window.addEventListener("resize", this.onResize);
    list.addEventListener("focusin", this.onFocus);
    list.addEventListener("keydown", this.onKey);
    // A focused row that leaves the window hands focus to the list, not to the document.
    list.tabIndex = -1;
    list.innerHTML = "";
    this.layOut();
    // The first rows are built at the next frame, in a task of their own: the listing's answer
    // has just been parsed, which for a big folder is a long task already.
    this.onScroll();
  }

  stop() {
    cancelAnimationFrame(this.frame);
    window.removeEventListener("scroll", this.onScroll);
    window.removeEventListener("resize", this.onResize);
    this.list.removeEventListener("focusin", this.onFocus);
    this.list.removeEventListener("keydown", this.onKey);
    this.list.removeAttribute("tabindex");
    this.list.style.paddingTop = "";
    this.list.style.paddingBottom = "";
  }

  height(kind) {
    return this.heights[kind] || this.heights[kind === "file" ? "folder" : "file"] || ROW_ESTIMATE_PX;
  }

  layOut() {
    const file = this.height("file");
    const folder = this.height("folder");
    for (let i = 0; i < this.entries.length; i++) {
      this.offsets[i + 1] = this.offsets[i] + (rowKind(this.entries[i]) === "file" ? file : folder);
    }
  }

  // The row at height y of the list (the first or the last row beyond its ends).
  rowAt(y) {
    let low = 0;
    let high = this.entries.length - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (this.offsets[mid] <= y) low = mid;
      else high = mid - 1;
    }
    return low;
  }

  focusedRow() {
    const row = document.activeElement?.closest?.("#filesList > li[aria-posinset]");
    return row ? Number(row.getAttribute("aria-posinset")) - 1 : -1;
  }

  update() {
    this.frame = 0;
    const top = this.list.getBoundingClientRect().top;
    let start = this.rowAt(-top - OVERSCAN_PX);
    let end = this.rowAt(window.innerHeight - top + OVERSCAN_PX) + 1;
    const focused = this.focusedRow();
    if (focused >= start && focused < end) {
      start = Math.max(0, Math.min(start, focused - FOCUS_NEIGHBOURS));
      end = Math.min(this.entries.length, Math.max(end, focused + FOCUS_NEIGHBOURS + 1));
    } else if (focused >= 0) {
      this.list.focus({ preventScroll: true });
    }
    this.show(start, end);
    if (this.measure()) this.relayOut(this.rowAt(-top));
  }

  // New row heights move every row's place: the row at the top of the screen stays where it was
  // (a phone turned sideways keeps its place in the listing).
  relayOut(anchor) {
    const before = this.list.getBoundingClientRect().top + this.offsets[anchor];
    this.layOut();
    this.show(this.start, this.end);
    const moved = this.list.getBoundingClientRect().top + this.offsets[anchor] - before;
    if (Math.abs(moved) >= 1) window.scrollBy(0, moved);
    this.onScroll(); // the next frame fits the window to the rows' new places
  }

  // Whichever row gets focus keeps its neighbours built.
  focusArrived() {
    const focused = this.focusedRow();
    if (focused < 0) return;
    const start = Math.max(0, Math.min(this.start, focused - FOCUS_NEIGHBOURS));
    const end = Math.min(this.entries.length, Math.max(this.end, focused + FOCUS_NEIGHBOURS + 1));
    if (start !== this.start || end !== this.end) this.show(start, end);
  }

  // Tab from the list itself goes on at the first row on screen, not at the first row built
  // above the screen.
  tabFromList(event) {
    if (event.key !== "Tab" || event.shiftKey || event.target !== this.list) return;
    const onScreen = Array.from(this.list.children).find((row) => row.getBoundingClientRect().top >= 0);
    const control = onScreen?.querySelector("a, [tabindex]");
    if (!control) return;
    event.preventDefault();
    control.focus();
  }

  rowsHtml(from, to) {
    const count = this.entries.length;
    let html = "";
    for (let i = from; i < to; i++) html += entryRow(this.entries[i], ` aria-posinset="${i + 1}" aria-setsize="${count}"`);
    return html;
  }

  // Puts the rows [start, end) in the list, keeping those already there (and so the focus).
  show(start, end) {
    const list = this.list;
    if (end <= this.start || start >= this.end) {
      list.innerHTML = this.rowsHtml(start, end);
    } else {
      for (let i = this.start; i < start; i++) list.firstElementChild.remove();
      for (let i = end; i < this.end; i++) list.lastElementChild.remove();
      if (start < this.start) list.insertAdjacentHTML("afterbegin", this.rowsHtml(start, this.start));
      if (end > this.end) list.insertAdjacentHTML("beforeend", this.rowsHtml(this.end, end));
    }
    this.start = start;
    this.end = end;
    list.style.paddingTop = this.offsets[start] + "px";
    list.style.paddingBottom = this.offsets[this.entries.length] - this.offsets[end] + "px";
  }

  // Measures a row of each kind not measured yet (not the last one, which has no border below);
  // true when a height changed.
  measure() {
    let changed = false;
    for (const row of this.list.children) {
      if (row === this.list.lastElementChild) break;
      const kind = row.hasAttribute("data-path") ? "folder" : "file";
      if (this.heights[kind] !== 0) continue;
      const height = row.getBoundingClientRect().height;
      if (height === 0) continue; // not laid out: the view is hidden
      changed ||= Math.abs(height - this.height(kind)) > 0.01;
      this.heights[kind] = height;
    }
    return changed;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  wireControls();
  checkStatus();
  connect();
});
