// What scripts/run starts once the build is done: the stand-ins on loopback, in a temporary folder
// that is removed at the end, and the application pointed at them.
//   node run_with_stand_ins.mjs --display [ARGUMENTS...]
//     runs the application (with the arguments) in the person's own desktop; the sign-in opens the system browser,
//     where the stand-in service shows its approval page. Ends when the application ends.
//   node run_with_stand_ins.mjs --journey SCREENSHOT_FOLDER
//     (inside a private desktop session) walks the main journey through the window with WebDriver
//     and saves a screenshot of each page it passes into the folder.
// The programs come from the environment as scripts/run sets it (see programsFromEnvironment).
import { mkdtemp, mkdir, readdir, rm } from 'node:fs/promises';
import { spawn } from 'node:child_process';
import path from 'node:path';
import os from 'node:os';

import { demoServer, programsFromEnvironment, startStandIns, userConfigHome } from './e2e/stand_ins.mjs';
import { Journey } from './e2e/journey.mjs';
import { applicationPrograms, endApplication, recordingLauncher, runningPrograms, waitFor } from './e2e/waiting.mjs';
import { Driver } from '../platform/webview/tests/harness/webdriver.mjs';
import { Tray } from '../platform/webview/tests/harness/tray.mjs';

// How long the application may take to end after the tray's Exit.
const EXIT_LIMIT_MS = 60_000;
// How long an application that the run ends early (a failed step, a signal) may take to end.
const STOP_LIMIT_MS = 30_000;
// The screenshots a journey saves; only these are removed from the folder before a new journey.
const SCREENSHOT_NAME = /^\d{2}-[a-z-]+\.png$/;

const say = (text) => process.stderr.write(`${text}\n`);

// Runs the application in the person's desktop until it ends.
async function runInDisplay(programs, standIns, args) {
  say('Sign in with the stand-in service: your browser opens its approval page (its certificate comes from a '
    + 'test CA of this run, so the browser asks you to accept it). Close the application from its tray item '
    + 'or with Ctrl+C here.');
  const child = spawn(programs.app, args, { env: { ...process.env, ...standIns.env }, stdio: 'inherit' });
  // Ctrl+C reaches the application too, which ends through its own exit path; wait for it.
  const ignore = () => {};
  process.on('SIGINT', ignore);
  process.on('SIGTERM', () => child.kill('SIGTERM'));
  const code = await new Promise((resolve) => child.on('exit', (status, signal) => resolve(status ?? signal)));
  process.off('SIGINT', ignore);
  return code === 0 ? 0 : 1;
}

// Empties the screenshot folder of an earlier journey's pictures; the folder is the person's choice
// and may hold other files.
async function prepareScreenshots(shots) {
  await mkdir(shots, { recursive: true });
  const earlier = (await readdir(shots)).filter((name) => SCREENSHOT_NAME.test(name));
  await Promise.all(earlier.map((name) => rm(path.join(shots, name), { force: true })));
}

// Walks the journey; resolves with the exit status for scripts/run. `running` gets the WebDriver
// server, so that a signal can stop it.
async function runJourney(programs, standIns, folder, shots, running) {
  await prepareScreenshots(shots);
  Object.assign(process.env, standIns.env);
  const application = await recordingLauncher(programs.app, path.join(folder, 'exit-code'));
  const driver = await Driver.start();
  running.driver = driver;
  let page;
  let journey;
  let step = 'start';
  try {
    page = await driver.newSession(application.launcher);
    journey = new Journey({
      page, tray: new Tray(programs.trayTool), shots, server: demoServer.name, healthEndpoint: standIns.health,
    });
    const steps = [
      ['first start', () => journey.firstStart()],
      ['sign in', () => journey.signIn()],
      ['mount', () => journey.mount()],
      [standIns.health ? 'home with health' : 'home', () => journey.homeWithHealth()],
      ['open drive', () => journey.openDrive()],
      ['disconnect', () => journey.disconnect()],
      ['sign out', () => journey.signOut()],
      ['updates', () => journey.updates()],
      // Without the update host (port 443 was taken) nothing is offered.
      ...(standIns.updates ? [['install update', () => journey.installUpdate(() => application.exitCode(EXIT_LIMIT_MS))]]
        : []),
      ['exit', () => journey.exitFromTray()],
    ];
    for (const [name, run] of steps) {
      step = name;
      say(`- ${name}`);
      await run();
    }
    step = 'exit';
    const code = await application.exitCode(EXIT_LIMIT_MS);
    if (code !== '0') throw new Error(`the application ended with exit code ${code}`);
    await waitFor(async () => ((await runningPrograms(applicationPrograms, applicationMarker(standIns))).length === 0
      ? true : null), 'the application\'s processes to end', EXIT_LIMIT_MS);
    say(`The journey is complete. Screenshots of the pages it passed: ${shots}`);
    return 0;
  } catch (error) {
    say(`The journey stopped at "${step}": ${error.message}`);
    const stderr = (await application.stderr()).trim();
    if (stderr) say(`The application's error stream:\n${stderr}`);
    if (journey?.taken.length > 0) say(`Screenshots of the pages it passed: ${shots}`);
    return 1;
  } finally {
    // A journey that stopped half-way leaves the application running, maybe mounted.
    await endApplication(applicationMarker(standIns), STOP_LIMIT_MS);
    await page?.delete().catch(() => {});
    await driver.stop();
  }
}

// Names the processes of the application of this run (see runningPrograms).
const applicationMarker = (standIns) => `XDG_DATA_HOME=${standIns.env.XDG_DATA_HOME}`;

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  const shots = rest[0];
  if (mode !== '--display' && !(mode === '--journey' && shots)) {
    say('usage: run_with_stand_ins.mjs --display [ARGUMENTS...] | --journey SCREENSHOT_FOLDER');
    return 2;
  }
  const programs = programsFromEnvironment();
  const folder = await mkdtemp(path.join(os.tmpdir(), 'velmora-run-'));
  let standIns;
  const running = { driver: null };
  // The application, the driver, the stand-ins and the folder go whatever ends this process.
  let cleaning;
  const cleanUp = () => {
    cleaning ??= (async () => {
      if (standIns && mode === '--journey') await endApplication(applicationMarker(standIns), STOP_LIMIT_MS);
      await running.driver?.stop();
      await standIns?.stop();
      await rm(folder, { recursive: true, force: true });
    })();
    return cleaning;
  };
  // A Ctrl+C reaches this process twice, from the terminal and from the desktop session around it.
  const onSignal = (name) => {
    if (!cleaning) say(`${name}: ending the application and the stand-ins.`);
    cleanUp().finally(() => process.exit(1));
  };
  if (mode === '--journey') {
    for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(name, onSignal);
  }
  try {
    standIns = await startStandIns(folder, programs, {
      log: say,
      secretService: mode === '--journey',
      fakeBrowser: mode === '--journey',
      optionalFixedPorts: process.env.VELMORA_PRIVATE_NETWORK !== '1',
      userConfigHome: mode === '--display' ? userConfigHome() : undefined,
    });
    say(`The stand-ins run on loopback (service at ${standIns.serviceUrl}); their state lies in ${folder} until the end.`);
    return mode === '--display' ? await runInDisplay(programs, standIns, rest)
      : await runJourney(programs, standIns, folder, shots, running);
  } catch (error) {
    say(error.message);
    return 1;
  } finally {
    await cleanUp();
  }
}

process.exitCode = await main();
