// Loads the real desktop/ui files into headless Chromium, served from 127.0.0.1 with the window's
// Content-Security-Policy, and gives each page a scripted window.desktopBridge.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { health, updateStatus } from "./fixtures.mjs";

export const UI_DIR = resolve(fileURLToPath(import.meta.url), "../../../../ui");

export const WINDOW_SIZE = { width: 880, height: 740 };

// The window's policy with the bridge's endpoints left out: the scripted bridge needs none.
export const PAGE_POLICY = [
  "default-src 'self'", "script-src 'self'", "style-src 'self'", "img-src 'self' asset:",
  "font-src 'self' data:", "connect-src 'self'", "object-src 'none'", "frame-src 'none'",
  "base-uri 'none'", "form-action 'none'",
].join("; ");

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8",
};

// What the native side answers unless a test says otherwise.
const DEFAULT_ANSWERS = {
  health: { value: health() },
  update_status: { value: updateStatus() },
  license_notices: { value: [] },
};

const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

function serveUi(request, response) {
  const path = normalize(decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname));
  const file = join(UI_DIR, path === "/" ? "index.html" : path);
  let body;
  try {
    if (!file.startsWith(UI_DIR)) throw new Error("outside the front-end folder");
    body = readFileSync(file);
  } catch {
    response.writeHead(404).end();
    return;
  }
  const type = CONTENT_TYPES[extname(file)] ?? "application/octet-stream";
  const headers = { "Content-Type": type, "Cache-Control": "no-store" };
  if (extname(file) === ".html") headers["Content-Security-Policy"] = PAGE_POLICY;
  response.writeHead(200, headers).end(body);
}

// Runs in the page before its scripts: records every call, answers from the table, and lets the
// test hold an answer back, emit events and read what the page saw.
function installBridge(table) {
  const answers = new Map(Object.entries(table));
  const queued = new Map();
  const held = [];
  const listeners = new Map();
  const violations = [];
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.__bridge = {
    calls: [],
    listenOrder: [],
    violations,
    answer(command, answer) {
      answers.set(command, answer);
    },
    queue(command, answer) {
      if (!queued.has(command)) queued.set(command, []);
      queued.get(command).push(answer);
    },
    held: () => held.map((entry) => entry.command),
    release(command, answer) {
      const index = held.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [entry] = held.splice(index, 1);
      if ("error" in answer) entry.reject(answer.error);
      else entry.resolve(copy(answer.value ?? null));
    },
    emit(event, payload) {
      const handler = listeners.get(event);
      if (!handler) throw new Error(`nothing listens to ${event}`);
      handler({ event, payload: copy(payload) });
    },
  };
  window.desktopBridge = {
    invoke(command, args) {
      window.__bridge.calls.push({ command, args: copy(args) });
      const answer = queued.get(command)?.shift() ?? answers.get(command) ?? { value: null };
      if (answer.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      if ("error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(copy(answer.value ?? null));
    },
    listen(event, handler) {
      window.__bridge.listenOrder.push(event);
      listeners.set(event, handler);
      return Promise.resolve(() => listeners.delete(event));
    },
  };
}

async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "ui-test-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: WINDOW_SIZE,
    locale: "en-US",
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const server = createServer(serveUi);
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const { context, close: closeContext } = await launch();
  const clockBrowsers = new Set();

  // A page whose timers run only when the test moves its clock, however long the machine takes
  // between two steps. A clock belongs to its whole browser context, so the page gets one of its
  // own, which ends with the page.
  async function pageWithStoppedClock() {
    const own = await launch();
    clockBrowsers.add(own);
    const page = await own.context.newPage();
    page.on("close", () => {
      clockBrowsers.delete(own);
      own.close().catch(() => {});
    });
    await page.clock.pauseAt(Date.now());
    return page;
  }

  return {
    origin,
    context,
    // Opens index.html and waits for the first drawing; `bridge` is the answer table ({ command: { value } | { error } | { hold: true } }),
    // or null for a page opened without the native side.
    async open({ bridge = {}, clock = false, size = WINDOW_SIZE, path = "/index.html" } = {}) {
      const page = clock ? await pageWithStoppedClock() : await context.newPage();
      await page.setViewportSize(size);
      if (bridge !== null) await page.addInitScript(installBridge, { ...DEFAULT_ANSWERS, ...bridge });
      await page.goto(origin + path);
      if (bridge !== null && path === "/index.html" && !bridge.snapshot?.error && !bridge.snapshot?.hold) {
        await page.waitForFunction(() => document.getElementById("app").className !== "");
      }
      return page;
    },
    async close() {
      await Promise.all([...clockBrowsers].map((own) => own.close()));
      await closeContext();
      await new Promise((done) => server.close(done));
    },
  };
}

// Commands the page has called so far, optionally only those of one name.
export async function calls(page, command) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return command ? all.filter((call) => call.command === command) : all;
}

export const answer = (page, command, value) => page.evaluate(([c, v]) => window.__bridge.answer(c, v), [command, value]);
export const queue = (page, command, value) => page.evaluate(([c, v]) => window.__bridge.queue(c, v), [command, value]);
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
export const release = (page, command, value) => page.evaluate(([c, v]) => window.__bridge.release(c, v), [command, value]);

export async function waitForHeld(page, command) {
  await page.waitForFunction((c) => window.__bridge.held().includes(c), command);
}

// Waits until the page has made `count` calls of `command`.
export async function waitForCalls(page, command, count = 1) {
  await page.waitForFunction(([c, n]) => window.__bridge.calls.filter((call) => call.command === c).length >= n,
    [command, count]);
}

export const statusLine = (page) => page.evaluate(() => {
  const line = document.getElementById("message");
  return line.hidden ? null : line.textContent;
});

export const heading = (page) => page.locator("#app h2").textContent();

// True while every button of the document is disabled (an action is running).
export const allButtonsDisabled = (page) =>
  page.evaluate(() => [...document.querySelectorAll("button")].every((button) => button.disabled));

export const anyButtonDisabled = (page) =>
  page.evaluate(() => [...document.querySelectorAll("button")].some((button) => button.disabled));
