// End-to-end: the tray's Exit while an installer download still runs. The stand-in update host
// sends the installer one byte every 100 ms without end, so the download would go on for the ten
// minutes of its limit; the application ends at once with exit code 0 all the same.
// Runs inside with_private_network.sh and run_in_desktop_session.sh, with an application of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';
import { programsFromEnvironment, startProgram, stopChild, updateHostName } from './stand_ins.mjs';
import { applicationPrograms, recordingLauncher, runningPrograms, waitFor } from './waiting.mjs';

const programs = programsFromEnvironment();
const tray = new Tray(programs.trayTool);

let work;
let host;
let driver;
let page;
let application;

before(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-exit-'));
  host = await startProgram('the update host', programs.updateHost, ['--folder', path.join(work, 'host'),
    '--ca-folder', path.join(work, 'ca'), '--installer-program', programs.installer, '--installer', 'slow']);
  Object.assign(process.env, {
    XDG_DATA_HOME: path.join(work, 'home'),
    VELMORA_UPDATE_HOST: updateHostName,
    VELMORA_UPDATE_PUBKEY: host.ready.public_key,
    VELMORA_EXTRA_CA_FILE: host.ready.ca_file,
  });
  application = await recordingLauncher(programs.app, path.join(work, 'exit-code'));
  driver = await Driver.start();
  page = await driver.newSession(application.launcher);
  await page.waitFor('typeof window.desktopBridge === "object" && document.getElementById("browser-login") !== null',
    { limitMs: 30_000 });
});

after(async () => {
  await page?.delete().catch(() => {});
  await driver?.stop();
  await stopChild(host?.child);
  await rm(work, { recursive: true, force: true });
});

test('the tray\'s Exit while the installer is still downloading ends the application at once with 0', async () => {
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("check_updates", {})'), { ok: true, value: null });
  await page.execute('window.desktopBridge.invoke("install_update", {}).catch(() => {});');
  await waitFor(async () => {
    const status = await page.settle('window.desktopBridge.invoke("update_status", {}).then((value) => JSON.stringify(value))');
    return JSON.parse(status.value).downloaded > 0 ? true : null;
  }, 'the download to start');

  await tray.click('Exit');
  assert.equal(await application.exitCode(60_000), '0', await application.stderr());
  const marker = `XDG_DATA_HOME=${process.env.XDG_DATA_HOME}`;
  assert.deepEqual(await runningPrograms(applicationPrograms, marker), []);
});
