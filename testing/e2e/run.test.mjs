// What scripts/run does for a person at a screen (run_with_stand_ins.mjs --display), with the real
// VelmoraMount.exe on this desktop session's display: the tray menu in the terminal, printed again
// when the application relabels it, the sign-in's approval page in Chromium trusting the run's test
// certificate with its address printed, the folders the application opens shown in that Chromium,
// and an end that leaves no process of the run and no folder; where its update checks go when
// another program holds the fixed ports; how the run follows the application through the restart
// of an update hand-off; and a Ctrl+C during the journey without a display.
// Runs inside with_private_network.sh and run_in_desktop_session.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import os from 'node:os';
import net from 'node:net';

import { followApplication } from '../run_on_display.mjs';
import { membersOf, runningPrograms, sessionsLedBy, waitFor } from './waiting.mjs';
import { Tray } from '../../platform/webview/tests/harness/tray.mjs';

const execute = promisify(execFile);
const runner = fileURLToPath(new URL('../run_with_stand_ins.mjs', import.meta.url));
const x11Tool = process.env.VELMORA_X11_TOOL;
// Starting the stand-ins, the application and Chromium on a loaded machine.
const STEP_LIMIT_MS = 90_000;

// Starts a stand-in process that shows as `name` (its program file name) and carries `marker`.
function standInProcess(name, marker) {
  const [key, value] = marker.split('=');
  return spawn('sleep', ['600'], { argv0: `/stand-in/${name}`, env: { ...process.env, [key]: value }, stdio: 'ignore' });
}

const ended = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve();
  else child.once('exit', resolve);
});

test('the run follows an application that ends during an update hand-off to the instance the helper starts, and '
  + 'ends only once neither the application nor the helper runs', async () => {
  const marker = `VELMORA_FOLLOW_TEST=${process.pid}-${Date.now()}`;
  const first = standInProcess('VelmoraMount.exe', marker);
  const helper = standInProcess('swapwright.exe', marker);
  const children = [first, helper];
  try {
    await waitFor(async () => ((await runningPrograms(['VelmoraMount.exe', 'swapwright.exe'], marker)).length === 2
      ? true : null), 'the stand-in processes');
    const restarts = [];
    let announce;
    const restarted = new Promise((resolve) => { announce = resolve; });
    let done = false;
    const following = followApplication(marker, [first.pid], (pid) => { restarts.push(pid); announce(pid); },
      { pollMs: 20 }).then(() => { done = true; });

    // The hand-off: the application ends while the helper runs; the helper starts it again.
    first.kill('SIGTERM');
    await ended(first);
    const second = standInProcess('VelmoraMount.exe', marker);
    children.push(second);
    assert.equal(await restarted, second.pid);
    helper.kill('SIGTERM');
    await ended(helper);
    await waitFor(async () => ((await runningPrograms(['swapwright.exe'], marker)).length === 0 ? true : null),
      'the helper to be gone');
    // Several rounds of the follower pass while the restarted instance still runs.
    await new Promise((resolve) => { setTimeout(resolve, 200); });
    assert.equal(done, false, 'the run ended while the restarted application still ran');

    second.kill('SIGTERM');
    await following;
    assert.deepEqual(restarts, [second.pid]);
  } finally {
    for (const child of children) child.kill('SIGKILL');
  }
});

test('a helper that starts the application again and ends between two looks at the running programs does not '
  + 'end the run', async () => {
  // The process table as the update helper changes it: running, it starts the application and
  // ends right after each look; the restarted application ends once it has been seen twice.
  let helper = true;
  let instance = null;
  let looksAtInstance = 0;
  const running = async ([name]) => {
    const answer = name === 'swapwright.exe' ? (helper ? [1] : []) : (instance ? [instance] : []);
    if (name === 'VelmoraMount.exe' && instance && (looksAtInstance += 1) === 2) instance = null;
    if (helper) {
      helper = false;
      instance = 2;
    }
    return answer;
  };
  const restarts = [];
  await followApplication('unused', [], (pid) => { restarts.push(pid); }, { pollMs: 0, running });
  assert.deepEqual(restarts, [2]);
});

// Starts the runner in display mode on this session's display, with its folder below a new folder
// `work`; `lines` collects what it prints, `choose` picks an item of the tray menu it printed.
// `environment` adds to or replaces the run's environment.
async function startRun(environment = {}) {
  const work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-run-'));
  const folder = path.join(work, 'run');
  const child = spawn(process.execPath, [runner, '--display'], {
    env: { ...process.env, VELMORA_RUN_FOLDER: folder, ...environment }, stdio: ['pipe', 'ignore', 'pipe'],
  });
  const lines = [];
  createInterface({ input: child.stderr }).on('line', (line) => lines.push(line));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const telling = (error) => { throw new Error(`${error.message}; the run printed:\n${lines.join('\n')}`); };
  // The number the tray menu printed last gives the item with `label`.
  const choose = async (label) => {
    const item = await waitFor(async () => lines.findLast((line) => line.trim().endsWith(` ${label}`)) ?? null,
      `the tray menu to list ${label}`, STEP_LIMIT_MS).catch(telling);
    child.stdin.write(`${item.trim().split(/\s+/)[0]}\n`);
  };
  // The menu the run printed first: the application's tray item is there.
  const menuShown = () => waitFor(async () => (lines.some((line) => line.startsWith('Tray menu')) ? true : null),
    'the tray menu', STEP_LIMIT_MS).catch(telling);
  return { child, work, folder, lines, exited, choose, menuShown, telling };
}

// Ends a run that a test left running, with every process it and its Chromium (the processes of
// `browser`, see sessionsLedBy) left, and removes its `work` folder.
async function cleanUp(run, browser = new Set()) {
  if (run.child.exitCode === null) {
    run.child.kill('SIGTERM');
    await run.exited;
  }
  const marker = `XDG_DATA_HOME=${path.join(run.folder, 'data')}`;
  for (const pid of [...await runningPrograms(null, marker), ...await membersOf(browser)]) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  await rm(run.work, { recursive: true, force: true });
}

test('on a display: the terminal carries the tray menu; signing in opens the approval page in Chromium, which '
  + 'trusts the service\'s test certificate, and prints its address, which completes the sign-in when opened; Exit '
  + 'ends the run with 0 and leaves no process of it and no folder', async () => {
  const run = await startRun();
  const marker = `XDG_DATA_HOME=${path.join(run.folder, 'data')}`;
  const profile = `--user-data-dir=${path.join(run.folder, 'chromium')}`;
  let browser = new Set();
  try {
    // Switch server asks the page for a browser sign-in, which it starts once it has loaded and
    // initialized (until then it lets the request go; once it has started, it lets further ones go).
    const signIn = /^Sign in: Chromium shows/;
    const notice = await waitFor(async () => {
      await run.choose('Switch server…');
      return waitFor(async () => run.lines.find((line) => signIn.test(line)) ?? null, 'the sign-in notice', 5_000)
        .catch(() => null);
    }, 'the sign-in notice', STEP_LIMIT_MS).catch(run.telling);
    const address = run.lines[run.lines.indexOf(notice) + 1].trim();
    assert.match(address, /^https:\/\/[^/]+\/oauth2\/oauth\/authorize\?client_id=ferrowind-mount&/);
    // Chromium's window shows the approval page, not a certificate warning.
    await execute(x11Tool, ['wait', 'Ferrowind sign-in - Chromium', 'viewable', String(STEP_LIMIT_MS / 1000)]);
    browser = await sessionsLedBy(profile);
    assert.equal(browser.size, 1);

    // The person approves in another browser through the printed address.
    await execute(process.env.VELMORA_BROWSER_PROGRAM,
      ['--ca-file', path.join(run.folder, 'stand-in-ca.pem'), '--report', path.join(run.work, 'browser.log'), address]);
    const report = JSON.parse(await readFile(path.join(run.work, 'browser.log'), 'utf8'));
    assert.equal(report.failure, undefined, JSON.stringify(report));
    await waitFor(async () => (await stat(path.join(run.folder, 'data', 'com.quillmarsh.velmora-mount', 'oauth.dat'))
      .then(() => true, () => null)), 'the saved sign-in', STEP_LIMIT_MS);

    await run.choose('Exit');
    assert.equal(await run.exited, 0, run.lines.join('\n'));
    assert.deepEqual(await runningPrograms(null, marker), []);
    assert.deepEqual(await membersOf(browser), []);
    await assert.rejects(stat(run.folder), { code: 'ENOENT' });
  } finally {
    await cleanUp(run, browser);
  }
});

test('on a display: a folder that the application opens through the desktop, as Open drive opens the drive, '
  + 'shows in the run\'s Chromium in a window of its own, and the terminal says so', async () => {
  const run = await startRun();
  const profile = `--user-data-dir=${path.join(run.folder, 'chromium')}`;
  let browser = new Set();
  try {
    await run.menuShown();
    const drive = path.join(run.work, 'drive');
    await mkdir(drive);
    await writeFile(path.join(drive, 'notes.txt'), 'on the drive');
    // The desktop's default handler for a folder, which the application's Open drive asks for too.
    await execute('gio', ['open', drive], {
      env: { ...process.env, XDG_DATA_HOME: path.join(run.folder, 'data'), XDG_CONFIG_HOME: path.join(run.folder, 'config') },
    });
    await execute(x11Tool, ['wait', `Index of ${drive}/ - Chromium`, 'viewable', String(STEP_LIMIT_MS / 1000)]);
    browser = await sessionsLedBy(profile);
    await waitFor(async () => (run.lines.includes(`Chromium shows the drive's folder, ${drive}.`) ? true : null),
      'the terminal to name the folder', STEP_LIMIT_MS).catch(run.telling);

    await run.choose('Exit');
    assert.equal(await run.exited, 0, run.lines.join('\n'));
    assert.deepEqual(await membersOf(browser), []);
  } finally {
    await cleanUp(run, browser);
  }
});

test('on a display: the terminal prints the tray menu again, without being asked, when the application relabels '
  + 'an item', async () => {
  const run = await startRun();
  try {
    await run.menuShown();
    const printed = run.lines.length;
    // The updates item, clicked outside the terminal, checks the stand-in update host, which offers a
    // newer version; the item says so.
    await new Tray(process.env.VELMORA_TRAY_TOOL).clickAt(3);
    await waitFor(async () => (run.lines.slice(printed).some((line) => line.trim() === '4  Update to 0.3.5…') ? true : null),
      'the relabelled menu', STEP_LIMIT_MS).catch(run.telling);

    await run.choose('Exit');
    assert.equal(await run.exited, 0, run.lines.join('\n'));
  } finally {
    await cleanUp(run);
  }
});

// Whether a connection to loopback `port` ends before a byte arrives.
const endsAtOnce = (port) => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1');
  socket.on('data', () => { socket.destroy(); resolve(false); });
  socket.on('error', () => resolve(true));
  socket.on('close', () => resolve(true));
});

test('on a display, where another program holds ports 443 and 50000: the run says that the update host and the '
  + 'health endpoint are not running, and the application\'s update checks go to a loopback port that refuses them, '
  + 'never to the update host it was built with', async () => {
  const taken = [];
  for (const port of [443, 50000]) {
    const server = net.createServer((socket) => socket.destroy());
    server.listen(port, '127.0.0.1');
    await once(server, 'listening');
    taken.push(server);
  }
  // As on a person's own machine: the fixed ports are shared with everything else there.
  const run = await startRun({ VELMORA_PRIVATE_NETWORK: '' });
  try {
    await run.menuShown();
    for (const name of ['The update host (port 443)', 'The health endpoint (port 50000)']) {
      assert.ok(run.lines.some((line) => line.startsWith(`${name} is not running`)), run.lines.join('\n'));
    }
    const [application] = await runningPrograms(['VelmoraMount.exe'], `XDG_DATA_HOME=${path.join(run.folder, 'data')}`);
    const environment = (await readFile(`/proc/${application}/environ`, 'utf8')).split('\0');
    const updateHost = environment.find((entry) => entry.startsWith('VELMORA_UPDATE_HOST='))?.split('=')[1];
    assert.match(updateHost ?? '', /^updates\.localhost:\d+$/);
    assert.ok(run.lines.includes(`The application's update checks go to ${updateHost}, which refuses them.`));
    assert.equal(await endsAtOnce(Number(updateHost.split(':')[1])), true);

    await run.choose('Exit');
    assert.equal(await run.exited, 0, run.lines.join('\n'));
  } finally {
    await cleanUp(run);
    for (const server of taken) server.close();
  }
});

test('without a display: a Ctrl+C during the journey, which reaches every process of the run as a terminal sends '
  + 'it, ends the run saying that it was interrupted, and leaves no process of it and no folder', async () => {
  const work = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-run-'));
  const folder = path.join(work, 'run');
  // A process group of its own, as the terminal's foreground group is.
  const child = spawn(process.execPath, [runner, '--journey', path.join(work, 'screenshots')], {
    env: { ...process.env, VELMORA_RUN_FOLDER: folder }, stdio: ['ignore', 'ignore', 'pipe'], detached: true,
  });
  const lines = [];
  createInterface({ input: child.stderr }).on('line', (line) => lines.push(line));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const marker = `XDG_DATA_HOME=${path.join(folder, 'data')}`;
  try {
    // The sign-in step comes next and drives the window through the driver.
    await waitFor(async () => (lines.some((line) => line.startsWith('- first start:')) ? true : null), 'the first step',
      STEP_LIMIT_MS).catch((error) => { throw new Error(`${error.message}; the run printed:\n${lines.join('\n')}`); });
    process.kill(-child.pid, 'SIGINT');
    assert.notEqual(await exited, 0);
    const printed = lines.join('\n');
    assert.match(printed, /^SIGINT: the run was interrupted/m);
    assert.doesNotMatch(printed, /The journey stopped at/);
    assert.deepEqual(await runningPrograms(null, marker), []);
    await assert.rejects(stat(folder), { code: 'ENOENT' });
  } finally {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    for (const pid of await runningPrograms(null, marker)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    await rm(work, { recursive: true, force: true });
  }
});
