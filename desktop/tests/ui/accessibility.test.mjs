// What keyboard and screen-reader users rely on: where the focus goes when the page changes, the
// status line's live region, the names of the progress bars and the keyboard focus rings.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { answer, emit, release, startBrowser, statusLine, waitForCalls, waitForHeld } from "./support/harness.mjs";
import { archive, health, mounted, notices, signedOut, snapshot, studio, updateStatus } from "./support/fixtures.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(() => browser.close());

const whenIdle = (page) => page.waitForFunction(() => !document.getElementById("licenses-nav").disabled);

// The focused element, described for a message: its id, or its tag and text.
const focused = (page) => page.evaluate(() => {
  const element = document.activeElement;
  if (!element || element === document.body) return "body";
  return element.id ? `#${element.id}` : `${element.tagName.toLowerCase()} ${element.textContent}`;
});

const waitForFocus = (page, expected) => page.waitForFunction(
  (text) => document.activeElement?.matches("#app h2") && document.activeElement.textContent === text, expected,
).catch(async () => assert.fail(`focus on ${await focused(page)}, not on the heading "${expected}"`));

// Presses Enter on a control as a keyboard user does: the focus reaches it first.
async function press(page, selector) {
  await page.focus(selector);
  await page.keyboard.press("Enter");
}

describe("focus after a view change", () => {
  // Each case starts from the first drawing with `start` as the snapshot (and `later` as every
  // snapshot after the first step), takes its steps and ends with the focus on the new heading.
  const cases = [
    { name: "a navigate from the tray", start: mounted(), steps: [(page) => emit(page, "navigate", "updates")],
      heading: "Updates" },
    { name: "the header's Settings", start: mounted(), steps: ["#settings-nav"], heading: "Settings" },
    { name: "the footer's licences", start: signedOut(), steps: ["#licenses-nav"], heading: "Open-source licences" },
    { name: "Disconnect", start: mounted(), later: snapshot(), steps: ["#disconnect"], heading: "Select Server" },
    { name: "entering the pending sign-in", start: signedOut(), bridge: { login: { hold: true } },
      steps: ["#browser-login", (page) => waitForHeld(page, "login")], heading: "Check your browser" },
    { name: "a cancelled sign-in", start: mounted(), bridge: { login: { hold: true } },
      steps: ["#switch", (page) => waitForHeld(page, "login"), "#cancel-login",
        (page) => release(page, "login", { error: "Sign-in cancelled." })], heading: "Studio Files" },
    { name: "a successful sign-in", start: signedOut(), later: snapshot({ servers: [archive, studio] }),
      steps: ["#browser-login"], heading: "Mount Settings" },
    { name: "Sign out", start: mounted(), steps: ["#settings-nav", "#logout"], later: signedOut(), heading: "Sign In" },
    { name: "Retry saved connection", start: signedOut(), later: mounted(), steps: ["#retry-session"], heading: "Studio Files" },
    { name: "a server card", start: snapshot(), steps: [".quill-service-card"], heading: "Mount Settings" },
    { name: "Back from the mount settings", start: snapshot(), steps: [".quill-service-card", "#cancel"],
      heading: "Select Server" },
    { name: "a saved mount settings form", start: snapshot(), later: mounted(),
      steps: [".quill-service-card", "button[type=submit]"], heading: "Studio Files" },
    { name: "the settings form's Updates", start: mounted(), steps: ["#settings-nav", "#updates"], heading: "Updates" },
    { name: "Back from the updates", start: mounted(), steps: ["#settings-nav", "#updates", "#update-back"],
      heading: "Studio Files" },
    { name: "Back from the licences", start: signedOut(), steps: ["#licenses-nav", "#licenses-back"], heading: "Sign In" },
    { name: "a sign-out noticed by the connection loop", start: mounted(), later: signedOut(),
      steps: [(page) => emit(page, "connection-state", null)], heading: "Sign In" },
    { name: "a mount error that redraws the view the focus was in", start: mounted(), later: mounted(),
      steps: [(page) => page.focus("#open-drive"), (page) => emit(page, "mount-error", "The drive stopped responding.")],
      heading: "Studio Files" },
  ];
  for (const { name, start, later, bridge = {}, steps, heading } of cases) {
    test(`lands on the new heading after ${name}`, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: start }, ...bridge } });
      if (later) await answer(page, "snapshot", { value: later });
      for (const step of steps) {
        if (typeof step === "string") await page.click(step);
        else await step(page);
      }
      await waitForFocus(page, heading);
      assert.equal(await page.evaluate(() => document.activeElement.tabIndex), -1, "focusable by script only");
      await page.close();
    });
  }

  test("the heading shows the keyboard ring after a key press, and none after a click or a page shown from the tray", async () => {
    const ways = [
      { how: "keyboard", act: (page) => press(page, "#disconnect"), heading: "Select Server", outline: "solid 2px rgb(6, 194, 0)" },
      { how: "mouse", act: (page) => page.click("#disconnect"), heading: "Select Server", outline: "none" },
      { how: "tray", act: (page) => emit(page, "navigate", "updates"), heading: "Updates", outline: "none" },
      { how: "tray after a click", heading: "Updates", outline: "none",
        act: async (page) => { await page.mouse.click(10, 300); await emit(page, "navigate", "updates"); } },
    ];
    for (const { how, act, heading, outline } of ways) {
      const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
      await answer(page, "snapshot", { value: snapshot() });
      await act(page);
      await waitForFocus(page, heading);
      const drawn = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return style.outlineStyle === "none" ? "none" : `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`;
      });
      assert.equal(drawn, outline, how);
      await page.close();
    }
  });

  test("the first drawing and a redraw outside the focus leave the focus where it is", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
    await waitForCalls(page, "health");
    assert.equal(await focused(page), "body");
    await page.focus("#settings-nav");
    await emit(page, "mount-error", "The drive stopped responding.");
    await waitForCalls(page, "health", 2);
    assert.equal(await focused(page), "#settings-nav");
    await page.close();
  });

  // An action disables every button, which takes the focus from the one that was pressed once the
  // command's answer takes a while, as the native side's answers do.
  const stays = [
    { name: "an action that keeps the view returns it to its button", start: mounted(), path: ["#open-drive"],
      held: "open_drive", answer: { value: null }, focus: "#open-drive" },
    { name: "a failed action returns it to its button", start: snapshot(), path: ["#refresh"],
      held: "refresh_servers", answer: { error: "Cannot reach Ferrowind right now." }, focus: "#refresh" },
    { name: "a button that its view disabled meanwhile hands it to the heading", start: snapshot(),
      path: ["#settings-nav", "#updates", "#check-updates"], held: "check_updates", answer: { value: null },
      meanwhile: (page) => emit(page, "update-state", updateStatus({ phase: "checking", message: "Checking for updates…" })),
      focus: "h2 Updates" },
  ];
  for (const { name, start, path, held, answer: outcome, meanwhile, focus } of stays) {
    test(name, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: start }, [held]: { hold: true } } });
      for (const selector of path) await press(page, selector);
      await waitForHeld(page, held);
      await page.waitForFunction(() => document.activeElement === document.body);
      if (meanwhile) await meanwhile(page);
      await release(page, held, outcome);
      await whenIdle(page);
      assert.equal(await focused(page), focus);
      await page.close();
    });
  }

  test("the install keeps the focus on the heading while the download runs, and a failed one hands it back to Install", async () => {
    const offer = updateStatus({ phase: "available", version: "0.3.5", message: "Ferrowind Mount 0.3.5 is available." });
    const downloading = { ...offer, phase: "downloading", message: "Downloading update…", total: 4 * 1024 ** 2 };
    const page = await browser.open({
      bridge: { snapshot: { value: mounted() }, update_status: { value: offer }, install_update: { hold: true } },
    });
    await emit(page, "navigate", "updates");
    await page.waitForSelector("#install-update:not([hidden])");
    await press(page, "#install-update");
    await waitForHeld(page, "install_update");
    // The native side says the download has started, then reports its progress.
    for (const downloaded of [0, 1024 ** 2, 2 * 1024 ** 2]) {
      await emit(page, "update-state", { ...downloading, downloaded });
      await waitForFocus(page, "Updates");
    }
    // A disabled button gives up the focus at the next frame; the heading keeps it past that.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await focused(page), "h2 Updates");
    assert.equal(await page.isDisabled("#update-back"), true, "the download holds the page");

    await emit(page, "update-state", { ...offer, phase: "error", message: "The download failed." });
    await release(page, "install_update", { error: "The download failed." });
    await whenIdle(page);
    assert.equal(await focused(page), "#install-update");
    await page.close();
  });
});

// The status line's live region as the browser's accessibility tree exposes it to screen readers.
async function accessibilityTree(page) {
  const session = await page.context().newCDPSession(page);
  try {
    const { nodes } = await session.send("Accessibility.getFullAXTree");
    return nodes;
  } finally {
    await session.detach();
  }
}

const property = (node, name) => node.properties?.find((entry) => entry.name === name)?.value.value;

function isInside(nodes, node, ancestor) {
  const parents = new Map(nodes.flatMap((parent) => (parent.childIds ?? []).map((child) => [child, parent])));
  for (let at = parents.get(node.nodeId); at; at = parents.get(at.nodeId)) if (at === ancestor) return true;
  return false;
}

// Records the texts that enter the live region `region` (a selector), leaving out the parts inside it
// that are marked aria-live="off": what a screen reader reads out.
const recordAnnouncements = (page, region) => page.evaluate((selector) => {
  window.__announced = [];
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        const live = (node instanceof Element ? node : node.parentElement)?.closest("[aria-live]");
        const text = node.textContent.trim();
        if (text && live?.matches(selector)) window.__announced.push(text);
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
}, region);
const announced = (page) => page.evaluate(() => window.__announced);

const STATUS_LINE = "[aria-live]:has(> #message)";

describe("status line", () => {
  test("its live region is in the accessibility tree before its first text and reads the text set into it", async () => {
    const page = await browser.open({ bridge: { snapshot: { hold: true } } });
    await waitForHeld(page, "snapshot");
    const before = (await accessibilityTree(page)).filter((node) => !node.ignored && node.role?.value === "status");
    assert.equal(before.length, 1, "one status region, exposed while empty");
    assert.equal(property(before[0], "live"), "polite");

    await release(page, "snapshot", { error: "Cannot check mount status." });
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    const after = await accessibilityTree(page);
    const region = after.find((node) => node.backendDOMNodeId === before[0].backendDOMNodeId);
    assert.ok(region && !region.ignored, "the same region is still exposed");
    const text = after.find((node) => node.role?.value === "StaticText" && node.name?.value === "Cannot check mount status.");
    assert.ok(text && isInside(after, text, region), "the text is in the tree, inside the region");
    await page.close();
  });

  test("a failure that happens again is read again", async () => {
    const page = await browser.open({
      bridge: { snapshot: { value: snapshot() }, refresh_servers: { error: "Cannot reach Ferrowind right now." } },
    });
    await recordAnnouncements(page, STATUS_LINE);
    for (let round = 0; round < 2; round += 1) {
      await page.click("#refresh");
      await whenIdle(page);
    }
    await emit(page, "mount-error", "The drive stopped responding.");
    await emit(page, "mount-error", "The drive stopped responding.");
    await waitForCalls(page, "snapshot", 5);
    assert.deepEqual(await announced(page), ["Cannot reach Ferrowind right now.", "Cannot reach Ferrowind right now.",
      "The drive stopped responding.", "The drive stopped responding."]);
    await page.close();
  });

  test("a connection message that each refresh repeats is read once", async () => {
    const reconnecting = "Reconnecting to Studio Files…";
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
    await recordAnnouncements(page, STATUS_LINE);
    await answer(page, "snapshot", { value: mounted({ connectionMessage: reconnecting }) });
    for (let round = 1; round <= 3; round += 1) {
      await emit(page, "connection-state", null);
      await waitForCalls(page, "snapshot", 1 + round);
    }
    assert.equal(await statusLine(page), reconnecting);
    assert.deepEqual(await announced(page), [reconnecting]);
    await page.close();
  });
});

describe("update status and health boxes", () => {
  const offer = updateStatus({ phase: "available", version: "0.3.5", message: "Ferrowind Mount 0.3.5 is available.",
    previousResult: "Update installed successfully." });
  const boxes = [
    { box: "update status", start: snapshot(), open: (page) => emit(page, "navigate", "updates"), command: "update_status",
      answer: offer, reads: "Ferrowind Mount 0.3.5 is available." },
    { box: "health", start: mounted(), command: "health", answer: health(), reads: "Server healthy" },
  ];
  for (const { box, start, open, command, answer: outcome, reads } of boxes) {
    test(`the ${box} box is a polite live region before its first answer, and the answer is read inside it`, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: start }, [command]: { hold: true } } });
      if (open) await open(page);
      await waitForHeld(page, command);
      const regions = (await accessibilityTree(page))
        .filter((node) => !node.ignored && property(node, "live") === "polite" && node.role?.value !== "status");
      assert.equal(regions.length, 1, "one region besides the status line, exposed while it waits");

      await release(page, command, { value: outcome });
      await page.getByText(reads, { exact: true }).waitFor();
      const after = await accessibilityTree(page);
      const region = after.find((node) => node.backendDOMNodeId === regions[0].backendDOMNodeId);
      const text = after.find((node) => node.role?.value === "StaticText" && node.name?.value === reads);
      assert.ok(region && text && isInside(after, text, region), "the answer is in the tree, inside the same region");
      await page.close();
    });
  }

  test("the update status reads each new message once, and neither a repeat nor the download's progress", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() }, update_status: { hold: true } } });
    await emit(page, "navigate", "updates");
    await waitForHeld(page, "update_status");
    await recordAnnouncements(page, "#update-status");
    await release(page, "update_status", { value: offer });
    const downloading = { ...offer, phase: "downloading", message: "Downloading update…", total: 4 * 1024 ** 2 };
    const installing = { ...offer, phase: "installing", message: "Finishing saves and stopping mounts…" };
    for (const status of [offer, downloading, { ...downloading, downloaded: 1024 ** 2 },
      { ...downloading, downloaded: 2 * 1024 ** 2 }, installing]) {
      await emit(page, "update-state", status);
    }
    assert.deepEqual(await announced(page), ["Installed version: 0.3.4", "Ferrowind Mount 0.3.5 is available.",
      "Update installed successfully.", "Downloading update…", "Finishing saves and stopping mounts…"]);
    await page.close();
  });

  test("the health box reads a change of the server's state once, and neither a repeat nor the moving figures", async () => {
    const failure = "The server did not answer the health check.";
    const page = await browser.open({ bridge: { snapshot: { value: mounted() }, health: { hold: true } }, clock: true });
    await waitForHeld(page, "health");
    await recordAnnouncements(page, "#health");
    await release(page, "health", { value: health() });
    const refreshes = [{ value: health() }, { value: health({ used: 751 * 1024 ** 3, available: 1297 * 1024 ** 3 }) },
      { error: failure }, { error: failure }, { value: health() }];
    for (const [index, outcome] of refreshes.entries()) {
      await answer(page, "health", outcome);
      await page.clock.runFor(10_000);
      await waitForCalls(page, "health", index + 2);
    }
    await page.getByText("Server healthy").waitFor();
    assert.deepEqual(await announced(page), ["Server healthy", failure, "Server healthy"]);
    await page.close();
  });
});

describe("names and rings", () => {
  test("the health and download progress bars have names", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
    await page.getByRole("progressbar", { name: "Used on server" }).waitFor();
    await emit(page, "navigate", "updates");
    for (const total of [48 * 1024 ** 2, null]) {
      await emit(page, "update-state", updateStatus({ phase: "downloading", version: "0.3.5", message: "Downloading update…",
        downloaded: 1024 ** 2, total }));
      assert.equal(await page.getByRole("progressbar", { name: "Update download" }).count(), 1, `total ${total}`);
    }
    await page.close();
  });

  test("the text fields of both forms are named by their label's text alone, and the label still leads to the field", async () => {
    const forms = [
      { form: "settings", start: mounted(), open: ["#settings-nav"], field: "Cache folder" },
      { form: "mount settings", start: snapshot(), open: [".quill-service-card"], field: "Cache folder" },
      { form: "mount settings on Linux", start: snapshot({ platform: "linux" }), open: [".quill-service-card"], field: "Mount folder" },
    ];
    for (const { form, start, open, field } of forms) {
      const page = await browser.open({ bridge: { snapshot: { value: start } } });
      for (const selector of open) await page.click(selector);
      const textbox = page.getByRole("textbox", { name: field, exact: true });
      const named = (await page.locator("#settings").ariaSnapshot()).split("\n").filter((line) => line.startsWith("- textbox"));
      assert.equal(await textbox.count(), 1, `${form}: ${named.join("; ")}`);
      await page.getByText(field, { exact: true }).click();
      assert.equal(await textbox.evaluate((element) => element === document.activeElement), true, `${form}: a click on the label`);
      await page.close();
    }
  });

  // The ring a keyboard user sees on the focused element, once its transition has ended.
  const ring = (page) => page.evaluate(async () => {
    const element = document.activeElement;
    for (let round = 0; round < 10 && element.getAnimations().length > 0; round += 1) {
      await Promise.allSettled(element.getAnimations().map((animation) => animation.finished));
    }
    const style = getComputedStyle(element);
    return `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} shadow ${style.boxShadow}`;
  });

  test("the drive list, the licence summaries and links draw the buttons' keyboard ring", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() }, license_notices: { value: notices } } });
    await page.click("#settings-nav");
    await page.focus("#cache");
    await page.keyboard.press("Tab");
    const buttonRing = await ring(page);
    assert.match(buttonRing, /^solid 2px rgb\(6, 194, 0\)/, "Browse");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "#drive");
    assert.equal(await ring(page), buttonRing, "drive list");

    await page.click("#licenses-nav");
    await page.waitForSelector(".license-notice");
    await page.click(".license-notice >> nth=0 >> summary");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), `summary ${notices[0].title}`);
    assert.equal(await ring(page), buttonRing, "summary");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), `a ${notices[0].website}`);
    assert.equal(await ring(page), buttonRing, "link");
    await page.close();
  });
});
