// End-to-end tests of the real VelmoraMount.exe: start-up with and without its flags, the served
// page under its policy, the bridge, the window, the tray menu over D-Bus and the single instance.
// Runs inside run_in_desktop_session.sh (private session bus, Xvfb, tray host stand-in).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, mkdir, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';
import { setTimeout as delay } from 'node:timers/promises';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';
import { endApplication } from './waiting.mjs';

const app = process.env.VELMORA_APP;
const trayTool = process.env.VELMORA_TRAY_TOOL;
const x11Tool = process.env.VELMORA_X11_TOOL;
const artifacts = process.env.VELMORA_E2E_ARTIFACTS ?? os.tmpdir();
const tray = new Tray(trayTool);
const run = promisify(execFile);

const title = 'Ferrowind Mount';
const identifier = 'com.quillmarsh.velmora-mount';
const menuLabels = ['Open Ferrowind Mount', 'Switch server…', 'Settings…', 'Check for updates…', 'Exit'];
const invalidSettings = 'Settings are invalid. Restore settings.json or rename it to reset settings.';

const windowState = async () => (await run(x11Tool, ['state', title])).stdout.trim();
const waitForWindow = (state) => run(x11Tool, ['wait', title, state, '10']);

// What a failed test left running of the application and its mount programs goes with the home
// it ran in.
const homes = [];
after(async () => {
  for (const home of homes) await endApplication(`XDG_DATA_HOME=${home}`, 30_000);
  await Promise.all(homes.map((home) => rm(home, { recursive: true, force: true })));
});

// A fresh XDG data home, removed after the tests; the application's data folder lies below it.
async function freshHome() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-'));
  homes.push(home);
  return { home, dataDir: path.join(home, identifier) };
}

const windowsForm = (hostPath) => `C:${hostPath.replaceAll('/', '\\')}`;

function defaultSettingsFile(dataDir) {
  const cache = JSON.stringify(`${windowsForm(dataDir)}\\cache`);
  return `{\n  "cacheDirectory": ${cache},\n  "drive": "M:",\n  "readOnly": false,\n`
    + '  "startWithWindows": true,\n  "autoMount": true,\n  "lastServer": null,\n'
    + '  "onboardingComplete": false\n}';
}

// Starts the application directly (not under the driver).
function launch(args, home, env = {}) {
  const child = spawn(app, args, {
    env: { ...process.env, XDG_DATA_HOME: home, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const ended = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal, stderr }));
  });
  return { child, ended, stderr: () => stderr };
}

// The tray item of a launched instance once its menu is complete; a read that meets the item of
// an instance that has just ended is tried again.
async function trayItemOf(instance, { limitMs = 30_000 } = {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      const status = await tray.status();
      if (menuLabels.every((label, index) => status.menu[index]?.label === label)) return status;
    } catch (error) {
      if (instance.child.exitCode !== null || Date.now() > deadline) throw error;
    }
    if (instance.child.exitCode !== null) throw new Error(`the application ended: ${instance.stderr()}`);
    if (Date.now() > deadline) throw new Error('the tray menu did not appear');
    await delay(50);
  }
}

// Ends a launched instance with `signal`; resolves with how it ended once its tray item is gone.
async function stop(instance, signal = 'SIGTERM') {
  instance.child.kill(signal);
  const ended = await instance.ended;
  // The tray host forgets the item once its bus name has gone.
  await trayItemGone({ limitMs: 10_000 });
  return ended;
}

// Kills an instance that a failed check left running (its temporary sessions end with their
// input): a running instance would take over every later launch of the suite.
async function kill(instance) {
  if (instance.child.exitCode !== null || instance.child.signalCode !== null) return;
  instance.child.kill('SIGKILL');
  await instance.ended;
}

// The stand-in mount program's log lines once `predicate` holds for them.
async function waitForMountLog(file, predicate, { limitMs = 20_000 } = {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const text = await readFile(file, 'utf8').catch(() => '');
    const entries = text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    if (predicate(entries)) return entries;
    if (Date.now() > deadline) throw new Error(`the mount program's log stayed ${text}`);
    await delay(50);
  }
}

// Whether the process has ended (a zombie not yet collected by its parent counts as ended).
async function hasEnded(pid) {
  const status = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => null);
  return status === null || status.slice(status.lastIndexOf(')') + 2).startsWith('Z');
}

// Resolves once no tray item is left, that is once the application has ended.
async function trayItemGone({ limitMs = 30_000 } = {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      await tray.status(0);
    } catch {
      return;
    }
    if (Date.now() > deadline) throw new Error('the tray item outlived its application');
    await delay(50);
  }
}

// What lies in a folder, with sizes and modification times, to see that nothing was written.
async function folderState(folder) {
  const names = (await readdir(folder)).sort();
  return Promise.all(names.map(async (name) => {
    const info = await stat(path.join(folder, name));
    return [name, info.size, info.mtimeMs];
  }));
}

describe('start-up', () => {
  test('an invalid settings.json ends start-up with exit code 101 and its text', async () => {
    const { home, dataDir } = await freshHome();
    await mkdir(dataDir, { recursive: true });
    await writeFile(path.join(dataDir, 'settings.json'), '{"drive":"M:","readOnly":false}');
    const { code, stderr } = await launch(['--background'], home).ended;
    assert.equal(code, 101);
    assert.ok(stderr.includes(invalidSettings), stderr);
    assert.equal(await readFile(path.join(dataDir, 'settings.json'), 'utf8'), '{"drive":"M:","readOnly":false}');
  });

  test('"--background" keeps the window hidden under the tray; the first start writes settings.json', async () => {
    const { home, dataDir } = await freshHome();
    const instance = launch(['--background'], home);
    try {
      const status = await trayItemOf(instance);
      assert.equal(status.title, title);
      assert.deepEqual(status.menu.map((item) => item.label), menuLabels);
      assert.notEqual(await windowState(), 'viewable');
      assert.equal(await readFile(path.join(dataDir, 'settings.json'), 'utf8'), defaultSettingsFile(dataDir));
    } finally {
      await stop(instance);
    }
  });

  test('a link in capitals keeps the window hidden and opens a temporary session', async () => {
    const { home } = await freshHome();
    const mountLog = path.join(home, 'mount.log');
    const instance = launch(['FERROWIND-MOUNT:session?id=7'], home, { VELMORA_FAKE_MOUNT_LOG: mountLog });
    try {
      await trayItemOf(instance);
      assert.notEqual(await windowState(), 'viewable');
      const [started] = await waitForMountLog(mountLog, (entries) => entries.some((entry) => entry.event === 'mounted'));
      assert.equal(started.mode, 'temporary');
      assert.doesNotMatch(instance.stderr(), /session\?id=7/);
    } finally {
      await stop(instance);
    }
  });

  test('the scheme name without its colon is no link: the window is shown', async () => {
    const { home } = await freshHome();
    const instance = launch(['ferrowind-mount'], home);
    try {
      await trayItemOf(instance);
      await waitForWindow('viewable');
    } finally {
      await stop(instance);
    }
  });
});

describe('termination', () => {
  test('SIGTERM, SIGINT and SIGHUP each end the application with 0 through its exit, leaving no icon folder', async () => {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      const { home } = await freshHome();
      const instance = launch(['--background'], home);
      try {
        const { iconThemePath } = await trayItemOf(instance);
        const { code, signal: killedBy } = await stop(instance, signal);
        assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null }, `${signal}: ${instance.stderr()}`);
        await assert.rejects(stat(iconThemePath), { code: 'ENOENT' }, signal);
      } finally {
        await kill(instance);
      }
    }
  });

  test('tray Exit and termination signals stop a running temporary session first, then end with 0 and leave no process', async () => {
    const endings = [
      { how: 'tray Exit', end: (instance) => tray.click('Exit').then(() => instance.ended) },
      { how: 'SIGTERM', end: (instance) => stop(instance) },
      // A desktop session that ends may send more than one; a later one does not cut the stop short.
      {
        how: 'SIGHUP, then SIGTERM while the session takes its time to stop',
        behaviour: 'stop-delay-ms=2000',
        end: async (instance) => {
          instance.child.kill('SIGHUP');
          await delay(300);
          return stop(instance, 'SIGTERM');
        },
      },
    ];
    for (const { how, behaviour = '', end } of endings) {
      const { home } = await freshHome();
      const mountLog = path.join(home, 'mount.log');
      const instance = launch(['--background', 'ferrowind-mount:open?n=1'], home,
        { VELMORA_FAKE_MOUNT_LOG: mountLog, VELMORA_FAKE_MOUNT_BEHAVIOUR: behaviour });
      try {
        await trayItemOf(instance);
        const [{ pid }] = await waitForMountLog(mountLog, (entries) => entries.some((entry) => entry.event === 'mounted'));

        const { code, signal } = await end(instance);
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, `${how}: ${instance.stderr()}`);
        const entries = await waitForMountLog(mountLog, () => true);
        assert.equal(entries.find((entry) => entry.pid === pid && entry.event === 'ended')?.reason, 'stop', how);
        assert.ok(await hasEnded(pid), how);
        await trayItemGone();
      } finally {
        await kill(instance);
      }
    }
  });
});

describe('the running application', () => {
  let driver;
  let page;
  let home;
  let dataDir;
  let mountLog;
  let mountControl;

  const navigations = () => page.execute('return window.e2eNavigations.slice();');
  const invoke = (command, args = {}) =>
    page.settle(`window.desktopBridge.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);

  before(async () => {
    ({ home, dataDir } = await freshHome());
    mountLog = path.join(home, 'mount.log');
    mountControl = path.join(home, 'mount.control');
    process.env.XDG_DATA_HOME = home;
    process.env.VELMORA_FAKE_MOUNT_LOG = mountLog;
    process.env.VELMORA_FAKE_MOUNT_CONTROL = mountControl;
    driver = await Driver.start();
    page = await driver.newSession(app);
    delete process.env.VELMORA_FAKE_MOUNT_LOG;
    delete process.env.VELMORA_FAKE_MOUNT_CONTROL;
    await page.waitFor('document.readyState === "complete" && typeof window.desktopBridge === "object"');
    await page.execute('window.e2eNavigations = []; window.e2eMountErrors = [];');
    await page.settle(`Promise.all([
      window.desktopBridge.listen('navigate', (event) => window.e2eNavigations.push(event.payload)),
      window.desktopBridge.listen('mount-error', (event) => window.e2eMountErrors.push(event.payload)),
    ])`);
  });

  after(async () => {
    await page?.delete().catch(() => {});
    await driver?.stop();
    // A failed test may have left the application, or a session that ignores "stop", running; a
    // running instance would take over every later launch of the suite.
    if (home) await endApplication(`XDG_DATA_HOME=${home}`, 30_000);
  });

  test('the window shows the embedded page', async () => {
    assert.equal(await page.currentUrl(), 'app://localhost/index.html');
    assert.equal(await page.execute('return document.title;'), title);
    await waitForWindow('viewable');
    assert.equal((await run(x11Tool, ['size', title])).stdout.trim(), '880x740');
    const shot = await page.screenshot();
    assert.equal(shot.subarray(1, 4).toString(), 'PNG');
    await writeFile(path.join(artifacts, 'velmora-mount-window.png'), shot);
  });

  test('an inline script injected into the page does not run', async () => {
    const result = await page.executeAsync(`
      const done = arguments[arguments.length - 1];
      const script = document.createElement('script');
      script.textContent = 'window.e2eInlineRan = true;';
      document.head.appendChild(script);
      requestAnimationFrame(() => setTimeout(() => done(window.e2eInlineRan === true), 0));`);
    assert.equal(result, false);
  });

  test('the bridge answers the commands and refuses what it must', async () => {
    const snapshot = await invoke('snapshot');
    assert.equal(snapshot.ok, true);
    // Key order as the page sees it (WebDriver's own answers do not keep it).
    const keys = await page.settle(`window.desktopBridge.invoke('snapshot', {})
      .then((value) => JSON.stringify([Object.keys(value), Object.keys(value.settings)]))`);
    assert.deepEqual(JSON.parse(keys.value), [
      ['platform', 'authenticated', 'servers', 'settings', 'drives', 'mounted', 'connectionMessage',
        'writeAuthorized', 'pendingRevocations'],
      ['cacheDirectory', 'drive', 'readOnly', 'startWithWindows', 'autoMount', 'lastServer', 'onboardingComplete'],
    ]);
    assert.equal(snapshot.value.platform, 'windows');
    assert.equal(snapshot.value.authenticated, false);
    assert.equal(snapshot.value.mounted, null);
    assert.equal(snapshot.value.settings.cacheDirectory, `${windowsForm(dataDir)}\\cache`);

    const notices = await invoke('license_notices');
    assert.deepEqual(notices.value.map((notice) => notice.id),
      ['mount', 'winfsp', 'stdutils', 'desktop', 'dotnet', 'visualcpp']);
    for (const notice of notices.value) assert.doesNotMatch(notice.text, /This installation is missing/, notice.id);

    // With no sign-in pending a cancel changes nothing and answers null at once.
    assert.deepEqual(await invoke('cancel_login'), { ok: true, value: null });
    assert.deepEqual(await invoke('Snapshot'), { ok: false, error: 'Command Snapshot not found' });
    assert.deepEqual(await invoke('initialize', { retry: 'yes' }), {
      ok: false,
      error: 'invalid args `retry` for command `initialize`: invalid type: string "yes", expected a boolean',
    });
    assert.deepEqual(await invoke('open_license_link', { id: 'Mount' }), { ok: false, error: 'Unknown component.' });
    const refused = await invoke('core:window|hide');
    assert.equal(refused.ok, false);
    assert.notEqual(await windowState(), 'unmapped');
  });

  test('tray items show their page through navigate', async () => {
    await run(x11Tool, ['close', title]);
    await waitForWindow('unmapped');
    const pages = { 'Open Ferrowind Mount': 'home', 'Switch server…': 'servers', 'Settings…': 'settings',
      'Check for updates…': 'updates' };
    for (const [label, pageId] of Object.entries(pages)) {
      const before = (await navigations()).length;
      await tray.click(label);
      await page.waitFor(`window.e2eNavigations.length > ${before}`);
      assert.equal((await navigations()).at(-1), pageId, label);
      await waitForWindow('viewable');
    }
  });

  test('closing the window hides it and the process stays', async () => {
    await run(x11Tool, ['close', title]);
    await waitForWindow('unmapped');
    assert.equal((await invoke('snapshot')).ok, true);
  });

  test('a second launch shows page home, or with "--background" nothing, and writes no file', async () => {
    await waitForWindow('unmapped');
    const files = await folderState(dataDir);
    const before = (await navigations()).length;

    assert.equal((await launch(['--background'], home).ended).code, 0);
    assert.equal(await windowState(), 'unmapped');

    assert.equal((await launch([], home).ended).code, 0);
    await waitForWindow('viewable');
    await page.waitFor(`window.e2eNavigations.length > ${before}`);
    assert.deepEqual((await navigations()).slice(before), ['home']);
    assert.deepEqual(await folderState(dataDir), files);
  });

  // Ends the application: it comes last.
  test('a second tray Exit while the first waits shows page home with mount-error; the first then ends the application', async () => {
    await writeFile(mountControl, 'ignore-stop');
    assert.equal((await launch(['ferrowind-mount:open?n=1'], home).ended).code, 0);
    const [{ pid: session }] = await waitForMountLog(mountLog, (entries) => entries.some((entry) => entry.event === 'mounted'));
    await writeFile(mountControl, '');

    // One of the two exits waits for the session, which ignores "stop"; the other fails at once.
    const before = (await navigations()).length;
    await tray.click('Exit');
    await tray.click('Exit');
    await page.waitFor('window.e2eMountErrors.length > 0');
    assert.deepEqual(await page.execute('return window.e2eMountErrors.slice();'),
      ['The app is already stopping or installing an update.']);
    assert.deepEqual((await navigations()).slice(before), ['home']);
    assert.equal(await hasEnded(session), false);

    // Once the session has gone the waiting exit goes on and ends the application.
    process.kill(session, 'SIGKILL');
    await trayItemGone();
  });
});

describe('temporary sessions', () => {
  const closeItem = 'Close temporary sessions';
  const secret = 'token=e2e-4c1d';
  let home;
  let dataDir;
  let mountLog;
  let instance;

  const sessionFolders = () => readdir(path.join(dataDir, 'cache', '.staff-sessions')).catch(() => []);
  // The session folders once the sweep that follows the sessions' end has removed them, or what is
  // left after `limitMs`: the sweep runs after the tray item has gone and the programs have ended.
  async function sweptSessionFolders(limitMs = 5_000) {
    const deadline = Date.now() + limitMs;
    while ((await sessionFolders()).length > 0 && Date.now() < deadline) await delay(50);
    return sessionFolders();
  }
  const temporaryStarts = (entries) => entries.filter((entry) => entry.event === 'started' && entry.mode === 'temporary');
  // A second launch with the link; it hands the link over and ends.
  async function handOver(link) {
    const { code } = await launch([link], home, { VELMORA_FAKE_MOUNT_LOG: mountLog }).ended;
    assert.equal(code, 0);
  }
  // Opens `count` more sessions and waits until they have all reported readiness.
  async function openSessions(count) {
    const before = temporaryStarts(await waitForMountLog(mountLog, () => true)).length;
    for (let index = 0; index < count; index += 1) await handOver(`ferrowind-mount:open?${secret}&n=${before + index}`);
    const entries = await waitForMountLog(mountLog, (all) =>
      all.filter((entry) => entry.event === 'mounted').length >= before + count);
    return temporaryStarts(entries).slice(before).map((entry) => entry.pid);
  }

  before(async () => {
    ({ home, dataDir } = await freshHome());
    mountLog = path.join(home, 'mount.log');
    instance = launch(['--background'], home, { VELMORA_FAKE_MOUNT_LOG: mountLog });
    await trayItemOf(instance);
  });

  after(async () => {
    if (instance) await stop(instance);
  });

  test('a link given to a second launch opens a session here; the tray item comes once and goes about 2 s after the last exit', async () => {
    const [first] = await openSessions(1);
    assert.deepEqual(await tray.waitForLabels((labels) => labels.includes(closeItem)), [...menuLabels, closeItem]);
    const [second] = await openSessions(1);
    assert.deepEqual(await tray.labels(), [...menuLabels, closeItem]);
    assert.equal((await sessionFolders()).length, 2);

    process.kill(first, 'SIGTERM');
    process.kill(second, 'SIGTERM');
    while (!(await hasEnded(first)) || !(await hasEnded(second))) await delay(20);
    const ended = Date.now();
    await tray.waitForLabels((labels) => !labels.includes(closeItem), { limitMs: 8_000 });
    const removedAfterMs = Date.now() - ended;
    console.log(`the close item went ${removedAfterMs} ms after the last session ended`);
    assert.ok(removedAfterMs < 6_000, `${removedAfterMs} ms`);
    // The sweep comes right after the item has gone.
    assert.deepEqual(await sweptSessionFolders(), [], 'the folders of the ended sessions are swept');
  });

  test('"Close temporary sessions" stops every session and takes the item away', async () => {
    const pids = await openSessions(2);
    await tray.waitForLabels((labels) => labels.includes(closeItem));
    await tray.click(closeItem);
    await tray.waitForLabels((labels) => !labels.includes(closeItem));
    const entries = await waitForMountLog(mountLog, (all) =>
      pids.every((pid) => all.some((entry) => entry.pid === pid && entry.event === 'ended')));
    for (const pid of pids) {
      assert.equal(entries.find((entry) => entry.pid === pid && entry.event === 'ended').reason, 'stop');
    }
    assert.deepEqual(await sweptSessionFolders(), []);
  });

  test('the link appears in no log line and no error text', async () => {
    const log = await readFile(mountLog, 'utf8');
    assert.doesNotMatch(log, new RegExp(secret));
    assert.doesNotMatch(instance.stderr(), new RegExp(secret));
    for (const entry of temporaryStarts(await waitForMountLog(mountLog, () => true))) {
      assert.deepEqual(entry.arguments, ['--admin-link', '--events-json']);
    }
  });
});
