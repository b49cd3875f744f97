// Resumable uploads in the real browser: a network cut during an upload, a reload in the middle
// of one, and a remembered device that comes back.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import { beforeEach, test } from "./bounded.mjs";
import { browserSuite, waitFor } from "./helpers.mjs";

const suite = browserSuite({ emptyUploads: true });
let backend;
beforeEach(() => ({ backend } = suite));

const MiB = 1024 * 1024;

// Upload bandwidth of the page, in bytes per second (-1: unlimited), and its network on or off.
async function network(page, { offline = false, upload = -1 } = {}) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", { offline, latency: 0, downloadThroughput: -1, uploadThroughput: upload });
  return cdp;
}

async function startUpload(page, file) {
  await page.click("#uploadBtn");
  await page.setInputFiles("#fileInput", file);
  await page.click("#uploadBtn2");
}

const progressText = (page) => page.locator("#selectedFiles .progress-text").textContent();
const percent = async (page) => Number.parseInt(await progressText(page), 10) || 0;

// The offsets at which the page's PATCH requests start, and whether each one got an answer.
function recordPatches(page) {
  const patches = [];
  page.on("request", (req) => req.method() === "PATCH" && patches.push({ offset: Number(req.headers()["upload-offset"]), answered: false }));
  page.on("requestfinished", (req) => {
    if (req.method() !== "PATCH") return;
    const entry = patches.findLast((p) => p.offset === Number(req.headers()["upload-offset"]));
    if (entry) entry.answered = true;
  });
  return patches;
}

// Every text the (only) row's progress shows from now on, in window.progressTexts.
function recordProgressTexts(page) {
  return page.evaluate(() => {
    const text = document.querySelector("#selectedFiles .progress-text");
    window.progressTexts = [];
    new MutationObserver(() => window.progressTexts.push(text.textContent)).observe(text, { childList: true, characterData: true, subtree: true });
  });
}

// The upload records of files named `name` (the tests share one backend).
async function uploadRecords(name) {
  const activity = JSON.parse(await fs.readFile(path.join(backend.root, "data", "activity.json"), "utf8"));
  return activity.uploads.filter((u) => u.filename === name).map((u) => [u.filename, u.size]);
}

test("a network cut during an upload and its return: the file completes by itself", async () => {
  const client = await suite.openApproved();
  const { page } = client;
  const file = { name: "cut.bin", mimeType: "application/octet-stream", buffer: randomBytes(6 * MiB) };
  const patches = recordPatches(page);
  const cdp = await network(page, { upload: 2 * MiB });
  await startUpload(page, file);
  await recordProgressTexts(page);
  await waitFor(async () => (await percent(page)) >= 10, { what: "some confirmed progress", timeout: 20000 });
  await cdp.send("Network.emulateNetworkConditions", { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await waitFor(() => patches.some((p) => !p.answered), { what: "a PATCH cut off" });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

  await page.locator("#alert.success").waitFor({ timeout: 60000 });
  const texts = await page.evaluate(() => window.progressTexts);
  assert.ok(!texts.includes("✗ Failed"), texts.join(" "));
  assert.equal(texts.at(-1), "✓ Done");
  assert.ok(file.buffer.equals(await fs.readFile(path.join(backend.uploadDir, "cut.bin"))));
  assert.deepEqual(await uploadRecords("cut.bin"), [["cut.bin", file.buffer.length]]);
  assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("pontoon-upload:")).length), 0);
});

test("a reload mid-upload, a new approval and the same file chosen again: it resumes", async () => {
  const client = await suite.openApproved();
  const { page, marker } = client;
  // A file on disk keeps its modification time between the two choices (the page knows it again
  // by name, size and that time).
  const file = { buffer: randomBytes(6 * MiB), path: path.join(backend.root, "resume.bin") };
  await fs.writeFile(file.path, file.buffer);
  await network(page, { upload: 2 * MiB });
  await startUpload(page, file.path);
  await waitFor(async () => (await percent(page)) >= 15, { what: "some confirmed progress", timeout: 20000 });
  await page.reload();

  const pending = await backend.waitForPending(marker, "the reloaded page's announcement");
  await backend.approve(pending.id);
  await page.locator("#menu").waitFor({ state: "visible" });
  const patches = recordPatches(page);
  await startUpload(page, file.path);
  await page.locator("#alert.success").waitFor({ timeout: 60000 });

  assert.ok(file.buffer.equals(await fs.readFile(path.join(backend.uploadDir, "resume.bin"))));
  assert.deepEqual(await fs.readdir(backend.uploadDir), ["resume.bin"]);
  assert.deepEqual(await uploadRecords("resume.bin"), [["resume.bin", file.buffer.length]]);
  // After the resume the page sent only what the server did not have yet.
  const resumedAt = patches[0].offset;
  assert.ok(resumedAt > 0, `the first PATCH after the reload starts at ${resumedAt}`);
  assert.ok(file.buffer.length - resumedAt < file.buffer.length);
});

test("a remembered device is approved again without the owner", async () => {
  const client = await suite.open();
  const { page, marker } = client;
  const pending = await backend.waitForPending(marker);
  const res = await backend.api("POST", `/internal/approve/${pending.id}`, { remember: true });
  assert.equal(res.json.status, "success");
  await page.locator("#menu").waitFor({ state: "visible" });
  const key = await page.evaluate(() => localStorage.getItem("pontoon-device-key"));
  assert.match(key, /^[0-9a-f]{64}$/);

  await page.reload();
  await page.locator("#menu").waitFor({ state: "visible", timeout: 10000 });
  const connected = await waitFor(async () => (await backend.connected()).find((c) => c.user_agent.endsWith(marker) && c.id !== pending.id), {
    what: "the device approved again",
  });
  assert.notEqual(connected.session_id, res.json.session_id);
  assert.deepEqual(await backend.pending(), []);
  assert.equal(await page.evaluate(() => localStorage.getItem("pontoon-device-key")), key);

  // A stop of sharing forgets it: the next announcement waits for the owner.
  await backend.stopSharing();
  await backend.startSharing();
  await page.reload();
  await backend.waitForPending(marker, "an announcement that waits again");
  await page.locator("#waiting").waitFor({ state: "visible" });
});

test("a file cancelled during its upload is removed from the server", async () => {
  const client = await suite.openApproved();
  const { page } = client;
  const file = { name: "cancel.bin", mimeType: "application/octet-stream", buffer: randomBytes(6 * MiB) };
  const deletes = [];
  page.on("response", (res) => res.request().method() === "DELETE" && deletes.push(res.status()));
  await network(page, { upload: 1 * MiB });
  await startUpload(page, file);
  await waitFor(async () => (await percent(page)) >= 5, { what: "some confirmed progress", timeout: 20000 });
  await recordProgressTexts(page);
  await page.getByRole("button", { name: "Cancel upload of cancel.bin" }).click();

  // The batch ends with the cancelled file: its row shows so, then the rows go.
  await page.locator("#selectedFiles li").waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.progressTexts.at(-1)), "✗ Cancelled");
  await waitFor(() => deletes.length === 1, { what: "the DELETE" });
  assert.deepEqual(deletes, [204]);
  // A cancelled file is neither a failure nor a success: no alert.
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await page.locator("#alert.show").count(), 0);
  assert.deepEqual(await fs.readdir(backend.uploadDir), []);
  assert.deepEqual(await fs.readdir(path.join(backend.root, "data", "partial-uploads")), []);
  assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("pontoon-upload:")).length), 0);
});
