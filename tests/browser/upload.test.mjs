// Choosing files and uploading them: selection, per-file progress, alerts, bytes on disk.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import { describe } from "node:test";
import { beforeEach, test } from "./bounded.mjs";
import { browserSuite } from "./helpers.mjs";

const suite = browserSuite({ emptyUploads: true, client: "upload" });
let client;
let backend;

// Every test starts approved, on an empty upload directory, in the upload view, with the
// selected-file rows, the upload button and the alert area recorded as they change.
beforeEach(async () => {
  ({ client, backend } = suite);
  await client.page.evaluate(() => {
    window.rowStates = [];
    window.alerts = [];
    const rows = document.getElementById("selectedFiles");
    const record = () => {
      const state = Array.from(rows.children, (li) => {
        const progress = li.querySelector(".progress-container");
        const shown = getComputedStyle(progress).display !== "none";
        return shown ? li.querySelector(".progress-text").textContent : "-";
      }).join("|");
      if (state && window.rowStates.at(-1) !== state) window.rowStates.push(state);
    };
    new MutationObserver(record).observe(rows, { subtree: true, childList: true, characterData: true, attributes: true });
    window.buttonStates = [];
    const button = document.getElementById("uploadBtn2");
    new MutationObserver(() => {
      const spinner = button.querySelector(".btn-spinner") ? " spinner" : "";
      const state = `${button.disabled ? "disabled" : "enabled"}${spinner} ${button.textContent.trim()}`;
      if (window.buttonStates.at(-1) !== state) window.buttonStates.push(state);
    }).observe(button, { subtree: true, childList: true, characterData: true, attributes: true });
    const alert = document.getElementById("alert");
    new MutationObserver(() => {
      const shown = `${alert.className}: ${alert.textContent}`;
      if (alert.classList.contains("show") && window.alerts.at(-1) !== shown) window.alerts.push(shown);
    }).observe(alert, { subtree: true, childList: true, characterData: true, attributes: true });
  });
});

const payload = (name, size) => ({ name, mimeType: "application/octet-stream", buffer: randomBytes(size) });

const rowNames = (page) => page.locator("#selectedFiles li .name").allTextContents();

// Each row's own sequence of texts, from the recorded states of all rows.
async function progressOfRows(page, count) {
  const states = await page.evaluate(() => window.rowStates);
  return Array.from({ length: count }, (_, i) => {
    const seen = [];
    for (const state of states) {
      const text = state.split("|")[i];
      if (text !== undefined && seen.at(-1) !== text) seen.push(text);
    }
    return seen;
  });
}

describe("upload", () => {
  test("three files upload one after another, each with its progress, then the success alert", async () => {
    const { page } = client;
    const files = [payload("first.bin", 1_500_000), payload("second photo.jpg", 700_000), payload("third.dat", 2_100_000)];

    await page.setInputFiles("#fileInput", files);
    assert.deepEqual(await rowNames(page), ["first.bin", "second photo.jpg", "third.dat"]);
    assert.deepEqual(await page.locator("#selectedFiles li .size").allTextContents(), ["1.4 MB", "683.6 KB", "2.0 MB"]);
    assert.deepEqual(await page.locator("#selectedFiles li").evaluateAll((lis) => lis.map((li) => li.dataset.index)), ["0", "1", "2"]);
    assert.equal(await page.locator("#uploadBtn2").isEnabled(), true);
    assert.equal(await page.locator("#fileInput").inputValue(), "", "the chooser is cleared for the next choice");

    await page.click("#uploadBtn2");
    await page.locator("#alert.show").waitFor();
    assert.deepEqual(await page.evaluate(() => window.alerts), ["alert success show: 3 file(s) uploaded successfully"]);
    assert.equal(await page.locator("#selectedFiles li").count(), 0);
    // While the batch runs the button is disabled and shows a spinner; then it is restored.
    assert.deepEqual(await page.evaluate(() => window.buttonStates), [
      "enabled Upload Files",
      "disabled spinner Uploading...",
      "disabled Upload Files",
    ]);
    assert.equal(await page.locator("#uploadBtn2 svg").count(), 1);

    // A row shows its progress from the moment its request is sent; it counts up to its end.
    const progress = await progressOfRows(page, 3);
    for (const [i, seen] of progress.entries()) {
      assert.equal(seen[0], "-", `row ${i} starts without progress: ${seen}`);
      assert.equal(seen[1], "0%", `row ${i}: ${seen}`);
      assert.equal(seen.at(-1), "✓ Done", `row ${i}: ${seen}`);
      assert.ok(seen.slice(2, -1).some((t) => /^[1-9]\d*%$/.test(t)), `row ${i} shows upload progress: ${seen}`);
    }
    // Strictly one after another: no row starts before every row above it is done.
    const states = await page.evaluate(() => window.rowStates);
    for (const state of states) {
      const texts = state.split("|");
      const active = texts.findIndex((t) => t !== "✓ Done");
      if (active >= 0) assert.ok(texts.slice(active + 1).every((t) => t === "-"), `a later row started early: ${state}`);
    }

    for (const file of files) assert.ok((await fs.readFile(path.join(backend.uploadDir, file.name))).equals(file.buffer), file.name);
    assert.equal((await fs.readdir(backend.uploadDir)).length, 3);

    await page.locator("#alert").waitFor({ state: "hidden", timeout: 8000 });
    assert.equal(await page.locator("#alert").getAttribute("class"), "alert");
  });

  const choose = {
    "the file chooser": (page, files) => page.setInputFiles("#fileInput", files),
    "a drop": async (page, files) => {
      const dataTransfer = await page.evaluateHandle((list) => {
        const dt = new DataTransfer();
        for (const [name, text] of list) dt.items.add(new File([text], name));
        return dt;
      }, files.map((f) => [f.name, f.buffer.toString("latin1")]));
      await page.dispatchEvent("#dropZone", "dragover", { dataTransfer });
      assert.equal(await page.locator("#dropZone.dragover").count(), 1);
      await page.dispatchEvent("#dropZone", "drop", { dataTransfer });
      assert.equal(await page.locator("#dropZone.dragover").count(), 0);
    },
  };
  for (const [how, select] of Object.entries(choose)) {
    test(`empty files are left out of a selection made by ${how}`, async () => {
      const { page } = client;
      const empty = (name) => ({ name, mimeType: "text/plain", buffer: Buffer.alloc(0) });
      const text = (name, content) => ({ name, mimeType: "text/plain", buffer: Buffer.from(content) });

      await select(page, [empty("nothing.txt"), text("a.txt", "abc"), empty("zero.log"), text("b.txt", "hello")]);
      assert.deepEqual(await rowNames(page), ["a.txt", "b.txt"]);
      assert.deepEqual(await page.locator("#selectedFiles li .size").allTextContents(), ["3.0 B", "5.0 B"]);
      assert.equal(await page.locator("#uploadBtn2").isEnabled(), true);

      // The remove button takes one file out; the rest are numbered afresh.
      await page.getByRole("button", { name: "Remove a.txt" }).click();
      assert.deepEqual(await rowNames(page), ["b.txt"]);
      assert.equal(await page.locator('#selectedFiles li[data-index="0"] .remove').count(), 1);

      // A new choice replaces the selection; one of empty files only leaves nothing to upload.
      await select(page, [empty("x.txt"), empty("y.txt")]);
      assert.deepEqual(await rowNames(page), []);
      assert.equal(await page.locator("#uploadBtn2").isDisabled(), true);
    });
  }

  test("the drop zone opens the file chooser on a click and from the keyboard", async () => {
    const { page } = client;
    const zone = page.getByRole("button", { name: "Drag & drop files here or click to browse" });
    const [chooser] = await Promise.all([page.waitForEvent("filechooser", { timeout: 5000 }), zone.click()]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles([]);

    // Enter and Space ask for the chooser the same way, within the key press's user activation.
    // (The dialog itself is held back here: the browser opens only one at a time.)
    await page.evaluate(() => {
      window.chooserRequests = [];
      document.getElementById("fileInput").addEventListener("click", (event) => {
        window.chooserRequests.push(navigator.userActivation.isActive);
        event.preventDefault();
      });
    });
    await zone.focus();
    for (const key of ["Enter", "Space", "a", "Tab"]) await page.keyboard.press(key);
    assert.deepEqual(await page.evaluate(() => window.chooserRequests), [true, true]);
  });

  // The last of three uploads meets a refusal or a network error while it is created; the batch
  // goes on and reports the outcomes. A refusal fails the file at once; a network error is tried
  // again and the file completes.
  const failures = [
    {
      cause: "the session ended by a restart of sharing",
      statuses: [201, 201, 401],
      last: "✗ Failed",
      alerts: ["alert error show: 1 file(s) failed to upload", "alert success show: 2 file(s) uploaded successfully"],
      stored: ["one.bin", "two.bin"],
      fail: async (route) => {
        await backend.stopSharing();
        await backend.startSharing();
        await route.continue();
      },
    },
    {
      cause: "a network error",
      statuses: [201, 201, 201],
      last: "✓ Done",
      alerts: ["alert success show: 3 file(s) uploaded successfully"],
      stored: ["one.bin", "three.bin", "two.bin"],
      fail: (route) => route.abort("connectionreset"),
    },
  ];
  for (const { cause, statuses, last, alerts, stored, fail } of failures) {
    test(`an upload that meets ${cause} reports each file's outcome`, async () => {
      const { page } = client;
      let count = 0;
      await page.route("**/api/uploads", (route) => (++count === 3 ? fail(route) : route.continue()));
      const answers = [];
      page.on("response", (res) => res.url().endsWith("/api/uploads") && answers.push(res.status()));
      const files = [payload("one.bin", 300_000), payload("two.bin", 200_000), payload("three.bin", 100_000)];
      await page.setInputFiles("#fileInput", files);
      await page.click("#uploadBtn2");

      await page.locator("#alert.success").waitFor({ timeout: 15000 });
      assert.deepEqual(await page.evaluate(() => window.alerts), alerts);
      const progress = await progressOfRows(page, 3);
      assert.deepEqual(progress.map((seen) => seen.at(-1)), ["✓ Done", "✓ Done", last]);
      assert.equal(await page.locator("#selectedFiles li").count(), 0);
      assert.deepEqual((await fs.readdir(backend.uploadDir)).sort(), stored);
      assert.deepEqual(answers, statuses);
    });
  }
});
