// The page's layout at phone, small tablet, tablet and desktop widths, read from element boxes.
// One screenshot per width is kept in artifacts/ for a person to look at.
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { describe } from "node:test";
import { before, test } from "./bounded.mjs";
import { ARTIFACTS, browserSuite, visibleCards, writeFiles } from "./helpers.mjs";

const LONG_NAME = "a-very-long-file-name-that-keeps-going-well-past-the-width-of-any-phone-screen-2024-final.pdf";
const DEEP = ["Projects 2024", "Quarterly reports", "Final drafts", "Approved by the board", "Archive"];

const suite = browserSuite({
  prepare: ({ sharedDir }) =>
    writeFiles(sharedDir, {
      [`Documents/${LONG_NAME}`]: "x".repeat(123456),
      "Documents/notes.txt": "notes",
      [`Documents/${DEEP.join("/")}/last.txt`]: "last",
    }),
});
before(() => fs.mkdir(ARTIFACTS, { recursive: true }));

const near = (actual, expected, what, tolerance = 1) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not ${expected}`);

const box = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, "element has a box");
  return { ...b, right: b.x + b.width, bottom: b.y + b.height };
};

async function openFolder(page, name) {
  await page.click(`#filesList li[data-path$="${name}"]`);
  await page.locator(`#breadcrumb .breadcrumb-item:text-is("${name}")`).waitFor();
}

const widths = [
  // width, container padding, card padding, h1 size, header icon, menu stacked, link on its own line
  { width: 375, pad: 12, cardPad: 16, h1: 17.6, icon: 40, stacked: true, linkBelow: true },
  { width: 500, pad: 16, cardPad: 16, h1: 20, icon: 40, stacked: true, linkBelow: false },
  { width: 768, pad: 16, cardPad: 16, h1: 20, icon: 48, stacked: false, linkBelow: false },
  { width: 1280, pad: 24, cardPad: 24, h1: 24, icon: 48, stacked: false, linkBelow: false },
];

describe("layout", () => {
  for (const w of widths) {
    test(`${w.width} px wide`, async () => {
      const client = await suite.openApproved("menu", { viewport: { width: w.width, height: 900 } });
      const { page } = client;
      assert.deepEqual(await visibleCards(page), ["menu"]);
      assert.equal(await page.locator("#alert").isVisible(), false);

      // Container, header and card: centred column of at most 600 px with the padding of this width.
      const viewport = await page.evaluate(() => document.documentElement.clientWidth);
      const column = Math.min(viewport, 600);
      const header = await box(page.locator(".header"));
      near(header.x, (viewport - column) / 2 + w.pad, "header left");
      near(header.width, column - 2 * w.pad, "header width");
      const icon = await box(page.locator(".header-icon"));
      near(icon.width, w.icon, "header icon width");
      near(icon.height, w.icon, "header icon height");
      const h1 = await page.locator(".header h1").evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
      near(h1, w.h1, "heading size", 0.05);

      const card = await box(page.locator("#menu"));
      const grid = await box(page.locator(".menu-grid"));
      near(grid.x - card.x, w.cardPad, "card padding");
      const upload = await box(page.locator("#uploadBtn"));
      const browse = await box(page.locator("#browseBtn"));
      near(upload.width, browse.width, "menu buttons of equal width");
      if (w.stacked) {
        near(upload.x, browse.x, "stacked menu buttons share their left edge");
        near(browse.y, upload.bottom + 12, "second menu button below the first");
        near(upload.width, grid.width, "stacked menu button width");
      } else {
        near(upload.y, browse.y, "menu buttons side by side");
        near(browse.x, upload.right + 12, "second menu button right of the first");
      }

      // The upload button spans the view at every width.
      await page.click("#uploadBtn");
      const drop = await box(page.locator("#dropZone"));
      const send = await box(page.locator("#uploadBtn2"));
      near(send.x, drop.x, "upload button left");
      near(send.width, drop.width, "upload button width");
      await page.click("#backFromUpload");

      await page.click("#browseBtn");
      await page.locator('#filesList li[data-path="Documents"]').waitFor();
      await openFolder(page, "Documents");
      const longRow = page.locator("#filesList li", { hasText: LONG_NAME });
      const shortRow = page.locator("#filesList li", { hasText: "notes.txt" });
      await longRow.waitFor();

      // A long name stays on one line and ends in an ellipsis inside its row.
      const name = longRow.locator(".filename");
      const style = await name.evaluate((el) => {
        const s = getComputedStyle(el);
        return { whiteSpace: s.whiteSpace, textOverflow: s.textOverflow, cut: el.scrollWidth > el.clientWidth, line: parseFloat(s.lineHeight) };
      });
      assert.deepEqual({ ...style, line: undefined }, { whiteSpace: "nowrap", textOverflow: "ellipsis", cut: true, line: undefined });
      const nameBox = await box(name);
      near(nameBox.height, style.line, "one line of name");
      const row = await box(longRow);
      assert.ok(nameBox.right <= row.right - 16 + 0.5, "the name stays inside its row");

      const link = await box(longRow.locator(".download-btn"));
      const shortLink = await box(shortRow.locator(".download-btn"));
      if (w.linkBelow) {
        near(link.x, row.x + 16, "download link left");
        near(link.width, row.width - 32, "download link spans the row");
        assert.ok(link.y >= nameBox.bottom, "download link below the name");
        const centred = await longRow.locator(".download-btn").evaluate((el) => getComputedStyle(el).textAlign);
        assert.equal(centred, "center");
      } else {
        near(link.right, row.right - 16, "download link at the row's end");
        assert.ok(link.y < nameBox.bottom && link.bottom > nameBox.y, "download link beside the name");
        near(link.width, shortLink.width, "download link keeps its size beside a long name");
        assert.ok(nameBox.right <= link.x, "the name ends before the link");
      }

      await page.mouse.move(0, 0); // no hovered row in the picture, its fade finished at once
      await page.screenshot({ path: path.join(ARTIFACTS, `layout-${w.width}.png`), fullPage: true, animations: "disabled" });

      // A deep folder path keeps the breadcrumb on one line; on a phone it scrolls sideways.
      for (const folder of DEEP) await openFolder(page, folder);
      const crumbs = await page.locator("#breadcrumb").evaluate((bar) => ({
        tops: new Set(Array.from(bar.children, (el) => Math.round(el.getBoundingClientRect().top + el.offsetHeight / 2))).size,
        scrolls: bar.scrollWidth > bar.clientWidth,
        overflowX: getComputedStyle(bar).overflowX,
      }));
      assert.equal(crumbs.tops, 1, "breadcrumb items on one line");
      assert.equal(crumbs.overflowX, "auto");
      if (w.width <= 500) assert.equal(crumbs.scrolls, true, "the deep breadcrumb scrolls");
      assert.deepEqual(client.errors, []);
    });
  }
});
