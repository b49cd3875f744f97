// A visit on the keyboard alone, as a screen-reader user makes it: where focus lands after each
// view change, what the status region says, how folder rows and breadcrumbs present themselves,
// and a big folder whose rows are built only near the viewport.
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "./bounded.mjs";
import { Backend, approveClient, launchBrowser, openClient, waitFor, writeFiles } from "./helpers.mjs";

const BIG_FOLDER_ENTRIES = 3000;

let backend;
let browser;
before(async () => {
  backend = await Backend.start();
  await writeFiles(backend.sharedDir, { "sub/inner.txt": "inner", "top.txt": "top" });
  const big = path.join(backend.sharedDir, "big");
  await fs.mkdir(big);
  for (let i = 0; i < BIG_FOLDER_ENTRIES; i++) await fs.writeFile(path.join(big, `photo-${String(i).padStart(5, "0")}.jpg`), "x");
  await backend.startSharing();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

// A short description of the focused element: its id, or its tag with its text or label.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el.id) return "#" + el.id;
    return el.tagName.toLowerCase() + ":" + (el.getAttribute("aria-label") || el.textContent.trim());
  });
const announced = (page) => page.locator("#announcer p").allTextContents();

async function press(page, key, expectedFocus) {
  await page.keyboard.press(key);
  await waitFor(async () => (await focused(page)) === expectedFocus, { what: `focus on ${expectedFocus}, not ${await focused(page)}` });
}

test("waiting, approval, upload, browse and back on the keyboard: focus follows and news is said", async () => {
  const client = await openClient(browser, backend);
  const { page } = client;
  try {
    await page.locator("#waiting").waitFor({ state: "visible" });
    await waitFor(async () => (await focused(page)) === "h2:Waiting for approval...", { what: "focus on the waiting heading" });
    assert.deepEqual(await announced(page), ["Waiting for approval..."]);
    // The region is in the page from the start, for the eye invisible.
    assert.equal(await page.locator("#announcer").getAttribute("role"), "status");

    await approveClient(client);
    assert.equal(await focused(page), "h2:Choose Action");
    assert.deepEqual(await announced(page), ["Waiting for approval...", "Connection approved"]);

    // Upload view: choose three files, remove the first and the last from the keyboard.
    await press(page, "Tab", "#uploadBtn");
    await press(page, "Enter", "h2:Upload Files");
    const file = (name) => ({ name, mimeType: "text/plain", buffer: Buffer.from(name) });
    await page.setInputFiles("#fileInput", [file("a.txt"), file("b.txt"), file("c.txt")]);
    await page.focus('#selectedFiles li[data-index="0"] .remove');
    await press(page, "Enter", "button:Remove b.txt");
    await page.focus('#selectedFiles li[data-index="1"] .remove');
    await press(page, "Space", "#dropZone");
    assert.deepEqual(await page.locator("#selectedFiles .name").allTextContents(), ["b.txt"]);

    // The upload: focus stays in the list while it runs, then returns to the drop zone.
    await page.setInputFiles("#fileInput", [file("d.txt"), file("e.txt")]);
    await page.focus("#uploadBtn2");
    await page.keyboard.press("Enter");
    await page.locator("#alert.success").waitFor();
    await waitFor(async () => (await focused(page)) === "#dropZone", { what: "focus back on the drop zone" });
    const news = await announced(page);
    assert.deepEqual(news.slice(-3), ["d.txt: Done", "e.txt: Done", "2 file(s) uploaded successfully"]);

    await page.focus("#backFromUpload");
    await press(page, "Enter", "h2:Choose Action");

    // Browsing: the folder row is a named button; opening it lands on the current breadcrumb.
    await page.focus("#browseBtn");
    await press(page, "Enter", "h2:Shared Files");
    const sub = page.getByRole("button", { name: "Open folder sub" });
    await sub.waitFor();
    await sub.focus();
    await press(page, "Enter", "button:sub");
    assert.equal(await page.locator('#breadcrumb [aria-current="location"]').textContent(), "sub");
    assert.equal(await page.locator("#breadcrumb [aria-current]").count(), 1);
    await page.getByRole("button", { name: "Shared", exact: true }).focus();
    await page.keyboard.press("Space");
    await page.locator('#breadcrumb [aria-current="location"][data-path=""]').waitFor();
    assert.equal(await focused(page), "button:Shared");

    await page.focus("#backFromFiles");
    await press(page, "Enter", "h2:Choose Action");
    assert.deepEqual(client.errors, []);
  } finally {
    await client.context.close();
  }
});

test("a refusal moves focus to the denied heading and is said", async () => {
  const client = await openClient(browser, backend);
  const { page } = client;
  try {
    const pending = await backend.waitForPending(client.marker);
    await backend.reject(pending.id);
    await page.locator("#denied").waitFor({ state: "visible" });
    await waitFor(async () => (await focused(page)) === "h2:Connection denied", { what: "focus on the denied heading" });
    assert.deepEqual((await announced(page)).slice(-1), ["Connection denied. Your access was rejected by the device owner"]);
  } finally {
    await client.context.close();
  }
});

test("each progress bar tells its value, and the file's result when it ends", async () => {
  const client = await openClient(browser, backend);
  const { page } = client;
  try {
    await approveClient(client);
    await page.click("#uploadBtn");
    await page.evaluate(() => {
      window.valueTexts = [];
      new MutationObserver((records) => {
        for (const r of records) window.valueTexts.push(r.target.getAttribute("aria-valuetext"));
      }).observe(document.getElementById("selectedFiles"), { attributes: true, subtree: true, attributeFilter: ["aria-valuetext"] });
    });
    await page.setInputFiles("#fileInput", [{ name: "v.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(1000, 1) }]);
    await page.click("#uploadBtn2");
    await page.locator("#alert.success").waitFor();
    const texts = await page.evaluate(() => window.valueTexts);
    assert.equal(texts.at(-1), "Done");
    assert.ok(texts.includes("100%"), `value texts: ${texts}`);
  } finally {
    await client.context.close();
  }
});

// What assistive technology reads of the rows in the list: place, count and name.
const listedRows = (page) =>
  page.$$eval("#filesList > li", (rows) =>
    rows.map((li) => [Number(li.getAttribute("aria-posinset")), Number(li.getAttribute("aria-setsize")), li.querySelector(".filename")?.textContent]),
  );
const photo = (i) => `photo-${String(i).padStart(5, "0")}.jpg`;

// The rows in the list are consecutive entries of the listing, each with its place and the count.
async function expectConsecutiveRows(page) {
  const rows = await listedRows(page);
  const first = rows[0][0];
  assert.ok(first >= 1, `first place ${first}`);
  assert.deepEqual(rows, rows.map((_, k) => [first + k, BIG_FOLDER_ENTRIES, photo(first + k - 1)]));
  return rows;
}

// A row's markup with its name, size, link and place left out.
const rowShape = (row) =>
  row.evaluate((li) =>
    li.outerHTML
      .replace(/ aria-posinset="\d+" aria-setsize="\d+"/, "")
      .replace(/photo-\d+\.jpg|top\.txt/g, "NAME")
      .replace(/\/api\/files\/[^"]*/, "LINK")
      .replace(/\d+\.\d B/, "SIZE"),
  );

test("a big folder: rows near the viewport, its count told, every row reachable, Back at once", async () => {
  const client = await openClient(browser, backend);
  const { page } = client;
  try {
    await approveClient(client);
    await page.click("#browseBtn");
    await page.locator("#filesList li[data-path]").first().waitFor();
    const smallRow = await rowShape(page.locator("#filesList li", { hasText: "top.txt" }));
    await page.click('#filesList li[data-path="big"]');
    await page.locator('#filesList li[aria-posinset="1"]').waitFor();
    const firstRows = await expectConsecutiveRows(page);
    assert.ok(firstRows.length < BIG_FOLDER_ENTRIES / 10, `${firstRows.length} rows in the list`);
    assert.equal(await rowShape(page.locator("#filesList li").first()), smallRow);

    // Tab walks down past the rows that were built first, Shift+Tab back up.
    const walk = firstRows.length + 10;
    await page.focus('#filesList li[aria-posinset="1"] .download-btn');
    for (let i = 1; i <= walk; i++) await press(page, "Tab", `a:Download ${photo(i)}`);
    for (let i = walk - 1; i >= walk - 5; i--) await press(page, "Shift+Tab", `a:Download ${photo(i)}`);
    await expectConsecutiveRows(page);

    // To the end: the focused row is gone from the list, which holds the focus instead.
    await page.keyboard.press("End");
    await page.locator(`#filesList li[aria-posinset="${BIG_FOLDER_ENTRIES}"]`).waitFor();
    await waitFor(async () => (await focused(page)) === "#filesList", { what: "focus on the list" });
    const lastRows = await expectConsecutiveRows(page);
    assert.equal(lastRows.at(-1)[0], BIG_FOLDER_ENTRIES);
    assert.equal(await rowShape(page.locator("#filesList li").last()), smallRow);
    // Tab from the list goes on at the first row on screen.
    await page.keyboard.press("Tab");
    await waitFor(async () => (await focused(page)).startsWith("a:Download photo-"), { what: "focus on a row" });
    const top = await page.evaluate(() => document.activeElement.closest("li").getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 900, `the focused row at ${top}`);
    await page.focus(`#filesList li[aria-posinset="${BIG_FOLDER_ENTRIES}"] .download-btn`);
    const back = lastRows.length + 10;
    for (let i = BIG_FOLDER_ENTRIES - 2; i >= BIG_FOLDER_ENTRIES - 1 - back; i--) await press(page, "Shift+Tab", `a:Download ${photo(i)}`);
    await expectConsecutiveRows(page);

    // A breadcrumb leaves the big listing for a small one, built whole as before.
    await page.getByRole("button", { name: "Shared", exact: true }).click();
    await page.locator('#breadcrumb [aria-current="location"][data-path=""]').waitFor();
    await page.locator("#filesList li", { hasText: "top.txt" }).waitFor();
    assert.equal(await page.locator("#filesList li[aria-posinset]").count(), 0);
    assert.equal(await page.locator("#filesList").getAttribute("tabindex"), null);

    // Back from the big listing: the menu, and the list empty again for the next Browse.
    await page.click('#filesList li[data-path="big"]');
    await page.locator('#filesList li[aria-posinset="1"]').waitFor();
    await page.keyboard.press("End");
    await page.locator(`#filesList li[aria-posinset="${BIG_FOLDER_ENTRIES}"]`).waitFor();
    await page.focus("#backFromFiles");
    await press(page, "Enter", "h2:Choose Action");
    assert.deepEqual(await page.locator("#filesList li").allTextContents(), ["Loading files..."]);
    assert.equal(await page.locator("#filesList").evaluate((list) => list.style.paddingTop + list.style.paddingBottom), "");

    assert.deepEqual(client.errors, []);
  } finally {
    await client.context.close();
  }
});

// The place of the first row on screen, from its aria-posinset.
const firstRowOnScreen = (page) =>
  page.$$eval("#filesList > li", (rows) => Number(rows.find((li) => li.getBoundingClientRect().top >= 0)?.getAttribute("aria-posinset")));

test("a big folder keeps its place when the screen turns and its rows change height", async () => {
  const client = await openClient(browser, backend, { viewport: { width: 800, height: 600 } });
  const { page } = client;
  try {
    await approveClient(client);
    await page.click("#browseBtn");
    await page.locator("#filesList li[data-path]").first().waitFor();
    await page.click('#filesList li[data-path="big"]');
    await page.locator('#filesList li[aria-posinset="1"]').waitFor();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
    await waitFor(async () => (await firstRowOnScreen(page)) > 1000, { what: "rows of the middle on screen" });
    const wideRowHeight = await page.locator("#filesList li").nth(1).evaluate((li) => li.getBoundingClientRect().height);
    const before = await firstRowOnScreen(page);

    // Below 375 px a row stacks its link under its name.
    await page.setViewportSize({ width: 360, height: 740 });
    await waitFor(
      async () => (await page.locator("#filesList li").nth(1).evaluate((li) => li.getBoundingClientRect().height)) > wideRowHeight,
      { what: "taller rows" },
    );
    await waitFor(async () => Math.abs((await firstRowOnScreen(page)) - before) <= 1, {
      what: `row ${before} at the top of the screen, not ${await firstRowOnScreen(page)}`,
    });
    await expectConsecutiveRows(page);
    // The listing's end is where the last row ends.
    await page.keyboard.press("End");
    await page.locator(`#filesList li[aria-posinset="${BIG_FOLDER_ENTRIES}"]`).waitFor();
    const gap = await page.evaluate(() => {
      const list = document.getElementById("filesList");
      return list.getBoundingClientRect().bottom - list.lastElementChild.getBoundingClientRect().bottom;
    });
    assert.ok(Math.abs(gap) < 1, `${gap} px between the last row and the end of the list`);

    // A listing that fails after a big one leaves its message alone in the list, scrolled or not.
    await page.route(/\/api\/files$/, (route) => route.abort());
    await page.getByRole("button", { name: "Shared", exact: true }).click();
    await page.locator("#filesList li.empty-state", { hasText: "Failed to load files" }).waitFor();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.deepEqual(await page.locator("#filesList li").allTextContents(), ["Failed to load files"]);
    assert.equal(await page.locator("#filesList").evaluate((list) => list.style.paddingTop + list.style.paddingBottom), "");
    assert.deepEqual(client.errors, []);
  } finally {
    await client.context.close();
  }
});
