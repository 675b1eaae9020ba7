// Reads and clicks the tray item's menu over D-Bus through the status_notifier_watcher stand-in
// (which must be serving on the session bus, as run_in_desktop_session.sh arranges).
import { execFile, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { setTimeout as delay } from 'node:timers/promises';

const run = promisify(execFile);

export class Tray {
  constructor(tool) {
    this.tool = tool;
  }

  // { title, iconName, iconThemePath, menu: [{ id, label, enabled, visible }] } of the first item.
  async status(waitSeconds = 30) {
    const { stdout } = await run(this.tool, ['status', String(waitSeconds)]);
    return JSON.parse(stdout);
  }

  async labels() {
    return (await this.status()).menu.map((entry) => entry.label);
  }

  // The menu is exported a moment after each change; read until `predicate(labels)` holds.
  async waitForLabels(predicate, { limitMs = 10_000, pollMs = 50 } = {}) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const labels = await this.labels();
      if (predicate(labels)) return labels;
      if (Date.now() > deadline) throw new Error(`tray menu stayed ${JSON.stringify(labels)}`);
      await delay(pollMs);
    }
  }

  async click(label) {
    await run(this.tool, ['click', label]);
  }

  // Clicks the item at `position` under whatever label it has: the application may change that
  // label between the reading and the click (a check for updates in the background renames the
  // updates item), so a click that finds no item of the label read is tried again.
  async clickAt(position, { limitMs = 30_000 } = {}) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const label = (await this.labels())[position];
      try {
        await this.click(label);
        return;
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
    }
  }

  // Calls `onChange` whenever an item registers or goes, or a menu changes its layout or an item's
  // label; resolves, once no change can go unreported, with a function that stops the watch.
  async watch(onChange) {
    const child = spawn(this.tool, ['watch'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    let watching = false;
    const started = new Promise((resolve) => {
      createInterface({ input: child.stdout }).on('line', (line) => {
        if (watching) {
          onChange();
        } else if (line === 'watching') {
          watching = true;
          resolve(true);
        }
      });
      child.once('exit', () => resolve(false));
    });
    if (!await started) throw new Error(`the tray cannot be watched: ${stderr.trim()}`);
    return () => { child.kill('SIGTERM'); };
  }
}
