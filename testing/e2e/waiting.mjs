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

// The process ids of the running programs whose file name is one of `names` and whose environment
// holds the entry `marker` ("NAME=value"), so that other runs on the same machine do not count.
export async function runningPrograms(names, marker) {
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const command = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '');
    if (!names.includes(path.basename(command.split('\0')[0] ?? ''))) continue;
    const environment = await readFile(`/proc/${entry}/environ`, 'utf8').catch(() => '');
    if (environment.split('\0').includes(marker)) found.push(Number(entry));
  }
  return found;
}

// The application and the mount program it runs.
export const applicationPrograms = ['VelmoraMount.exe', 'VelmoraMount.Windows.exe'];

// Ends the application's instances that carry `marker` as a person's desktop would, with SIGTERM
// (which takes its exit path and stops the mount program), and waits for them and their mount
// programs; what is still running after `limitMs` is killed.
export async function endApplication(marker, limitMs) {
  const signal = async (name, programs) => {
    for (const pid of await runningPrograms(programs, marker)) {
      try { process.kill(pid, name); } catch { /* already gone */ }
    }
  };
  await signal('SIGTERM', ['VelmoraMount.exe']);
  try {
    await waitFor(async () => ((await runningPrograms(applicationPrograms, marker)).length === 0 ? true : null),
      'the application to end', limitMs);
  } catch {
    await signal('SIGKILL', applicationPrograms);
  }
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
