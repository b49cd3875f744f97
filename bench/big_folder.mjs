// Big folders in the visitor's page, in Debian's chromium: for a listing of N entries, the time
// from the listing's answer to the first rows on the page, the longest task while the rows are
// built (from the answer until the listing has been scrolled through to its last row), and how
// long a Back click takes to be answered (Event Timing: from the click to the next frame), at
// full speed and with the CPU slowed 4x (the DevTools protocol's CPU throttling).
// The listing is served by the page's own route, so that no folder of 100,000 files is needed
// on disk; everything else (page, session, socket) is the real backend's.
//
//   node bench/big_folder.mjs [--sizes 10000,100000] [--rates 1,4]
// PONTOON_BACKEND names the backend binary. Prints one JSON line per case.
import { Backend, approveClient, launchBrowser, openClient } from "../tests/browser/helpers.mjs";

const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return (i > 0 ? process.argv[i + 1] : fallback).split(",").map(Number);
};
const SIZES = option("--sizes", "10000,100000");
const RATES = option("--rates", "1,4");
const BUILD_LIMIT_MS = 300000;
const SCROLL_JUMPS = 20;

const listing = (n) =>
  JSON.stringify(
    Array.from({ length: n }, (_, i) => ({ name: `photo-${i}.jpg`, path: `big/photo-${i}.jpg`, size: 1000 + i, isDirectory: false })),
  );

async function measure(browser, backend, size, rate) {
  const body = listing(size);
  const client = await openClient(browser, backend, { viewport: { width: 360, height: 740 } });
  const { page, context } = client;
  try {
    await approveClient(client);
    await page.route(/\/api\/files\?path=big$/, (route) => route.fulfill({ contentType: "application/json", body }));
    await page.click("#browseBtn");
    await page.locator('#filesList li:text-is("No files in this folder")').waitFor();
    // A folder row to click, leading to the big listing.
    await page.evaluate(() => {
      document.getElementById("filesList").insertAdjacentHTML("afterbegin", '<li data-path="big"><div class="file-info">big</div></li>');
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate });
    await page.evaluate(() => {
      window.bench = { tasks: [], firstRows: null, allRows: null, events: [] };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.bench.tasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: "longtask" });
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (e.name === "click") window.bench.events.push(e.duration);
      }).observe({ type: "event", durationThreshold: 16 });
      const files = document.getElementById("filesList");
      new MutationObserver(() => {
        if (window.bench.firstRows === null && files.querySelector(".filesize")) window.bench.firstRows = performance.now();
      }).observe(files, { childList: true });
    });
    await page.click('#filesList li[data-path="big"]');
    await page.locator("#filesList .filesize").first().waitFor({ timeout: BUILD_LIMIT_MS });
    // Down the listing in jumps a frame apart, then at its end until the last entry's row is
    // on the page: the listing is built as far as anyone can scroll (a page that builds only
    // the rows near the viewport builds them on the way; one that builds them all must have).
    await page.evaluate(async (jumps) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      for (let k = 1; k <= jumps; k++) {
        window.scrollTo(0, (document.documentElement.scrollHeight * k) / jumps);
        await frame();
      }
    }, SCROLL_JUMPS);
    const lastRow = `photo-${size - 1}.jpg`;
    await page.waitForFunction(
      (last) => {
        window.scrollTo(0, document.documentElement.scrollHeight);
        return document.querySelector("#filesList > li:last-child .filename")?.textContent === last;
      },
      lastRow,
      { timeout: BUILD_LIMIT_MS, polling: 200 },
    );
    const built = await page.evaluate(() => {
      const answer = performance.getEntriesByType("resource").filter((r) => r.name.endsWith("/api/files?path=big")).at(-1);
      const b = window.bench;
      const during = b.tasks.filter((t) => t.start >= answer.responseEnd);
      return {
        firstRowsMs: b.firstRows - answer.responseEnd,
        longestTaskMs: Math.max(0, ...during.map((t) => t.duration)),
        elements: document.getElementsByTagName("*").length,
      };
    });
    await page.click("#backFromFiles");
    await page.locator("#menu").waitFor({ state: "visible" });
    await page.waitForTimeout(500); // event timing entries arrive after the frame
    const back = await page.evaluate(() => window.bench.events.at(-1) ?? 0);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    return { entries: size, cpuSlowdown: rate, ...built, backClickMs: back };
  } finally {
    await context.close();
  }
}

const backend = await Backend.start();
const browser = await launchBrowser();
try {
  await backend.startSharing();
  for (const size of SIZES) for (const rate of RATES) console.log(JSON.stringify(await measure(browser, backend, size, rate)));
} finally {
  await browser.close();
  await backend.stop();
}
