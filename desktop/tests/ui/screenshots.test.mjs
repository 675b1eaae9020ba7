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
// 300 characters without a space or any other place to break a line.
const unbroken = (stem) => stem.repeat(Math.ceil(300 / stem.length)).slice(0, 300);
const unbrokenServer = { id: "srv-long", name: unbroken("NorthernRegionalStudio"), host: unbroken("studio-north.ferrowind.test") };
const unbrokenMount = { server: unbrokenServer.name, drive: "M:", cacheDirectory: unbroken("C:\\FerrowindCache") };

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
  "home-unbroken-names": {
    bridge: { snapshot: { value: mounted({ servers: [unbrokenServer], mounted: unbrokenMount,
      settings: settings({ cacheDirectory: unbrokenMount.cacheDirectory }) }) } },
    steps: (page) => page.waitForSelector("#health .badge"),
  },
  "server-list-unbroken-names": { bridge: { snapshot: { value: snapshot({ servers: [unbrokenServer, studio] }) } } },
  "mount-settings-unbroken-names": {
    bridge: { snapshot: { value: snapshot({ servers: [unbrokenServer], settings: settings({ cacheDirectory: unbrokenMount.cacheDirectory }) }) } },
    steps: (page) => page.click(".quill-service-card"),
  },
  "settings-unbroken-names": {
    bridge: { snapshot: { value: mounted({ mounted: unbrokenMount, settings: settings({ cacheDirectory: unbrokenMount.cacheDirectory }) }) } },
    steps: (page) => page.click("#settings-nav"),
  },
  "updates-unbroken-result": {
    bridge: { snapshot: { value: snapshot() },
      update_status: { value: updateStatus({ previousResult: unbroken("InstallerResult") }) } },
    steps: async (page) => { await emit(page, "navigate", "updates"); await page.waitForSelector("#update-status .caption"); },
  },
  "home-keyboard-focus": {
    bridge: { snapshot: { value: mounted() } },
    steps: async (page) => { await page.focus("#switch"); await page.keyboard.press("Tab"); },
  },
  "sign-in-keyboard-focus": {
    bridge: { snapshot: { value: signedOut() } },
    steps: async (page) => { await page.focus("#login-readonly"); await page.keyboard.press("Tab"); },
  },
  "heading-keyboard-focus": {
    bridge: { snapshot: { value: mounted() } },
    steps: async (page) => {
      await answer(page, "snapshot", { value: snapshot() });
      await page.focus("#disconnect");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.textContent === "Select Server");
    },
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
  for (const name of ["sign-in", "sign-in-failed", "server-list", "home", "settings", "updates", "home-unbroken-names",
    "mount-settings-unbroken-names"]) {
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

test("a server card keeps a long host and name on one line each inside its body", async () => {
  const page = await browser.open({ bridge: views["server-list-unbroken-names"].bridge });
  const card = page.locator(".quill-service-card").first();
  const body = await card.locator(".quill-service-card-body").boundingBox();
  for (const part of [".quill-service-card-status-label", ".quill-service-card-status-title"]) {
    const box = await card.locator(part).boundingBox();
    assert.ok(box.y + box.height <= body.y + body.height && box.x + box.width <= body.x + body.width, part);
    assert.equal(await style(page, part, "textOverflow"), "ellipsis", part);
  }
  await page.close();
});

// WCAG's contrast ratio of two opaque colours given as [r, g, b].
function contrast(first, second) {
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((value) => {
      const channel = value / 255;
      return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

// Tabs through the page and reads, for each button that takes the focus, the ring its focus draws
// once its transition has ended.
async function focusRings(page) {
  const rings = [];
  for (let step = 0; step < 12; step += 1) {
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(async () => {
      const element = document.activeElement;
      if (element?.tagName !== "BUTTON") return null;
      // A transition that a later style change replaces rejects its promise; wait for what is left.
      for (let round = 0; round < 10 && element.getAnimations().length > 0; round += 1) {
        await Promise.allSettled(element.getAnimations().map((animation) => animation.finished));
      }
      const style = getComputedStyle(element);
      return { id: element.id || element.className, style: style.outlineStyle, width: parseFloat(style.outlineWidth),
        color: style.outlineColor };
    });
    if (ring && rings.some((seen) => seen.id === ring.id)) break;
    if (ring) rings.push(ring);
  }
  return rings;
}

test("keyboard focus on every button draws a solid ring that stands out from the page", async () => {
  const background = [23, 28, 33];
  const cases = [
    { snapshot: signedOut(), expected: ["browser-login", "retry-session", "licenses-nav"] },
    { snapshot: mounted(), expected: ["settings-nav", "disconnect", "switch", "open-drive", "licenses-nav"] },
    { snapshot: snapshot(), expected: ["settings-nav", "quill-service-card", "refresh", "select-another", "licenses-nav"] },
  ];
  for (const { snapshot: start, expected } of cases) {
    const page = await browser.open({ bridge: { snapshot: { value: start } } });
    const rings = await focusRings(page);
    assert.deepEqual(rings.map((ring) => ring.id), expected);
    for (const { id, style: line, width, color } of rings) {
      const channels = color.match(/[\d.]+/g).map(Number);
      assert.equal(line, "solid", id);
      assert.ok(width >= 2, `${id}: ${width} px`);
      assert.ok(channels.length === 3 || channels[3] === 1, `${id}: ${color} is opaque`);
      assert.ok(contrast(channels.slice(0, 3), background) >= 3, `${id}: ${color} against the page`);
    }
    await page.close();
  }
});

test("an open licence text is at most 360 px tall, its padding included, and scrolls", async () => {
  const page = await capture("licences", views.licences);
  const block = await page.locator(".license-notice[open] pre").evaluate((element) =>
    ({ height: element.getBoundingClientRect().height, scrolls: element.scrollHeight > element.clientHeight }));
  assert.ok(block.height <= 360, `${block.height} px`);
  assert.equal(block.scrolls, true);
  await page.close();
});

test("without the heading font the headings fall back to Inter", async () => {
  const page = await browser.open({ bridge: { snapshot: { value: signedOut() } } });
  await page.evaluate(() => document.querySelector('link[href="fonts.css"]').remove());
  const family = await style(page, "#app h2", "fontFamily");
  assert.ok(family.startsWith("Inter"), family);
  assert.ok(await page.evaluate(() => document.fonts.check('30px Inter')));
  await page.close();
});
