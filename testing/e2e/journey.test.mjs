// End-to-end journeys of the real VelmoraMount.exe against the stand-ins: the main journey from a
// first start to the tray's Exit, the restarts after it, and the start-up entry. The application
// runs under WebDriver; the tray is read and clicked over D-Bus; the fake browser signs in.
// Runs inside with_private_network.sh and run_in_desktop_session.sh.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';
import { performance } from 'node:perf_hooks';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';
import { Journey } from './journey.mjs';
import { demoServer, mountLogEntries, programsFromEnvironment, serviceRecord, startStandIns } from './stand_ins.mjs';
import { applicationPrograms, recordingLauncher, runningPrograms, waitFor } from './waiting.mjs';

const programs = programsFromEnvironment();
const tray = new Tray(programs.trayTool);
const artifacts = process.env.VELMORA_E2E_ARTIFACTS;

let work;
let standIns;
let launches = 0;
// The run a test started and has not yet ended; a failing test leaves it to afterEach.
let unfinished = null;

// How long the application waits for the mount program to end after "stop", and what it says
// when that runs out.
const MOUNT_STOP_LIMIT_MS = 90_000;
const stillSaving = 'Still waiting for the mount to finish saving. Try again shortly; the mount has not been killed.';

let mountControl;

const mountLog = () => mountLogEntries(standIns.env.VELMORA_FAKE_MOUNT_LOG);
const logged = async (event) => (await mountLog()).filter((entry) => entry.event === event);
const savedSettings = async () => JSON.parse(await readFile(path.join(standIns.env.XDG_DATA_HOME,
  'com.quillmarsh.velmora-mount', 'settings.json'), 'utf8'));
const headingIs = (text) => `document.querySelector("#app h2")?.textContent === ${JSON.stringify(text)}`;

// Starts the application under a driver of its own, so that a request a failed run left waiting
// in its driver cannot hold this one up; `ended` resolves with its exit code.
async function launch(name) {
  launches += 1;
  const application = await recordingLauncher(programs.app, path.join(work, `exit-code-${launches}`));
  const driver = await Driver.start();
  unfinished = { driver, page: null, ended: application.exitCode, stderr: application.stderr };
  const page = await driver.newSession(application.launcher);
  let shots = null;
  if (artifacts) {
    shots = path.join(artifacts, 'journey', name);
    await rm(shots, { recursive: true, force: true });
    await mkdir(shots, { recursive: true });
  }
  const journey = new Journey({ page, tray, shots, server: demoServer.name });
  Object.assign(unfinished, { page, journey });
  return unfinished;
}

const applicationMarker = () => `XDG_DATA_HOME=${standIns.env.XDG_DATA_HOME}`;
const nothingRunning = async () => (await runningPrograms(applicationPrograms, applicationMarker())).length === 0;

// Exit from the tray: the application ends with 0 and no process of it, nor of the mount program,
// is left.
async function exitFromTray(run) {
  await run.journey.exitFromTray();
  assert.equal(await run.ended(), '0', await run.stderr());
  await run.page.delete();
  await run.driver.stop();
  unfinished = null;
  await waitFor(async () => ((await nothingRunning()) ? true : null), 'no process of the application', 20_000);
}

// A test that failed half-way leaves its application to the driver, which ends it with the session,
// and its mount program, which is stopped here, so that the next test starts from a quiet desktop.
afterEach(async () => {
  if (!unfinished) return;
  const run = unfinished;
  unfinished = null;
  const code = await run.ended(1_000).catch(() => 'none yet');
  process.stderr.write(`The application's exit code: ${code}; its error stream:\n${await run.stderr()}\n`
    + `The driver's:\n${run.driver.stderrText()}\n`);
  await run.page?.delete();
  await run.driver.stop();
  for (const pid of await runningPrograms(applicationPrograms, applicationMarker())) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  await waitFor(async () => ((await nothingRunning()) ? true : null), 'no process of the application', 20_000);
});

before(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-journey-'));
  standIns = await startStandIns(path.join(work, 'stand-ins'), programs, { secretService: true, fakeBrowser: true });
  Object.assign(process.env, standIns.env);
  // The stand-in mount program reads its misbehaviour from this file at each start.
  mountControl = path.join(work, 'mount.control');
  await writeFile(mountControl, '');
  process.env.VELMORA_FAKE_MOUNT_CONTROL = mountControl;
});

after(async () => {
  await standIns?.stop();
  await rm(work, { recursive: true, force: true });
});

test('first start → sign in → mount settings → mount → home with health → open drive → disconnect → sign out '
  + '→ tray Exit ends with 0 and leaves no process', async () => {
  const run = await launch('main');
  const { journey } = run;
  await journey.firstStart();
  await journey.signIn();
  const browser = JSON.parse((await readFile(standIns.browserReport, 'utf8')).trim().split('\n').at(-1));
  assert.equal(browser.failure, undefined, JSON.stringify(browser));

  await journey.mount();
  const mounted = await logged('mounted');
  assert.equal(mounted.length, 1);
  await journey.homeWithHealth();

  // The file manager opened the drive's root once when the setup completed and once for Open drive.
  await journey.openDrive();
  const opened = await waitFor(async () => {
    const lines = (await readFile(standIns.fileManagerLog, 'utf8').catch(() => '')).split('\n').filter(Boolean);
    return lines.length >= 2 ? lines : null;
  }, 'the file manager to open the drive');
  const driveRoot = path.join(standIns.env.XDG_DATA_HOME, 'com.quillmarsh.velmora-mount', 'cache', demoServer.id, 'drive');
  assert.deepEqual(opened, [driveRoot, driveRoot]);

  await journey.disconnect();
  assert.ok((await logged('ended')).length > 0);

  const revokedBefore = await serviceRecord(standIns.serviceUrl, 'revoked', standIns.env.VELMORA_EXTRA_CA_FILE);
  await journey.signOut();
  const revoked = await serviceRecord(standIns.serviceUrl, 'revoked', standIns.env.VELMORA_EXTRA_CA_FILE);
  assert.equal(revoked.length, revokedBefore.length + 1, 'the sign-out revokes the saved refresh token');

  await exitFromTray(run);
});

test('a restart after signing out remounts nothing and shows the sign-in view', async () => {
  const startsBefore = (await logged('started')).length;
  const run = await launch('restart-signed-out');
  // The page draws its first view after initialize has run, and with it any remount.
  await run.journey.firstStart();
  assert.equal((await logged('started')).length, startsBefore);
  await exitFromTray(run);
});

// Each row signs in, mounts with automatic reconnection switched on or off in the mount settings,
// exits and starts again with the saved sign-in; it ends signed out.
for (const { autoMount, restart } of [
  { autoMount: true, restart: 'remounts the last server' },
  { autoMount: false, restart: 'mounts nothing and shows the server list' },
]) {
  test(`a restart with a saved sign-in and automatic reconnection ${autoMount ? 'on' : 'off'} ${restart}`, async () => {
    const name = `auto-mount-${autoMount ? 'on' : 'off'}`;
    const first = await launch(`sign-in-${name}`);
    await first.journey.firstStart();
    await first.journey.signIn();
    await first.page.execute(`document.getElementById("auto-mount").checked = ${autoMount};`);
    await first.journey.mount();
    await exitFromTray(first);
    assert.equal((await savedSettings()).autoMount, autoMount);
    const startedBefore = (await logged('started')).length;
    const mountedBefore = (await logged('mounted')).length;

    const run = await launch(`restart-${name}`);
    // The page draws its first view after initialize has run, and with it any remount.
    await run.page.waitFor(`typeof window.desktopBridge === "object" && ${headingIs(autoMount ? demoServer.name : 'Select Server')}`,
      { limitMs: 60_000 });
    const remounts = autoMount ? 1 : 0;
    if (autoMount) await run.journey.homeWithHealth();
    assert.equal((await logged('started')).length, startedBefore + remounts);
    assert.equal((await logged('mounted')).length, mountedBefore + remounts);
    if (autoMount) await run.journey.disconnect();
    await run.journey.signOut();
    await exitFromTray(run);
  });
}

test('a tray Exit while the mount program ignores "stop" shows home with the sentence after the stop limit and '
  + 'keeps both running; once the program has gone, Exit ends the application with 0', async () => {
  const run = await launch('exit-mount-not-stopping');
  const { journey, page } = run;
  await journey.firstStart();
  await journey.signIn();
  await writeFile(mountControl, 'ignore-stop');
  try {
    await journey.mount();
  } finally {
    await writeFile(mountControl, '');
  }
  const program = (await logged('started')).at(-1);
  // Away from home, so that showing home is the failed exit's doing.
  await page.execute('document.getElementById("settings-nav").click();');
  await journey.until(headingIs('Settings'), 'settings');

  const clicked = performance.now();
  await journey.exitFromTray();
  await page.waitFor(`document.visibilityState === "visible" && ${headingIs(demoServer.name)}
    && document.getElementById("message").textContent === ${JSON.stringify(stillSaving)}
    && !document.getElementById("message").hidden`, { limitMs: MOUNT_STOP_LIMIT_MS + 60_000 });
  const waited = performance.now() - clicked;
  assert.ok(waited >= MOUNT_STOP_LIMIT_MS, `the exit gave up after ${Math.round(waited)} ms`);
  assert.equal((await runningPrograms(['VelmoraMount.exe'], applicationMarker())).length, 1);
  assert.deepEqual(await runningPrograms(['VelmoraMount.Windows.exe'], applicationMarker()), [program.pid]);
  assert.deepEqual((await logged('ended')).filter((entry) => entry.pid === program.pid), []);

  // Killed from outside, the program leaves its drive behind, which Windows would drop with it.
  process.kill(program.pid, 'SIGKILL');
  const letter = program.arguments[program.arguments.indexOf('--drive') + 1].slice(0, 1).toUpperCase();
  const drives = process.env.VELMORA_DRIVES_DIR || path.join(process.env.XDG_RUNTIME_DIR, 'velmora-drives');
  await rm(path.join(drives, `${letter}.json`), { force: true });
  await waitFor(async () => ((await runningPrograms(['VelmoraMount.Windows.exe'], applicationMarker())).length === 0
    ? true : null), 'the mount program to end');
  // The failed exit has let go of its claim: a second one goes through.
  await exitFromTray(run);
});

test('"Start with Windows" switched on writes the autostart entry, switched off removes it', async () => {
  const autostart = path.join(standIns.env.XDG_CONFIG_HOME, 'autostart');
  const entries = async () => (await readdir(autostart).catch(() => [])).filter((name) => name.endsWith('.desktop'));
  const run = await launch('start-with-windows');
  const { journey } = run;
  // Signed in from the test before; settings are saved only while nothing is mounted.
  const heading = 'document.querySelector("#app h2")?.textContent';
  await journey.until(`["Select Server", ${JSON.stringify(demoServer.name)}].includes(${heading})`, 'start');
  if (await run.page.execute(`return ${heading};`) === demoServer.name) await journey.disconnect();
  await run.page.execute('document.getElementById("settings-nav").click();');
  await journey.until('document.querySelector("#app h2")?.textContent === "Settings"', 'settings');

  const save = async (on) => {
    await run.page.execute(`document.getElementById("startup").checked = ${on};`
      + 'document.getElementById("message").hidden = true; document.getElementById("settings").requestSubmit();');
    // Saved, the form gives way to home, which is the server list while nothing is mounted.
    await journey.until('document.querySelector("#app h2")?.textContent === "Select Server"', 'save settings');
  };
  await save(true);
  const written = await entries();
  assert.equal(written.length, 1, JSON.stringify(written));
  const entry = await readFile(path.join(autostart, written[0]), 'utf8');
  assert.match(entry, /^Exec=.*VelmoraMount\.exe/m);
  const saved = JSON.parse(await readFile(path.join(standIns.env.XDG_DATA_HOME, 'com.quillmarsh.velmora-mount',
    'settings.json'), 'utf8'));
  assert.equal(saved.startWithWindows, true);

  await run.page.execute('document.getElementById("settings-nav").click();');
  await journey.until('document.querySelector("#app h2")?.textContent === "Settings"', 'settings');
  await save(false);
  assert.deepEqual(await entries(), []);
  await exitFromTray(run);
});
