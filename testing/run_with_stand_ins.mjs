// What scripts/run starts once the build is done, inside a desktop session of the run's own
// (run_in_desktop_session.sh: session bus, tray host): the stand-ins on loopback with a keyring of
// their own, and the application pointed at them. Everything lies in the run's folder
// (VELMORA_RUN_FOLDER, else a temporary folder of its own, removed at the end).
//   node run_with_stand_ins.mjs --display [ARGUMENTS...]
//     runs the application (with the arguments) on the person's display. The sign-in opens the
//     stand-in service's approval page in Chromium, in a profile of the run's folder that trusts the
//     service's test certificate, and its address is printed too; Open drive shows the drive's
//     folder in that Chromium. The terminal carries the tray menu and prints it again whenever it
//     changes. The run follows the application through an update's restart and ends when it ends.
//   node run_with_stand_ins.mjs --journey SCREENSHOT_FOLDER
//     walks the main journey through the window with WebDriver, prints each step with what it
//     showed and saves a screenshot of each page it passes into the folder.
// The programs come from the environment as scripts/run sets it (see programsFromEnvironment).
import { mkdtemp, mkdir, readFile, readdir, rm } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import os from 'node:os';

import {
  applicationMarker, demoServer, installAddressHandler, mountLogEntries, programsFromEnvironment, startStandIns,
  userConfigHome,
} from './e2e/stand_ins.mjs';
import { endBrowser, runOnDisplay } from './run_on_display.mjs';
import { Journey } from './e2e/journey.mjs';
import {
  applicationPrograms, endApplication, endEveryProcess, recordingLauncher, runningPrograms, waitFor,
} from './e2e/waiting.mjs';
import { Driver } from '../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../platform/webview/tests/harness/tray.mjs';

const run = promisify(execFile);

// How long the application may take to end after the tray's Exit.
const EXIT_LIMIT_MS = 60_000;
// How long an application that the run ends early (a failed step, a signal) may take to end.
const STOP_LIMIT_MS = 30_000;
// How long what is left of the run (the browser, say) may take to end once asked to.
const LEFTOVER_LIMIT_MS = 10_000;
// The stand-in update host sends the installer in ten pieces this far apart, so that the download's
// progress can be seen.
const DOWNLOAD_PIECE_MS = 500;
// The screenshots a journey saves; only these are removed from the folder before a new journey.
const SCREENSHOT_NAME = /^\d{2}-[a-z-]+\.png$/;

const say = (text) => process.stderr.write(`${text}\n`);

// Empties the screenshot folder of an earlier journey's pictures; the folder is the person's choice
// and may hold other files.
async function prepareScreenshots(shots) {
  await mkdir(shots, { recursive: true });
  const earlier = (await readdir(shots)).filter((name) => SCREENSHOT_NAME.test(name));
  await Promise.all(earlier.map((name) => rm(path.join(shots, name), { force: true })));
}

// How often the stand-in mount program has mounted, the drive it mounted last ("M:") and whether
// that program has ended.
async function mounts(standIns) {
  const entries = await mountLogEntries(standIns.env.VELMORA_FAKE_MOUNT_LOG);
  const mounted = entries.filter((entry) => entry.event === 'mounted');
  const last = (event) => entries.find((entry) => entry.event === event && entry.pid === mounted.at(-1)?.pid);
  const args = last('started')?.arguments ?? [];
  return { count: mounted.length, drive: args[args.indexOf('--drive') + 1]?.toUpperCase(), ended: Boolean(last('ended')) };
}

const linesOf = async (file) => (await readFile(file, 'utf8').catch(() => '')).split('\n').filter(Boolean);

// Walks the journey; resolves with the exit status for scripts/run. `running` gets the WebDriver
// server, so that a signal can stop it, and names in `interrupted` the signal that did.
async function runJourney(programs, standIns, folder, shots, running) {
  await prepareScreenshots(shots);
  Object.assign(process.env, standIns.env);
  const marker = applicationMarker(standIns);
  await installAddressHandler(standIns);
  // The desktop's browser only notes the approval address; the fake browser opens it once the
  // window's waiting for it has been shown.
  const openSignInPage = async () => {
    const address = await waitFor(async () => (await linesOf(standIns.browserAddresses)).at(-1),
      'the application to open the approval page');
    await run(programs.browser, ['--ca-file', standIns.env.VELMORA_EXTRA_CA_FILE, '--report', standIns.browserReport, address]);
    const report = JSON.parse((await linesOf(standIns.browserReport)).at(-1));
    if (report.failure) throw new Error(`the browser stopped: ${report.failure}`);
    return `the browser approved on the service's page and ended on ${JSON.stringify(report.heading)}`;
  };
  let application;
  let launches = 0;
  const journey = new Journey({
    page: null, tray: new Tray(programs.trayTool), shots, server: demoServer.name, healthEndpoint: standIns.health,
    openSignInPage,
  });
  // Starts the application under a driver of its own.
  const start = async () => {
    await journey.page?.delete().catch(() => {});
    await running.driver?.stop();
    launches += 1;
    application = await recordingLauncher(programs.app, path.join(folder, `exit-code-${launches}`));
    running.driver = await Driver.start();
    journey.page = await running.driver.newSession(application.launcher);
  };
  const nothingRunning = async () => ((await runningPrograms(applicationPrograms, marker)).length === 0 ? true : null);
  const exitFromTray = async () => {
    await journey.exitFromTray();
    await waitFor(nothingRunning, 'the application\'s processes to end', EXIT_LIMIT_MS);
    return 'the application and its mount program ended';
  };
  let offered;
  const installUpdate = async () => {
    const before = await mounts(standIns);
    const progress = await journey.installUpdate(() => application.exitCode(EXIT_LIMIT_MS));
    const installer = await linesOf(standIns.env.VELMORA_FAKE_INSTALLER_LOG);
    if (installer.length === 0) throw new Error('install update: the installer did not run');
    const [restarted] = await runningPrograms(['VelmoraMount.exe'], marker);
    const args = (await readFile(`/proc/${restarted}/cmdline`, 'utf8').catch(() => '')).split('\0').filter(Boolean).slice(1);
    if (!args.includes('--background')) throw new Error(`install update: the application started again with ${args.join(' ')}`);
    const again = await waitFor(async () => {
      const now = await mounts(standIns);
      return now.count > before.count ? now : null;
    }, 'the restarted application to mount the drive again', EXIT_LIMIT_MS);
    return `${offered} downloading (${progress}), installed, restarted in the background, drive ${again.drive} mounted `
      + 'again';
  };
  const restartedSteps = [
    ['install update', installUpdate],
    ['exit', exitFromTray],
    ['start again', async () => {
      await start();
      return `${await journey.startWithSavedSignIn()}, drive ${(await mounts(standIns)).drive} mounted again with the `
        + 'saved sign-in';
    }],
  ];
  const steps = [
    ['first start', async () => `the window shows ${await journey.firstStart()}`],
    ['sign in', () => journey.signIn()],
    ['mount', async () => {
      await journey.mount();
      return `drive ${(await mounts(standIns)).drive} mounted, the window went to the tray and came back from its menu`;
    }],
    [standIns.health ? 'home with health' : 'home', () => journey.homeWithHealth()],
    ['open drive', async () => {
      await journey.openDrive();
      const opened = await waitFor(async () => (await linesOf(standIns.fileManagerLog)).at(-1), 'the file manager');
      return `the file manager opened ${opened}`;
    }],
    ['updates', async () => {
      const status = await journey.updates();
      offered = status.version;
      return JSON.stringify(status.message);
    }],
    // Without the update host (port 443 was taken) nothing is offered.
    ...(standIns.updates ? restartedSteps : []),
    ['disconnect', async () => {
      const shown = await journey.disconnect();
      const { drive } = await waitFor(async () => {
        const now = await mounts(standIns);
        return now.ended ? now : null;
      }, 'the mount program to end');
      return `${shown}, drive ${drive} no longer mounted`;
    }],
    ['sign out', () => journey.signOut()],
    ['exit', async () => {
      await journey.exitFromTray();
      const code = await application.exitCode(EXIT_LIMIT_MS);
      if (code !== '0') throw new Error(`the application ended with exit code ${code}`);
      await waitFor(nothingRunning, 'the application\'s processes to end', EXIT_LIMIT_MS);
      return 'exit code 0, no process of the application left';
    }],
  ];
  let step = 'start';
  try {
    await start();
    for (const [name, action] of steps) {
      step = name;
      journey.step = name;
      say(`- ${name}: ${await action()}`);
    }
    say(`The journey is complete. Screenshots of the pages it passed: ${shots}`);
    return 0;
  } catch (error) {
    // A Ctrl+C reaches the application and its driver as well, and the step fails as they end. The
    // signal came first: its handler has run once the event loop has taken the events at hand.
    await new Promise((resolve) => { setImmediate(resolve); });
    if (running.interrupted) {
      say(`The journey was interrupted (${running.interrupted}) at "${step}".`);
    } else {
      say(`The journey stopped at "${step}": ${error.message}`);
      const stderr = (await application?.stderr())?.trim();
      if (stderr) say(`The application's error stream:\n${stderr}`);
    }
    if (journey.taken.length > 0) say(`Screenshots of the pages it passed: ${shots}`);
    return 1;
  } finally {
    // A journey that stopped half-way leaves the application running, maybe mounted.
    await endApplication(marker, STOP_LIMIT_MS);
    await journey.page?.delete().catch(() => {});
    await running.driver?.stop();
  }
}

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  const shots = rest[0];
  if (mode !== '--display' && !(mode === '--journey' && shots)) {
    say('usage: run_with_stand_ins.mjs --display [ARGUMENTS...] | --journey SCREENSHOT_FOLDER');
    return 2;
  }
  const programs = programsFromEnvironment();
  const given = process.env.VELMORA_RUN_FOLDER;
  const folder = given || await mkdtemp(path.join(os.tmpdir(), 'velmora-run-'));
  let standIns;
  const running = { driver: null, interrupted: null };
  // The application, the driver, whatever else carries the run's mark, the stand-ins and the
  // folder go whatever ends this process.
  let cleaning;
  const cleanUp = () => {
    cleaning ??= (async () => {
      if (standIns) await endApplication(applicationMarker(standIns), STOP_LIMIT_MS);
      await running.driver?.stop();
      await endBrowser(folder, LEFTOVER_LIMIT_MS);
      if (standIns) await endEveryProcess(applicationMarker(standIns), LEFTOVER_LIMIT_MS);
      await standIns?.stop();
      await rm(folder, { recursive: true, force: true });
    })();
    return cleaning;
  };
  // A Ctrl+C reaches this process from the terminal and again from the scripts around it.
  const onSignal = (name) => {
    running.interrupted ??= name;
    if (!cleaning) say(`${name}: the run was interrupted; ending the application and the stand-ins.`);
    cleanUp().finally(() => process.exit(1));
  };
  for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(name, onSignal);
  try {
    standIns = await startStandIns(folder, programs, {
      log: say,
      secretService: true,
      fileManager: mode === '--journey',
      optionalFixedPorts: process.env.VELMORA_PRIVATE_NETWORK !== '1',
      userConfigHome: mode === '--display' ? userConfigHome() : undefined,
      downloadPieceMs: DOWNLOAD_PIECE_MS,
    });
    const sessionLog = path.join(folder, 'desktop-session.log');
    say(`The stand-ins run on loopback (service at ${standIns.serviceUrl}); the run's state lies in ${folder} until `
      + `the end${given ? `, the desktop session's messages in ${sessionLog}` : ''}.`);
    return mode === '--display' ? await runOnDisplay(programs, standIns, folder, rest, say)
      : await runJourney(programs, standIns, folder, shots, running);
  } catch (error) {
    say(error.message);
    return 1;
  } finally {
    await cleanUp();
  }
}

process.exitCode = await main();
