// End-to-end journey of updating the real VelmoraMount.exe against every stand-in: signed in through the fake
// browser with the server mounted, the tray's check finds 0.3.5 on the stand-in update host (port
// 443 of updates.localhost, trusted through the development build's extra CA), and Install
// downloads it with progress, stops the mount program and hands over to swapwright.exe,
// which runs the stand-in installer and starts the application again in the background once it
// has ended with 0. No WebDriver session drives that instance (it starts with --background alone),
// so its window is read through the accessibility bus, as a screen reader would.
// Runs inside with_private_network.sh and run_in_desktop_session.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, readFile, readdir, realpath, rm, stat } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';
import { Journey } from './journey.mjs';
import { demoServer, mountLogEntries, programsFromEnvironment, startStandIns } from './stand_ins.mjs';
import { applicationPrograms, endApplication, recordingLauncher, runningPrograms, waitFor } from './waiting.mjs';

const programs = programsFromEnvironment();
const accessibleText = process.env.VELMORA_ACCESSIBLE_TEXT_TOOL;
const tray = new Tray(programs.trayTool);
const run = promisify(execFile);

const available = 'Ferrowind Mount 0.3.5 is available.';
const installed = 'Update installed successfully.';
// A download, the mount program's stop and the helper's start, on a loaded machine.
const INSTALL_LIMIT_MS = 120_000;
// The background check comes 30 s after start; the start itself may take a while on a loaded machine.
const BACKGROUND_CHECK_LIMIT_MS = 120_000;
// The updates item's place in the tray menu (home, servers, settings, updates, exit).
const UPDATES_ITEM = 3;
const MOUNT_STOP_DELAY_MS = 1_500;

let work;
let standIns;
let driver;
let application;
let journey;
let marker;

const mountLog = () => mountLogEntries(standIns.env.VELMORA_FAKE_MOUNT_LOG);

// The running instances of the application of this test, each { pid, args }.
async function instances() {
  const found = [];
  for (const pid of await runningPrograms(['VelmoraMount.exe'], marker)) {
    const command = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => null);
    if (command !== null) found.push({ pid, args: command.split('\0').filter(Boolean).slice(1) });
  }
  return found;
}

// What the windows of process `pid` show, through the accessibility bus: [{ role, name, text }].
async function accessibleObjects(pid) {
  const { stdout } = await run(accessibleText, [String(pid)]);
  return JSON.parse(stdout);
}

// Waits until the window of process `pid` shows what `holds` looks for; returns what it shows.
async function windowShows(pid, holds, what) {
  let objects = [];
  try {
    return await waitFor(async () => {
      objects = await accessibleObjects(pid);
      return holds(objects) ? objects : null;
    }, what, 60_000);
  } catch (error) {
    const { stdout } = await run(accessibleText, ['--applications']).catch(() => ({ stdout: 'nothing' }));
    const running = (await instances()).some((instance) => instance.pid === pid);
    throw new Error(`${error.message}; the window shows ${JSON.stringify(objects)}; the bus lists ${stdout.trim()}; `
      + `the process ${running ? 'runs' : 'has ended'}`);
  }
}

// Starts the application under the driver, through a launcher that keeps its exit code.
async function launch(name) {
  application = await recordingLauncher(programs.app, path.join(work, `exit-code-${name}`));
  const page = await driver.newSession(application.launcher);
  journey = new Journey({ page, tray, server: demoServer.name });
}

before(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-updates-'));
  standIns = await startStandIns(path.join(work, 'stand-ins'), programs, { secretService: true, fakeBrowser: true });
  assert.ok(standIns.updates, 'the update host runs');
  Object.assign(process.env, standIns.env);
  marker = `XDG_DATA_HOME=${standIns.env.XDG_DATA_HOME}`;
  // The instance that the helper starts again inherits this environment; with the accessibility
  // bridge its window can be read without a driver.
  delete process.env.NO_AT_BRIDGE;
  // The mount program takes a moment to end after "stop", as one that finishes saving does, so an
  // installer started before it had ended could not slip in just after its end.
  process.env.VELMORA_FAKE_MOUNT_BEHAVIOUR = `stop-delay-ms=${MOUNT_STOP_DELAY_MS}`;
  driver = await Driver.start();
  await launch('journey');
});

after(async () => {
  if (marker) await endApplication(marker, 30_000);
  await journey?.page.delete().catch(() => {});
  await driver?.stop();
  await standIns?.stop();
  await rm(work, { recursive: true, force: true });
});

test('signed in through the browser, the server is mounted', async () => {
  await journey.firstStart();
  await journey.signIn();
  await journey.mount();
  assert.equal((await mountLog()).filter((entry) => entry.event === 'mounted').length, 1);
});

test('the background check 30 s after start finds 0.3.5 on the update host and the tray offers it; the tray\'s '
  + 'check asks again and the updates page shows it available', async () => {
    // Waited for, so that it cannot meet the checks below, whichever step of the sign-in it came in.
    await tray.waitForLabels((labels) => labels[UPDATES_ITEM] === 'Update to 0.3.5…',
      { limitMs: BACKGROUND_CHECK_LIMIT_MS });

    await journey.page.settle(`window.desktopBridge.listen("update-state",
      ({ payload }) => (window.e2ePhases ??= []).push(payload.phase)).then(() => true)`);
    await tray.clickAt(UPDATES_ITEM);
    await journey.until(`JSON.stringify(window.e2ePhases ?? []) === '["checking","available"]'
      && document.getElementById("update-status")?.textContent.includes(${JSON.stringify(available)})`, 'the check');
    await tray.waitForLabels((labels) => labels.includes('Update to 0.3.5…'), { limitMs: 30_000 });
    assert.equal(await journey.page.execute('return document.getElementById("install-update").hidden;'), false);

    const status = await journey.page.settle('window.desktopBridge.invoke("update_status", {}).then(JSON.stringify)');
    assert.deepEqual(JSON.parse(status.value), {
      current: '0.3.4', version: '0.3.5', phase: 'available', message: available,
      downloaded: 0, total: null, previousResult: null,
    });
    assert.deepEqual(Object.keys(JSON.parse(status.value)),
      ['current', 'version', 'phase', 'message', 'downloaded', 'total', 'previousResult']);
  });

test('the page asks again through check_updates: the command answers null and 0.3.5 stays available', async () => {
  const answer = await journey.page.settle('window.desktopBridge.invoke("check_updates", {})');
  assert.deepEqual(answer, { ok: true, value: null });
  const status = await journey.page.settle('window.desktopBridge.invoke("update_status", {})');
  const { phase, version, message } = status.value;
  assert.deepEqual({ phase, version, message }, { phase: 'available', version: '0.3.5', message: available });
});

test('Install shows the download\'s progress, stops the mount program and hands over to swapwright, which runs '
  + 'the installer; the application ends with 0', async () => {
  const size = (await stat(programs.installer)).size;
  const [mounted] = (await mountLog()).filter((entry) => entry.event === 'mounted');
  const driven = await instances();
  assert.equal(driven.length, 1, JSON.stringify(driven));

  // The stand-in host sends the installer in pieces, so a progress event comes while it arrives;
  // the page answers with the events up to the first one and the progress bar it then shows.
  await journey.page.timeouts({ script: INSTALL_LIMIT_MS });
  const seen = await journey.page.executeAsync(`
    const done = arguments[arguments.length - 1];
    const events = [];
    let answered = false;
    const answer = (value) => { if (!answered) { answered = true; done(value); } };
    window.desktopBridge.listen("update-state", ({ payload }) => {
      events.push(payload);
      if (payload.phase === "error") answer({ events });
      if (payload.phase !== "downloading" || payload.downloaded === 0) return;
      const bar = document.querySelector("#update-status progress");
      answer({ events, bar: bar && { value: bar.value, max: bar.max } });
    }).then(() => document.getElementById("install-update").click(), (error) => answer({ error: String(error) }));`);
  assert.equal(seen.error, undefined);
  const [downloading, ...rest] = seen.events;
  assert.deepEqual(downloading, {
    current: '0.3.4', version: '0.3.5', phase: 'downloading', message: 'Downloading update…',
    downloaded: 0, total: null, previousResult: null,
  });
  const progress = rest.at(-1);
  assert.equal(progress?.phase, 'downloading', JSON.stringify(seen.events));
  assert.ok(progress.downloaded > 0 && progress.downloaded < size, JSON.stringify(progress));
  assert.equal(progress.total, size);
  assert.deepEqual(seen.bar, { value: progress.downloaded, max: size });

  const installation = await realpath(path.dirname(programs.app));
  const record = await waitFor(async () => {
    const text = await readFile(standIns.env.VELMORA_FAKE_INSTALLER_LOG, 'utf8').catch(() => '');
    return text.includes('\n') ? JSON.parse(text.split('\n')[0]) : null;
  }, 'the installer to run', INSTALL_LIMIT_MS);
  // The installer is told to wait for the application that was driven, not for some other process.
  assert.deepEqual(record.arguments,
    ['/S', `/UPDATEPID=${driven[0].pid}`, `/D=C:${installation.replaceAll('/', '\\')}`]);

  assert.equal(await application.exitCode(INSTALL_LIMIT_MS), '0', await application.stderr());
  const ended = (await mountLog()).filter((entry) => entry.event === 'ended' && entry.pid === mounted.pid);
  assert.deepEqual(ended.map((entry) => entry.reason), ['stop'], 'the hand-off stopped the mount program');
  // Both stand-ins read the same monotonic clock: the mount program had ended before the installer started.
  assert.ok(ended[0].monotonic_ns < record.monotonic_ns,
    `the mount program ended at ${ended[0].monotonic_ns} ns, the installer started at ${record.monotonic_ns} ns`);
});

test('swapwright starts the application again with --background alone; that start collects the result, removes '
  + 'the update folder, mounts the drive again and its updates page shows the result', async () => {
  const restarted = await waitFor(async () => (await instances())[0], 'the restarted application', INSTALL_LIMIT_MS);
  assert.deepEqual(restarted.args, ['--background']);

  // Start-up collects the install result and removes the folder before the tray comes up.
  await tray.waitForLabels((labels) => labels.includes('Exit'), { limitMs: 60_000 });
  const updatesRoot = path.join(standIns.env.XDG_DATA_HOME, 'Ferrowind Mount', 'Updates');
  assert.deepEqual(await readdir(updatesRoot), []);

  // The window shows at once; the page draws its first view once initialize has remounted the last
  // server and leaves requests to show another page alone until then.
  await tray.click('Open Ferrowind Mount');
  await windowShows(restarted.pid, (objects) => objects.some((object) => object.role === 'heading'
    && object.text === demoServer.name), 'home with the mounted server');
  assert.equal((await mountLog()).filter((entry) => entry.event === 'mounted').length, 2);

  // The tray's updates item shows the updates page (its check may meet this instance's background
  // check, which only one of them runs); the earlier result stays on it whatever the check finds.
  // The page paints the status again with each phase of a check, and a reading of the window is
  // taken object by object while the page goes on, so one reading may catch a paint half-way: wait
  // for a reading that holds all of it.
  await tray.clickAt(UPDATES_ITEM);
  await windowShows(restarted.pid, (objects) => objects.some((object) => object.role === 'heading'
    && object.text === 'Updates') && objects.some((object) => object.text === 'Installed version: 0.3.4')
    && objects.some((object) => object.text === installed), 'the updates page with the installed version and the result');

  await tray.click('Exit');
  await waitFor(async () => ((await runningPrograms(applicationPrograms, marker)).length === 0 ? true : null),
    'no process of the application', 60_000);
});
