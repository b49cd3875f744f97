// A folder chosen in the page arrives as its tree: every file over the resumable protocol with
// its relative path, sub-folders recreated below the upload directory with cleaned names.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import { describe } from "node:test";
import { beforeEach, test } from "./bounded.mjs";
import { browserSuite, writeFiles } from "./helpers.mjs";

// Three levels, one folder name that needs cleaning, an empty file that belongs to the tree.
const BIG = randomBytes(3 * 1024 * 1024 + 11);
const TREE = {
  "Trip: 2024?/day 1/evening*/photo.jpg": BIG,
  "Trip: 2024?/day 1/notes.txt": "notes",
  "Trip: 2024?/day 1/evening*/empty.txt": "",
  "Trip: 2024?/readme.md": "# trip",
};
const STORED = {
  "Trip 2024/day 1/evening/photo.jpg": BIG,
  "Trip 2024/day 1/notes.txt": Buffer.from("notes"),
  "Trip 2024/day 1/evening/empty.txt": Buffer.alloc(0),
  "Trip 2024/readme.md": Buffer.from("# trip"),
};

async function treeOf(root) {
  const found = {};
  for (const entry of await fs.readdir(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    found[path.relative(root, full)] = await fs.readFile(full);
  }
  return found;
}

const suite = browserSuite({
  // The tree as it stands on the visitor's disk, in the backend's temporary folder beside its own.
  prepare: ({ root }) => writeFiles(path.join(root, "local"), TREE),
  emptyUploads: true,
  client: "upload",
});
let backend;
let client;
let local;
beforeEach(() => {
  ({ backend, client } = suite);
  local = path.join(backend.root, "local");
});

describe("folder upload", () => {
  test("a chosen folder arrives as its tree, over the resumable protocol", async () => {
    const { page, requests } = client;
    await page.setInputFiles("#folderInput", path.join(local, "Trip: 2024?"));
    const names = await page.locator("#selectedFiles .name").allTextContents();
    assert.deepEqual(names.sort(), Object.keys(TREE).sort());
    await page.click("#uploadBtn2");
    await page.locator("#alert.success", { hasText: "4 file(s) uploaded successfully" }).waitFor();
    assert.deepEqual(await treeOf(backend.uploadDir), STORED);
    assert.ok(requests.some((url) => new URL(url).pathname === "/api/uploads"), "created over the resumable protocol");
    assert.ok(!requests.some((url) => new URL(url).pathname === "/api/upload"), "no multipart upload");
  });

  test("files chosen one by one still land at the top, whatever folder was chosen before", async () => {
    const { page } = client;
    await page.setInputFiles("#folderInput", path.join(local, "Trip: 2024?"));
    await page.setInputFiles("#fileInput", { name: "single.txt", mimeType: "text/plain", buffer: Buffer.from("one") });
    assert.deepEqual(await page.locator("#selectedFiles .name").allTextContents(), ["single.txt"]);
    await page.click("#uploadBtn2");
    await page.locator("#alert.success", { hasText: "1 file(s) uploaded successfully" }).waitFor();
    assert.deepEqual(await treeOf(backend.uploadDir), { "single.txt": Buffer.from("one") });
  });

  // Browsers hand a dropped folder over as entries read in batches; the page walks all of them.
  test("a dropped folder is walked through all its batches, sub-folders included", async () => {
    const { page } = client;
    const names = await page.evaluate(async () => {
      const file = (fullPath) => ({
        isFile: true,
        isDirectory: false,
        fullPath,
        file: (ok) => ok(new File(["x"], fullPath.split("/").pop())),
      });
      const folder = (fullPath, batches) => ({
        isFile: false,
        isDirectory: true,
        fullPath,
        createReader: () => {
          let next = 0;
          return { readEntries: (ok) => ok(batches[next++] ?? []) };
        },
      });
      const dropped = folder("/photos", [
        [file("/photos/a.jpg"), folder("/photos/sub", [[file("/photos/sub/b.jpg")]])],
        [file("/photos/c.jpg")],
      ]);
      await takeDrop({ items: [{ webkitGetAsEntry: () => dropped }], files: [] });
      return Array.from(document.querySelectorAll("#selectedFiles .name"), (el) => el.textContent);
    });
    assert.deepEqual(names, ["photos/a.jpg", "photos/sub/b.jpg", "photos/c.jpg"]);
  });
});
