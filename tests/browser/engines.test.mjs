// The visitor's road in the other engines phones use: Firefox (Debian's firefox-esr, driven over
// WebDriver BiDi) and WebKit (Debian's WebKitGTK through its WebDriver, under a virtual display).
// Each step runs as a script in the page, so the road is the same in every engine; a step waits
// until the page shows what it expects. A browser that is not installed skips its test.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import fsp from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { test as runnerTest } from "node:test";
import { after, before } from "./bounded.mjs";
import { Backend, waitFor, writeFiles } from "./helpers.mjs";

const FIREFOX = process.env.PONTOON_FIREFOX ?? "/usr/bin/firefox-esr";
const WEBKIT_DRIVER = process.env.PONTOON_WEBKIT_DRIVER ?? "/usr/bin/WebKitWebDriver";
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const XVFB_RUN = "/usr/bin/xvfb-run";

// A folder big enough that the page builds only the rows near the viewport; its entries are
// empty files named so that their order is their number.
const MANY = 1500;
const manyName = (i) => `entry-${String(i).padStart(4, "0")}.txt`;

let backend;
before(async () => {
  backend = await Backend.start();
  await writeFiles(backend.sharedDir, { "Photos/beach.jpg": "sand", "notes.txt": "notes" });
  const many = path.join(backend.sharedDir, "many");
  await fsp.mkdir(many);
  await Promise.all(Array.from({ length: MANY }, (_, i) => fsp.writeFile(path.join(many, manyName(i)), "")));
  await backend.startSharing();
});
after(async () => {
  await backend?.stop();
});

// Page-side helpers, installed before the first step: errors are collected, and `until` polls a
// condition for up to five seconds.
const PRELUDE = `
  window.roadErrors = window.roadErrors || [];
  if (!window.roadWatching) {
    window.roadWatching = true;
    window.addEventListener("error", (e) => window.roadErrors.push(String(e.message)));
    window.addEventListener("unhandledrejection", (e) => window.roadErrors.push(String(e.reason)));
  }
  const $ = (id) => document.getElementById(id);
  const shown = () => ["waiting", "denied", "menu", "uploadView", "filesView"].filter((id) => $(id).style.display === "block");
  const until = async (what, probe) => {
    for (let i = 0; i < 100; i++) {
      const value = await probe();
      if (value) return value;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("timed out waiting for " + what + "; views " + shown().join(","));
  };
  const listed = () => Array.from($("filesList").children);
  const names = () => listed().map((li) => li.querySelector(".filename")?.textContent).join();
  const TOP_LEVEL = "Photos,many,notes.txt";
  // The rows of the big folder in the list are consecutive entries, each with its place and the
  // count, and far fewer than the entries.
  const manyRows = () => {
    const rows = listed();
    const first = Number(rows[0]?.getAttribute("aria-posinset"));
    rows.forEach((li, k) => {
      const place = li.getAttribute("aria-posinset") + "/" + li.getAttribute("aria-setsize");
      const name = li.querySelector(".filename")?.textContent;
      const want = first + k + "/${MANY} entry-" + String(first + k - 1).padStart(4, "0") + ".txt";
      if (place + " " + name !== want) throw new Error("row " + k + " is " + place + " " + name + ", not " + want);
    });
    if (!(first >= 1) || !rows.length || rows.length > ${MANY} / 10) throw new Error(rows.length + " rows from " + first);
    return true;
  };
  // Two frames on, whatever a windowed listing had scheduled has run.
  const settled = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  // The top level as listed before any big folder, and so it stays: no place, no count, no
  // padding, no focusable list.
  const topLevelShown = async () => {
    await until("the top level", () => names() === TOP_LEVEL);
    await settled();
    const list = $("filesList");
    const left = [names(), list.querySelectorAll("[aria-posinset], [aria-setsize]").length, list.style.cssText, list.getAttribute("tabindex")];
    if (left.join("|") !== TOP_LEVEL + "|0||") throw new Error("the top level is left with " + JSON.stringify(left));
    return true;
  };
  const toTheEnd = () => {
    window.scrollTo(0, document.documentElement.scrollHeight);
    return until("the last row", () => $("filesList").querySelector('li[aria-posinset="${MANY}"]'));
  };
`;

// The steps: name, and the body of an async function in the page that returns true or throws.
// "approve" is done by the test between steps, as the owner would.
const ROAD = [
  ["the waiting view shows", `return until("waiting", () => shown().join() === "waiting");`],
  ["focus is on the waiting heading", `return until("focus", () => document.activeElement.textContent === "Waiting for approval...");`],
  ["approve", null],
  ["the approval shows the menu", `return until("menu", () => shown().join() === "menu");`],
  ["the approval is said", `return until("news", () => $("announcer").textContent.includes("Connection approved"));`],
  ["the session cookie is set", `return until("cookie", () => document.cookie.includes("session_id="));`],
  ["Upload Files opens the upload view", `$("uploadBtn").click(); return until("upload view", () => shown().join() === "uploadView");`],
  [
    "Choose folder is a control that asks for a folder",
    `const button = $("folderBtn");
     const input = $("folderInput");
     const box = button.getBoundingClientRect();
     if (button.textContent.trim() !== "Choose folder" || button.disabled || button.tabIndex < 0 || !box.width || !box.height) {
       throw new Error("Choose folder is not a usable button");
     }
     if (!input.webkitdirectory || !input.multiple) throw new Error("the folder input takes no folder");
     // Its click reaches the folder input; the chooser itself is held back.
     let asked = 0;
     const hold = (event) => {
       asked++;
       event.preventDefault();
     };
     input.addEventListener("click", hold);
     button.focus();
     button.click();
     input.removeEventListener("click", hold);
     if (document.activeElement !== button || asked !== 1) throw new Error("Choose folder asked " + asked + " times");
     return true;`,
  ],
  [
    "a dropped file is selected",
    `const data = new DataTransfer();
     data.items.add(new File(["hello from the road"], "road.txt", { type: "text/plain" }));
     $("dropZone").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
     return until("row", () => $("selectedFiles").querySelectorAll(".name").length === 1 && !$("uploadBtn2").disabled);`,
  ],
  [
    "the upload completes and is said",
    `$("uploadBtn2").click();
     await until("success alert", () => $("alert").className === "alert success show");
     return until("news", () => $("announcer").textContent.includes("road.txt: Done"));`,
  ],
  ["Back returns to the menu", `$("backFromUpload").click(); return until("menu", () => shown().join() === "menu");`],
  [
    "Browse lists the shared folder",
    `$("browseBtn").click();
     return until("rows", () => Array.from($("filesList").querySelectorAll(".filename"), (e) => e.textContent).join() === TOP_LEVEL);`,
  ],
  [
    "Download all is offered for the whole share",
    `const link = $("downloadAll");
     return until("Download all", () => !link.hidden && link.getBoundingClientRect().width > 0 && link.hasAttribute("download") &&
                                        link.getAttribute("href") === "/api/archive");`,
  ],
  [
    "a folder opens and its breadcrumb item is current",
    `$("filesList").querySelector('li[data-path="Photos"]').click();
     return until("folder", () => document.querySelector('#breadcrumb [aria-current="location"]')?.textContent === "Photos" &&
                                  $("filesList").textContent.includes("beach.jpg"));`,
  ],
  [
    "the download link gives the file",
    `const link = $("filesList").querySelector(".download-btn");
     const res = await fetch(link.getAttribute("href"));
     if (link.getAttribute("href") !== "/api/files/Photos%2Fbeach.jpg" || (await res.text()) !== "sand") throw new Error("bad download");
     return true;`,
  ],
  [
    "Download all in the folder gives its ZIP",
    `const link = $("downloadAll");
     await until("the folder's archive link", () => !link.hidden && link.getAttribute("href") === "/api/archive?path=Photos");
     const res = await fetch(link.href);
     const bytes = new Uint8Array(await res.arrayBuffer());
     const type = res.headers.get("Content-Type");
     if (res.status !== 200 || type !== "application/zip") throw new Error("archive answered " + res.status + " " + type);
     if (bytes.slice(0, 4).join() !== "80,75,3,4") throw new Error("no ZIP local header: " + bytes.slice(0, 4).join());
     if (!new TextDecoder("latin1").decode(bytes).includes("beach.jpg")) throw new Error("beach.jpg is not in the archive");
     return true;`,
  ],
  [
    "the root breadcrumb returns to the top",
    `$("breadcrumb").querySelector('[data-path=""]').click();
     return until("root", () => $("filesList").textContent.includes("notes.txt"));`,
  ],
  [
    "a big folder shows its first rows only",
    `$("filesList").querySelector('li[data-path="many"]').click();
     await until("its first row", () => document.querySelector('#breadcrumb [aria-current="location"]')?.textContent === "many" &&
                                        $("filesList").querySelector('li[aria-posinset="1"]'));
     // The rows' measured heights settle the window in a frame or two; what scrolls next is the visitor.
     await settled();
     return manyRows();`,
  ],
  [
    "scrolling to the end of the big folder brings its last rows",
    `await toTheEnd();
     return manyRows();`,
  ],
  [
    "the root breadcrumb leaves the big folder for the top level, built whole",
    `$("breadcrumb").querySelector('[data-path=""]').click();
     return topLevelShown();`,
  ],
  [
    "Back from the end of the big folder leaves the list empty",
    `$("filesList").querySelector('li[data-path="many"]').click();
     await until("its first row", () => $("filesList").querySelector('li[aria-posinset="1"]'));
     await toTheEnd();
     $("backFromFiles").click();
     await until("menu", () => shown().join() === "menu");
     await settled();
     const left = listed().map((li) => li.textContent).join();
     if (left !== "Loading files..." || $("filesList").style.cssText !== "") {
       throw new Error("the list keeps " + listed().length + " rows (" + left.slice(0, 60) + "), style " + $("filesList").style.cssText);
     }
     return true;`,
  ],
  ["Browse after Back lists the top level anew", `$("browseBtn").click(); return topLevelShown();`],
  ["Back returns to the menu again", `$("backFromFiles").click(); return until("menu", () => shown().join() === "menu");`],
  ["no script error on the way", `if (window.roadErrors.length) throw new Error(window.roadErrors.join("; ")); return true;`],
];

// Bounded as every test here; skipped with its reason when the browser is not installed.
const engineTest = (name, missing, fn) => runnerTest(name, { timeout: 120000, skip: missing ? `${missing} is not installed` : false }, fn);

// Runs the road with `run(body)`, which evaluates an async function body in the page.
async function walkRoad(run, engine) {
  const done = [];
  for (const [name, body] of ROAD) {
    if (body === null) {
      const pending = await waitFor(async () => (await backend.pending())[0], { what: `${engine} announced` });
      await backend.approve(pending.id);
    } else {
      const result = await run(`${PRELUDE}\n${body}`).catch((e) => e);
      assert.equal(result, true, `${engine}: step "${name}" failed: ${result}`);
    }
    done.push(name);
  }
  const stored = await fsp.readFile(path.join(backend.uploadDir, "road.txt"), "utf8");
  assert.equal(stored, "hello from the road");
  await fsp.rm(path.join(backend.uploadDir, "road.txt"));
  return done.length;
}

engineTest("the visitor's road in Firefox ESR over WebDriver BiDi", !fs.existsSync(FIREFOX) && FIREFOX, async () => {
  const browser = await puppeteer.launch({ browser: "firefox", executablePath: FIREFOX, headless: true, protocol: "webDriverBiDi" });
  try {
    const page = await browser.newPage();
    const consoleErrors = [];
    page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
    await page.goto(backend.lanUrl + "/");
    const steps = await walkRoad((body) => page.evaluate(`(async () => { ${body} })()`), "firefox");
    assert.equal(steps, ROAD.length);
    assert.deepEqual(consoleErrors, []);
  } finally {
    await browser.close();
  }
});

function freeLocalPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A minimal client of the W3C WebDriver protocol: new session, navigate, execute async script.
class WebDriverSession {
  static async start(base, capabilities) {
    const answer = await WebDriverSession.call(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
    return new WebDriverSession(base, answer.sessionId);
  }
  static async call(base, method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
    return json.value;
  }
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  navigate(url) {
    return WebDriverSession.call(this.base, "POST", `/session/${this.id}/url`, { url });
  }
  // The script's last argument is the callback; a thrown error comes back as its message.
  async run(body) {
    const script = `const done = arguments[arguments.length - 1];
      (async () => { ${body} })().then(done, (e) => done("error: " + (e && e.message)));`;
    await WebDriverSession.call(this.base, "POST", `/session/${this.id}/timeouts`, { script: 10000 });
    return WebDriverSession.call(this.base, "POST", `/session/${this.id}/execute/async`, { script, args: [] });
  }
  end() {
    return WebDriverSession.call(this.base, "DELETE", `/session/${this.id}`);
  }
}

const webkitMissing = [WEBKIT_DRIVER, MINIBROWSER, XVFB_RUN].find((p) => !fs.existsSync(p));
engineTest("the visitor's road in WebKitGTK over WebDriver", webkitMissing, async () => {
  const port = await freeLocalPort();
  // xvfb-run gives the browser a display of its own; the driver and the browser are its children.
  const driver = spawn(XVFB_RUN, ["-a", WEBKIT_DRIVER, `--port=${port}`], { stdio: ["ignore", "ignore", "pipe"], detached: true });
  let stderr = "";
  driver.stderr.on("data", (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  let session = null;
  try {
    await waitFor(
      async () => {
        try {
          return (await WebDriverSession.call(base, "GET", "/status")).ready !== undefined;
        } catch {
          return false;
        }
      },
      { what: `WebKitWebDriver on ${port} (${stderr})`, timeout: 20000 },
    );
    session = await WebDriverSession.start(base, {
      browserName: "MiniBrowser",
      "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
    });
    await session.navigate(backend.lanUrl + "/");
    const steps = await walkRoad((body) => session.run(body), "webkit");
    assert.equal(steps, ROAD.length);
  } finally {
    await session?.end().catch(() => {});
    // The whole process group we started: xvfb-run, its X server, the driver and the browser.
    process.kill(-driver.pid, "SIGTERM");
  }
});
