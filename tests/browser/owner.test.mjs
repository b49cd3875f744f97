// The owner's page on the internal port, beside phone pages on the LAN port: sharing on and off,
// QR codes read back by zbarimg, devices with their verification codes, live transfers and the
// history, layout and contrast, and outside text shown as text.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { describe } from "node:test";
import { after, before, test } from "./bounded.mjs";
import { ARTIFACTS, Backend, approveClient, freePort, launchBrowser, openClient, waitFor } from "./helpers.mjs";

// Addresses the page is given instead of this machine's, so that the test knows the URLs.
const IPS = ["192.168.1.20", "10.0.0.5"];

let backend;
let browser;
before(async () => {
  backend = await Backend.start();
  browser = await launchBrowser();
  await fs.mkdir(ARTIFACTS, { recursive: true });
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

async function openOwner({ viewport = { width: 1280, height: 900 }, beforeLoad } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err));
  await page.route("**/internal/ips", (route) => route.fulfill({ json: { ips: IPS } }));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`http://127.0.0.1:${backend.port}/`);
  await page.locator("#liveState.live").waitFor();
  return { context, page, errors };
}

const text = (locator) => locator.textContent();

// The verification code as both pages compute it, for a client id.
const codeOn = (page, id) => page.evaluate((clientId) => verificationCode(clientId), id);

describe("owner's page", () => {
  test("starts sharing from the page, shows the API's refusal as it is, and stops", async () => {
    const { context, page, errors } = await openOwner();
    try {
      await page.locator("#sharingState", { hasText: "Sharing is off" }).waitFor();
      await page.fill("#port", "80");
      await page.click("#startBtn");
      await page.locator("#sharingError", { hasText: "Invalid config: port must be in range 1000-10000" }).waitFor();
      assert.equal((await backend.api("GET", "/internal/status")).json.running, false);

      const port = await freePort();
      await page.fill("#port", String(port));
      await page.fill("#sharedDir", backend.sharedDir);
      await page.fill("#uploadDir", backend.uploadDir);
      await page.click("#startBtn");
      await page.locator("#sharingState", { hasText: `Sharing is on, on port ${port}` }).waitFor();
      await page.locator("#sharingError").waitFor({ state: "hidden" });
      const status = (await backend.api("GET", "/internal/status")).json;
      assert.deepEqual([status.running, status.port, status.shared_dir, status.upload_dir], [true, port, backend.sharedDir, backend.uploadDir]);
      await page.locator("#addresses figure").first().waitFor();
      assert.deepEqual(await page.locator("#addresses figcaption").allTextContents(), IPS.map((ip) => `http://${ip}:${port}/`));

      await page.click("#stopBtn");
      await page.locator("#sharingState", { hasText: "Sharing is off" }).waitFor();
      assert.equal((await backend.api("GET", "/internal/status")).json.running, false);
      assert.equal(await page.locator("#addresses figure").count(), 0);

      // A start by another controller reaches the page too.
      await backend.startSharing();
      await page.locator("#sharingState", { hasText: `Sharing is on, on port ${backend.lanPort}` }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the QR codes decode to the URLs shown beside them, the most likely one first and largest", async () => {
    await backend.startSharing();
    const { context, page } = await openOwner();
    try {
      const figures = page.locator("#addresses figure");
      await waitFor(async () => (await figures.count()) === IPS.length, { what: "both addresses" });
      await page.locator("#addresses img.qr").evaluateAll((imgs) => Promise.all(imgs.map((img) => img.decode())));
      const sizes = [];
      for (let i = 0; i < IPS.length; i++) {
        const img = figures.nth(i).locator("img.qr");
        const file = path.join(ARTIFACTS, `owner-qr-${i}.png`);
        await img.screenshot({ path: file });
        const decoded = execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" }).trim();
        assert.equal(decoded, await text(figures.nth(i).locator("figcaption")));
        assert.equal(decoded, `http://${IPS[i]}:${backend.lanPort}/`);
        sizes.push((await img.boundingBox()).width);
      }
      assert.ok(sizes[0] >= 2 * sizes[1], `first code ${sizes[0]} px, second ${sizes[1]} px`);
    } finally {
      await context.close();
    }
  });

  test("a phone waits with the code the owner sees, and Approve lets it in", async () => {
    await backend.startSharing();
    const owner = await openOwner();
    const phone = await openClient(browser, backend);
    try {
      const pending = await backend.waitForPending(phone.marker);
      const row = owner.page.locator(`#pendingList li[data-id="${pending.id}"]`);
      await row.waitFor();
      await phone.page.locator("#verifyCode").waitFor({ state: "visible" });
      await phone.page.screenshot({ path: path.join(ARTIFACTS, "phone-waiting-code.png") });
      const shown = await text(phone.page.locator("#verifyDigits"));
      assert.match(shown, /^\d{4}$/);
      assert.equal(await text(row.locator(".code-digits")), shown);
      assert.equal(await codeOn(phone.page, pending.id), await codeOn(owner.page, pending.id));
      // A fixed example pins the function (FNV-1a of the id's bytes, modulo 10000).
      assert.equal(await codeOn(phone.page, "123e4567-e89b-42d3-a456-426614174000"), "8802");
      assert.equal(await codeOn(owner.page, "123e4567-e89b-42d3-a456-426614174000"), "8802");
      assert.equal(await text(row.locator(".device-name")), pending.device);
      assert.deepEqual(await row.locator(".device-meta").allTextContents(), [pending.ip, pending.user_agent]);

      await row.locator("button.approve").click();
      await phone.page.locator("#menu").waitFor({ state: "visible" });
      await owner.page.locator(`#connectedList li[data-id="${pending.id}"]`).waitFor();
      assert.equal(await row.count(), 0);
      assert.deepEqual(owner.errors, []);
    } finally {
      await phone.context.close();
      await owner.context.close();
    }
  });

  test("Reject shows the phone its refusal; a decision by another controller shows live", async () => {
    await backend.startSharing();
    const owner = await openOwner();
    const refused = await openClient(browser, backend);
    const other = await openClient(browser, backend);
    try {
      const pending = await backend.waitForPending(refused.marker);
      const row = owner.page.locator(`#pendingList li[data-id="${pending.id}"]`);
      await row.locator("button.reject").click();
      await refused.page.locator("#denied").waitFor({ state: "visible" });
      await waitFor(async () => (await row.count()) === 0, { what: "the rejected row to go" });

      const second = await backend.waitForPending(other.marker);
      await owner.page.locator(`#pendingList li[data-id="${second.id}"]`).waitFor();
      await backend.approve(second.id);
      await owner.page.locator(`#connectedList li[data-id="${second.id}"]`).waitFor();
      await waitFor(async () => (await owner.page.locator(`#pendingList li[data-id="${second.id}"]`).count()) === 0, { what: "the approved row to leave the waiting list" });
    } finally {
      await refused.context.close();
      await other.context.close();
      await owner.context.close();
    }
  });

  test("a throttled upload moves its progress bar and then appears in the history", async () => {
    await backend.startSharing();
    const owner = await openOwner();
    const phone = await openClient(browser, backend);
    try {
      await approveClient(phone);
      const cdp = await phone.context.newCDPSession(phone.page);
      await cdp.send("Network.enable");
      await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
      await phone.page.click("#uploadBtn");
      await phone.page.setInputFiles("#fileInput", { name: "slow <b>clip</b>.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(768 * 1024, 7) });
      await phone.page.click("#uploadBtn2");

      const bar = owner.page.locator("#activeList li.transfer progress");
      const seen = new Set();
      await waitFor(
        async () => {
          if ((await bar.count()) === 1) {
            const value = await bar.evaluate((el) => el.value);
            if (value > 0 && value < 100) seen.add(value);
          }
          return seen.size >= 2;
        },
        { what: "two values of the progress bar on its way", interval: 100 },
      );
      const item = owner.page.locator("#activeList li.transfer");
      assert.equal(await text(item.locator(".transfer-name")), "↑ slow bclipb.bin");
      assert.match(await text(item.locator(".transfer-meta")), /^from Chrome on Linux$/);
      assert.match(await text(item.locator(".transfer-amount")), / of 768\.\d KB · [\d.]+ (B|KB|MB)\/s$/);

      await phone.page.locator("#alert", { hasText: "1 file(s) uploaded successfully" }).waitFor();
      const first = owner.page.locator("#historyBody tr").first();
      await first.locator("td", { hasText: "slow bclipb.bin" }).waitFor();
      assert.deepEqual((await first.locator("td").allTextContents()).slice(1), ["↑ Upload", "slow bclipb.bin", "768.0 KB", "Chrome on Linux"]);
      await owner.page.locator("#activeList li.transfer.done").waitFor();
    } finally {
      await phone.context.close();
      await owner.context.close();
    }
  });

  test("the history pages through activity.json, newest first", async () => {
    const { context, page } = await openOwner();
    try {
      const total = (await backend.api("GET", "/internal/activity")).json.total;
      // Eleven downloads of a small offered file fill more than one page of ten.
      await backend.startSharing();
      const phone = await openClient(browser, backend);
      await approveClient(phone);
      await fs.writeFile(path.join(backend.root, "offer.txt"), "offered");
      await backend.api("PUT", "/internal/send-files", { files: [path.join(backend.root, "offer.txt")] });
      await page.locator("#offeredList .offered-name", { hasText: "offer.txt" }).waitFor();
      for (let i = 0; i < 11; i++) {
        assert.equal(await phone.page.evaluate(() => fetch("/api/files/offer.txt").then((r) => r.text())), "offered");
      }
      await phone.context.close();
      const all = total + 11;
      await page.locator("#historyPage", { hasText: `1–10 of ${all}` }).waitFor();
      assert.equal(await page.locator("#newerBtn").isDisabled(), true);
      await page.click("#olderBtn");
      await page.locator("#historyPage", { hasText: `11–${all} of ${all}` }).waitFor();
      assert.equal(await page.locator("#olderBtn").isDisabled(), true);
      await page.click("#newerBtn");
      await page.locator("#historyPage", { hasText: `1–10 of ${all}` }).waitFor();
      assert.deepEqual((await page.locator("#historyBody tr").first().locator("td").allTextContents()).slice(1, 3), ["↓ Download", "offer.txt"]);

      await page.click("#clearOffer");
      await page.locator("#offeredList li.empty").waitFor();
      assert.deepEqual((await backend.api("GET", "/internal/send-files")).json.files, []);
      await page.fill("#offerPath", "relative/path.txt");
      await page.click("#offerBtn");
      await page.locator("#offerError", { hasText: "Not offered: relative/path.txt" }).waitFor();
    } finally {
      await context.close();
    }
  });

  test("the event stream reconnects by itself and the page catches up", async () => {
    await backend.startSharing();
    const streams = [];
    const owner = await openOwner({
      beforeLoad: (page) =>
        page.routeWebSocket(/\/internal\/ws\/events/, (ws) => {
          streams.push(ws);
          ws.connectToServer();
        }),
    });
    try {
      assert.equal(streams.length, 1);
      assert.match(streams[0].url(), /\/internal\/ws\/events\?progress=1$/);
      await streams[0].close();
      await owner.page.locator("#liveState", { hasText: "Reconnecting…" }).waitFor();
      // A device arriving while the page has no stream is shown once the stream is back.
      const phone = await openClient(browser, backend);
      const pending = await backend.waitForPending(phone.marker);
      await owner.page.locator("#liveState.live").waitFor();
      assert.equal(streams.length, 2);
      await owner.page.locator(`#pendingList li[data-id="${pending.id}"]`).waitFor();
      await phone.context.close();
      await waitFor(async () => (await owner.page.locator(`#pendingList li[data-id="${pending.id}"]`).count()) === 0, { what: "the departed phone to go" });
    } finally {
      await owner.context.close();
    }
  });

  test("Approve and remember lets the phone in again after a reload without asking", async () => {
    await backend.startSharing();
    const owner = await openOwner();
    const phone = await openClient(browser, backend);
    try {
      const pending = await backend.waitForPending(phone.marker);
      await owner.page.locator(`#pendingList li[data-id="${pending.id}"] button.remember`).click();
      await phone.page.locator("#menu").waitFor({ state: "visible" });
      await phone.page.reload();
      await phone.page.locator("#menu").waitFor({ state: "visible" });
      const again = await waitFor(async () => (await backend.connected()).find((c) => c.user_agent.endsWith(phone.marker) && c.id !== pending.id), {
        what: "the device approved again",
      });
      await owner.page.locator(`#connectedList li[data-id="${again.id}"]`).waitFor();
      assert.equal(await owner.page.locator("#pendingList li.device").count(), 0);
    } finally {
      await phone.context.close();
      await owner.context.close();
    }
  });

  test("device names, user agents and file names holding markup show as text", async () => {
    await backend.startSharing();
    const owner = await openOwner();
    const MARKUP = '<img src=x onerror="window.injected=1"><b id="injected">bold</b>';
    const intruder = await browser.newContext();
    try {
      const page = await intruder.newPage();
      await page.goto(backend.lanUrl + "/style.css");
      await page.evaluate(
        ({ markup }) =>
          new Promise((resolve) => {
            const ws = new WebSocket(`ws://${location.host}/ws/client`);
            ws.onopen = () => ws.send(JSON.stringify({ device: markup, ip: "", user_agent: markup }));
            ws.onmessage = () => resolve();
            window.keep = ws;
          }),
        { markup: MARKUP },
      );
      const row = owner.page.locator("#pendingList li.device", { hasText: "bold" });
      await row.waitFor();
      assert.equal(await text(row.locator(".device-name")), MARKUP);
      assert.equal(await text(row.locator(".device-meta").nth(1)), MARKUP);
      assert.equal(await owner.page.locator("#injected").count(), 0);
      assert.equal(await owner.page.evaluate(() => window.injected), undefined);
      assert.equal(await owner.page.locator("#pendingList img").count(), 0);
    } finally {
      await intruder.close();
      await owner.context.close();
    }
  });

  for (const width of [1280, 768]) {
    test(`layout and contrast at ${width} px`, async () => {
      await backend.startSharing();
      const { context, page } = await openOwner({ viewport: { width, height: 900 } });
      try {
        await page.locator("#addresses figure").first().waitFor();
        await page.screenshot({ path: path.join(ARTIFACTS, `owner-${width}.png`), fullPage: true });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
        const sharing = await page.locator("#sharingCard").boundingBox();
        const connect = await page.locator("#connectCard").boundingBox();
        const transfers = await page.locator("#transfersCard").boundingBox();
        if (width === 1280) {
          assert.equal(Math.round(connect.y), Math.round(sharing.y), "sharing and connect cards side by side");
          assert.ok(connect.x > sharing.x + sharing.width);
          assert.ok(transfers.width > 2 * sharing.width, "the transfers card spans both columns");
        } else {
          assert.ok(connect.y >= sharing.y + sharing.height, "cards stacked in one column");
          assert.equal(Math.round(connect.x), Math.round(sharing.x));
        }
        const qr = await page.locator("#addresses figure.primary img").boundingBox();
        assert.ok(qr.x >= 0 && qr.x + qr.width <= width, "the main QR code is inside the window");

        const failures = await page.evaluate(lowContrastTexts);
        assert.deepEqual(failures, []);
      } finally {
        await context.close();
      }
    });
  }
});

// Every visible element with text of its own whose colour has less than 4.5:1 contrast against
// the first opaque background behind it (disabled controls are exempt).
function lowContrastTexts() {
  const parse = (c) => c.match(/[\d.]+/g).map(Number);
  const luminance = ([r, g, b]) => {
    const channel = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const background = (el) => {
    for (let node = el; node; node = node.parentElement) {
      const rgba = parse(getComputedStyle(node).backgroundColor);
      if (rgba.length < 4 || rgba[3] === 1) return rgba.slice(0, 3);
    }
    return [255, 255, 255];
  };
  const failures = [];
  for (const el of document.body.querySelectorAll("*")) {
    const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    if (!own || el.closest(":disabled") || el.closest("[hidden]") || !el.checkVisibility()) continue;
    const fg = luminance(parse(getComputedStyle(el).color));
    const bg = luminance(background(el));
    const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
    if (ratio < 4.5) failures.push(`${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 30)}": ${ratio.toFixed(2)}`);
  }
  return failures;
}
