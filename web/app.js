"use strict";

// State of this page.
let ws = null; // the current client WebSocket
let sessionToken = null; // from the approved message or the status answer
let selectedFiles = []; // File objects of the next upload batch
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

function showView(name) {
  for (const id of VIEWS) $(id).style.display = "none";
  $(name).style.display = "block";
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
  alertTimer = setTimeout(nextAlert, ALERT_MS);
}

async function checkStatus() {
  try {
    const res = await fetch("/api/status");
    const data = await res.json();
    if (data && data.status === "approved") {
      sessionToken = data.session_id;
      showView("menu");
      return;
    }
  } catch (e) {
    // A failed request or an answer that is not JSON counts as not approved.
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
    socket.send(JSON.stringify({ device: deviceName(userAgent), ip: "", user_agent: userAgent }));
  };
  socket.onmessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!msg) return;
    if (msg.action === "approved") {
      sessionToken = msg.token;
      document.cookie = "session_id=" + msg.token + "; path=/; SameSite=Lax";
      showView("menu");
    } else if (msg.action === "rejected") {
      showView("denied");
    }
  };
  // Errors are followed by a close, so the close alone drives the retry.
  socket.onclose = () => setTimeout(connect, RECONNECT_DELAY_MS);
}

function setSelection(files) {
  selectedFiles = Array.from(files).filter((file) => file.size > 0);
  renderSelection();
}

function renderSelection() {
  const list = $("selectedFiles");
  const button = $("uploadBtn2");
  button.disabled = selectedFiles.length === 0;
  list.innerHTML = selectedFiles
    .map((file, i) => {
      const name = escapeHtml(file.name);
      return (
        `<li data-index="${i}"><div class="file-item-row"><div class="info">` +
        `<div class="file-icon">${ICON_FILE}</div>` +
        `<div><div class="name">${name}</div><div class="size">${formatSize(file.size)}</div></div></div>` +
        `<button type="button" class="remove" data-index="${i}" aria-label="Remove ${name}">×</button></div>` +
        `<div class="progress-container" style="display: none">` +
        `<progress class="progress-bar" value="0" max="100" aria-label="Upload progress of ${name}"></progress>` +
        `<span class="progress-text">0%</span></div></li>`
      );
    })
    .join("");
}

function uploadFile(file, index) {
  return new Promise((resolve) => {
    const row = $("selectedFiles").querySelector(`li[data-index="${index}"]`);
    if (!row) return resolve(false);
    const bar = row.querySelector(".progress-bar");
    const text = row.querySelector(".progress-text");
    row.querySelector(".progress-container").style.display = "flex";
    row.querySelector(".remove").style.display = "none";
    bar.value = 0;
    text.textContent = "0%";

    const form = new FormData();
    form.append("file", file);
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/upload");
    xhr.setRequestHeader("X-Session-Token", sessionToken);
    xhr.upload.onprogress = (event) => {
      if (!event.lengthComputable) return;
      const percent = Math.round((event.loaded / event.total) * 100);
      bar.value = percent;
      text.textContent = percent + "%";
    };
    xhr.onload = () => {
      const ok = xhr.status >= 200 && xhr.status < 300;
      if (ok) bar.value = 100;
      text.textContent = ok ? "✓ Done" : "✗ Failed";
      resolve(ok);
    };
    xhr.onerror = xhr.onabort = () => {
      text.textContent = "✗ Failed";
      resolve(false);
    };
    xhr.send(form);
  });
}

async function uploadBatch() {
  if (selectedFiles.length === 0) return;
  const button = $("uploadBtn2");
  button.disabled = true;
  button.innerHTML = '<span class="btn-spinner" aria-hidden="true"></span> Uploading...';

  // Later changes of the selection do not change what this batch uploads.
  const files = selectedFiles.slice();
  let succeeded = 0;
  let failed = 0;
  for (let i = 0; i < files.length; i++) {
    if (await uploadFile(files[i], i)) succeeded++;
    else failed++;
  }
  if (failed > 0) showAlert(`${failed} file(s) failed to upload`, "error");
  if (succeeded > 0) showAlert(`${succeeded} file(s) uploaded successfully`, "success");

  selectedFiles = [];
  renderSelection();
  button.innerHTML = ICON_UPLOAD + " Upload Files";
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
}

function entryRow(entry) {
  const name = escapeHtml(entry.name);
  if (entry.isDirectory === true) {
    return (
      `<li data-path="${escapeHtml(entry.path)}" tabindex="0" aria-label="Open folder ${name}">` +
      `<div class="file-info"><div class="file-icon folder">${ICON_FOLDER}</div>` +
      `<div class="details"><div class="filename">${name}</div></div></div></li>`
    );
  }
  const href = "/api/files/" + encodeURIComponent(entry.path);
  return (
    `<li><div class="file-info"><div class="file-icon">${ICON_FILE}</div>` +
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
    list.innerHTML = '<li class="empty-state">Failed to load files</li>';
    renderDownloadAll(query, false);
    return;
  }
  renderBreadcrumb();
  const hasEntries = Array.isArray(entries) && entries.length > 0;
  renderDownloadAll(query, hasEntries);
  if (!hasEntries) {
    list.innerHTML = '<li class="empty-state">No files in this folder</li>';
    return;
  }
  list.innerHTML = entries.map(entryRow).join("");
}

function openFolder(path) {
  currentPath = path;
  loadFiles();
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
    setSelection(event.dataTransfer.files);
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

  $("selectedFiles").addEventListener("click", (event) => {
    const remove = event.target.closest(".remove");
    if (!remove) return;
    selectedFiles.splice(Number(remove.dataset.index), 1);
    renderSelection();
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
    if (!isActivateKey(event) || !event.target.matches("li[data-path]")) return;
    event.preventDefault();
    openFolder(event.target.dataset.path);
  });
}

document.addEventListener("DOMContentLoaded", () => {
  wireControls();
  checkStatus();
  connect();
});
