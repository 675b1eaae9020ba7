import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  answer, calls, emit, heading, release, startBrowser, statusLine, waitForCalls, waitForHeld,
} from "./support/harness.mjs";
import { archive, health, mounted, mountedStudio, signedOut, snapshot, studio } from "./support/fixtures.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(() => browser.close());

const RECONNECTING = "Reconnecting to Studio Files…";

// Marks the drawn view so that a test can tell whether the page was drawn again.
const markView = (page) => page.evaluate(() => { document.querySelector("#app > *").dataset.drawing = "old"; });
const drawnAgain = (page) => page.evaluate(() => !document.querySelector("#app [data-drawing]"));
const snapshotCount = async (page) => (await calls(page, "snapshot")).length;

describe("connection message", () => {
  test("is shown while snapshots carry it and hidden when it clears", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted({ connectionMessage: RECONNECTING }) } } });
    assert.equal(await statusLine(page), RECONNECTING);
    await answer(page, "snapshot", { value: mounted() });
    await emit(page, "connection-state", null);
    await page.waitForFunction(() => document.getElementById("message").hidden);
    await page.close();
  });

  test("a cleared message leaves another text on the status line alone", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted({ connectionMessage: RECONNECTING }) } } });
    await answer(page, "snapshot", { value: mounted() });
    await emit(page, "mount-error", "The drive stopped responding.");
    await waitForCalls(page, "snapshot", 2);
    await page.waitForFunction(() => document.querySelector("#health .badge"));
    assert.equal(await statusLine(page), "The drive stopped responding.");
    await page.close();
  });

  test("a mount error is replaced by the connection message of its own refresh", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted({ connectionMessage: RECONNECTING }) } } });
    await answer(page, "snapshot", { hold: true });
    await emit(page, "mount-error", "The drive stopped responding.");
    assert.equal(await statusLine(page), "The drive stopped responding.");
    await waitForHeld(page, "snapshot");
    await release(page, "snapshot", { value: snapshot({ connectionMessage: RECONNECTING }) });
    await page.waitForFunction((text) => document.getElementById("message").textContent === text, RECONNECTING);
    await page.waitForSelector("#servers");
    await page.close();
  });
});

describe("mount-error", () => {
  test("shows its text at once and draws the page after a refresh, busy or idle", async () => {
    for (const busy of [false, true]) {
      const page = await browser.open({ bridge: { snapshot: { value: mounted() }, open_drive: { hold: true } } });
      if (busy) {
        await page.click("#open-drive");
        await waitForHeld(page, "open_drive");
      }
      await markView(page);
      await answer(page, "snapshot", { value: snapshot() });
      await emit(page, "mount-error", "The drive stopped responding.");
      assert.equal(await statusLine(page), "The drive stopped responding.");
      await page.waitForSelector("#servers");
      assert.equal(await drawnAgain(page), true);
      await page.close();
    }
  });

  test("a failed refresh after it is not shown", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
    await answer(page, "snapshot", { error: "Cannot check mount status." });
    await emit(page, "mount-error", "The drive stopped responding.");
    await waitForCalls(page, "snapshot", 2);
    assert.equal(await statusLine(page), "The drive stopped responding.");
    assert.equal(await heading(page), "Studio Files");
    await page.close();
  });
});

describe("connection-state", () => {
  const cases = [
    { name: "a mount that vanished on home", start: mounted(), later: snapshot(), drawn: true },
    { name: "a mount that appeared on home", start: snapshot(), later: mounted(), drawn: true },
    { name: "another mounted server on home", start: mounted(), later: mounted({ mounted: { ...mountedStudio, server: "Archive" } }), drawn: true },
    { name: "the same mount on home", start: mounted(), later: mounted({ servers: [studio, archive] }), drawn: false },
    { name: "signed out while on settings", start: mounted(), page: "settings", later: signedOut(), drawn: true },
    { name: "a vanished mount while on settings", start: mounted(), page: "settings", later: snapshot(), drawn: false },
  ];
  for (const { name, start, page: onPage, later, drawn } of cases) {
    test(`${drawn ? "draws" : "does not draw"} for ${name}`, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: start } } });
      if (onPage) await emit(page, "navigate", onPage);
      await markView(page);
      await answer(page, "snapshot", { value: later });
      const before = await snapshotCount(page);
      await emit(page, "connection-state", null);
      await waitForCalls(page, "snapshot", before + 1);
      await page.waitForFunction(() => !document.getElementById("licenses-nav").disabled);
      assert.equal(await drawnAgain(page), drawn);
      await page.close();
    });
  }

  test("is ignored while an action runs and its refresh failure is shown when idle", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() }, open_drive: { hold: true } } });
    await page.click("#open-drive");
    await waitForHeld(page, "open_drive");
    const before = await snapshotCount(page);
    await emit(page, "connection-state", null);
    await emit(page, "navigate", "settings");
    assert.equal(await snapshotCount(page), before);
    assert.equal(await heading(page), "Studio Files");
    await release(page, "open_drive", { value: null });
    await page.waitForFunction(() => !document.getElementById("open-drive").disabled);

    await answer(page, "snapshot", { error: "Cannot check mount status." });
    await emit(page, "connection-state", null);
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await statusLine(page), "Cannot check mount status.");
    await page.close();
  });

  test("a snapshot that returns after an action started does not draw", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() }, open_drive: { hold: true } } });
    await markView(page);
    await answer(page, "snapshot", { hold: true });
    await emit(page, "connection-state", null);
    await waitForHeld(page, "snapshot");
    await page.click("#open-drive");
    await waitForHeld(page, "open_drive");
    await release(page, "snapshot", { value: snapshot() });
    await page.waitForFunction(() => document.getElementById("settings-nav").hidden === false);
    assert.equal(await drawnAgain(page), false);
    await page.close();
  });
});

describe("navigate", () => {
  test("draws the page it names and is ignored before the first snapshot", async () => {
    const page = await browser.open({ bridge: { snapshot: { hold: true } } });
    await waitForHeld(page, "snapshot");
    await emit(page, "navigate", "settings");
    assert.equal(await heading(page), "Connecting…");
    await release(page, "snapshot", { value: mounted() });
    await page.waitForFunction(() => document.querySelector("#app h2").textContent === "Studio Files");
    await emit(page, "navigate", "updates");
    assert.equal(await heading(page), "Updates");
    await emit(page, "navigate", "no-such-page");
    assert.equal(await heading(page), "Studio Files");
    await page.close();
  });

  test("to settings while signed out shows the sign-in view and keeps the page", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: signedOut() } } });
    await emit(page, "navigate", "settings");
    assert.equal(await heading(page), "Sign In");
    await answer(page, "snapshot", { value: mounted() });
    await emit(page, "connection-state", null);
    await page.waitForFunction(() => document.querySelector("#app h2").textContent === "Settings");
    await page.close();
  });
});

describe("health box", () => {
  const refused = "Error: The server is not reporting healthy filesystem information.";
  const cases = [
    { name: "all counts zero", record: health({ total: 0, used: 0, available: 0 }), shows: ["Server healthy", "0 B"], max: "1" },
    { name: "a full disk", record: health({ total: 100, used: 100, available: 0 }), shows: ["Server healthy", "100 B"], max: "100" },
    { name: "used above total", record: health({ total: 100, used: 101, available: 0 }), shows: [refused] },
    { name: "available above total minus used", record: health({ total: 100, used: 50, available: 51 }), shows: [refused] },
    { name: "a count given as text", record: health({ total: "100", used: 0, available: 0 }), shows: [refused] },
    { name: "a negative count", record: health({ total: 100, used: -1, available: 0 }), shows: [refused] },
    { name: "a version that is not text", record: health({}, { version: 2 }), shows: [refused] },
    { name: "a status other than healthy", record: health({}, { status: "degraded" }), shows: [refused] },
    { name: "no filesystem", record: { status: "healthy", version: "2.4.1" }, shows: [refused] },
    { name: "the command's failure", error: "The server did not answer the health check.", shows: ["The server did not answer the health check."] },
  ];
  for (const { name, record, error, shows, max } of cases) {
    test(`shows ${name}`, async () => {
      const page = await browser.open({
        bridge: { snapshot: { value: mounted() }, health: error ? { error } : { value: record } },
      });
      await page.waitForFunction(() => document.getElementById("health").textContent !== "Checking server health…");
      const text = await page.locator("#health").textContent();
      if (max) {
        for (const part of shows) assert.ok(text.includes(part), `${part} in ${text}`);
        assert.equal(await page.locator("#health progress").getAttribute("max"), max);
      } else {
        assert.equal(text, shows[0]);
      }
      assert.equal(await statusLine(page), null);
      await page.close();
    });
  }

  test("an answer that arrives after home was replaced is dropped", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() }, health: { hold: true } } });
    await waitForHeld(page, "health");
    await page.click("#settings-nav");
    await release(page, "health", { error: "late" });
    await page.click("#cancel");
    await waitForCalls(page, "health", 2);
    assert.equal(await page.locator("#health").textContent(), "Checking server health…");
    await page.close();
  });
});

describe("timer", () => {
  test("notices within 10 s that the mounted drive vanished", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } }, clock: true });
    await answer(page, "snapshot", { value: snapshot() });
    const before = await snapshotCount(page);
    await page.clock.runFor(9_000);
    assert.equal(await snapshotCount(page), before);
    await page.clock.runFor(1_000);
    await page.waitForSelector("#servers");
    assert.equal(await statusLine(page), "The mounted drive disconnected. Any failed saves remain in the cache folder.");
    await page.close();
  });

  test("refreshes the health box while the drive stays and stands aside elsewhere", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } }, clock: true });
    await waitForCalls(page, "health");
    await page.clock.runFor(10_000);
    await waitForCalls(page, "health", 2);
    await answer(page, "snapshot", { error: "Cannot check mount status." });
    await page.clock.runFor(10_000);
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await statusLine(page), "Cannot check mount status.");

    await page.click("#settings-nav");
    const before = (await calls(page)).length;
    await page.clock.runFor(30_000);
    assert.equal((await calls(page)).length, before);
    await page.close();
  });
});
