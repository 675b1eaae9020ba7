import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  allButtonsDisabled, anyButtonDisabled, answer, calls, emit, heading, queue, release, startBrowser,
  statusLine, waitForCalls, waitForHeld,
} from "./support/harness.mjs";
import { archive, mounted, mountedStudio, settings, signedOut, snapshot, studio } from "./support/fixtures.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(() => browser.close());

const commandsAfter = async (page, index) => (await calls(page)).slice(index).map((call) => call.command);
const callCount = async (page) => (await calls(page)).length;

describe("one action at a time", () => {
  test("every button is disabled while an action runs and a second click is dropped", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() }, refresh_servers: { hold: true } } });
    await page.click("#refresh");
    await waitForHeld(page, "refresh_servers");
    assert.equal(await allButtonsDisabled(page), true);

    // A mount error redraws the view with enabled buttons; the busy flag still drops their clicks.
    await emit(page, "mount-error", "The drive stopped responding.");
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    await page.click("#refresh");
    await page.click(".quill-service-card");
    assert.equal((await calls(page, "refresh_servers")).length, 1);
    assert.equal(await heading(page), "Select Server");

    await answer(page, "snapshot", { value: snapshot({ servers: [studio, archive] }) });
    await release(page, "refresh_servers", { value: null });
    await page.waitForFunction(() => document.querySelectorAll(".quill-service-card").length === 2);
    assert.equal(await anyButtonDisabled(page), false);
    await page.close();
  });

  test("a failed action takes a fresh snapshot and shows the command's sentence", async () => {
    const cases = [
      { name: "still signed in", after: snapshot(), view: "#servers" },
      { name: "signed out meanwhile", after: signedOut(), view: "#browser-login" },
    ];
    for (const { name, after: later, view } of cases) {
      const page = await browser.open({
        bridge: { snapshot: { value: snapshot() }, refresh_servers: { error: "Cannot reach Ferrowind right now." } },
      });
      await answer(page, "snapshot", { value: later });
      const before = await callCount(page);
      await page.click("#refresh");
      await page.waitForFunction(() => !document.getElementById("message").hidden);
      assert.deepEqual(await commandsAfter(page, before), ["refresh_servers", "snapshot"], name);
      assert.equal(await statusLine(page), "Cannot reach Ferrowind right now.", name);
      await page.waitForSelector(view);
      assert.equal(await anyButtonDisabled(page), false, name);
      await page.close();
    }
  });

  test("an action hides the status line when it starts", async () => {
    const page = await browser.open({
      bridge: { initialize: { error: "Your saved sign-in could not be read." }, snapshot: { value: signedOut() } },
    });
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    await answer(page, "retry_revocations", { hold: true });
    await answer(page, "snapshot", { value: signedOut({ pendingRevocations: true }) });
    await emit(page, "mount-error", "placeholder");
    await page.waitForSelector("#retry-removal");
    await page.click("#retry-removal");
    await waitForHeld(page, "retry_revocations");
    assert.equal(await statusLine(page), null);
    await release(page, "retry_revocations", { value: null });
    await page.close();
  });
});

describe("page transitions", () => {
  // Each case starts from the first drawing, clicks through `path` and ends on the view headed
  // `heading`, having called `commands` (health checks aside).
  const cases = [
    { name: "server card with nothing mounted opens the mount settings", start: snapshot(), path: [".quill-service-card"],
      heading: "Mount Settings", commands: [] },
    { name: "mount settings Back returns to the server list", start: snapshot(), path: [".quill-service-card", "#cancel"],
      heading: "Select Server", commands: [] },
    { name: "header Settings opens the settings form", start: mounted(), path: ["#settings-nav"], heading: "Settings",
      commands: [] },
    { name: "settings Back returns home", start: mounted(), path: ["#settings-nav", "#cancel"], heading: "Studio Files",
      commands: [] },
    { name: "settings Updates opens the updates view", start: mounted(), path: ["#settings-nav", "#updates"],
      heading: "Updates", commands: ["update_status"] },
    { name: "updates Back returns home", start: snapshot(), path: ["#settings-nav", "#updates", "#update-back"],
      heading: "Select Server", commands: ["update_status"] },
    { name: "footer licences opens the licences view", start: signedOut(), path: ["#licenses-nav"],
      heading: "Open-source licences", commands: ["license_notices"] },
    { name: "licences Back returns home", start: signedOut(), path: ["#licenses-nav", "#licenses-back"],
      heading: "Sign In", commands: ["license_notices"] },
    { name: "Sign out signs out and goes home", start: mounted(), path: ["#settings-nav", "#logout"], later: signedOut(),
      heading: "Sign In", commands: ["logout", "snapshot"] },
    { name: "Retry saved connection initializes again and goes home", start: signedOut(), path: ["#retry-session"],
      later: mounted(), heading: "Studio Files", commands: ["initialize", "snapshot"] },
    { name: "Disconnect on home disconnects and shows the server list", start: mounted(), path: ["#disconnect"],
      later: snapshot(), heading: "Select Server", commands: ["disconnect", "snapshot"] },
    { name: "Refresh server refreshes and draws again", start: snapshot(), path: ["#refresh"],
      later: snapshot({ servers: [studio, archive] }), heading: "Select Server", commands: ["refresh_servers", "snapshot"] },
  ];
  for (const { name, start, path, later, heading: expected, commands } of cases) {
    test(name, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: start } } });
      const before = await callCount(page);
      if (later) await answer(page, "snapshot", { value: later });
      for (const selector of path) {
        await page.click(selector);
        await page.waitForFunction(() => !document.getElementById("licenses-nav").disabled);
      }
      await page.waitForFunction((text) => document.querySelector("#app h2")?.textContent === text, expected);
      assert.deepEqual((await commandsAfter(page, before)).filter((command) => command !== "health"), commands);
      if (path[0] === "#settings-nav") assert.equal(await page.locator("#settings-nav").isVisible(), later === undefined);
      await page.close();
    });
  }

  test("a server card while a drive is mounted mounts that server and goes home", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot({ servers: [studio, archive] }) } } });
    await page.click(".quill-service-card >> nth=1");
    await page.click("#cancel");
    await answer(page, "snapshot", { value: mounted({ servers: [studio, archive] }) });
    await page.click("#refresh");
    await page.waitForSelector("#back");
    assert.equal(await heading(page), "Switch Server");
    await answer(page, "snapshot", { value: mounted({ servers: [studio, archive], mounted: { ...mountedStudio, server: "Archive" } }) });
    await page.click(".quill-service-card >> nth=1");
    await page.waitForFunction(() => document.querySelector("#app h2").textContent === "Archive");
    assert.deepEqual(await calls(page, "mount_server"), [{ command: "mount_server", args: { server: "srv-2" } }]);
    await page.click("#switch");
    await page.close();
  });

  test("Back to drive on the server list goes home", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() } } });
    await page.click(".quill-service-card");
    await page.click("#cancel");
    await answer(page, "snapshot", { value: mounted() });
    await page.click("#refresh");
    await page.click("#back");
    await page.waitForFunction(() => document.querySelector("#app h2").textContent === "Studio Files");
    await page.close();
  });

  test("the header and footer buttons act only while no action runs", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() }, refresh_servers: { hold: true } } });
    await page.click("#refresh");
    await waitForHeld(page, "refresh_servers");
    await page.evaluate(() => {
      for (const id of ["settings-nav", "licenses-nav"]) {
        const button = document.getElementById(id);
        button.disabled = false;
        button.click();
      }
    });
    assert.equal(await heading(page), "Select Server");
    await release(page, "refresh_servers", { value: null });
    await page.waitForFunction(() => !document.getElementById("settings-nav").disabled);
    await page.click("#settings-nav");
    assert.equal(await heading(page), "Settings");
    await page.close();
  });
});

describe("browser sign-in", () => {
  const outcomes = [
    { name: "a mounted drive leads home", later: mounted({ servers: [studio, archive] }), heading: "Studio Files" },
    { name: "a listed server leads to its mount settings", later: snapshot({ servers: [archive, studio] }),
      heading: "Mount Settings", introduction: "Connect Archive with a cache folder on your PC." },
    { name: "no listed server leads home, which lists no server", later: snapshot({ servers: [] }),
      heading: "Select Server", empty: "No servers are available on this account." },
  ];
  for (const { name, later, heading: expected, introduction, empty } of outcomes) {
    test(`success: ${name}`, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: signedOut() }, login: { hold: true } } });
      await page.click("#login-readonly");
      await page.click("#browser-login");
      await waitForHeld(page, "login");
      assert.equal(await heading(page), "Check your browser");
      assert.deepEqual(await calls(page, "login"), [{ command: "login", args: { readOnly: true } }]);
      await answer(page, "snapshot", { value: later });
      await release(page, "login", { value: null });
      await page.waitForFunction((text) => document.querySelector("#app h2").textContent === text, expected);
      assert.equal(await page.evaluate(() => document.body.classList.contains("signed-out")), false);
      if (introduction) assert.equal(await page.locator("#app > p").textContent(), introduction);
      if (empty) assert.equal(await page.locator("#servers .card").textContent(), empty);
      await page.close();
    });
  }

  test("cancel works while the sign-in holds the busy flag and the page returns to where it was", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted({ writeAuthorized: false }) }, login: { hold: true } } });
    await page.click("#settings-nav");
    await page.click("#authorize-writes");
    await waitForHeld(page, "login");
    assert.deepEqual((await calls(page, "login"))[0].args, { readOnly: false });
    await page.click("#cancel-login");
    await waitForCalls(page, "cancel_login");
    await release(page, "login", { error: "Sign-in cancelled." });
    await page.waitForFunction(() => document.querySelector("#app h2").textContent === "Settings");
    assert.equal(await statusLine(page), "Sign-in cancelled.");
    await page.close();
  });

  test("a failed cancel goes to the status line", async () => {
    const page = await browser.open({
      bridge: { snapshot: { value: signedOut() }, login: { hold: true }, cancel_login: { error: "Nothing to cancel." } },
    });
    await page.click("#browser-login");
    await waitForHeld(page, "login");
    await page.click("#cancel-login");
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await statusLine(page), "Nothing to cancel.");
    await release(page, "login", { value: null });
    await page.close();
  });

  // The native side is signed in by now; the page cannot show the new state but must not stay on
  // "Check your browser", whose cancel has nothing left to cancel.
  const unreadable = "Your saved sign-in could not be read.";
  const snapshotFailures = [
    { name: "keeps failing", answers: [{ error: unreadable }], later: { error: unreadable }, heading: "Sign In" },
    { name: "fails once", answers: [{ error: unreadable }], later: { value: snapshot({ servers: [] }) }, heading: "Select Server" },
  ];
  for (const { name, answers, later, heading: expected } of snapshotFailures) {
    test(`a sign-in whose snapshot ${name} leaves the pending page and shows the snapshot's sentence`, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: signedOut() }, login: { hold: true } } });
      await page.click("#browser-login");
      await waitForHeld(page, "login");
      for (const next of answers) await queue(page, "snapshot", next);
      await answer(page, "snapshot", later);
      await release(page, "login", { value: null });
      await page.waitForFunction(() => !document.getElementById("message").hidden);
      assert.equal(await statusLine(page), unreadable);
      assert.equal(await heading(page), expected);
      assert.equal(await page.locator("#cancel-login").count(), 0);
      assert.equal(await anyButtonDisabled(page), false);
      await page.close();
    });
  }

  test("navigate to servers starts a sign-in with the saved read-only choice", async () => {
    const page = await browser.open({
      bridge: { snapshot: { value: mounted({ settings: settings({ readOnly: true }) }) }, login: { hold: true } },
    });
    await emit(page, "navigate", "servers");
    await waitForHeld(page, "login");
    assert.deepEqual((await calls(page, "login"))[0].args, { readOnly: true });
    await release(page, "login", { error: "Sign-in timed out. Please try again." });
    await page.waitForFunction(() => document.querySelector("#app h2").textContent === "Studio Files");
    assert.equal(await statusLine(page), "Sign-in timed out. Please try again.");
    await page.close();
  });
});

describe("settings forms", () => {
  test("saving the settings form sends every choice and goes home", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
    await page.click("#settings-nav");
    await page.fill("#cache", "D:\\Cache");
    await page.selectOption("#drive", "Q:");
    await page.click("#readonly");
    await page.click("#startup");
    await page.click("button[type=submit]");
    await page.waitForFunction(() => document.querySelector("#app h2").textContent === "Studio Files");
    assert.deepEqual((await calls(page, "save_settings"))[0].args,
      { cacheDirectory: "D:\\Cache", drive: "Q:", readOnly: true, startWithWindows: false, autoMount: true });
    assert.deepEqual(await calls(page, "complete_onboarding"), []);
    await page.close();
  });

  test("the mount settings form saves the saved read-only choice, mounts, goes home and completes onboarding", async () => {
    const page = await browser.open({
      bridge: { snapshot: { value: snapshot({ settings: settings({ readOnly: true, onboardingComplete: false }) }) } },
    });
    await page.click(".quill-service-card");
    assert.equal(await page.locator("#readonly").count(), 0);
    await answer(page, "snapshot", { value: mounted() });
    const before = await callCount(page);
    await page.press("#cache", "Enter");
    await waitForCalls(page, "complete_onboarding");
    assert.deepEqual((await commandsAfter(page, before)).filter((command) => command !== "health"),
      ["save_settings", "mount_server", "snapshot", "complete_onboarding"]);
    assert.equal((await calls(page, "save_settings"))[0].args.readOnly, true);
    assert.deepEqual((await calls(page, "mount_server"))[0].args, { server: "srv-1" });
    assert.equal(await heading(page), "Studio Files");
    await page.close();
  });

  test("a failed mount keeps the saved settings and the form on screen", async () => {
    const page = await browser.open({
      bridge: { snapshot: { value: snapshot() }, mount_server: { error: "The mount program could not start." } },
    });
    await page.click(".quill-service-card");
    await page.click("button[type=submit]");
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await statusLine(page), "The mount program could not start.");
    assert.equal(await heading(page), "Mount Settings");
    assert.equal((await calls(page, "save_settings")).length, 1);
    assert.deepEqual(await calls(page, "complete_onboarding"), []);
    await page.close();
  });

  // At the window's size both forms reach below the bottom edge, where the status line sits.
  const failedSubmits = [
    { name: "a failed save", start: mounted(), open: "#settings-nav",
      failing: { save_settings: { error: "The cache folder could not be created." } } },
    { name: "a failed mount", start: snapshot(), open: ".quill-service-card",
      failing: { mount_server: { error: "The mount program could not start." } } },
  ];
  for (const { name, start, open, failing } of failedSubmits) {
    test(`${name} brings the status line into view`, async () => {
      const page = await browser.open({ bridge: { snapshot: { value: start }, ...failing } });
      await page.click(open);
      assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight), "the page scrolls");
      await page.click("button[type=submit]");
      await page.waitForFunction(() => !document.getElementById("message").hidden);
      const [sentence] = Object.values(failing).map((entry) => entry.error);
      assert.equal(await statusLine(page), sentence);
      const { top, bottom, height } = await page.evaluate(() => {
        const box = document.getElementById("message").getBoundingClientRect();
        return { top: box.top, bottom: box.bottom, height: window.innerHeight };
      });
      assert.ok(top >= 0 && bottom <= height, `status line at ${top}..${bottom} in a ${height} px window`);
      await page.close();
    });
  }

  test("a form with an empty cache folder is not submitted", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
    await page.click("#settings-nav");
    await page.fill("#cache", "");
    const before = await callCount(page);
    await page.click("button[type=submit]");
    assert.equal(await page.evaluate(() => document.getElementById("cache").validity.valueMissing), true);
    assert.deepEqual(await commandsAfter(page, before), []);
    await page.close();
  });

  test("Browse puts the chosen folder into the cache field and a cancelled picker leaves it", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: mounted() } } });
    await page.click("#settings-nav");
    await queue(page, "choose_cache", { value: "E:\\Ferrowind cache" });
    await queue(page, "choose_cache", { value: null });
    await page.click("#browse");
    await page.waitForFunction(() => document.getElementById("cache").value === "E:\\Ferrowind cache");
    await page.click("#browse");
    await waitForCalls(page, "choose_cache", 2);
    await page.waitForFunction(() => !document.getElementById("browse").disabled);
    assert.equal(await page.inputValue("#cache"), "E:\\Ferrowind cache");
    await page.close();
  });

  test("the other controls call their commands", async () => {
    const cases = [
      { start: mounted(), path: ["#open-drive"], command: "open_drive" },
      { start: mounted(), path: ["#settings-nav", "#exit"], command: "exit_app" },
      { start: mounted(), path: ["#settings-nav", "#disconnect"], command: "disconnect" },
      { start: mounted({ pendingRevocations: true }), path: ["#settings-nav", "#retry-removal"], command: "retry_revocations" },
      { start: snapshot(), path: ["#settings-nav", "#updates", "#check-updates"], command: "check_updates" },
    ];
    for (const { start, path, command } of cases) {
      const page = await browser.open({ bridge: { snapshot: { value: start } } });
      for (const selector of path) await page.click(selector);
      await waitForCalls(page, command);
      await page.close();
    }
  });
});
