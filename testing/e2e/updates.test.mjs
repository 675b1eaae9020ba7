// End-to-end test of the update check: the real VelmoraMount.exe checks the stand-in update host
// on port 443 of updates.localhost (trusted through the development build's extra CA) and the
// updates page and the tray item show the offered version. Runs inside with_private_network.sh
// and run_in_desktop_session.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtemp, rm } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';

const app = process.env.VELMORA_APP;
const updateHost = process.env.VELMORA_UPDATE_HOST_PROGRAM;
const tray = new Tray(process.env.VELMORA_TRAY_TOOL);

let work;
let host;
let driver;
let page;

// Starts fake-update-host and resolves with its ready line.
function startUpdateHost(folder) {
  const child = spawn(updateHost, ['--folder', path.join(folder, 'host'), '--ca-folder', path.join(folder, 'ca')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake-update-host ended with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve({ child, ready: JSON.parse(line) }));
  });
}

before(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-updates-'));
  host = await startUpdateHost(work);
  Object.assign(process.env, {
    XDG_DATA_HOME: path.join(work, 'home'),
    VELMORA_UPDATE_HOST: 'updates.localhost',
    VELMORA_UPDATE_PUBKEY: host.ready.public_key,
    VELMORA_EXTRA_CA_FILE: host.ready.ca_file,
  });
  driver = await Driver.start();
  page = await driver.newSession(app);
  // The page has started once its first drawing is done (start shows initialize's refusal).
  await page.waitFor('typeof window.desktopBridge === "object" && document.getElementById("message").hidden === false',
    { limitMs: 30_000 });
});

after(async () => {
  await page?.delete();
  await driver?.stop();
  host?.child.kill('SIGTERM');
  await rm(work, { recursive: true, force: true });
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
