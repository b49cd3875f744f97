// tus-js-client (under node) against the resumable upload endpoint: a client killed in the
// middle of a PATCH, then a new one that continues from the server's offset; the result is byte
// for byte the file, with one record and one event.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "./bounded.mjs";
import { fileURLToPath } from "node:url";
import { Backend, approveClient, launchBrowser, openClient, waitFor } from "./helpers.mjs";

const CLIENT = path.join(path.dirname(fileURLToPath(import.meta.url)), "tus-node-client.mjs");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Runs the client to its end; its JSON lines and how it ended.
function runClient(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [CLIENT, ...args], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    child.stdout.on("data", (chunk) => (out += chunk));
    child.once("error", reject);
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, lines: out.split("\n").filter(Boolean).map((line) => JSON.parse(line)) });
    });
  });
}

// A page on the internal API's own origin that collects the "file" events of the event stream.
async function listenToEvents(backend) {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${backend.port}/internal/status`);
  await page.evaluate(
    (port) =>
      new Promise((resolve) => {
        window.fileEvents = [];
        const ws = new WebSocket(`ws://127.0.0.1:${port}/internal/ws/events`);
        ws.onmessage = (message) => {
          const frame = JSON.parse(message.data);
          if (frame.event === "file") window.fileEvents.push(frame.data);
        };
        ws.onopen = resolve;
      }),
    backend.port,
  );
  return page;
}

async function uploadOffset(url, token) {
  const res = await fetch(url, { method: "HEAD", headers: { "Tus-Resumable": "1.0.0", "X-Session-Token": token, Cookie: `session_id=${token}` } });
  assert.equal(res.status, 200);
  return Number(res.headers.get("upload-offset"));
}

test("tus-js-client killed mid-upload resumes from the server's offset", async () => {
  const backend = await Backend.start();
  try {
    await backend.startSharing();
    const client = await openClient(browser, backend);
    const { token } = await approveClient(client); // its open page keeps the session alive
    const data = randomBytes(6 * 1024 * 1024 + 123);
    const file = path.join(backend.root, "clip.bin");
    await fs.writeFile(file, data);
    const events = await listenToEvents(backend);

    const endpoint = `${backend.lanUrl}/api/uploads`;
    const killed = await runClient([endpoint, file, token, "", String(2.5 * 1024 * 1024)]);
    assert.equal(killed.signal, "SIGKILL");
    const url = killed.lines.find((line) => line.url).url;
    const offset = await waitFor(async () => {
      const now = await uploadOffset(url, token);
      return now >= 2 * 1024 * 1024 ? now : 0;
    }, { what: "the bytes of the first run" });
    assert.ok(offset < data.length);
    assert.deepEqual(await fs.readdir(backend.uploadDir).catch(() => []), []);

    const resumed = await runClient([endpoint, file, token, url]);
    assert.equal(resumed.code, 0, JSON.stringify(resumed.lines));
    const [first] = resumed.lines.filter((line) => line.chunk !== undefined);
    assert.equal(first.accepted - first.chunk, offset, "the first PATCH of the new client starts at the kept offset");
    assert.deepEqual(resumed.lines.at(-1), { done: true });

    assert.deepEqual(await fs.readdir(backend.uploadDir), ["clip.bin"]);
    assert.ok(data.equals(await fs.readFile(path.join(backend.uploadDir, "clip.bin"))));
    const activity = JSON.parse(await fs.readFile(path.join(backend.root, "data", "activity.json"), "utf8"));
    assert.deepEqual(activity.uploads.map((u) => [u.filename, u.size]), [["clip.bin", data.length]]);
    const uploaded = await waitFor(async () => {
      const seen = await events.evaluate(() => window.fileEvents);
      return seen.length > 0 && seen;
    }, { what: "the upload_completed event" });
    assert.deepEqual(uploaded, [{ action: "upload_completed", filename: "clip.bin", from_device: activity.uploads[0].from_device, size: data.length }]);
    await events.close();
    await client.context.close();
  } finally {
    await backend.stop();
  }
});
