// Shared pieces of the browser tests: the real backend in a temporary data directory, Debian's
// chromium driven by Playwright, and bounded waits. Everything talks to 127.0.0.1 only.
import { spawn } from "node:child_process";
import { accessSync, constants } from "node:fs";
import fs from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { after, afterEach, before, beforeEach } from "./bounded.mjs";

export const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "artifacts");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; fails after `timeout` ms.
export async function waitFor(probe, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

function findChromium() {
  const candidates = process.env.PONTOON_CHROMIUM
    ? [process.env.PONTOON_CHROMIUM]
    : (process.env.PATH || "").split(":").flatMap((dir) => ["chromium", "chromium-browser"].map((n) => path.join(dir, n)));
  for (const file of candidates) {
    try {
      accessSync(file, constants.X_OK);
      return file;
    } catch {
      // try the next one
    }
  }
  throw new Error("chromium not found: install it or set PONTOON_CHROMIUM");
}

// The machine has no network beyond loopback: keep the browser from trying to reach out.
export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

function portIsFree(port, host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, host, () => server.close(() => resolve(true)));
  });
}

// Both servers only take ports from 1000 to 10000, below the kernel's ephemeral range, so a free
// one is found by trying random ports there: from 7000 on, where browsers refuse none of them.
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 7000 + Math.floor(Math.random() * 3000);
    if ((await portIsFree(port, "127.0.0.1")) && (await portIsFree(port, "0.0.0.0"))) return port;
  }
  throw new Error("no free port in 7000-9999");
}

// Backends still running when the test process ends (a test that was cut short) are killed.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

function spawnBackend(port, dataDir) {
  const binary = process.env.PONTOON_BACKEND;
  if (!binary) throw new Error("PONTOON_BACKEND is not set");
  const child = spawn(binary, ["--internal-port", String(port), "--data-dir", dataDir], { stdio: ["ignore", "ignore", "pipe"] });
  running.add(child);
  child.once("exit", () => running.delete(child));
  let stderr = "";
  return new Promise((resolve) => {
    let done = false;
    const finish = (ok) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      child.stderr.removeAllListeners("data");
      child.stderr.resume(); // keep draining so the backend never blocks on a full pipe
      resolve({ child, ok, stderr });
    };
    const timer = setTimeout(() => finish(false), 10000);
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      if (stderr.split("\n").length > 4) finish(true);
    });
    child.once("exit", () => finish(false));
    child.once("error", (err) => {
      stderr += String(err);
      finish(false);
    });
  });
}

export class Backend {
  static async start() {
    const root = await fs.mkdtemp(path.join(os.tmpdir(), "pontoon-browser-"));
    let last = "";
    for (let attempt = 0; attempt < 5; attempt++) {
      const port = await freePort();
      const { child, ok, stderr } = await spawnBackend(port, path.join(root, "data"));
      if (ok) return new Backend(child, port, root);
      child.kill("SIGKILL");
      last = stderr;
    }
    await fs.rm(root, { recursive: true, force: true });
    throw new Error(`backend did not start: ${last}`);
  }

  constructor(child, port, root) {
    this.child = child;
    this.port = port;
    this.root = root;
    this.uploadDir = path.join(root, "upload");
    this.sharedDir = path.join(root, "shared");
    this.lanPort = null;
  }

  get lanUrl() {
    return `http://127.0.0.1:${this.lanPort}`;
  }

  async api(method, route, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10000),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not JSON; callers look at `text`
    }
    return { status: res.status, json, text };
  }

  // Starts sharing on a free port (or on the port used before, to restart).
  async startSharing() {
    for (let attempt = 0; attempt < 5; attempt++) {
      const port = this.lanPort ?? (await freePort());
      const res = await this.api("POST", "/internal/start", { port, upload_dir: this.uploadDir, shared_dir: this.sharedDir });
      if (res.status === 200 && res.json?.status === "success") {
        this.lanPort = port;
        return;
      }
      if (this.lanPort !== null) throw new Error(`restart of sharing failed: ${res.status} ${res.text}`);
    }
    throw new Error("sharing did not start");
  }

  async stopSharing() {
    const res = await this.api("POST", "/internal/stop");
    if (res.json?.status !== "success") throw new Error(`stop failed: ${res.status} ${res.text}`);
  }

  async pending() {
    return (await this.api("GET", "/internal/pending")).json?.pending ?? [];
  }

  async connected() {
    return (await this.api("GET", "/internal/clients")).json?.connected ?? [];
  }

  // The pending client whose user agent carries `marker`.
  waitForPending(marker, what = `pending client ${marker}`) {
    return waitFor(async () => (await this.pending()).find((c) => c.user_agent.endsWith(marker)), { what });
  }

  async approve(id) {
    const res = await this.api("POST", `/internal/approve/${id}`);
    if (res.status !== 200 || res.json?.status !== "success") throw new Error(`approve failed: ${res.status} ${res.text}`);
    return res.json.session_id;
  }

  async reject(id) {
    const res = await this.api("POST", `/internal/reject/${id}`);
    if (res.json?.status !== "success") throw new Error(`reject failed: ${res.status} ${res.text}`);
  }

  // Ends the process we started (by its pid) and removes its directories.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    await fs.rm(this.root, { recursive: true, force: true });
  }
}

let clientCount = 0;

// A fresh browser context on the LAN page. Its user agent carries a marker so that the test can
// pick its own device out of the pending list; every request and socket it opens is recorded.
// `beforeLoad` may set up routes on the page before it is loaded.
export async function openClient(browser, backend, { viewport = { width: 1280, height: 900 }, userAgent, beforeLoad } = {}) {
  const marker = ` pontoon-test-${process.pid}-${++clientCount}`;
  const base = userAgent ?? (await defaultUserAgent(browser));
  const context = await browser.newContext({ viewport, userAgent: base + marker, acceptDownloads: true });
  const requests = [];
  const errors = [];
  context.on("request", (req) => requests.push(req.url()));
  const page = await context.newPage();
  page.on("websocket", (ws) => requests.push(ws.url()));
  page.on("download", (download) => requests.push(download.url())); // downloads are no page requests
  page.on("pageerror", (err) => errors.push(err));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(backend.lanUrl + "/");
  return { context, page, marker, requests, errors, backend };
}

let cachedUserAgent = null;
async function defaultUserAgent(browser) {
  if (!cachedUserAgent) {
    const page = await browser.newPage();
    cachedUserAgent = await page.evaluate(() => navigator.userAgent);
    await page.close();
  }
  return cachedUserAgent;
}

// Waits for the client to be announced, approves it and waits for the menu.
export async function approveClient(client) {
  const { page, backend, marker } = client;
  const pending = await backend.waitForPending(marker);
  const token = await backend.approve(pending.id);
  await page.locator("#menu").waitFor({ state: "visible" });
  return { id: pending.id, token };
}

// The ids of the five view cards that are displayed right now.
export function visibleCards(page) {
  return page.evaluate(() =>
    ["waiting", "denied", "menu", "uploadView", "filesView"].filter((id) => getComputedStyle(document.getElementById(id)).display !== "none"),
  );
}

export async function writeFiles(dir, files) {
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(dir, name);
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, content);
  }
}

// The views a client can start in: the menu, or the card that a menu button opens.
const START_VIEWS = { menu: null, upload: { button: "#uploadBtn", card: "#uploadView" } };

// What a browser test file holds for its tests: one backend and one chromium for the whole file,
// and the clients opened during a test, which are closed after it.
class BrowserSuite {
  backend = null;
  browser = null;
  client = null; // the client each test starts with, when the suite opens one
  #contexts = [];

  async open(options) {
    const client = await openClient(this.browser, this.backend, options);
    this.#contexts.push(client.context);
    return client;
  }

  // A client approved by the owner and taken to one of START_VIEWS.
  async openApproved(view = "menu", options) {
    if (!(view in START_VIEWS)) throw new Error(`no start view ${view}`);
    const client = await this.open(options);
    await approveClient(client);
    const opener = START_VIEWS[view];
    if (opener) {
      await client.page.click(opener.button);
      await client.page.locator(opener.card).waitFor({ state: "visible" });
    }
    return client;
  }

  async closeClients() {
    for (const context of this.#contexts.splice(0)) await context.close();
  }

  async emptyUploads() {
    await fs.rm(this.backend.uploadDir, { recursive: true, force: true });
    await fs.mkdir(this.backend.uploadDir, { recursive: true });
  }
}

// Registers the hooks most browser test files share and returns the suite they fill in: a backend
// with sharing on (`prepare(backend)` runs before sharing starts) and chromium, both for the whole
// file. Before each test the upload folder is emptied when `emptyUploads` is set, and with
// `client: "menu"` or `"upload"` the test starts with `suite.client` approved and in that view.
// A file's top-level `before` hooks start at once, side by side, so what needs the backend before
// the tests belongs in `prepare`, and tests read the suite's members from `beforeEach` on.
export function browserSuite({ prepare, emptyUploads = false, client } = {}) {
  const suite = new BrowserSuite();
  before(async () => {
    suite.backend = await Backend.start();
    await prepare?.(suite.backend);
    await suite.backend.startSharing();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.backend?.stop();
  });
  beforeEach(async () => {
    if (emptyUploads) await suite.emptyUploads();
    if (client) suite.client = await suite.openApproved(client);
  });
  afterEach(() => suite.closeClients());
  return suite;
}

