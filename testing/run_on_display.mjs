// What scripts/run does for a person at a screen (run_with_stand_ins.mjs --display): the
// application runs on the person's display; the sign-in opens the stand-in service's approval page
// in Chromium, in a profile of the run's folder that trusts the service's test certificate, and
// its address is printed too; Open drive shows the drive's folder in that Chromium; the terminal
// carries the tray menu, which the run's own desktop session cannot show on the screen, and prints
// it again whenever it changes; the run follows the application through an update's restart and
// ends when the last instance ends.
import { access, constants, watch } from 'node:fs';
import { open, readFile } from 'node:fs/promises';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import path from 'node:path';

import { applicationMarker, installAddressHandler, installFolderHandler, serviceKeyHash } from './e2e/stand_ins.mjs';
import { endSessionsLedBy, runningPrograms } from './e2e/waiting.mjs';
import { Tray } from '../platform/webview/tests/harness/tray.mjs';

// How often the run looks whether the application, or the update helper that restarts it, still runs.
const FOLLOW_POLL_MS = 500;
// How long the tray item may take to appear after the application has started.
const TRAY_WAIT_SECONDS = 60;
// The browser the sign-in opens, and what it needs here: no first-run pages or questions, no
// calls to the network (which this machine may not have), passwords kept in its profile rather
// than in the run's keyring; as root it runs only without its sandbox.
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--no-first-run', '--no-default-browser-check', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--password-store=basic'];

// The tray item that ends the application, after which there is no menu to show.
const EXIT_LABEL = 'Exit';
// How long the terminal waits for the tray item when its menu has changed; an item that has gone
// (the application ended) is not waited for longer.
const CHANGE_WAIT_SECONDS = 1;

const executable = (file) => new Promise((resolve) => { access(file, constants.X_OK, (error) => resolve(!error)); });

const profileOf = (folder) => path.join(folder, 'chromium');

// Chromium with a profile in the run's folder, trusting the stand-in service's certificate by its
// key: the flag holds for this profile only and names that one key, so nothing outside the run
// learns to trust a test certificate. Null when Chromium is not installed.
async function chromiumCommand(standIns, folder) {
  if (!await executable(CHROMIUM)) return null;
  return [CHROMIUM, `--user-data-dir=${profileOf(folder)}`, ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
    ...CHROMIUM_FLAGS, `--ignore-certificate-errors-spki-list=${await serviceKeyHash(standIns)}`];
}

// Ends the browser that the run's sign-ins opened, with every process it started. It rewrites its
// own environment, so the run's marker does not find it; its command line names its profile.
export const endBrowser = (folder, limitMs) => endSessionsLedBy(`--user-data-dir=${profileOf(folder)}`, limitMs);

// Calls `onAddress` with each address that the desktop's browser or file manager is asked to open
// (their handlers append them to `file`). Returns a function that stops watching.
function watchAddresses(file, onAddress) {
  let told = 0;
  let looking = Promise.resolve();
  const look = () => {
    looking = looking.then(async () => {
      const lines = (await readFile(file, 'utf8').catch(() => '')).split('\n').filter(Boolean);
      for (; told < lines.length; told += 1) onAddress(lines[told]);
    });
  };
  const watcher = watch(path.dirname(file), (event, name) => { if (name === path.basename(file)) look(); });
  return () => watcher.close();
}

// The application's tray menu in the terminal: the items are printed with numbers, and a number
// typed on the input clicks that item. The menu is printed again after each click, on Enter alone
// and whenever its items change (the update item says what a check found). Resolves with { show,
// close }.
async function trayInTerminal(tray, say) {
  const items = async (waitSeconds) => (await tray.status(waitSeconds)).menu.filter((item) => item.visible !== false);
  // The labels of the menu printed last; null when the terminal shows none that still holds (none
  // printed yet, or the application had no tray menu when last looked at).
  let printed = null;
  // One print at a time, in the order asked for, so that each compares with the one before.
  let printing = Promise.resolve();
  const print = (waitSeconds, always) => {
    printing = printing.then(async () => {
      let menu;
      try {
        menu = await items(waitSeconds);
      } catch {
        if (always) say('The application has no tray menu at the moment.');
        printed = null;
        return;
      }
      const labels = JSON.stringify(menu.map((item) => item.label));
      if (!always && labels === printed) return;
      printed = labels;
      say(`Tray menu (type a number and Enter; Enter alone shows the menu again):\n${
        menu.map((item, index) => `  ${index + 1}  ${item.label}`).join('\n')}`);
    });
    return printing;
  };
  const show = (waitSeconds = 5) => print(waitSeconds, true);
  // A change is read once however many signals announce it: one look waits at most, and a signal
  // that comes while the menu is being read asks for another.
  let lookQueued = false;
  const stopWatching = await tray.watch(() => {
    if (lookQueued) return;
    lookQueued = true;
    printing = printing.then(() => { lookQueued = false; });
    print(CHANGE_WAIT_SECONDS, false);
  });
  const input = createInterface({ input: process.stdin, terminal: false });
  input.on('line', async (line) => {
    const item = /^\s*\d+\s*$/.test(line) ? (await items(1).catch(() => []))[Number(line) - 1] : undefined;
    if (!item) {
      await show();
      return;
    }
    say(`→ ${item.label}`);
    try {
      await tray.click(item.label);
    } catch {
      say('The application has no tray menu at the moment.');
      return;
    }
    if (item.label !== EXIT_LABEL) await show();
  });
  return {
    show,
    close: () => {
      input.close();
      stopWatching();
    },
  };
}

// Waits until neither the application nor the update helper runs. After an update hand-off the
// application ends with 0 while the helper runs, and the helper starts it again once the installer
// has ended; `onRestart` is called with each instance that was not there before (`known` lists
// those that were). The helper is looked for before the application: a helper that starts the
// application and ends between the two looks is then seen, or its instance is. `running` lists the
// programs of some names that carry the marker (runningPrograms).
export async function followApplication(marker, known, onRestart,
  { pollMs = FOLLOW_POLL_MS, running = runningPrograms } = {}) {
  const seen = new Set(known);
  for (;;) {
    const helpers = await running(['swapwright.exe'], marker);
    const instances = await running(['VelmoraMount.exe'], marker);
    for (const pid of instances.filter((instance) => !seen.has(instance))) {
      seen.add(pid);
      await onRestart(pid);
    }
    if (helpers.length === 0 && instances.length === 0) return;
    await delay(pollMs);
  }
}

// Runs the application with `args` on the person's display until it, and every instance an update
// restarts, has ended; resolves with the exit status for scripts/run. `say` prints a line for the
// person.
export async function runOnDisplay(programs, standIns, folder, args, say) {
  const browser = await chromiumCommand(standIns, folder);
  await installAddressHandler(standIns, browser);
  // The drive opens as a folder in a window of its own, as a file manager would show it.
  if (browser) await installFolderHandler(standIns, [...browser, '--new-window']);
  const applicationLog = path.join(folder, 'application.log');
  say(`The application's messages go to ${applicationLog}${browser ? `, the browser's to ${path.join(folder, 'browser.log')}` : ''}.`);
  const stopWatchingAddresses = watchAddresses(standIns.browserAddresses, (address) => {
    say(browser
      ? 'Sign in: Chromium shows the stand-in service\'s approval page (its profile lies in the run\'s folder and '
        + 'trusts the service\'s test certificate). To use another browser, open this address there instead (it '
        + `will warn about the test certificate):\n  ${address}`
      : `Sign in: open this address in a browser (it will warn about the run's test certificate):\n  ${address}`);
  });
  const stopWatchingFolders = watchAddresses(standIns.fileManagerLog, (folderShown) => {
    say(`Chromium shows the drive's folder, ${folderShown}.`);
  });
  // The menu's changes are watched from before the application starts.
  const menu = await trayInTerminal(new Tray(programs.trayTool), say);
  try {
    const output = await open(applicationLog, 'a');
    const child = spawn(programs.app, args, { env: { ...process.env, ...standIns.env }, stdio: ['ignore', output.fd, output.fd] });
    await output.close();
    const ended = new Promise((resolve) => child.on('exit', (status, signal) => resolve(status ?? signal)));
    await Promise.race([menu.show(TRAY_WAIT_SECONDS), ended]);
    say('The application ends with Exit in its tray menu, or with Ctrl+C here.');
    const code = await ended;
    await followApplication(applicationMarker(standIns), [child.pid], async () => {
      say('The update helper has started the application again in the background. The stand-in installer changes '
        + 'nothing: this is still the version that was running, and the stand-in update host still offers the same '
        + 'update.');
      await menu.show(TRAY_WAIT_SECONDS);
    });
    return code === 0 ? 0 : 1;
  } finally {
    menu.close();
    stopWatchingAddresses();
    stopWatchingFolders();
  }
}
