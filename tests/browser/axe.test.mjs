// axe-core over every state of the visitor's page at phone width: no serious or critical
// finding. The default palette is the fixed look, so colour contrast is judged in the palettes
// the page offers for it: high contrast and dark.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { after, before, test } from "./bounded.mjs";
import { Backend, approveClient, launchBrowser, openClient, writeFiles } from "./helpers.mjs";

const AXE_SCRIPT = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const PHONE = { width: 360, height: 740 };

let backend;
let browser;
before(async () => {
  backend = await Backend.start();
  await writeFiles(backend.sharedDir, { "Photos/beach.jpg": "jpg", "notes.txt": "notes" });
  await backend.startSharing();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

// The serious and critical findings on the page as it is, one line each.
async function findings(page, contrast) {
  // Colours are judged once the transitions between them have ended.
  await page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished)),
  );
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  const results = await page.evaluate(
    (rules) => window.axe.run(document, { rules }),
    contrast ? {} : { "color-contrast": { enabled: false } },
  );
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// Walks the page through its states, checking each: waiting, menu, upload view with a selection,
// an upload's result and its alert, the shared files, a subfolder, and the denied view.
async function everyState(media, contrast) {
  const states = [];
  const client = await openClient(browser, backend, { viewport: PHONE });
  const { page } = client;
  await page.emulateMedia(media);
  const check = async (state) => states.push(...(await findings(page, contrast)).map((f) => `${state}: ${f}`));
  try {
    await page.locator("#waiting").waitFor({ state: "visible" });
    await check("waiting");
    await approveClient(client);
    await check("menu");
    await page.click("#uploadBtn");
    await check("upload view");
    await page.setInputFiles("#fileInput", [{ name: "a.txt", mimeType: "text/plain", buffer: Buffer.from("a") }]);
    await check("selection");
    await page.click("#uploadBtn2");
    await page.locator("#alert.success").waitFor();
    await check("alert");
    await page.click("#backFromUpload");
    await page.click("#browseBtn");
    await page.locator('#filesList li[data-path="Photos"]').waitFor();
    await check("shared files");
    await page.click('#filesList li[data-path="Photos"]');
    await page.locator('#breadcrumb [aria-current="location"]:text-is("Photos")').waitFor();
    await check("subfolder");
  } finally {
    await client.context.close();
  }

  const refused = await openClient(browser, backend, { viewport: PHONE });
  await refused.page.emulateMedia(media);
  try {
    await backend.reject((await backend.waitForPending(refused.marker)).id);
    await refused.page.locator("#denied").waitFor({ state: "visible" });
    states.push(...(await findings(refused.page, contrast)).map((f) => `denied: ${f}`));
  } finally {
    await refused.context.close();
  }
  return states;
}

const looks = [
  { name: "the default look (contrast not judged)", media: { colorScheme: "light", contrast: "no-preference" }, contrast: false },
  { name: "high contrast", media: { colorScheme: "light", contrast: "more" }, contrast: true },
  { name: "the dark palette", media: { colorScheme: "dark", contrast: "no-preference" }, contrast: true },
  { name: "the dark palette with high contrast", media: { colorScheme: "dark", contrast: "more" }, contrast: true },
];
for (const look of looks) {
  test(`no serious or critical axe finding in any state, in ${look.name}`, async () => {
    assert.deepEqual(await everyState(look.media, look.contrast), []);
  });
}

test("a visitor who asked for less motion gets no turning spinner and no transitions", async () => {
  const client = await openClient(browser, backend, { viewport: PHONE });
  const { page } = client;
  const motion = () =>
    page.evaluate(() => ({
      spinner: getComputedStyle(document.querySelector(".spinner")).animationName,
      button: getComputedStyle(document.getElementById("uploadBtn2")).transitionDuration,
      menu: getComputedStyle(document.getElementById("uploadBtn")).transitionDuration,
    }));
  try {
    await page.locator("#waiting").waitFor({ state: "visible" });
    assert.deepEqual(await motion(), { spinner: "spin", button: "0.2s", menu: "0.2s" });
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await motion(), { spinner: "none", button: "0s", menu: "0s" });
  } finally {
    await client.context.close();
  }
});

// The owner's page has no fixed palette: its default colours are judged too.
test("no serious or critical axe finding on the owner's page, contrast included", async () => {
  await backend.stopSharing();
  const context = await browser.newContext({ viewport: PHONE });
  const page = await context.newPage();
  const states = [];
  const check = async (state) => states.push(...(await findings(page, true)).map((f) => `owner ${state}: ${f}`));
  let phone = null;
  try {
    await page.route("**/internal/ips", (route) => route.fulfill({ json: { ips: ["192.168.1.20"] } }));
    await page.goto(`http://127.0.0.1:${backend.port}/`);
    await page.locator("#liveState.live").waitFor();
    await page.locator("#sharingState", { hasText: "Sharing is off" }).waitFor();
    await check("sharing off");
    await page.fill("#port", "80");
    await page.click("#startBtn");
    await page.locator("#sharingError", { hasText: "port must be in range" }).waitFor();
    await check("refusal");
    await backend.startSharing();
    phone = await openClient(browser, backend, { viewport: PHONE });
    const pending = await backend.waitForPending(phone.marker);
    await page.locator(`#pendingList li[data-id="${pending.id}"]`).waitFor();
    await check("pending device");
    await page.locator(`#pendingList li[data-id="${pending.id}"] button.approve`).click();
    await page.locator(`#connectedList li[data-id="${pending.id}"]`).waitFor();
    await check("connected device");
  } finally {
    await phone?.context.close();
    await context.close();
  }
  assert.deepEqual(states, []);
});
