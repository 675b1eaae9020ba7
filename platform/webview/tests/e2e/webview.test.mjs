// End-to-end tests of the framework through the fixture application: the page and its bridge
// driven with WebKitWebDriver, the window seen and closed over X11, the tray menu read and clicked
// over D-Bus, the single instance with a real second launch. Runs inside run_in_desktop_session.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';
import { setTimeout as delay } from 'node:timers/promises';

import { Driver } from '../harness/webdriver.mjs';
import { Tray } from '../harness/tray.mjs';

const app = process.env.VELMORA_FIXTURE_APP;
const x11Tool = process.env.VELMORA_X11_TOOL;
const tray = new Tray(process.env.VELMORA_TRAY_TOOL);
const title = 'Webview Fixture';
const run = promisify(execFile);

let driver;
let page;

// Runs the fixture (not under the driver), by itself or behind the given command such as a bus
// session of its own, and resolves with its exit code and stderr.
function launch(args, env = process.env, [program, ...before] = [app]) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [...before, ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stderr }));
  });
}

const windowState = async () => (await run(x11Tool, ['state', title])).stdout.trim();
const waitForWindow = (state) => run(x11Tool, ['wait', title, state, '10']);
const received = (event) => page.execute(
  `return window.received.filter((m) => m.event === arguments[0]);`, [event]);

// Posts `message` to the bridge's message handler as any script of the current frame could,
// without the bridge object; resolves with the decoded answer, or says the handler is out of reach.
const postRaw = (message) => page.executeAsync(`
  const done = arguments[arguments.length - 1];
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!channel) return done({ unreachable: true });
  channel.postMessage(arguments[0]).then((reply) => done(JSON.parse(reply)), (error) => done({ rejected: String(error) }));`,
[message]);
const notUnderstood = { ok: false, error: 'The bridge message is not understood.' };

before(async () => {
  driver = await Driver.start();
  page = await driver.newSession(app);
  await page.waitFor('window.listening === true');
});

after(async () => {
  await page?.delete();
  await driver?.stop();
});

test('the page is served with its module and style, and the window is shown by setup', async () => {
  assert.equal(await page.currentUrl(), 'app://localhost/index.html');
  assert.equal(await page.execute('return window.moduleRan === true && document.getElementById("status").textContent;'), 'ready');
  assert.equal(await page.execute('return getComputedStyle(document.querySelector("h1")).color;'), 'rgb(20, 60, 120)');
  await waitForWindow('viewable');
  assert.equal((await run(x11Tool, ['size', title])).stdout.trim(), '880x740');
  assert.equal((await run(x11Tool, ['min-size', title])).stdout.trim(), '720x620');
  const shot = await page.screenshot();
  assert.equal(shot.subarray(1, 4).toString(), 'PNG');
  await writeFile(path.join(os.tmpdir(), 'webview-fixture.png'), shot);
});

test('invoke resolves with the JSON answer and rejects with the error text itself', async () => {
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("echo", { a: [1, "two"], b: null })'),
    { ok: true, value: { a: [1, 'two'], b: null } });
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("fail", {})'),
    { ok: false, error: 'Nope: the text itself' });
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("answer_later", { step: 1 })'),
    { ok: true, value: { from: 'worker' } });
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("bool_arg", { flag: "yes" })'),
    { ok: false, error: 'invalid args `flag` for command `bool_arg`: invalid type: string "yes", expected a boolean' });
});

test('unknown, declined, refused and unanswered calls are rejected with the framework texts', async () => {
  const cases = [
    ['Echo', 'Command Echo not found'],
    ['declined', 'Command declined not found'],
    ['core:window|show', 'core:window|show not allowed by the permission set of this window'],
    ['core:event|emit', 'core:event|emit not allowed by the permission set of this window'],
    ['plugin:dialog|message', 'plugin:dialog|message not allowed by the permission set of this window'],
    ['drop', 'The command ended without an answer.'],
  ];
  for (const [command, text] of cases) {
    assert.deepEqual(await page.settle(`window.desktopBridge.invoke(${JSON.stringify(command)}, {})`),
      { ok: false, error: text }, command);
  }
});

test('a malformed bridge message is refused with one sentence and the application keeps running', async () => {
  const nested = (depth) => `{"command":"echo","args":{"a":${'['.repeat(depth)}${']'.repeat(depth)}}}`;
  const cases = [
    ['bytes that is no boolean', '{"command":"echo","args":{},"bytes":"yes"}'],
    ['args nested 20,000 arrays deep', nested(20_000)],
    ['a message that is no text', 5],
    ['text that is no JSON', 'echo'],
    ['no command', '{"args":{}}'],
    ['a command that is no text', '{"command":7}'],
    ['a member given twice', '{"command":"echo","command":"fail"}'],
  ];
  for (const [name, message] of cases) assert.deepEqual(await postRaw(message), notUnderstood, name);
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("echo", { still: "running" })'),
    { ok: true, value: { still: 'running' } });
});

test('a command handler or main-thread work that throws is stopped there and the application keeps running', async () => {
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("throw", {})'),
    { ok: false, error: 'The command ended without an answer.' });
  // The work posted after the throwing one still runs and answers.
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("throw_on_main", {})'), { ok: true, value: null });
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("echo", { after: 1 })'), { ok: true, value: { after: 1 } });
});

test('navigation away from the application\'s pages is refused and the window keeps its page', async () => {
  await page.execute('window.e2eSamePage = true;');
  // A refused navigation never loads, so the driver's wait for its load ends at this limit.
  await page.timeouts({ pageLoad: 1000 });
  try {
    for (const url of ['data:text/html,<p>outside</p>', 'http://127.0.0.1:9/', 'app://other/index.html']) {
      await page.navigate(url).catch(() => {});
      assert.equal(await page.currentUrl(), 'app://localhost/index.html', url);
      assert.equal(await page.execute('return window.e2eSamePage === true;'), true, url);
    }
  } finally {
    await page.timeouts({ pageLoad: 300_000 });
  }
});

test('a frame of another origin inside the page gets no bridge object and its messages are refused', async () => {
  await page.execute(`const frame = document.createElement('iframe');
    frame.id = 'other-origin';
    frame.sandbox = 'allow-scripts';
    document.body.appendChild(frame);`);
  await page.switchToFrame(0);
  try {
    assert.equal(await page.execute('return window.origin;'), 'null');
    assert.equal(await page.execute('return typeof window.desktopBridge;'), 'undefined');
    assert.deepEqual(await postRaw('{"command":"echo","args":{"from":"elsewhere"}}'),
      { ok: false, error: 'echo not allowed by the permission set of this window' });
  } finally {
    await page.switchToTopPage();
    await page.execute('document.getElementById("other-origin").remove();');
  }
});

test('listen resolves to an unlisten function; emitted events reach the handler until unlistened', async () => {
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("emit", { event: "ping", payload: { n: 1 } })'), { ok: true, value: null });
  await page.waitFor('window.received.some((m) => m.event === "ping")');
  assert.deepEqual(await received('ping'), [{ event: 'ping', payload: { n: 1 } }]);

  await page.execute('window.unlisteners.ping();');
  await page.settle('window.desktopBridge.invoke("emit", { event: "ping", payload: { n: 2 } })');
  // Events are delivered in order, so once a later event arrived the unlistened one would have too.
  await page.settle('window.desktopBridge.invoke("emit", { event: "progress", payload: "marker" })');
  await page.waitFor('window.received.some((m) => m.event === "progress" && m.payload === "marker")');
  assert.equal((await received('ping')).length, 1);

  assert.deepEqual(await page.settle('window.desktopBridge.invoke("emit", { event: "bad name!", payload: 1 })'),
    { ok: false, error: "Event names may hold only letters, digits, '-', '/', ':' and '_'." });
});

test('an inline script or style attribute added to the page does not run under the policy', async () => {
  const result = await page.executeAsync(`
    const done = arguments[arguments.length - 1];
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.head.appendChild(script);
    setTimeout(() => done({ ran: window.inlineRan === true,
      color: getComputedStyle(document.getElementById('styled')).color }), 100);`);
  assert.deepEqual(result, { ran: false, color: 'rgb(0, 0, 0)' });
});

test('a page inline script whose hash is listed runs, and its nonce-carrying style applies', async () => {
  await page.navigate('app://localhost/hashed.html');
  assert.equal(await page.execute('return window.hashedRan === true;'), true);
  assert.equal(await page.execute('return getComputedStyle(document.getElementById("probe")).color;'), 'rgb(1, 2, 3)');
  assert.equal(await page.execute('return typeof window.desktopBridge.invoke;'), 'function');
  await page.navigate('app://localhost/index.html');
  await page.waitFor('window.listening === true');
});

test('windows are hidden and shown from worker threads; a close request is prevented and hides', async () => {
  await page.settle('window.desktopBridge.invoke("hide_main", {})');
  await waitForWindow('unmapped');
  await page.settle('window.desktopBridge.invoke("show_main", {})');
  await waitForWindow('viewable');

  await run(x11Tool, ['close', title]);
  await waitForWindow('unmapped');
  await page.waitFor('window.received.some((m) => m.event === "window-hidden")');
  assert.deepEqual(await received('window-hidden'), [{ event: 'window-hidden', payload: 'main' }]);
  await page.settle('window.desktopBridge.invoke("show_main", {})');
  await waitForWindow('viewable');
});

test('a message dialog shows without waiting; a closed folder picker answers nothing to its waiting thread', async () => {
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("message", {})'), { ok: true, value: null });
  await run(x11Tool, ['wait', 'Fixture message', 'viewable', '10']);
  await run(x11Tool, ['close', 'Fixture message']);
  await run(x11Tool, ['wait', 'Fixture message', 'absent', '10']);

  const picked = page.settle('window.desktopBridge.invoke("pick_folder", {})');
  await run(x11Tool, ['wait', 'Fixture picker', 'viewable', '10']);
  await run(x11Tool, ['close', 'Fixture picker']);
  assert.deepEqual(await picked, { ok: true, value: null });
});

test('the tray item carries its title and icon, and its menu is read, changed and clicked over D-Bus', async () => {
  const status = await tray.status();
  assert.equal(status.title, 'Fixture tooltip');
  assert.equal(status.iconName, 'fixture-tray-icon');
  assert.deepEqual(status.menu.map((item) => item.label), ['Open Fixture', 'Relabel me', 'Exit']);

  await page.settle('window.desktopBridge.invoke("relabel", { id: "relabel", text: "Relabelled" })');
  await page.settle('window.desktopBridge.invoke("append_item", { id: "extra", text: "Extra item" })');
  await tray.waitForLabels((labels) => labels.join('|') === 'Open Fixture|Relabelled|Exit|Extra item');
  await page.settle('window.desktopBridge.invoke("remove_item", { id: "extra" })');
  await tray.waitForLabels((labels) => labels.join('|') === 'Open Fixture|Relabelled|Exit');
  assert.deepEqual(await page.settle('window.desktopBridge.invoke("remove_item", { id: "extra" })'),
    { ok: false, error: 'The menu has no item extra.' });

  await tray.click('Relabelled');
  await page.waitFor('window.received.some((m) => m.event === "menu-clicked")');
  assert.deepEqual(await received('menu-clicked'), [{ event: 'menu-clicked', payload: 'relabel' }]);
});

test('a second launch hands its arguments and folder to the first instance and ends with 0 without its setup', async () => {
  const args = ['--fail-setup', '--background', 'ferrowind-mount:Open?x=1', '--', '--help'];
  const { code } = await launch(args);
  assert.equal(code, 0);
  await page.waitFor('window.received.some((m) => m.event === "second-instance")');
  const [message] = await received('second-instance');
  assert.deepEqual(message.payload.arguments, [app, ...args]);
  assert.equal(message.payload.folder, process.cwd());
});

const withoutBus = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };

test('without a session bus the application runs on its own; the run handler can refuse an exit', async () => {
  assert.equal((await launch(['--exit-after-setup=7'], withoutBus)).code, 7);
});

test('without a tray host the tray falls back to a status icon and the application keeps running', async () => {
  // A bus of its own, on which no StatusNotifierWatcher is registered.
  const ownBus = ['dbus-run-session', '--', app];
  const { code, stderr } = await launch(['--background', '--exit-after-ms=4000'], process.env, ownBus);
  assert.equal(code, 0, stderr);
});

test('a failing setup hook ends the process with 101 and reports the text on stderr', async () => {
  const { code, stderr } = await launch(['--fail-setup', '--background'], withoutBus);
  assert.equal(code, 101);
  assert.match(stderr, /the fixture failed on purpose/);
});

// Polls `folder` until `predicate(names)` holds.
async function waitForEntries(folder, predicate, { limitMs = 30_000, pollMs = 50 } = {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const names = await readdir(folder);
    if (predicate(names)) return names;
    if (Date.now() > deadline) throw new Error(`${folder} stayed ${JSON.stringify(names)}`);
    await delay(pollMs);
  }
}

// Starts the fixture on its own, ends it with `signal` once its setup has run and resolves with how
// it ended and what it left in its temporary folder (where the tray's icon folder is made).
async function endWithSignal(signal) {
  const temporary = await mkdtemp(path.join(os.tmpdir(), 'webview-signal-'));
  try {
    const child = spawn(app, ['--background'], { env: { ...withoutBus, TMPDIR: temporary }, stdio: 'ignore' });
    const ended = new Promise((resolve, reject) => {
      child.on('error', reject);
      child.on('exit', (code, killedBy) => resolve({ code, signal: killedBy }));
    });
    // Setup has run once the tray has stored its icon.
    const [folder] = await waitForEntries(temporary, (names) => names.some((name) => name.startsWith('velmora-tray-')));
    await waitForEntries(path.join(temporary, folder), (names) => names.length > 0);
    child.kill(signal);
    return { ...(await ended), left: await readdir(temporary) };
  } finally {
    await rm(temporary, { recursive: true, force: true });
  }
}

test('SIGTERM, SIGINT and SIGHUP end the application with 0 through its shutdown, which removes the icon folder', async () => {
  const signals = ['SIGTERM', 'SIGINT', 'SIGHUP'];
  const outcomes = await Promise.all(signals.map(endWithSignal));
  for (const [index, signal] of signals.entries()) {
    assert.deepEqual(outcomes[index], { code: 0, signal: null, left: [] }, signal);
  }
});
