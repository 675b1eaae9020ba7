// Waiting helpers of the end-to-end journeys and scripts/run.
import { readFile, readdir, writeFile } from 'node:fs/promises';
import { setTimeout as delay } from 'node:timers/promises';
import path from 'node:path';

const POLL_MS = 100;

// Polls `probe` until it gives something other than null or undefined.
export async function waitFor(probe, what, limitMs = 60_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value !== null && value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await delay(POLL_MS);
  }
}

// The process ids of the running programs whose file name is one of `names` (null: any but this
// process) and whose environment holds the entry `marker` ("NAME=value"), so that other runs on
// the same machine do not count.
export async function runningPrograms(names, marker) {
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    const command = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '');
    if (command === '') continue;
    if (names && !names.includes(path.basename(command.split('\0')[0] ?? ''))) continue;
    const environment = await readFile(`/proc/${entry}/environ`, 'utf8').catch(() => '');
    if (environment.split('\0').includes(marker)) found.push(Number(entry));
  }
  return found;
}

// The application and the mount program it runs.
export const applicationPrograms = ['VelmoraMount.exe', 'VelmoraMount.Windows.exe'];

const signalAll = (pids, name) => {
  for (const pid of pids) {
    try { process.kill(pid, name); } catch { /* already gone */ }
  }
};

// Sends SIGTERM to the processes that `asked` finds, waits until `awaited` finds none, and kills
// those it still finds after `limitMs`. Both resolve with process ids.
async function endFound(asked, awaited, limitMs) {
  signalAll(await asked(), 'SIGTERM');
  try {
    await waitFor(async () => ((await awaited()).length === 0 ? true : null), 'the processes to end', limitMs);
  } catch {
    signalAll(await awaited(), 'SIGKILL');
  }
}

// Ends the application's instances that carry `marker` as a person's desktop would, with SIGTERM
// (which takes its exit path and stops the mount program), and waits for them and their mount
// programs; what is still running after `limitMs` is killed.
export const endApplication = (marker, limitMs) => endFound(() => runningPrograms(['VelmoraMount.exe'], marker),
  () => runningPrograms(applicationPrograms, marker), limitMs);

// Ends every process that carries `marker`, whatever its name (a helper the application started,
// say), in the same way.
export const endEveryProcess = (marker, limitMs) => {
  const find = () => runningPrograms(null, marker);
  return endFound(find, find, limitMs);
};

// The fields of /proc/PID/stat after the program's name: state, parent, process group, session, ...
const statusOf = async (pid) => (await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '')).split(') ')[1]?.split(' ')
  ?? [];

// The process sessions led by programs whose command line holds `text` (programs started with
// setsid; a program that changes its own environment, as a browser does, is found this way where a
// marker in its environment fails), this process's own session left out.
export async function sessionsLedBy(text) {
  const own = (await statusOf(process.pid))[3];
  const sessions = new Set();
  for (const entry of (await readdir('/proc')).filter((name) => /^\d+$/.test(name))) {
    const command = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '');
    const [, , , session] = await statusOf(entry);
    if (command.includes(text) && session === entry && session !== own) sessions.add(session);
  }
  return sessions;
}

// The running processes of `sessions`.
export async function membersOf(sessions) {
  const found = [];
  for (const entry of (await readdir('/proc')).filter((name) => /^\d+$/.test(name))) {
    const [state, , , session] = await statusOf(entry);
    if (state && state !== 'Z' && sessions.has(session)) found.push(Number(entry));
  }
  return found;
}

// Ends every process of the sessions that programs holding `text` lead, in the same way.
export async function endSessionsLedBy(text, limitMs) {
  const sessions = await sessionsLedBy(text);
  const find = () => membersOf(sessions);
  await endFound(find, find, limitMs);
}

// A script that starts `app` with its arguments and keeps its exit code and error stream beside
// `file` (the driver starts the application through it). `exitCode` waits for the code.
export async function recordingLauncher(app, file) {
  const launcher = `${file}.sh`;
  await writeFile(launcher, `#!/bin/sh\n"${app}" "$@" 2> "${file}.stderr"\necho $? > "${file}"\n`, { mode: 0o755 });
  return {
    launcher,
    exitCode: (limitMs) => waitFor(async () => (await readFile(file, 'utf8').catch(() => '')).trim() || null,
      'the application to end', limitMs),
    stderr: () => readFile(`${file}.stderr`, 'utf8').catch(() => ''),
  };
}
