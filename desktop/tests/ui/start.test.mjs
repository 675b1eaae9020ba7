import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { calls, heading, startBrowser, statusLine, waitForCalls } from "./support/harness.mjs";
import { mounted, signedOut, snapshot } from "./support/fixtures.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(() => browser.close());

test("a page opened without the native side says where to open it and keeps its first text", async () => {
  const page = await browser.open({ bridge: null });
  await page.waitForFunction(() => !document.getElementById("message").hidden);
  assert.equal(await statusLine(page), "Open Ferrowind Mount from the installed desktop app.");
  assert.equal(await heading(page), "Connecting…");
  assert.equal(await page.locator("#app p").textContent(), "Checking your saved Ferrowind session.");
  await page.close();
});

test("start listens to the four events in order, initializes, takes a snapshot and draws it", async () => {
  const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
  await waitForCalls(page, "health");
  assert.deepEqual(await page.evaluate(() => window.__bridge.listenOrder),
    ["navigate", "mount-error", "update-state", "connection-state"]);
  const made = await calls(page);
  assert.deepEqual(made.slice(0, 2), [
    { command: "initialize", args: { retry: false } },
    { command: "snapshot", args: {} },
  ]);
  assert.equal(await heading(page), "Studio Files");
  assert.equal(await page.locator("#settings-nav").isVisible(), true);
  assert.equal(await statusLine(page), null);
  assert.deepEqual(await page.evaluate(() => window.__bridge.violations), []);
  await page.close();
});

test("a failed initialize is shown after the first drawing, which offers the retry", async () => {
  const page = await browser.open({
    bridge: { initialize: { error: "Sign in with Ferrowind in your browser to reconnect." }, snapshot: { value: signedOut() } },
  });
  await page.waitForSelector("#retry-session");
  assert.equal(await statusLine(page), "Sign in with Ferrowind in your browser to reconnect.");
  assert.equal(await page.evaluate(() => document.body.classList.contains("signed-out")), true);
  assert.equal(await page.locator("#settings-nav").isHidden(), true);
  await page.close();
});

test("a failed first snapshot leaves the first text and shows the failure", async () => {
  const page = await browser.open({ bridge: { snapshot: { error: "Cannot check mount status." } } });
  await page.waitForFunction(() => !document.getElementById("message").hidden);
  assert.equal(await statusLine(page), "Cannot check mount status.");
  assert.equal(await heading(page), "Connecting…");
  await page.close();
});

test("the signed-in page runs under the window's content security policy", async () => {
  const page = await browser.open({ bridge: { snapshot: { value: snapshot() } } });
  await page.waitForSelector("#servers");
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((face) => face.status === "loaded").map((face) => face.family);
  });
  assert.ok(fonts.includes("Inter"));
  assert.ok(fonts.includes('"Plus Jakarta Sans"') || fonts.includes("Plus Jakarta Sans"));
  assert.deepEqual(await page.evaluate(() => window.__bridge.violations), []);
  // The policy is in force: an inline style attribute is refused and reported.
  await page.evaluate(() => { document.getElementById("app").insertAdjacentHTML("beforeend", '<b style="color: red">x</b>'); });
  await page.waitForFunction(() => window.__bridge.violations.some((entry) => entry.startsWith("style-src")));
  await page.close();
});
