// End-to-end tests of updating: the real VelmoraMount.exe checks the stand-in update host on port
// 443 of updates.localhost (trusted through the development build's extra CA), the updates page and
// the tray item show the offered version, and installing it hands over to swapwright.exe, which
// runs the stand-in installer the host served and starts the application again in the background.
// Runs inside with_private_network.sh and run_in_desktop_session.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import https from 'node:https';
import { createInterface } from 'node:readline';
import { mkdtemp, readdir, readFile, realpath, rm, writeFile, chmod } from 'node:fs/promises';
import { setTimeout as delay } from 'node:timers/promises';
import path from 'node:path';
import os from 'node:os';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';

const app = process.env.VELMORA_APP;
const updateHost = process.env.VELMORA_UPDATE_HOST_PROGRAM;
const installerProgram = process.env.VELMORA_FAKE_INSTALLER_PROGRAM;
const tray = new Tray(process.env.VELMORA_TRAY_TOOL);

let work;
let host;
let driver;
let page;

// Starts fake-update-host and resolves with its ready line.
function startUpdateHost(folder) {
  const child = spawn(updateHost, ['--folder', path.join(folder, 'host'), '--ca-folder', path.join(folder, 'ca'),
    '--installer-program', installerProgram], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake-update-host ended with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve({ child, ready: JSON.parse(line) }));
  });
}

// Polls `probe` until it gives something other than null or undefined.
async function waitFor(probe, what, limitMs = 60_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value !== null && value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await delay(100);
  }
}

// The running processes of the application other than `exceptPid`, with their arguments.
async function appProcesses(exceptPid) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === exceptPid) continue;
    const command = await readFile(`/proc/${name}/cmdline`, 'utf8').catch(() => '');
    const args = command.split('\0').filter((part) => part !== '');
    if (args.length > 0 && path.basename(args[0]) === 'VelmoraMount.exe') found.push({ pid: Number(name), args });
  }
  return found;
}

let installerLog;
let exitCodeFile;
let launcher;
let restartedPid;

// A WebDriver session of a new application, once its page has started (signed out, it offers the
// sign-in).
async function startApplication() {
  const session = await driver.newSession(launcher);
  await session.waitFor('typeof window.desktopBridge === "object" && document.getElementById("browser-login") !== null',
    { limitMs: 30_000 });
  return session;
}

// What the update host answers for the installer from now on ("slow": a byte every 100 ms, without
// end; "prehashed": the signed installer).
async function serveInstaller(mode) {
  const ca = await readFile(host.ready.ca_file, 'utf8');
  await new Promise((resolve, reject) => {
    const request = https.request({ host: '127.0.0.1', port: host.ready.port, servername: 'updates.localhost', ca,
      method: 'POST', path: '/_fake/installer', headers: { 'Content-Type': 'application/json' } }, (response) => {
      response.resume();
      if (response.statusCode === 200) resolve();
      else reject(new Error(`the update host answered ${response.statusCode}`));
    });
    request.on('error', reject);
    request.end(JSON.stringify({ mode }));
  });
}

before(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-updates-'));
  host = await startUpdateHost(work);
  installerLog = path.join(work, 'installer.log');
  exitCodeFile = path.join(work, 'exit-code');
  Object.assign(process.env, {
    XDG_DATA_HOME: path.join(work, 'home'),
    VELMORA_UPDATE_HOST: 'updates.localhost',
    VELMORA_UPDATE_PUBKEY: host.ready.public_key,
    VELMORA_EXTRA_CA_FILE: host.ready.ca_file,
    VELMORA_FAKE_INSTALLER_LOG: installerLog,
  });
  // The driver starts the application through this script, which keeps its exit code.
  launcher = path.join(work, 'launch.sh');
  await writeFile(launcher, `#!/bin/sh\n"${app}" "$@" 2> "${exitCodeFile}.stderr"\necho $? > "${exitCodeFile}"\n`);
  await chmod(launcher, 0o755);
  driver = await Driver.start();
  page = await startApplication();
});

after(async () => {
  // The session's application has ended with the hand-off.
  await page?.delete().catch(() => {});
  if (restartedPid) {
    process.kill(restartedPid, 'SIGTERM');
    await waitFor(async () => ((await appProcesses()).some((entry) => entry.pid === restartedPid) ? null : true),
      'the restarted application to end', 30_000).catch(() => {});
  }
  await driver?.stop();
  host?.child.kill('SIGTERM');
  await rm(work, { recursive: true, force: true });
});

test('an Exit while the installer is still downloading ends the application at once with 0', async () => {
  await serveInstaller('slow');
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("check_updates", {})'), { ok: true, value: null });
  await page.execute('window.desktopBridge.invoke("install_update", {}).catch(() => {});');
  await waitFor(async () => {
    const status = await page.settle('window.desktopBridge.invoke("update_status", {}).then((value) => JSON.stringify(value))');
    return JSON.parse(status.value).downloaded > 0 ? true : null;
  }, 'the download to start');

  // The download would run for another ten minutes; the application does not wait for it.
  await tray.click('Exit');
  const exitCode = await waitFor(async () => (await readFile(exitCodeFile, 'utf8').catch(() => '')).trim() || null,
    'the application to end', 60_000);
  assert.equal(exitCode, '0', await readFile(`${exitCodeFile}.stderr`, 'utf8').catch(() => ''));

  // The tests that follow work with a new application and the signed installer.
  await rm(exitCodeFile);
  await serveInstaller('prehashed');
  await page.delete().catch(() => {});
  page = await startApplication();
});

test('the tray check finds 0.3.5 on the update host: the updates page shows it available, the tray offers it',
  async () => {
    await tray.click('Check for updates…');
    const available = 'Ferrowind Mount 0.3.5 is available.';
    await page.waitFor(`document.getElementById("update-status")?.textContent.includes(${JSON.stringify(available)})`,
      { limitMs: 30_000 });
    await tray.waitForLabels((labels) => labels.includes('Update to 0.3.5…'), { limitMs: 30_000 });
    assert.equal(await page.execute('return document.getElementById("install-update").hidden;'), false);

    const status = await page.settle('window.desktopBridge.invoke("update_status", {}).then((value) => JSON.stringify(value))');
    assert.deepEqual(JSON.parse(status.value), {
      current: '0.3.4', version: '0.3.5', phase: 'available', message: available,
      downloaded: 0, total: null, previousResult: null,
    });
    assert.deepEqual(Object.keys(JSON.parse(status.value)),
      ['current', 'version', 'phase', 'message', 'downloaded', 'total', 'previousResult']);
  });

test('the page asks again through check_updates: the command answers null and 0.3.5 stays available', async () => {
  const answer = await page.settle('window.desktopBridge.invoke("check_updates", {})');
  assert.deepEqual(answer, { ok: true, value: null });
  const status = await page.settle('window.desktopBridge.invoke("update_status", {}).then((value) => JSON.stringify(value))');
  const { phase, version, message } = JSON.parse(status.value);
  assert.deepEqual({ phase, version, message },
    { phase: 'available', version: '0.3.5', message: 'Ferrowind Mount 0.3.5 is available.' });
});

test('installing hands over to swapwright: the installer runs, the application ends with 0 and comes back in the '
  + 'background, which removes the update folder', async () => {
    await page.execute('document.getElementById("install-update").click();');

    const installation = await realpath(path.dirname(app));
    const record = await waitFor(async () => {
      const text = await readFile(installerLog, 'utf8').catch(() => '');
      return text.includes('\n') ? JSON.parse(text.split('\n')[0]) : null;
    }, 'the installer to run');
    assert.equal(record.length, 3);
    assert.equal(record[0], '/S');
    const pid = Number(/^\/UPDATEPID=(\d+)$/.exec(record[1])?.[1]);
    assert.ok(pid > 0, record[1]);
    assert.equal(record[2], `/D=C:${installation.replaceAll('/', '\\')}`);

    const exitCode = await waitFor(async () => (await readFile(exitCodeFile, 'utf8').catch(() => '')).trim() || null,
      'the application to end');
    assert.equal(exitCode, '0', await readFile(`${exitCodeFile}.stderr`, 'utf8').catch(() => ''));

    const restarted = await waitFor(async () => (await appProcesses(pid)).find((entry) => entry.args.includes('--background')),
      'the restarted application');
    restartedPid = restarted.pid;
    assert.deepEqual(restarted.args.slice(1), ['--background']);

    // Its start-up collects the install result and removes the folder; its tray comes up after.
    await tray.waitForLabels((labels) => labels.includes('Check for updates…') && labels.includes('Exit'),
      { limitMs: 30_000 });
    const updatesRoot = path.join(work, 'home', 'Ferrowind Mount', 'Updates');
    await waitFor(async () => ((await readdir(updatesRoot).catch(() => [])).length === 0 ? true : null),
      'the update folder to be removed', 30_000);
  });
