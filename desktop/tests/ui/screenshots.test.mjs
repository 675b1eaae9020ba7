// Draws every view at the window's size and the narrow layout into build/ui-screenshots/ for a
// person to look at, and checks the layout facts that a picture alone would hide.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { answer, emit, startBrowser, UI_DIR, waitForHeld } from "./support/harness.mjs";
import {
  archive, health, mounted, notices, settings, signedOut, snapshot, studio, updateStatus,
} from "./support/fixtures.mjs";

const OUTPUT = resolve(UI_DIR, "../../build/ui-screenshots");
const NARROW = { width: 480, height: 740 };

let browser;
before(async () => {
  browser = await startBrowser();
  mkdirSync(OUTPUT, { recursive: true });
});
after(() => browser.close());

const longName = "Production assets for the northern regional studio and its partners";

// name → how to reach the view from a fresh page.
const views = {
  "sign-in": { bridge: { snapshot: { value: signedOut({ pendingRevocations: true }) } } },
  "sign-in-failed": {
    bridge: { initialize: { error: "Sign in with Ferrowind in your browser to reconnect. Your settings and cached files have been kept." },
      snapshot: { value: signedOut() } },
  },
  "sign-in-pending": {
    bridge: { snapshot: { value: signedOut() }, login: { hold: true } },
    steps: async (page) => { await page.click("#browser-login"); await waitForHeld(page, "login"); },
  },
  "server-list": { bridge: { snapshot: { value: snapshot({ servers: [studio, { ...archive, name: longName }] }) } } },
  "server-list-empty": { bridge: { snapshot: { value: snapshot({ servers: [] }) } } },
  "server-list-mounted": {
    bridge: { snapshot: { value: snapshot({ servers: [studio, archive] }) } },
    steps: async (page) => {
      await page.click(".quill-service-card");
      await page.click("#cancel");
      await answer(page, "snapshot", { value: mounted({ servers: [studio, archive], connectionMessage: "Reconnecting to Studio Files in 30 seconds…" }) });
      await page.click("#refresh");
      await page.waitForSelector("#back");
    },
  },
  home: { bridge: { snapshot: { value: mounted() } }, steps: (page) => page.waitForSelector("#health .badge") },
  "home-health-error": {
    bridge: { snapshot: { value: mounted() }, health: { value: health({ used: 3 * 1024 ** 4 }) } },
    steps: (page) => page.waitForFunction(() => document.getElementById("health").textContent.startsWith("Error:")),
  },
  "mount-settings": {
    bridge: { snapshot: { value: snapshot() } },
    steps: (page) => page.click(".quill-service-card"),
  },
  settings: {
    bridge: { snapshot: { value: mounted({ writeAuthorized: false, pendingRevocations: true }) } },
    steps: (page) => page.click("#settings-nav"),
  },
  "settings-linux": {
    bridge: { snapshot: { value: snapshot({ platform: "linux", settings: settings({ drive: "/home/ada/Ferrowind", readOnly: true }) }) } },
    steps: (page) => page.click("#settings-nav"),
  },
  updates: {
    bridge: { snapshot: { value: snapshot() } },
    steps: async (page) => {
      await emit(page, "navigate", "updates");
      await emit(page, "update-state", updateStatus({ phase: "downloading", version: "0.3.5", message: "Downloading update…",
        downloaded: 19 * 1024 ** 2, total: 48 * 1024 ** 2, previousResult: "Ferrowind Mount 0.3.3 was installed." }));
    },
  },
  "updates-available": {
    bridge: { snapshot: { value: snapshot() },
      update_status: { value: updateStatus({ phase: "available", version: "0.3.5", message: "Ferrowind Mount 0.3.5 is available." }) } },
    steps: async (page) => { await emit(page, "navigate", "updates"); await page.waitForSelector("#install-update:not([hidden])"); },
  },
  licences: {
    bridge: { snapshot: { value: signedOut() },
      license_notices: { value: notices.map((notice) => ({ ...notice, text: `${notice.title}\n\n${"Permission is granted to use, copy and share this component. ".repeat(40)}` })) } },
    steps: async (page) => {
      await page.click("#licenses-nav");
      await page.click(".license-notice >> nth=0 >> summary");
    },
  },
};

async function capture(name, { bridge, steps }, size, suffix = "") {
  const page = await browser.open({ bridge, size });
  if (steps) await steps(page);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => !document.getElementById("licenses-nav").disabled || document.getElementById("cancel-login"));
  await page.screenshot({ path: join(OUTPUT, `${name}${suffix}.png`), fullPage: true });
  return page;
}

const style = (page, selector, property) =>
  page.locator(selector).first().evaluate((element, name) => getComputedStyle(element)[name], property);

test("every view at the window size", async () => {
  for (const [name, view] of Object.entries(views)) {
    const page = await capture(name, view);
    assert.equal(await style(page, "body", "backgroundColor"), "rgb(23, 28, 33)", name);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 880, `${name} does not widen the page`);
    await page.close();
  }
});

test("the narrow layout", async () => {
  for (const name of ["sign-in", "sign-in-failed", "server-list", "home", "settings", "updates"]) {
    const page = await capture(name, views[name], NARROW, "-narrow");
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), NARROW.width, name);
    if (await page.locator("#app .actions").count()) assert.equal(await style(page, "#app .actions", "flexWrap"), "wrap", name);
    await page.close();
  }
});

test("the layout keeps the colours and sizes of the desktop theme", async () => {
  const page = await browser.open({ bridge: { snapshot: { value: mounted({ connectionMessage: "Reconnecting…" }) } } });
  const checks = [
    ["header", "height", "64px"],
    ["header", "borderBottomColor", "rgb(43, 49, 56)"],
    ["#app", "maxWidth", "760px"],
    ["#message", "borderLeftColor", "rgb(240, 219, 7)"],
    ["#message", "borderLeftWidth", "3px"],
    ["#message", "backgroundColor", "rgb(30, 35, 40)"],
    ["#open-drive", "backgroundColor", "rgb(18, 242, 29)"],
    ["#disconnect", "backgroundColor", "rgb(59, 69, 78)"],
    ["#disconnect", "borderRadius", "4px"],
    ["#app h2", "fontSize", "30px"],
    ["#app h2", "fontFamily", '"Plus Jakarta Sans", "Segoe UI", Tahoma, Geneva, Verdana, sans-serif'],
    ["footer", "color", "rgb(152, 161, 169)"],
    [".mount-health", "backgroundColor", "rgb(30, 35, 40)"],
    [".panel-mount-brand", "width", "130px"],
  ];
  for (const [selector, property, expected] of checks) {
    assert.equal(await style(page, selector, property), expected, `${selector} ${property}`);
  }
  await page.click("#settings-nav");
  assert.equal(await style(page, "#cache", "backgroundColor"), "rgb(21, 26, 30)");
  assert.equal(await style(page, ".switch-label", "width"), "56px");
  assert.equal(await style(page, "#startup", "opacity"), "0");
  await page.close();

  const signedOutPage = await browser.open({ bridge: { snapshot: { value: signedOut() } } });
  assert.equal(await style(signedOutPage, "header", "display"), "none");
  assert.equal(await style(signedOutPage, ".login-logo", "width"), "250px");
  assert.equal(await style(signedOutPage, ".form-container", "maxWidth"), "440px");
  await signedOutPage.close();
});

test("without the heading font the headings fall back to Inter", async () => {
  const page = await browser.open({ bridge: { snapshot: { value: signedOut() } } });
  await page.evaluate(() => document.querySelector('link[href="fonts.css"]').remove());
  const family = await style(page, "#app h2", "fontFamily");
  assert.ok(family.startsWith("Inter"), family);
  assert.ok(await page.evaluate(() => document.fonts.check('30px Inter')));
  await page.close();
});
