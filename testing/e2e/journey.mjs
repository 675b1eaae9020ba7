// The main journey through the real window, step by step, shared by the end-to-end test and by
// scripts/run on a machine without a display: first start, sign in in the (fake) browser, the
// mount settings, mounting, home with the server's health, opening the drive, disconnecting,
// signing out, the updates page, installing the update and the tray's Exit. Each step waits for
// the page it leads to, fails with the status line's sentence when an action fails, can save a
// screenshot of the page it reaches, named by the step under way, and says what the window showed.
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

// A sign-in goes through the browser and the service; a mount waits for the mount program.
const STEP_LIMIT_MS = 60_000;
const POLL_MS = 100;
// The updates item's place in the tray menu (home, servers, settings, updates, exit).
const UPDATES_ITEM = 3;

const headingOf = '(document.querySelector("#app h2")?.textContent ?? "")';
// An action disables every button while it runs and enables them again when it has ended.
const actionEnded = '[...document.querySelectorAll("#app button")].every((button) => !button.disabled)';
const shown = 'document.visibilityState === "visible"';

export class Journey {
  // page: a WebDriver session of the application (a later start gets a new one); tray: the tray
  // reader; shots: a folder for screenshots or null; server: the name of the server the stand-in
  // service approves; healthEndpoint: whether the server's health endpoint runs (else home shows
  // no health to wait for); openSignInPage: when the desktop's browser only notes the approval
  // address, a function that opens it as a person would and says what the browser showed, called
  // once the window waits for the browser (which can then be shown).
  constructor({ page, tray, shots = null, server, healthEndpoint = true, openSignInPage = null }) {
    this.page = page;
    this.healthEndpoint = healthEndpoint;
    this.tray = tray;
    this.shots = shots;
    this.server = server;
    this.openSignInPage = openSignInPage;
    this.taken = [];
    // The step under way, which names its screenshots.
    this.step = null;
  }

  async screenshot(name) {
    if (!this.shots) return;
    // A hidden window paints nothing, and the driver would wait for its picture without end. The
    // picture is the view's last painted frame: let two frames pass since the page last changed.
    await this.until(shown, `a screenshot of ${name}`);
    await this.page.executeAsync(`const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
    const step = this.step?.toLowerCase().replace(/[^a-z]+/g, '-');
    const label = !step ? name : step.split('-').includes(name) ? step : `${step}-${name}`;
    const file = path.join(this.shots, `${String(this.taken.length + 1).padStart(2, '0')}-${label}.png`);
    await writeFile(file, await this.page.screenshot());
    this.taken.push(file);
  }

  heading() { return this.page.execute(`return ${headingOf};`); }

  async quotedHeading() { return JSON.stringify(await this.heading()); }

  // The status line's text when it shows, else null.
  async statusLine() {
    return this.page.execute('const line = document.getElementById("message"); return line.hidden ? null : line.textContent;');
  }

  // Waits until `condition` holds in the page; a sentence in the status line fails the wait.
  async until(condition, what, { limitMs = STEP_LIMIT_MS } = {}) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const [holds, line] = await this.page.execute(
        `const line = document.getElementById("message");
         return [Boolean(${condition}), line.hidden ? null : line.textContent];`);
      if (holds) return;
      if (line) throw new Error(`${what}: the window says "${line}"`);
      if (Date.now() > deadline) throw new Error(`${what}: the window stayed on "${await this.heading()}"`);
      await delay(POLL_MS);
    }
  }

  // Clears the status line, clicks the element with `id` and waits for `condition`.
  async click(id, condition, what, options) {
    await this.page.execute(
      `document.getElementById("message").hidden = true; document.getElementById(${JSON.stringify(id)}).click();`);
    await this.until(condition, what, options);
  }

  // The page has started once its first drawing is done; on a first start that is the sign-in
  // view, and initialize has nothing to say.
  async firstStart() {
    await this.page.waitFor(`typeof window.desktopBridge === "object" && ${headingOf} === "Sign In"`,
      { limitMs: STEP_LIMIT_MS });
    await this.screenshot('sign-in');
    const line = await this.statusLine();
    if (line) throw new Error(`first start: the window says "${line}"`);
    return this.quotedHeading();
  }

  // A later start with the saved sign-in: the page draws home once initialize has mounted the last
  // server again.
  async startWithSavedSignIn() {
    await this.page.waitFor(`typeof window.desktopBridge === "object" && ${headingOf} === ${JSON.stringify(this.server)}`,
      { limitMs: STEP_LIMIT_MS });
    await this.screenshot('home');
    return this.quotedHeading();
  }

  // Sign in in the browser; the stand-in service approves the one server, so the mount settings
  // form for it follows.
  async signIn() {
    const shown = [];
    if (this.openSignInPage) {
      await this.click('browser-login', `${headingOf} === "Check your browser"`, 'sign in');
      await this.screenshot('pending');
      shown.push(await this.quotedHeading(), await this.openSignInPage());
      await this.until(`${headingOf} === "Mount Settings"`, 'sign in');
    } else {
      await this.click('browser-login', `${headingOf} === "Mount Settings"`, 'sign in');
    }
    await this.screenshot('mount-settings');
    shown.push(await this.quotedHeading());
    return shown.join(', ');
  }

  // Submitting the mount settings saves them, mounts the server, draws home and hides the window
  // once the setup is complete (the home view shows before that); the tray brings it back.
  async mount() {
    await this.page.execute('document.getElementById("message").hidden = true; document.getElementById("settings").requestSubmit();');
    await this.until(`document.visibilityState === "hidden" && ${headingOf} === ${JSON.stringify(this.server)}`, 'mount');
    await this.tray.click('Open Ferrowind Mount');
    await this.until(`${shown} && ${headingOf} === ${JSON.stringify(this.server)}`, 'the window from the tray');
  }

  async homeWithHealth() {
    const badge = 'document.querySelector("#health .badge")?.textContent';
    if (this.healthEndpoint) await this.until(`${badge} === "Server healthy"`, 'server health');
    await this.screenshot('home');
    const health = this.healthEndpoint ? `, ${JSON.stringify(await this.page.execute(`return ${badge};`))}` : '';
    return `${await this.quotedHeading()}${health}`;
  }

  async openDrive() {
    await this.page.execute('document.getElementById("message").hidden = true; document.getElementById("open-drive").click();');
    await this.until(actionEnded, 'open drive');
    const line = await this.statusLine();
    if (line) throw new Error(`open drive: the window says "${line}"`);
  }

  async disconnect() {
    await this.click('disconnect', `${headingOf} === "Select Server"`, 'disconnect');
    await this.screenshot('servers');
    return this.quotedHeading();
  }

  async signOut() {
    await this.page.execute('document.getElementById("settings-nav").click();');
    await this.until(`${headingOf} === "Settings"`, 'settings');
    await this.screenshot('settings');
    const settings = await this.quotedHeading();
    await this.click('logout', `${headingOf} === "Sign In"`, 'sign out');
    await this.screenshot('signed-out');
    return `${settings}, then ${await this.quotedHeading()}`;
  }

  // The tray's check shows the updates page with what the update host offers. Returns the status.
  // The item is clicked by its place: the check in the background 30 s after start renames it.
  async updates() {
    await this.tray.clickAt(UPDATES_ITEM);
    await this.until(`${headingOf} === "Updates"`, 'updates');
    const deadline = Date.now() + STEP_LIMIT_MS;
    for (;;) {
      const answer = await this.page.settle('window.desktopBridge.invoke("update_status", {})');
      if (!answer.ok) throw new Error(`updates: ${answer.error}`);
      if (answer.value.phase !== 'idle' && answer.value.phase !== 'checking') {
        // The page paints each change as it arrives; give it that last one.
        await this.until(`document.getElementById("update-status")?.textContent.includes(${JSON.stringify(answer.value.message)})`,
          'updates');
        await this.screenshot('updates');
        return answer.value;
      }
      if (Date.now() > deadline) throw new Error('updates: the check did not end');
      await delay(POLL_MS);
    }
  }

  // Install downloads the offered update, showing its progress in a bar (the stand-in host sends it
  // in pieces, slowly enough to be seen), and hands it to the helper: the application ends with 0
  // (`ended` resolves with its exit code) and the helper starts it again in the background, tray
  // first. Resolves with what the page said of the download's progress ("416.1 KiB of 3.4 MiB").
  async installUpdate(ended) {
    await this.page.execute('document.getElementById("message").hidden = true; document.getElementById("install-update").click();');
    const bar = 'document.querySelector("#update-status progress")';
    await this.until(`${bar}?.value > 0`, 'the download');
    const progress = await this.page.execute(`return ${bar}.nextElementSibling?.textContent ?? "";`);
    await this.screenshot('download');
    const code = await ended().catch(async (error) => {
      const line = await this.statusLine().catch(() => null);
      throw new Error(line ? `install update: the window says "${line}"` : error.message);
    });
    if (code !== '0') throw new Error(`install update: the application ended with exit code ${code}`);
    await this.tray.waitForLabels((labels) => labels.includes('Exit'), { limitMs: STEP_LIMIT_MS });
    return progress;
  }

  async exitFromTray() {
    await this.tray.click('Exit');
  }
}
