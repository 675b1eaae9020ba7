// A small WebDriver client for WebKitWebDriver, enough to drive an application's own web view:
// start the driver, open a session that launches the application with --automation, run scripts,
// navigate and take screenshots. Used by the end-to-end tests of the framework and the application.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { setTimeout as delay } from 'node:timers/promises';

const DRIVER_START_LIMIT_MS = 10_000;
const DRIVER_POLL_MS = 50;
// A command that takes longer than this fails rather than holding the test run.
const REQUEST_LIMIT_MS = 60_000;
// Ending a session or the driver is waited for this long before it is given up or forced.
const SHUTDOWN_LIMIT_MS = 10_000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function request(method, url, body, limitMs = REQUEST_LIMIT_MS) {
  let answer;
  let response;
  try {
    response = await fetch(url, {
      method,
      signal: AbortSignal.timeout(limitMs),
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    answer = await response.json();
  } catch (error) {
    if (error.name !== 'TimeoutError') throw error;
    // Say which command hung, and in which page script, rather than only that one did.
    const script = body?.script ? ` (${body.script.replace(/\s+/g, ' ').slice(0, 160)})` : '';
    throw new Error(`${method} ${url}: no answer within ${limitMs} ms${script}`);
  }
  if (!response.ok) {
    const error = new Error(`${method} ${url}: ${answer.value?.error}: ${answer.value?.message}`);
    error.webdriver = answer.value;
    throw error;
  }
  return answer.value;
}

export class Driver {
  static async start({ binary = 'WebKitWebDriver', limitMs = DRIVER_START_LIMIT_MS } = {}) {
    const port = await freePort();
    const child = spawn(binary, [`--port=${port}`, '--host=127.0.0.1'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + limitMs;
    // The driver says nothing when it listens; its status endpoint answering is the signal.
    for (;;) {
      try {
        const status = await request('GET', `${url}/status`);
        if (status.ready !== false) return new Driver(child, url, () => stderr);
      } catch (error) {
        if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${stderr}`);
        if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start: ${stderr}`);
      }
      await delay(DRIVER_POLL_MS);
    }
  }

  constructor(child, url, stderr) {
    this.child = child;
    this.url = url;
    this.stderrText = stderr;
  }

  // Launches `binary --automation ...args` and attaches to its automated web view.
  async newSession(binary, args = []) {
    const value = await request('POST', `${this.url}/session`, {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } } },
    });
    return new Session(this.url, value.sessionId);
  }

  // May be called again, also after the driver has ended (one that a signal ended has no exit code).
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      const force = setTimeout(() => this.child.kill('SIGKILL'), SHUTDOWN_LIMIT_MS);
      await ended;
      clearTimeout(force);
    }
    // An application the driver left running (a session that could not be ended) still holds the
    // driver's error stream; reading on would keep this process from ending.
    this.child.stderr.destroy();
  }
}

export class Session {
  constructor(driverUrl, id) {
    this.base = `${driverUrl}/session/${id}`;
  }

  // Runs `script` (a function body) in the page; `arguments` holds args.
  execute(script, args = []) {
    return request('POST', `${this.base}/execute/sync`, { script, args });
  }

  // The function body gets a `done` callback as its last argument and calls it with the result.
  executeAsync(script, args = []) {
    return request('POST', `${this.base}/execute/async`, { script, args });
  }

  // Settles the page promise that `expression` yields: { ok, value } or { ok: false, error }.
  settle(expression) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => ${expression})
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`);
  }

  // Evaluates `condition` in the page until it is truthy or `limitMs` passes; returns its value.
  async waitFor(condition, { limitMs = 10_000, pollMs = 50 } = {}) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const value = await this.execute(`return (${condition});`);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${condition}`);
      await delay(pollMs);
    }
  }

  navigate(url) { return request('POST', `${this.base}/url`, { url }); }
  // Later commands run in the page's `index`th frame, or again in the top page.
  switchToFrame(index) { return request('POST', `${this.base}/frame`, { id: index }); }
  switchToTopPage() { return request('POST', `${this.base}/frame`, { id: null }); }
  currentUrl() { return request('GET', `${this.base}/url`); }
  async screenshot() { return Buffer.from(await request('GET', `${this.base}/screenshot`), 'base64'); }
  timeouts(values) { return request('POST', `${this.base}/timeouts`, values); }
  async delete() {
    try {
      await request('DELETE', this.base, undefined, SHUTDOWN_LIMIT_MS);
    } catch {
      // The application may already have ended.
    }
  }
}
