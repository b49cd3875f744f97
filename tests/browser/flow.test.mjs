// Arrival of a device: waiting, approval, rejection, reload, reconnect and the device name.
import assert from "node:assert/strict";
import { describe } from "node:test";
import { beforeEach, test } from "./bounded.mjs";
import { approveClient, browserSuite, visibleCards, waitFor } from "./helpers.mjs";

const suite = browserSuite();
let backend;
beforeEach(() => ({ backend } = suite));

describe("arrival", () => {
  test("no card shows until the status is known, then the waiting view", async () => {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const logs = [];
    const client = await suite.open({
      beforeLoad: async (page) => {
        page.on("console", (msg) => logs.push(msg.text()));
        await page.route("**/api/status", async (route) => {
          await released;
          await route.continue();
        });
      },
    });
    const { page } = client;
    try {
      // The socket is not held back: the device is announced while the status is still open.
      const pending = await backend.waitForPending(client.marker);
      assert.deepEqual(await visibleCards(page), []);
      assert.equal(await page.locator(".header h1").textContent(), "Pontoon");
      await page.locator(".header").waitFor({ state: "visible" });

      release();
      await page.locator("#waiting").waitFor({ state: "visible" });
      assert.deepEqual(await visibleCards(page), ["waiting"]);
      assert.equal(await page.locator("#waiting h2").textContent(), "Waiting for approval...");
      assert.equal(await page.locator("#alert").isVisible(), false);
      await waitFor(() => logs.includes("WS connected"), { what: "the console line" });

      const userAgent = await page.evaluate(() => navigator.userAgent);
      assert.equal(pending.device, "Chrome on Linux");
      assert.equal(pending.user_agent, userAgent);
      assert.equal(pending.ip, "127.0.0.1");
      assert.deepEqual(client.errors, []);
    } finally {
      release();
      await client.context.close();
    }
  });

  test("approval switches to the menu and stores the token in the session cookie", async () => {
    // Records what the page writes to document.cookie, attributes included.
    const recordCookieWrites = (page) =>
      page.addInitScript(() => {
        const native = Object.getOwnPropertyDescriptor(Document.prototype, "cookie");
        window.cookieWrites = [];
        Object.defineProperty(document, "cookie", {
          get: () => native.get.call(document),
          set: (value) => {
            window.cookieWrites.push(value);
            native.set.call(document, value);
          },
        });
      });
    const client = await suite.open({ beforeLoad: recordCookieWrites });
    await client.page.locator("#waiting").waitFor({ state: "visible" });
    const { id, token } = await approveClient(client);
    assert.deepEqual(await visibleCards(client.page), ["menu"]);
    assert.deepEqual(await client.page.evaluate(() => window.cookieWrites), [`session_id=${token}; path=/; SameSite=Lax`]);

    const cookies = await client.context.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].name, "session_id");
    assert.equal(cookies[0].value, token);
    assert.equal(cookies[0].path, "/");
    assert.equal(cookies[0].sameSite, "Lax");
    assert.equal(cookies[0].expires, -1, "a cookie for the browser session only");

    const connected = await backend.connected();
    assert.ok(connected.some((c) => c.id === id && c.session_id === token));

    // A second tab finds the session valid and opens on the menu, yet announces itself anew.
    const second = await client.context.newPage();
    await second.goto(backend.lanUrl + "/");
    await second.locator("#menu").waitFor({ state: "visible" });
    assert.deepEqual(await visibleCards(second), ["menu"]);
    await waitFor(async () => (await backend.pending()).some((c) => c.user_agent.endsWith(client.marker)), {
      what: "the second tab's announcement",
    });
  });

  test("rejection shows the denied view", async () => {
    const client = await suite.open();
    const pending = await backend.waitForPending(client.marker);
    await backend.reject(pending.id);
    await client.page.locator("#denied").waitFor({ state: "visible" });
    assert.deepEqual(await visibleCards(client.page), ["denied"]);
    assert.equal(await client.page.locator("#denied h2").textContent(), "Connection denied");
    assert.equal(await client.page.locator("#denied .denied").isVisible(), true);
  });

  test("a reload after approval ends the session and waits as a new pending device", async () => {
    const client = await suite.open();
    const { id, token } = await approveClient(client);
    await client.page.reload();
    await client.page.locator("#waiting").waitFor({ state: "visible" });
    assert.deepEqual(await visibleCards(client.page), ["waiting"]);

    const again = await waitFor(async () => (await backend.pending()).find((c) => c.user_agent.endsWith(client.marker) && c.id !== id), {
      what: "the reloaded page's announcement",
    });
    assert.notEqual(again.id, id);
    assert.ok(!(await backend.connected()).some((c) => c.session_id === token), "the old session is gone");
    // The cookie stays, but it no longer opens the menu.
    assert.equal((await client.context.cookies())[0]?.value, token);
  });

  test("a closed socket is reopened after three seconds as a new pending device", async () => {
    const client = await suite.open();
    const first = await backend.waitForPending(client.marker);
    const closedAt = Date.now();
    await client.page.evaluate(() => ws.close());
    await waitFor(async () => !(await backend.pending()).some((c) => c.id === first.id), { what: "the old announcement to go" });
    const second = await waitFor(
      async () => (await backend.pending()).find((c) => c.user_agent.endsWith(client.marker) && c.id !== first.id),
      { what: "the new announcement", timeout: 15000 },
    );
    const delay = Date.now() - closedAt;
    assert.notEqual(second.id, first.id);
    assert.ok(delay >= 2900, `reconnected after ${delay} ms`);
    assert.deepEqual(await visibleCards(client.page), ["waiting"]);
  });
});

describe("device name from the user agent", () => {
  // The first matching word wins in each table, so the order of the tests is what is checked.
  const cases = [
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0", "Edge on Windows 10/11"],
    ["Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 OPR/105.0", "Opera on Windows 7"],
    ["Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Firefox on Android"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36", "Chrome on Android"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1", "Safari on iOS"],
    ["Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/604.1", "Safari on iOS"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15", "Safari on macOS"],
    ["Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"],
    ["Mozilla/5.0 (X11; CrOS x86_64) SomeBrowser/1.0", "Browser on Unknown OS"],
  ];
  for (const [userAgent, device] of cases) {
    test(device, async () => {
      const client = await suite.open({ userAgent });
      const pending = await backend.waitForPending(client.marker);
      assert.equal(pending.device, device);
      assert.equal(pending.user_agent, userAgent + client.marker);
    });
  }
});
