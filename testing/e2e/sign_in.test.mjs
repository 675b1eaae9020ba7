// End-to-end journey of a browser sign-in: the real VelmoraMount.exe signs in to the stand-in
// service (trusted through the development build's extra CA) through the fake browser, which the
// test makes the desktop's default browser through its own XDG folders, and the real loopback
// callback. Runs inside run_in_desktop_session.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createInterface } from 'node:readline';
import { mkdtemp, mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';

import { Driver } from '../../platform/webview/tests/harness/webdriver.mjs';
import { stopChild } from './stand_ins.mjs';
import { endApplication } from './waiting.mjs';

const app = process.env.VELMORA_APP;
const serviceProgram = process.env.VELMORA_SERVICE_PROGRAM;
const fakeBrowser = process.env.VELMORA_FAKE_BROWSER;
const run = promisify(execFile);

const identifier = 'com.quillmarsh.velmora-mount';
const serverSuffix = '.servers.localhost';

let work;
let keyring;
let service;
let driver;
let page;

// Starts fake-ferrowind-service with one server and resolves with its ready line.
async function startService(folder) {
  const config = path.join(folder, 'service.json');
  await writeFile(config, JSON.stringify({
    servers: [{ id: 'alpha', name: 'Alpha', host: `alpha${serverSuffix}`, key: 'alpha-key', secret: 'alpha-secret' }],
  }));
  const child = spawn(serviceProgram, ['--ca-folder', path.join(folder, 'ca'), '--config', config],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake-ferrowind-service ended with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve({ child, ready: JSON.parse(line) }));
  });
}

// An unlocked Secret Service on the session's private bus, which keeps the key that protects
// oauth.dat; its keyring lies in the test's data home.
async function startKeyring(home) {
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
    { env: { ...process.env, XDG_DATA_HOME: home }, stdio: ['pipe', 'ignore', 'inherit'] });
  child.stdin.end('velmora-test');
  await run('gdbus', ['wait', '--session', '--timeout', '10', 'org.freedesktop.secrets']);
  return child;
}

before(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-sign-in-'));
  service = await startService(work);
  const home = path.join(work, 'home');
  const config = path.join(work, 'config');
  await mkdir(home, { recursive: true });
  keyring = await startKeyring(home);
  await run(fakeBrowser, ['--install', home, config, '--ca-file', service.ready.ca_file]);
  Object.assign(process.env, {
    XDG_DATA_HOME: home,
    XDG_CONFIG_HOME: config,
    VELMORA_SERVICE_HOST: service.ready.service_host,
    VELMORA_SERVER_SUFFIX: serverSuffix,
    VELMORA_EXTRA_CA_FILE: service.ready.ca_file,
  });
  driver = await Driver.start();
  page = await driver.newSession(app);
  await page.waitFor('typeof window.desktopBridge === "object" && document.getElementById("browser-login") !== null',
    { limitMs: 30_000 });
});

// Each step runs whatever the one before it met, so that a failed test leaves nothing running.
after(async () => {
  await page?.delete().catch(() => {});
  await driver?.stop();
  if (work && process.env.XDG_DATA_HOME?.startsWith(work)) {
    await endApplication(`XDG_DATA_HOME=${process.env.XDG_DATA_HOME}`, 30_000);
  }
  await stopChild(service?.child);
  await stopChild(keyring);
  await rm(work, { recursive: true, force: true });
});

test('"Sign in with Ferrowind": the fake browser approves and the page leaves "Check your browser"', async () => {
  await page.execute('document.getElementById("browser-login").click();');
  await page.waitFor('!document.body.textContent.includes("Check your browser")'
    + ' && !document.body.classList.contains("signed-out")', { limitMs: 60_000 });

  const dataDir = path.join(process.env.XDG_DATA_HOME, identifier);
  const settings = JSON.parse(await readFile(path.join(dataDir, 'settings.json'), 'utf8'));
  assert.equal(settings.lastServer, 'alpha');
  const saved = await stat(path.join(dataDir, 'oauth.dat'));
  assert.equal(saved.mode & 0o077, 0, 'oauth.dat is readable by its owner only');

  const snapshot = await page.settle('window.desktopBridge.invoke("snapshot", {})');
  assert.equal(snapshot.ok, true);
  assert.equal(snapshot.value.authenticated, true);
  assert.deepEqual(snapshot.value.servers, [{ id: 'alpha', name: 'Alpha', host: `alpha${serverSuffix}` }]);
});
