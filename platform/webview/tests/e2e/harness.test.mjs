// Tests of the end-to-end harness itself: how a private desktop session ends when it is told to
// stop, and that the WebDriver server can be stopped more than once. Runs outside a session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm, stat } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import os from 'node:os';
import { setTimeout as delay } from 'node:timers/promises';

import { Driver } from '../harness/webdriver.mjs';

const session = fileURLToPath(new URL('../harness/run_in_desktop_session.sh', import.meta.url));
const trayTool = process.env.VELMORA_TRAY_TOOL;
const x11Tool = process.env.VELMORA_X11_TOOL;
const LIMIT_MS = 30_000;

// The command run in the session: it says where it runs, and on its first signal it looks whether
// the display and the bus still answer, writes what it found and ends with 7.
const command = `
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const [report, x11Tool] = process.argv.slice(1);
const answers = (program, args) => {
  try { execFileSync(program, args, { stdio: 'ignore', timeout: 5000 }); return true; } catch { return false; }
};
const signals = [];
for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(name, () => {
    signals.push(name);
    if (signals.length > 1) return;
    const display = answers(x11Tool, ['state', 'no such window']);
    const bus = answers('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetId']);
    fs.writeFileSync(report, JSON.stringify({ signals, display, bus }));
    process.exit(7);
  });
}
fs.writeFileSync(report + '.ready', JSON.stringify({ runtime: process.env.XDG_RUNTIME_DIR }));
setInterval(() => {}, 1000);
`;

async function waitFor(probe, what) {
  const deadline = Date.now() + LIMIT_MS;
  for (;;) {
    const value = await probe();
    if (value !== null && value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await delay(50);
  }
}

// The running descendants of process `pid`; a process that has ended and that nobody reaps counts
// as ended.
async function descendantsOf(pid) {
  const parents = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const fields = (await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '')).split(') ')[1]?.split(' ');
    if (fields && fields[0] !== 'Z') parents.set(Number(entry), Number(fields[1]));
  }
  const found = [];
  const below = (parent) => {
    for (const [child, of] of parents) {
      if (of === parent) { found.push(child); below(child); }
    }
  };
  below(pid);
  return found;
}

async function running(pid) {
  const state = (await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '')).split(') ')[1]?.[0];
  return state !== undefined && state !== 'Z';
}

for (const { how, signal, send } of [
  { how: 'SIGTERM to the session alone', signal: 'SIGTERM', send: (child) => process.kill(child.pid, 'SIGTERM') },
  { how: 'SIGHUP to the session alone', signal: 'SIGHUP', send: (child) => process.kill(child.pid, 'SIGHUP') },
  // A Ctrl+C in a terminal reaches every process of the foreground group.
  { how: 'SIGINT to its whole process group', signal: 'SIGINT', send: (child) => process.kill(-child.pid, 'SIGINT') },
]) {
  test(`${how}: the command gets it while the display and the bus still answer; the session ends with the `
    + 'command\'s status and leaves none of its programs or files', async () => {
    const work = await mkdtemp(path.join(os.tmpdir(), 'velmora-harness-'));
    let child;
    let programs = [];
    try {
      const report = path.join(work, 'report.json');
      const env = { ...process.env };
      delete env.XDG_RUNTIME_DIR;
      child = spawn(session, [trayTool, process.execPath, '-e', command, report, x11Tool],
        { env, detached: true, stdio: ['ignore', 'ignore', 'inherit'] });
      const ended = new Promise((resolve) => child.on('exit', (code, killedBy) => resolve({ code, killedBy })));
      const { runtime } = await waitFor(async () => JSON.parse(await readFile(`${report}.ready`, 'utf8').catch(() => 'null')),
        'the command to start');
      // The bus, the display server, the tray host and the command.
      programs = await descendantsOf(child.pid);

      send(child);
      assert.deepEqual(await ended, { code: 7, killedBy: null });
      const seen = JSON.parse(await readFile(report, 'utf8'));
      assert.deepEqual({ first: seen.signals[0], display: seen.display, bus: seen.bus },
        { first: signal, display: true, bus: true });
      for (const pid of programs) assert.equal(await running(pid), false, `process ${pid} still runs`);
      await assert.rejects(stat(path.dirname(runtime)), { code: 'ENOENT' });
    } finally {
      // A session that failed the test is not left running.
      for (const pid of [child?.pid, ...programs]) {
        if (pid && await running(pid)) process.kill(pid, 'SIGKILL');
      }
      await rm(work, { recursive: true, force: true });
    }
  });
}

const sessionOf = async (pid) => Number((await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => ''))
  .split(') ')[1]?.split(' ')[3]);

// The running processes in the process sessions of `pids` other than this test's own: the bus
// starts its services in its session, but they are no children of it.
async function inSessionsOf(pids) {
  const own = await sessionOf(process.pid);
  const sessions = new Set((await Promise.all(pids.map(sessionOf))).filter((id) => id && id !== own));
  const found = new Set(pids);
  for (const entry of await readdir('/proc')) {
    if (/^\d+$/.test(entry) && sessions.has(await sessionOf(entry)) && await running(entry)) found.add(Number(entry));
  }
  return [...found];
}

// A command that asks the session's bus for the accessibility bus, as every GTK program does, says
// which display it has and then runs until SIGTERM.
const asking = `
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const [ready] = process.argv.slice(1);
execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
  '--method', 'org.freedesktop.DBus.StartServiceByName', 'org.a11y.Bus', '0'], { stdio: 'ignore', timeout: 20000 });
fs.writeFileSync(ready, JSON.stringify({ display: process.env.DISPLAY }));
process.on('SIGTERM', () => process.exit(0));
setInterval(() => {}, 1000);
`;

// Runs `asking` in a session with `options`; resolves with what the command saw, the session's
// error stream, the program files of its processes while the command ran, and those of them still
// running after the end.
async function runAsking(work, options, env = process.env) {
  const ready = path.join(work, 'ready.json');
  const child = spawn(session, [...options, trayTool, process.execPath, '-e', asking, ready],
    { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let programs = [];
  try {
    const seen = await waitFor(async () => JSON.parse(await readFile(ready, 'utf8').catch(() => 'null')),
      'the command to start');
    programs = await inSessionsOf(await descendantsOf(child.pid));
    const names = await Promise.all(programs.map(async (pid) => (await readFile(`/proc/${pid}/cmdline`, 'utf8')
      .catch(() => '')).split('\0')[0]));
    process.kill(child.pid, 'SIGTERM');
    assert.equal(await ended, 0, stderr);
    const left = [];
    for (const pid of programs) if (await running(pid)) left.push(pid);
    return { seen, stderr, names, left };
  } finally {
    for (const pid of [child.pid, ...programs]) {
      if (await running(pid)) process.kill(pid, 'SIGKILL');
    }
  }
}

test('with --log, what the bus and the services it started say goes to the file, not to the error stream; the '
  + 'accessibility bus a program asked for ends with the session', async () => {
  const work = await mkdtemp(path.join(os.tmpdir(), 'velmora-harness-'));
  try {
    const log = path.join(work, 'session.log');
    const { stderr, names, left } = await runAsking(work, ['--log', log]);
    assert.equal(stderr, '');
    assert.match(await readFile(log, 'utf8'), /Activating service name='org\.a11y\.Bus'/);
    assert.ok(names.some((name) => name.endsWith('at-spi-bus-launcher')), JSON.stringify(names));
    assert.deepEqual(left, []);
  } finally {
    await rm(work, { recursive: true, force: true });
  }
});

test('with --on-display, the command gets the caller\'s display, which the session neither starts nor ends; its '
  + 'bus and tray host end with it', async () => {
  const work = await mkdtemp(path.join(os.tmpdir(), 'velmora-harness-'));
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  try {
    const display = `:${(await new Promise((resolve) => xvfb.stdio[3].once('data', resolve))).toString().trim()}`;
    const { seen, names, left } = await runAsking(work, ['--on-display', '--log', path.join(work, 'session.log')],
      { ...process.env, DISPLAY: display });
    assert.equal(seen.display, display);
    assert.ok(!names.some((name) => path.basename(name) === 'Xvfb'), JSON.stringify(names));
    assert.deepEqual(left, []);
    assert.equal(await running(xvfb.pid), true);
  } finally {
    xvfb.kill('SIGKILL');
    await rm(work, { recursive: true, force: true });
  }
});

test('a program that the command started and left running, however far it moved away, ends with the session',
  async () => {
    const work = await mkdtemp(path.join(os.tmpdir(), 'velmora-harness-'));
    const report = path.join(work, 'left.json');
    // A program in a session of its own that outlives the command, as one a failed test did not end.
    const leaves = `
      const { spawn } = require('node:child_process');
      const left = spawn('sleep', ['300'], { detached: true, stdio: 'ignore' });
      left.unref();
      require('node:fs').writeFileSync(process.argv[1], JSON.stringify({ pid: left.pid }));
    `;
    let left;
    try {
      const env = { ...process.env };
      delete env.XDG_RUNTIME_DIR;
      const child = spawn(session, [trayTool, process.execPath, '-e', leaves, report],
        { env, stdio: ['ignore', 'ignore', 'inherit'] });
      const code = await new Promise((resolve) => child.on('exit', resolve));
      assert.equal(code, 0);
      ({ pid: left } = JSON.parse(await readFile(report, 'utf8')));
      assert.equal(await running(left), false, 'the program the command left is still running');
    } finally {
      if (left && await running(left)) process.kill(left, 'SIGKILL');
      await rm(work, { recursive: true, force: true });
    }
  });

test('the WebDriver server can be stopped again once it has ended', async () => {
  const driver = await Driver.start();
  await driver.stop();
  await driver.stop();
});
