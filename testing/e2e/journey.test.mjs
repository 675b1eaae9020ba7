// End-to-end journeys of the real VelmoraMount.exe against the stand-ins: the main journey from a
// first start to the tray's Exit, the restarts after it, and the start-up entry. The application
// runs under WebDriver; the tray is read and clicked over D-Bus; the fake browser signs in.
// Runs inside with_private_network.sh and run_in_desktop_session.sh.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';
import { Journey } from './journey.mjs';
import { demoServer, programsFromEnvironment, serviceRecord, startStandIns } from './stand_ins.mjs';
import { applicationPrograms, recordingLauncher, runningPrograms, waitFor } from './waiting.mjs';

const programs = programsFromEnvironment();
const tray = new Tray(programs.trayTool);
const artifacts = process.env.VELMORA_E2E_ARTIFACTS;

let work;
let standIns;
let launches = 0;
// The run a test started and has not yet ended; a failing test leaves it to afterEach.
let unfinished = null;

const mountLog = async () => (await readFile(standIns.env.VELMORA_FAKE_MOUNT_LOG, 'utf8').catch(() => ''))
  .split('\n').filter(Boolean).map((line) => JSON.parse(line));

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
  const mounted = (await mountLog()).filter((entry) => entry.event === 'mounted');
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
  assert.ok((await mountLog()).some((entry) => entry.event === 'ended'));

  const revokedBefore = await serviceRecord(standIns.serviceUrl, 'revoked', standIns.env.VELMORA_EXTRA_CA_FILE);
  await journey.signOut();
  const revoked = await serviceRecord(standIns.serviceUrl, 'revoked', standIns.env.VELMORA_EXTRA_CA_FILE);
  assert.equal(revoked.length, revokedBefore.length + 1, 'the sign-out revokes the saved refresh token');

  await exitFromTray(run);
});

test('a restart after signing out remounts nothing and shows the sign-in view', async () => {
  const startsBefore = (await mountLog()).filter((entry) => entry.event === 'started').length;
  const run = await launch('restart-signed-out');
  // The page draws its first view after initialize has run, and with it any remount.
  await run.journey.firstStart();
  assert.equal((await mountLog()).filter((entry) => entry.event === 'started').length, startsBefore);
  await exitFromTray(run);
});

test('a restart with a saved sign-in and automatic reconnection remounts the last server', async () => {
  const first = await launch('sign-in-again');
  await first.journey.firstStart();
  await first.journey.signIn();
  await first.journey.mount();
  await exitFromTray(first);
  const mountedBefore = (await mountLog()).filter((entry) => entry.event === 'mounted').length;

  const run = await launch('restart-remounts');
  await run.page.waitFor(`document.querySelector("#app h2")?.textContent === ${JSON.stringify(demoServer.name)}`,
    { limitMs: 60_000 });
  await run.journey.homeWithHealth();
  assert.equal((await mountLog()).filter((entry) => entry.event === 'mounted').length, mountedBefore + 1);
  await run.journey.disconnect();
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
