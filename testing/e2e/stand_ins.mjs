// The local stand-ins of the outside parties, started together for the end-to-end journeys and
// for scripts/run: the Ferrowind service (with its plain approval page), the servers' health
// endpoint (port 50000), the update host (port 443) with a signed newer version and its installer
// (sent in pieces, so that a download shows its progress),
// and, where asked, a Secret Service on the current session bus and the fake browser as the
// desktop's default browser. Everything they keep lies in the folder they are given, the drive
// table included; `env` holds the development overrides and XDG folders that point the
// application at them.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import { X509Certificate, createHash } from 'node:crypto';
import { once } from 'node:events';
import dns from 'node:dns';
import net from 'node:net';
import https from 'node:https';
import tls from 'node:tls';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import os from 'node:os';

const run = promisify(execFile);

// How long a stand-in may take to say that it listens.
const READY_LIMIT_MS = 60_000;
// How long the Secret Service may take to appear on the session bus.
const SECRET_SERVICE_LIMIT_SECONDS = 20;

export const serverSuffix = '.servers.localhost';
export const demoServer = {
  id: 'demo', name: 'Demo server', host: `demo${serverSuffix}`, key: 'demo-key', secret: 'demo-secret',
};
export const updateHostName = 'updates.localhost';

// The programs, as the CMake test definitions and scripts/run name them in the environment.
export function programsFromEnvironment(environment = process.env) {
  return {
    app: environment.VELMORA_APP,
    trayTool: environment.VELMORA_TRAY_TOOL,
    service: environment.VELMORA_SERVICE_PROGRAM,
    health: environment.VELMORA_HEALTH_PROGRAM || null,
    updateHost: environment.VELMORA_UPDATE_HOST_PROGRAM,
    installer: environment.VELMORA_FAKE_INSTALLER_PROGRAM,
    browser: environment.VELMORA_BROWSER_PROGRAM,
  };
}

// Starts `program` and resolves with the child and the JSON of its first output line.
export function startProgram(name, program, args, { env = process.env, limitMs = READY_LIMIT_MS } = {}) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${name} did not start in time`)); },
      limitMs);
    const failed = (why) => { clearTimeout(timer); reject(new Error(`${name} did not start: ${why}`)); };
    child.on('error', (error) => failed(error.message));
    child.on('exit', (code) => failed(stderr.trim() || `exit code ${code}`));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      try {
        resolve({ child, ready: JSON.parse(line) });
      } catch {
        child.kill('SIGKILL');
        reject(new Error(`${name} said ${line}`));
      }
    });
  });
}

// Ends a child with SIGTERM (SIGKILL after a while) and waits for it.
export async function stopChild(child, limitMs = 10_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const force = setTimeout(() => child.kill('SIGKILL'), limitMs);
  await ended;
  clearTimeout(force);
}

// Starts gnome-keyring's Secret Service, unlocked with a throw-away password, on the session bus
// of this process; its keyring lies below `dataHome`.
async function startSecretService(dataHome) {
  const env = { ...process.env, XDG_DATA_HOME: dataHome };
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
    { env, stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end('velmora-demo');
  await run('gdbus', ['wait', '--session', '--timeout', String(SECRET_SERVICE_LIMIT_SECONDS), 'org.freedesktop.secrets']);
  return child;
}

// Makes `entry` (a desktop file name) the default application for `types` in the mimeapps.list of
// `configHome`, keeping every other line of it (a person's own defaults among them).
async function setDefaultApplication(configHome, types, entry) {
  const file = path.join(configHome, 'mimeapps.list');
  const kept = (await readFile(file, 'utf8').catch(() => '')).split('\n')
    .filter((line) => line !== '' && !types.some((type) => line.startsWith(`${type}=`)));
  const section = '[Default Applications]';
  if (!kept.includes(section)) kept.unshift(section);
  kept.splice(kept.indexOf(section) + 1, 0, ...types.map((type) => `${type}=${entry}`));
  await writeFile(file, `${kept.join('\n')}\n`);
}

// The words of a POSIX shell that stand for `text` as it is.
const shellWord = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// Makes `program` (a file it writes) the default application for the address `types` of the
// desktop whose XDG folders `folders` names ({ dataHome, configHome }), under the desktop entry
// `entry`: it appends each address it is given to `log`, one a line, then, when `command` (a
// program and its arguments) is given, opens the address with it in a process session of its own
// (so that the run can end it with all it started), the command's output going to `output`.
async function installDefaultApplication(folders, { program, entry, name, types, log, command = null, output }) {
  const open = command ? `exec setsid ${command.map(shellWord).join(' ')} "$1" >> ${shellWord(output)} 2>&1\n` : '';
  await writeFile(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> ${shellWord(log)}\n${open}`, { mode: 0o755 });
  await mkdir(path.join(folders.dataHome, 'applications'), { recursive: true });
  await writeFile(path.join(folders.dataHome, 'applications', entry),
    `[Desktop Entry]\nType=Application\nName=${name}\nNoDisplay=true\nExec="${program}" %u\n`
    + `MimeType=${types.join(';')};\n`);
  await setDefaultApplication(folders.configHome, types, entry);
}

// The desktop's file manager, which the application's Open drive reaches: each folder address it
// is asked to open is appended to `log`; with `command` (a program and its arguments) the folder is
// then shown by it, and without one nothing shows (the journey's stand-in).
const installFileManager = (folders, log, command = null) => installDefaultApplication(folders, {
  program: path.join(path.dirname(log), 'file-manager.sh'), entry: 'velmora-file-manager.desktop',
  name: 'File manager of this run', types: ['inode/directory'], log, command,
  output: path.join(path.dirname(log), 'browser.log'),
});

const foldersOf = (standIns) => ({ dataHome: standIns.env.XDG_DATA_HOME, configHome: standIns.env.XDG_CONFIG_HOME });

// Makes a program of the run's folder the default browser of the stand-ins' desktop: it appends
// each address the application opens to `standIns.browserAddresses`, then, when `command` (a
// program and its arguments) is given, opens the address with it, the command's output going to
// browser.log in the run's folder.
export function installAddressHandler(standIns, command = null) {
  const folder = path.dirname(standIns.browserAddresses);
  return installDefaultApplication(foldersOf(standIns), {
    program: path.join(folder, 'open-address.sh'), entry: 'velmora-run-browser.desktop', name: 'Browser of this run',
    types: ['x-scheme-handler/http', 'x-scheme-handler/https'], log: standIns.browserAddresses, command,
    output: path.join(folder, 'browser.log'),
  });
}

// Makes `command` (a program and its arguments) show the folders that the application opens on the
// stand-ins' desktop, the drive's among them; each folder's address is appended to
// `standIns.fileManagerLog` first.
export const installFolderHandler = (standIns, command) => installFileManager(foldersOf(standIns),
  standIns.fileManagerLog, command);

// A listener on a free loopback port that resets every connection at once.
async function refusingListener() {
  const server = net.createServer({ pauseOnConnect: true }, (socket) => socket.resetAndDestroy());
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

// programs: { service, updateHost, installer, health, browser } (paths; health and browser may be
// missing). options: secretService (start one), fakeBrowser (install it as the default browser),
// fileManager (install the stand-in file manager; with the fake browser unless told),
// optionalFixedPorts (go on without the health endpoint or the update host when port 50000 or 443
// cannot be had, as on a person's own machine), userConfigHome (whose mimeapps.list keeps the
// person's default applications), downloadPieceMs (time between the pieces of the installer's
// download), log (a function for notes).
export async function startStandIns(folder, programs, options = {}) {
  const log = options.log ?? (() => {});
  const children = [];
  let refusing = null;
  const stop = async () => {
    refusing?.close();
    await Promise.all(children.reverse().map((child) => stopChild(child)));
  };
  try {
    const dataHome = path.join(folder, 'data');
    const configHome = path.join(folder, 'config');
    await mkdir(dataHome, { recursive: true, mode: 0o700 });
    await mkdir(configHome, { recursive: true, mode: 0o700 });
    // The application's own temporary files (its tray icon, say) stay in here too, even when it is
    // killed before it can remove them.
    const temporary = path.join(folder, 'tmp');
    await mkdir(temporary, { recursive: true, mode: 0o700 });
    // The stand-in mount program's drives: the letters it maps while mounted.
    const drives = path.join(folder, 'drives');
    await mkdir(drives, { recursive: true, mode: 0o700 });
    const config = path.join(folder, 'service.json');
    await writeFile(config, JSON.stringify({
      servers: [demoServer],
      approval: { server_id: demoServer.id, allow_writes: true, ask: true },
    }));

    const service = await startProgram('the stand-in service', programs.service,
      ['--port', '0', '--ca-folder', path.join(folder, 'ca-service'), '--config', config]);
    children.push(service.child);
    const caFiles = [service.ready.ca_file];

    const optional = async (name, start) => {
      try {
        const started = await start();
        children.push(started.child);
        caFiles.push(started.ready.ca_file);
        return started;
      } catch (error) {
        if (!options.optionalFixedPorts) throw error;
        log(`${name} is not running (${error.message.split('\n')[0]}).`);
        return null;
      }
    };
    const health = programs.health
      ? await optional('The health endpoint (port 50000)', () => startProgram('the health endpoint', programs.health,
        ['--ca-folder', path.join(folder, 'ca-health'), '--name', demoServer.host, '--config', config]))
      : null;
    if (!programs.health) log('The health endpoint is not part of this build.');
    const updates = await optional('The update host (port 443)', () => startProgram('the update host',
      programs.updateHost, ['--folder', path.join(folder, 'update-host'), '--ca-folder', path.join(folder, 'ca-updates'),
        '--installer-program', programs.installer, '--installer', 'paced',
        ...(options.downloadPieceMs ? ['--piece-interval-ms', String(options.downloadPieceMs)] : [])]));

    // One file with every stand-in's test CA, which the development build adds to its trust.
    const bundle = path.join(folder, 'stand-in-ca.pem');
    const pems = await Promise.all(caFiles.map((file) => readFile(file, 'utf8')));
    await writeFile(bundle, pems.join('\n'));

    const env = {
      XDG_DATA_HOME: dataHome,
      XDG_CONFIG_HOME: configHome,
      TMPDIR: temporary,
      VELMORA_DRIVES_DIR: drives,
      VELMORA_SERVICE_HOST: service.ready.service_host,
      VELMORA_SERVER_SUFFIX: serverSuffix,
      VELMORA_EXTRA_CA_FILE: bundle,
      VELMORA_FAKE_MOUNT_LOG: path.join(folder, 'mount.log'),
      VELMORA_FAKE_INSTALLER_LOG: path.join(folder, 'installer.log'),
    };
    if (updates) {
      Object.assign(env, { VELMORA_UPDATE_HOST: updateHostName, VELMORA_UPDATE_PUBKEY: updates.ready.public_key });
    } else {
      // Without the update host the application's checks go to a loopback port of the run's own
      // that resets every connection, never to the update host it was built with.
      refusing = await refusingListener();
      env.VELMORA_UPDATE_HOST = `${updateHostName}:${refusing.address().port}`;
      log(`The application's update checks go to ${env.VELMORA_UPDATE_HOST}, which refuses them.`);
    }

    if (options.userConfigHome) {
      // The person's own default browser stays the default inside the private config folder.
      await copyFile(path.join(options.userConfigHome, 'mimeapps.list'), path.join(configHome, 'mimeapps.list'))
        .catch(() => {});
    }
    const browserReport = path.join(folder, 'browser.log');
    if (options.fakeBrowser) {
      await run(programs.browser, ['--install', dataHome, configHome, '--ca-file', bundle, '--report', browserReport]);
    }
    const fileManagerLog = path.join(folder, 'file-manager.log');
    if (options.fileManager ?? options.fakeBrowser) await installFileManager({ dataHome, configHome }, fileManagerLog);
    if (options.secretService) children.push(await startSecretService(dataHome));

    return {
      env,
      serviceUrl: service.ready.base_url,
      browserReport,
      browserAddresses: path.join(folder, 'browser-addresses'),
      fileManagerLog,
      health: health !== null,
      updates: updates !== null,
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

// The entry of the environment that the application started with `standIns.env` carries, and so
// does every process it starts that keeps its environment (see runningPrograms).
export const applicationMarker = (standIns) => `XDG_DATA_HOME=${standIns.env.XDG_DATA_HOME}`;

// Names under localhost are the loopback, as browsers and the application's HTTP client take them,
// without asking a resolver: a bare machine may have no hosts file, and a private network
// namespace no name server.
function lookupLoopback(hostname, options, callback) {
  if (hostname !== 'localhost' && !hostname.endsWith('.localhost')) {
    dns.lookup(hostname, options, callback);
  } else if (options.all) {
    callback(null, [{ address: '127.0.0.1', family: 4 }]);
  } else {
    callback(null, '127.0.0.1', 4);
  }
}

// The base64 SHA-256 of the public key (SubjectPublicKeyInfo) of the certificate that the stand-in
// service shows, once it has been verified against the stand-ins' test CA.
export async function serviceKeyHash(standIns) {
  const url = new URL(standIns.serviceUrl);
  const socket = tls.connect({
    host: url.hostname, port: Number(url.port), servername: url.hostname, lookup: lookupLoopback,
    ca: await readFile(standIns.env.VELMORA_EXTRA_CA_FILE, 'utf8'),
  });
  try {
    await once(socket, 'secureConnect');
    const key = new X509Certificate(socket.getPeerCertificate().raw).publicKey;
    return createHash('sha256').update(key.export({ type: 'spki', format: 'der' })).digest('base64');
  } finally {
    socket.destroy();
  }
}

// The stand-in mount program's log in `file`: one entry per start, readiness and end.
export const mountLogEntries = async (file) => (await readFile(file, 'utf8').catch(() => ''))
  .split('\n').filter(Boolean).map((line) => JSON.parse(line));

// What the stand-in service lists at one of its control endpoints (`requests`, `revoked`).
export async function serviceRecord(serviceUrl, name, caFile) {
  const ca = await readFile(caFile, 'utf8');
  return new Promise((resolve, reject) => {
    const request = https.get(`${new URL(serviceUrl).origin}/_fake/${name}`, { ca, lookup: lookupLoopback }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => {
        if (response.statusCode !== 200) reject(new Error(`the stand-in service answered ${response.statusCode}`));
        else resolve(JSON.parse(body));
      });
    });
    request.on('error', reject);
  });
}

export const userConfigHome = () => process.env.XDG_CONFIG_HOME || path.join(os.homedir(), '.config');
