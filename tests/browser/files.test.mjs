// Browsing and downloading the shared folder, names that look like markup, and the requests the
// page makes on a whole visit.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import { describe } from "node:test";
import { beforeEach, test } from "./bounded.mjs";
import { browserSuite, writeFiles } from "./helpers.mjs";

// No file name can hold "/", so "<b>x</b>.txt" is the path of the file "b>.txt" in the folder "<b>x<".
const MARKUP_FOLDER = "<b>x<";
const MARKUP_PATH = "<b>x</b>.txt";
const MARKUP_FILE = `<img src=x onerror="window.injected=1">'&.txt`;
const INNER = randomBytes(300_000);
const SHARED = {
  "alpha.txt": "alpha\n",
  "sub/inner.bin": INNER,
  "sub/deeper/deep.txt": "deep",
  [MARKUP_PATH]: "bold?",
  [MARKUP_FILE]: "img?",
};

const suite = browserSuite({
  prepare: async ({ sharedDir }) => {
    await writeFiles(sharedDir, SHARED);
    await fs.mkdir(`${sharedDir}/empty`);
  },
  client: "menu",
});
let backend;
let client;
beforeEach(() => ({ backend, client } = suite));

async function browse(page) {
  await page.click("#browseBtn");
  await page.locator("#filesView").waitFor({ state: "visible" });
  await page.locator("#filesList li:not(:has-text('Loading files...'))").first().waitFor();
}

// The list and the breadcrumb as a person reads them.
const shown = (page) =>
  page.evaluate(() => ({
    crumbs: Array.from(document.querySelectorAll("#breadcrumb > *"), (el) => el.textContent),
    rows: Array.from(document.querySelectorAll("#filesList li"), (li) =>
      li.classList.contains("empty-state") ? `(${li.textContent})` : li.querySelector(".filename").textContent,
    ),
  }));

async function expectFolder(page, crumbs, rows) {
  await page.waitForFunction((want) => {
    const now = Array.from(document.querySelectorAll("#breadcrumb > *"), (el) => el.textContent).join(" ");
    return now === want;
  }, crumbs.join(" "));
  assert.deepEqual(await shown(page), { crumbs, rows });
}

const download = async (page, row) => {
  const [file] = await Promise.all([page.waitForEvent("download"), row.locator(".download-btn").click()]);
  return { name: file.suggestedFilename(), bytes: await fs.readFile(await file.path()) };
};

describe("shared files", () => {
  test("browsing into subfolders and back with the breadcrumb", async () => {
    const { page } = client;
    await browse(page);
    await expectFolder(page, ["Shared"], [MARKUP_FOLDER, MARKUP_FILE, "alpha.txt", "empty", "sub"]);
    const sub = page.locator('#filesList li[data-path="sub"]');
    assert.equal(await sub.locator(".file-icon.folder svg").count(), 1);
    assert.equal(await sub.locator(".download-btn").count(), 0);
    assert.equal(await page.locator("#filesList li", { hasText: "alpha.txt" }).locator(".filesize").textContent(), "6.0 B");

    await sub.click();
    await expectFolder(page, ["Shared", "/", "sub"], ["deeper", "inner.bin"]);
    const inner = page.locator("#filesList li", { hasText: "inner.bin" });
    assert.equal(await inner.locator(".download-btn").getAttribute("href"), "/api/files/sub%2Finner.bin");
    assert.equal(await inner.locator(".filesize").textContent(), "293.0 KB");

    // Folder rows work from the keyboard too.
    await page.focus('#filesList li[data-path="sub/deeper"] [role="button"]');
    await page.keyboard.press("Enter");
    await expectFolder(page, ["Shared", "/", "sub", "/", "deeper"], ["deep.txt"]);
    assert.ok(client.requests.some((url) => url.endsWith("/api/files?path=sub%2Fdeeper")), "the path travels percent-encoded");
    assert.deepEqual(
      await page.locator("#breadcrumb .breadcrumb-item.clickable").evaluateAll((els) => els.map((el) => el.dataset.path)),
      ["", "sub", "sub/deeper"],
    );

    await page.getByRole("navigation", { name: "Folder path" }).getByRole("button", { name: "sub", exact: true }).click();
    await expectFolder(page, ["Shared", "/", "sub"], ["deeper", "inner.bin"]);
    await page.click('#breadcrumb [data-path=""]');
    await expectFolder(page, ["Shared"], [MARKUP_FOLDER, MARKUP_FILE, "alpha.txt", "empty", "sub"]);

    await page.click('#filesList li[data-path="empty"]');
    await expectFolder(page, ["Shared", "/", "empty"], ["(No files in this folder)"]);

    await page.click("#backFromFiles");
    await page.locator("#menu").waitFor({ state: "visible" });
    // Browsing again starts at the top.
    await browse(page);
    await expectFolder(page, ["Shared"], [MARKUP_FOLDER, MARKUP_FILE, "alpha.txt", "empty", "sub"]);
  });

  test("a download through the link delivers the exact bytes", async () => {
    const { page } = client;
    await browse(page);
    await page.click('#filesList li[data-path="sub"]');
    await expectFolder(page, ["Shared", "/", "sub"], ["deeper", "inner.bin"]);
    const [done] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Download inner.bin" }).click()]);
    const file = { name: done.suggestedFilename(), bytes: await fs.readFile(await done.path()) };
    assert.equal(file.name, "inner.bin");
    assert.ok(file.bytes.equals(INNER), "downloaded bytes differ");
    // A download is no navigation: the page stays where it was.
    assert.equal(await page.locator("#filesView").isVisible(), true);
  });

  test("Download all takes the folder shown, or all offered files, as one ZIP", async () => {
    const { page } = client;
    const names = (zip) => execFileSync("unzip", ["-Z1", zip]).toString().trim().split("\n");
    const downloadAll = async () => {
      const [done] = await Promise.all([page.waitForEvent("download"), page.click("#downloadAll")]);
      return { name: done.suggestedFilename(), zip: await done.path() };
    };
    await browse(page);
    await page.click('#filesList li[data-path="sub"]');
    await expectFolder(page, ["Shared", "/", "sub"], ["deeper", "inner.bin"]);
    assert.equal(await page.locator("#downloadAll").getAttribute("href"), "/api/archive?path=sub");
    const folder = await downloadAll();
    assert.equal(folder.name, "sub.zip");
    assert.deepEqual(names(folder.zip), ["sub/", "sub/deeper/", "sub/deeper/deep.txt", "sub/inner.bin"]);
    assert.ok(execFileSync("unzip", ["-p", folder.zip, "sub/inner.bin"]).equals(INNER), "archived bytes differ");
    assert.equal(await page.locator("#filesView").isVisible(), true);

    await page.click('#breadcrumb [data-path=""]');
    await page.click('#filesList li[data-path="empty"]');
    await expectFolder(page, ["Shared", "/", "empty"], ["(No files in this folder)"]);
    assert.equal(await page.locator("#downloadAll").isVisible(), false, "nothing to take from an empty folder");

    await backend.api("PUT", "/internal/send-files", { files: [`${backend.sharedDir}/alpha.txt`] });
    try {
      await page.click('#breadcrumb [data-path=""]');
      await expectFolder(page, ["Shared"], ["alpha.txt"]);
      const offered = await downloadAll();
      assert.equal(offered.name, "files.zip");
      assert.deepEqual(names(offered.zip), ["alpha.txt"]);
    } finally {
      await backend.api("PUT", "/internal/send-files", { files: [] });
    }
  });

  test("names from the server are shown as text, never as markup", async () => {
    const { page } = client;
    await browse(page);
    const row = page.locator("#filesList li", { hasText: "onerror" });
    assert.equal(await row.locator(".filename").textContent(), MARKUP_FILE);
    assert.equal(await page.locator("#filesList img, #filesList b, #breadcrumb b").count(), 0);

    await page.click(`#filesList li[data-path="${MARKUP_FOLDER}"]`);
    await expectFolder(page, ["Shared", "/", MARKUP_FOLDER], ["b>.txt"]);
    assert.equal(await page.locator("#filesList b, #breadcrumb b").count(), 0);
    const markup = await download(page, page.locator("#filesList li", { hasText: "b>.txt" }));
    assert.equal(markup.bytes.toString(), "bold?");
    assert.equal(
      await page.locator("#filesList .download-btn").getAttribute("href"),
      "/api/files/" + encodeURIComponent(MARKUP_PATH),
    );

    await page.click('#breadcrumb [data-path=""]');
    await page.locator("#filesList li", { hasText: "onerror" }).waitFor();
    const img = await download(page, page.locator("#filesList li", { hasText: "onerror" }));
    assert.equal(img.bytes.toString(), "img?");
    assert.equal(await page.evaluate(() => window.injected), undefined);
  });

  test("listing failures: an ended session lists nothing, a network error says so", async () => {
    const { page } = client;
    await browse(page);
    await page.click('#filesList li[data-path="sub"]');
    await expectFolder(page, ["Shared", "/", "sub"], ["deeper", "inner.bin"]);

    const deeper = (url) => url.pathname === "/api/files" && url.searchParams.get("path") === "sub/deeper";
    await page.route(deeper, (route) => route.abort("connectionrefused"));
    await page.click('#filesList li[data-path="sub/deeper"]');
    await page.locator("#filesList li.empty-state", { hasText: "Failed to load files" }).waitFor();
    assert.deepEqual(await shown(page), { crumbs: ["Shared", "/", "sub"], rows: ["(Failed to load files)"] });

    // Ending the session (a restart of sharing) makes the server refuse; the error is no listing.
    await backend.stopSharing();
    await backend.startSharing();
    await page.click('#breadcrumb [data-path=""]');
    await expectFolder(page, ["Shared"], ["(No files in this folder)"]);
  });

  test("a whole visit asks nothing but the page's own server: /, its two files, /api/… and /ws/client", async () => {
    const { page, requests } = client;
    await browse(page);
    await page.click('#filesList li[data-path="sub"]');
    await expectFolder(page, ["Shared", "/", "sub"], ["deeper", "inner.bin"]);
    await download(page, page.locator("#filesList li", { hasText: "inner.bin" }));
    await page.click("#backFromFiles");
    await page.click("#uploadBtn");
    await page.setInputFiles("#fileInput", { name: "visit.txt", mimeType: "text/plain", buffer: Buffer.from("visit") });
    await page.click("#uploadBtn2");
    await page.locator("#alert.success").waitFor();

    const http = new URL(backend.lanUrl);
    const paths = requests.map((raw) => {
      const url = new URL(raw);
      assert.equal(url.host, http.host, `request to another host: ${raw}`);
      assert.ok(url.protocol === "http:" || url.protocol === "ws:", raw);
      return url.protocol === "ws:" ? `ws ${url.pathname}` : url.pathname;
    });
    for (const p of paths) {
      assert.ok(["/", "/style.css", "/app.js", "ws /ws/client"].includes(p) || p.startsWith("/api/"), `unexpected request ${p}`);
    }
    for (const p of ["/", "/style.css", "/app.js", "/api/status", "/api/files", "/api/files/sub%2Finner.bin", "/api/uploads", "ws /ws/client"]) {
      assert.ok(paths.includes(p), `${p} was requested`);
    }
  });
});
