import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { answer, calls, emit, release, startBrowser, statusLine, waitForCalls, waitForHeld } from "./support/harness.mjs";
import { mounted, notices, settings, signedOut, snapshot, updateStatus } from "./support/fixtures.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(() => browser.close());

const texts = (page, selector) => page.locator(selector).allTextContents();
const presentation = (page, name, ...args) =>
  page.evaluate(async ([fn, values]) => (await import("/presentation.js"))[fn](...values), [name, args]);

describe("escaping", () => {
  // Every outside value carries markup that would add an element and set a flag if it were parsed.
  const hostile = (label) => `<img src=x onerror="window.injected=1">${label} & "quoted" 'single'`;

  test("every outside value is shown literally", async () => {
    const server = { id: hostile("id"), name: hostile("name"), host: hostile("host") };
    const drive = { server: hostile("server"), drive: hostile("drive"), cacheDirectory: hostile("cache") };
    const page = await browser.open({
      bridge: {
        snapshot: { value: snapshot({ platform: "linux", servers: [server], mounted: drive,
          settings: settings({ cacheDirectory: hostile("saved cache"), drive: hostile("saved drive") }) }) },
        update_status: { value: updateStatus({ current: hostile("current"), message: hostile("message"),
          previousResult: hostile("result"), version: "0.3.5" }) },
        license_notices: { value: [{ id: hostile("notice"), title: hostile("title"), website: hostile("site"), text: hostile("text") }] },
      },
    });
    const imagesBefore = await page.locator("img").count();
    assert.equal(await page.locator("#app h2").textContent(), hostile("server"));
    assert.ok((await page.locator("#app > p").textContent()).includes(hostile("drive")));
    assert.ok((await page.locator(".mount-health > small").textContent()).includes(hostile("cache")));

    // A sign-in that ends with nothing mounted leads to the mount settings, whose Back lists the server.
    await answer(page, "snapshot", { value: snapshot({ platform: "linux", servers: [server],
      settings: settings({ cacheDirectory: hostile("saved cache"), drive: hostile("saved drive") }) }) });
    await page.click("#switch");
    await page.waitForSelector("#settings");
    assert.equal(await page.locator("#app > p").textContent(), `Connect ${hostile("name")} with a cache folder on your PC.`);
    assert.equal(await page.inputValue("#cache"), hostile("saved cache"));
    assert.equal(await page.inputValue("#drive"), hostile("saved drive"));
    await page.click("#cancel");
    await page.waitForSelector("#servers");
    assert.equal(await page.locator(".quill-service-card-status-title").textContent(), hostile("name"));
    assert.equal(await page.locator(".quill-service-card-status-label").textContent(), hostile("host"));
    assert.equal(await page.locator(".quill-service-card").getAttribute("data-server"), hostile("id"));

    await emit(page, "navigate", "updates");
    await page.waitForSelector("#update-status p");
    assert.deepEqual(await texts(page, "#update-status p"),
      [`Installed version: ${hostile("current")}`, hostile("message"), hostile("result")]);

    await emit(page, "navigate", "home");
    await page.click("#licenses-nav");
    await page.waitForSelector(".license-notice");
    assert.equal(await page.locator(".license-notice summary").textContent(), hostile("title"));
    assert.equal(await page.locator(".license-notice a").textContent(), hostile("site"));
    assert.equal(await page.locator(".license-notice a").getAttribute("href"), hostile("site"));
    assert.equal(await page.locator(".license-notice pre").textContent(), hostile("text"));

    assert.equal(await page.locator("img").count(), imagesBefore);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await page.close();
  });

  test("escapeHtml replaces the five markup characters in one pass", async () => {
    const page = await browser.open({ bridge: null });
    assert.equal(await presentation(page, "escapeHtml", `&lt; <a href="x">'</a>`),
      "&amp;lt; &lt;a href=&quot;x&quot;&gt;&#39;&lt;/a&gt;");
    await page.close();
  });
});

test("bytes reads counts for people and refuses what is not a count", async () => {
  const page = await browser.open({ bridge: null });
  const cases = [
    [0, "0 B"], [1023, "1,023 B"], [1536, "1.5 KiB"], [1048576, "1 MiB"], [1.26 * 1024 ** 3, "1.3 GiB"],
    [2 ** 50, "1,024 TiB"], [-1, "Unavailable"], ["1024", "Unavailable"], [null, "Unavailable"],
    [Number.NaN, "Unavailable"], [Number.POSITIVE_INFINITY, "Unavailable"],
  ];
  for (const [value, expected] of cases) assert.equal(await presentation(page, "bytes", value), expected, String(value));
  await page.close();
});

describe("settings forms", () => {
  test("the drive list offers C: to Z: and preselects the saved drive", async () => {
    const cases = [{ saved: "M:", shown: "M:" }, { saved: "B:", shown: "C:" }, { saved: "", shown: "C:" }];
    for (const { saved, shown } of cases) {
      const page = await browser.open({ bridge: { snapshot: { value: mounted({ settings: settings({ drive: saved }) }) } } });
      await page.click("#settings-nav");
      const options = await page.locator("#drive option").allTextContents();
      assert.equal(options.length, 24);
      assert.equal(options[0], "C:");
      assert.equal(options.at(-1), "Z:");
      assert.equal(await page.inputValue("#drive"), shown, saved);
      assert.equal(await page.locator("#drive option[selected]").count(), saved === "M:" ? 1 : 0);
      assert.deepEqual(await texts(page, ".mount-toggle-text label"),
        ["Read-only mount", "Start with Windows", "Reconnect my last server automatically"]);
      assert.ok((await page.locator("form small").last().textContent()).includes("your Windows account."));
      await page.close();
    }
  });

  test("another platform asks for a mount folder and names its own places", async () => {
    const page = await browser.open({
      bridge: { snapshot: { value: mounted({ platform: "linux", settings: settings({ drive: "/home/ada/Ferrowind" }) }) } },
    });
    assert.equal(await page.locator("#app > p").textContent(), "Your files are available at M: in your file manager.");
    await page.click("#settings-nav");
    assert.equal(await page.locator("#drive").evaluate((field) => `${field.tagName} ${field.type} ${field.required}`),
      "INPUT text true");
    assert.equal(await page.inputValue("#drive"), "/home/ada/Ferrowind");
    assert.ok((await page.locator("form .row").nth(1).textContent()).startsWith("Mount folder"));
    assert.equal(await page.locator("#startup-label").textContent(), "Start when I sign in");
    assert.ok((await page.locator("form > small").last().textContent()).includes("your system keyring."));
    await page.close();
  });

  test("the place on home follows the platform", async () => {
    for (const [platform, place] of [["windows", "Windows Explorer"], ["", "Windows Explorer"], ["macos", "Finder"]]) {
      const page = await browser.open({ bridge: { snapshot: { value: mounted({ platform }) } } });
      assert.equal(await page.locator("#app > p").textContent(), `Your files are available at M: in ${place}.`);
      await page.close();
    }
  });

  test("the settings form adds the mounted drive, write access and revocation notes when they apply", async () => {
    const page = await browser.open({
      bridge: { snapshot: { value: mounted({ writeAuthorized: false, pendingRevocations: true }) } },
    });
    await page.click("#settings-nav");
    assert.equal(await page.locator("#settings #authorize-writes").textContent(), "Approve write access");
    assert.ok((await texts(page, "#settings p")).includes("This connection has read-only access."));
    assert.equal(await page.locator("#settings + .caption").textContent(),
      "Your drive is connected. Disconnect it before saving these settings.");
    assert.equal(await page.locator("#disconnect").textContent(), "Disconnect drive");
    assert.equal(await page.locator("#retry-removal").textContent(), "Retry removal");
    assert.deepEqual(await texts(page, "#app > .actions:last-child button"), ["Updates", "Sign out", "Exit Ferrowind Mount"]);
    assert.equal(await page.locator("button.primary").getAttribute("class"), "primary button is-rounded is-success");
    assert.equal(await page.locator("#cache").getAttribute("class"), "input");
    await page.close();
  });

  test("the mount settings form never asks for write access and has no account actions", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot({ writeAuthorized: false }) } } });
    await page.click(".quill-service-card");
    assert.equal(await page.locator("#authorize-writes").count(), 0);
    assert.equal(await page.locator("#updates").count(), 0);
    assert.equal(await page.locator("button[type=submit]").textContent(), "Mount server");
    await page.close();
  });
});

test("the sign-in view starts the read-only switch from the saved setting and offers the retry of removals", async () => {
  const page = await browser.open({
    bridge: { snapshot: { value: signedOut({ settings: settings({ readOnly: true }), pendingRevocations: true }) } },
  });
  assert.equal(await page.isChecked("#login-readonly"), true);
  assert.equal(await page.locator("#login-readonly").getAttribute("aria-describedby"), "login-readonly-description");
  assert.equal(await page.locator("#retry-removal").getAttribute("class"), "button is-primary is-small");
  assert.equal(await page.locator("main").getAttribute("class"), "fwdeck-root login");
  await page.close();
});

describe("update status", () => {
  const cases = [
    { name: "idle", status: updateStatus(), check: true, install: "hidden" },
    { name: "checking", status: updateStatus({ phase: "checking", message: "Checking for updates…" }), check: false, install: "hidden" },
    { name: "available", status: updateStatus({ phase: "available", version: "0.3.5", message: "Ferrowind Mount 0.3.5 is available." }),
      check: true, install: "enabled" },
    { name: "downloading a known size", status: updateStatus({ phase: "downloading", version: "0.3.5", message: "Downloading update…",
      downloaded: 1536, total: 1048576 }), check: false, install: "disabled", bar: { max: "1048576", value: "1536" },
      amount: "1.5 KiB of 1 MiB" },
    { name: "downloading an unknown size", status: updateStatus({ phase: "downloading", version: "0.3.5", message: "Downloading update…",
      downloaded: 2048, total: null }), check: false, install: "disabled", bar: { max: null, value: null }, amount: "2 KiB" },
    { name: "installing", status: updateStatus({ phase: "installing", version: "0.3.5", message: "Starting installer…" }),
      check: false, install: "disabled" },
    { name: "error with an offer", status: updateStatus({ phase: "error", version: "0.3.5", message: "The download failed.",
      previousResult: "Ferrowind Mount 0.3.3 was installed." }), check: true, install: "enabled",
      caption: "Ferrowind Mount 0.3.3 was installed." },
  ];

  test("paints each phase with its buttons and bar", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() } } });
    await emit(page, "navigate", "updates");
    await waitForCalls(page, "update_status");
    for (const { name, status, check, install, bar, amount, caption } of cases) {
      await emit(page, "update-state", status);
      const paragraphs = await texts(page, "#update-status p");
      assert.deepEqual(paragraphs.slice(0, 2), ["Installed version: 0.3.4", status.message], name);
      assert.equal(await page.isEnabled("#check-updates"), check, name);
      const installState = await page.locator("#install-update").evaluate((button) =>
        (button.hidden ? "hidden" : button.disabled ? "disabled" : "enabled"));
      assert.equal(installState, install, name);
      const progress = page.locator("#update-status progress");
      assert.equal(await progress.count(), bar ? 1 : 0, name);
      if (bar) {
        assert.deepEqual({ max: await progress.getAttribute("max"), value: await progress.getAttribute("value") }, bar, name);
        assert.equal(paragraphs[2], amount, name);
      }
      assert.equal(await page.locator("#update-status .caption").count(), caption ? 1 : 0, name);
    }
    await page.close();
  });

  test("a status while the view is not shown is dropped, and a failed status request goes to the status line", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() }, update_status: { error: "Update status unavailable." } } });
    await emit(page, "update-state", updateStatus({ phase: "checking" }));
    await emit(page, "navigate", "updates");
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await statusLine(page), "Update status unavailable.");
    assert.equal(await page.locator("#update-status").textContent(), "Checking update status…");
    await page.close();
  });

  test("the buttons keep the painted phase when an action ends", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() }, check_updates: { hold: true } } });
    await emit(page, "navigate", "updates");
    await waitForCalls(page, "update_status");
    await emit(page, "update-state", updateStatus({ phase: "available", version: "0.3.5" }));
    await page.click("#check-updates");
    await waitForHeld(page, "check_updates");
    await emit(page, "update-state", updateStatus({ phase: "checking", version: "0.3.5" }));
    await release(page, "check_updates", { error: "An update operation is already running." });
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await page.isDisabled("#check-updates"), true);
    assert.equal(await page.isDisabled("#install-update"), true);
    assert.equal(await page.isEnabled("#update-back"), true);
    await page.close();
  });
});

describe("licences", () => {
  test("lists each notice closed, with the attribution and the source link where they belong", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: signedOut() }, license_notices: { value: notices } } });
    await page.click("#licenses-nav");
    await page.waitForSelector(".license-notice");
    assert.equal(await page.evaluate(() => document.body.classList.contains("signed-out")), false);
    assert.equal(await page.locator("main").getAttribute("class"), "mount-content");
    assert.deepEqual(await texts(page, ".license-notice summary"), notices.map((notice) => notice.title));
    assert.equal(await page.locator(".license-notice[open]").count(), 0);
    const paragraphs = await texts(page, ".license-notice p");
    assert.ok(paragraphs[0].startsWith("WinFsp - Windows File System Proxy"));
    assert.equal(await page.locator(".license-notice p br").count(), 1);
    assert.deepEqual(await texts(page, ".license-notice a"),
      ["https://winfsp.example/repo", "Source code (.tar.xz)", "https://framework.example"]);
    await page.close();
  });

  test("a notice's link asks the native side to open it and the page stays", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() }, license_notices: { value: notices } } });
    await page.click("#licenses-nav");
    await page.click(".license-notice >> nth=1");
    await answer(page, "open_license_link", { error: "Could not open the component's website." });
    await page.click(".license-notice >> nth=1 >> a");
    await waitForCalls(page, "open_license_link");
    assert.deepEqual((await calls(page, "open_license_link"))[0].args, { id: "mount" });
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await statusLine(page), "Could not open the component's website.");
    assert.ok(page.url().endsWith("/index.html"));
    await page.close();
  });

  test("a failed list goes to the status line and keeps the loading text", async () => {
    const page = await browser.open({ bridge: { snapshot: { value: snapshot() }, license_notices: { error: "Cannot locate the bundled licences." } } });
    await page.click("#licenses-nav");
    await page.waitForFunction(() => !document.getElementById("message").hidden);
    assert.equal(await statusLine(page), "Cannot locate the bundled licences.");
    assert.equal(await page.locator("#license-list").textContent(), "Loading bundled notices…");
    await page.close();
  });
});
