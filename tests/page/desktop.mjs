// A private desktop for the real window: Xvfb on a display it picks itself, a session bus of its
// own, the trayer tray host, the real service with its web engine's DevTools on a port, and the
// clicks a user makes (xdotool). Used by the window test, tools/screenshot-window.sh and the
// window benchmark. Run inside a network namespace of its own: the service port is fixed.
import { execFile as execFileCb, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import readline from 'node:readline';
import { promisify } from 'node:util';
import WebSocket from 'ws';

import { waitFor } from './host.mjs';

const execFile = promisify(execFileCb);
export const serviceExe = process.env.OMBRIX_SERVICE_EXE;
export const kWindowTitle = 'Zelvo MCP · 设置';

// A child that is killed when this process ends, however it ends (a test runner's time-out
// included), so no X server, bus or service outlives the test.
function spawnTied(cmd, args, options) {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', cmd, ...args], options);
}

// The first line a child prints on the given stream.
function firstLine(stream, what, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`no ${what} in time`)), timeoutMs);
    rl.once('line', (line) => { clearTimeout(timer); rl.close(); resolve(line.trim()); });
  });
}

export class Desktop {
  static async start({ width = 1024, height = 768 } = {}) {
    const d = new Desktop();
    d.width = width;
    d.height = height;
    const xvfb = spawnTied('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    d.children.push(xvfb);
    d.display = ':' + await firstLine(xvfb.stdio[3], 'display number from Xvfb');
    const bus = spawnTied('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    d.children.push(bus);
    d.bus = await firstLine(bus.stdout, 'session bus address');
    const trayer = spawnTied('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '40',
      '--iconspacing', '4', '--transparent', 'false', '--tint', '0x202020', '--SetDockType', 'true'],
    { env: d.env(), stdio: 'ignore' });
    d.children.push(trayer);
    await waitFor(() => d.search(['--class', 'trayer']).then((w) => w.length > 0), 'the tray host');
    return d;
  }

  constructor() { this.children = []; }

  env(extra = {}) { return { ...process.env, DISPLAY: this.display, DBUS_SESSION_BUS_ADDRESS: this.bus, ...extra }; }

  async x(cmd, args) {
    const { stdout } = await execFile(cmd, args, { env: this.env(), encoding: 'utf8' });
    return stdout;
  }

  // Window ids that `xdotool search` finds (none is not an error).
  async search(args) {
    try {
      return (await this.x('xdotool', ['search', ...args])).split('\n').filter(Boolean);
    } catch { return []; }
  }

  async geometry(id) {
    const out = await this.x('xdotool', ['getwindowgeometry', '--shell', id]);
    const g = Object.fromEntries(out.split('\n').filter(Boolean).map((l) => l.split('=')));
    return { x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
  }

  // The real service on this desktop, its web engine serving DevTools on `debugPort`.
  startService(home, { debugPort = 9222, env = {}, exe = serviceExe, args = [] } = {}) {
    const child = spawnTied(exe, args, {
      env: home.env(this.env({
        QT_QPA_PLATFORM: 'xcb', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`, ...env,
      })),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderrText = '';
    child.stderr.on('data', (b) => { child.stderrText += b; });
    child.exitedWith = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? 128 + (os.constants.signals[signal] ?? 0))));
    this.children.push(child);
    this.service = child;
    this.debugPort = debugPort;
    return child;
  }

  // Centre of the service's icon docked in the tray.
  async trayIcon(timeoutMs = 60000, title = 'Zelvo MCP') {
    return waitFor(async () => {
      // The docked window: xdotool's name search misses it, so each window's name is read.
      for (const id of await this.search(['--name', ''])) {
        const name = await this.x('xdotool', ['getwindowname', id]).catch(() => '');
        if (name.trim() !== title) continue;
        const g = await this.geometry(id).catch(() => null);
        if (g && g.width > 1) return { x: g.x + Math.floor(g.width / 2), y: g.y + Math.floor(g.height / 2) };
      }
      return null;
    }, 'the tray icon', timeoutMs);
  }

  // Waits until the tray icon shows colour (some pixel not grey): the service has seen an
  // extension online, and the menu rebuilt in the same refresh is in place before it.
  async waitTrayColour() {
    return waitFor(async () => {
      const icon = await this.trayIcon();
      const raw = await execFile('import', ['-window', 'root', '-crop', `8x8+${icon.x - 4}+${icon.y - 4}`, '-depth', '8', 'rgb:-'],
        { env: this.env(), encoding: 'buffer' }).then((r) => r.stdout, () => Buffer.alloc(0));
      for (let i = 0; i + 2 < raw.length; i += 3) if (raw[i] !== raw[i + 1] || raw[i + 1] !== raw[i + 2]) return true;
      return false;
    }, 'the tray icon in colour');
  }

  // Left click on the tray icon, then the menu item `downs` steps below the first (the status
  // line is disabled, so one Down lands on the first enabled item). Returns the time the item was
  // chosen (Date.now()).
  async clickMenu(downs) {
    const icon = await this.trayIcon();
    // Keys sent before the menu took the keyboard are lost and the menu stays open: it is then
    // closed with Escape and the whole choice made again.
    for (let attempt = 0; ; ++attempt) {
      const before = await this.visibleWindows();
      await this.x('xdotool', ['mousemove', String(icon.x), String(icon.y), 'click', '1']);
      await waitFor(async () => (await this.visibleWindows()).some((w) => !before.includes(w)), 'the tray menu');
      const menu = (await this.visibleWindows()).filter((w) => !before.includes(w));
      const menuGone = () => waitFor(async () => {
        const now = await this.visibleWindows();
        return menu.every((w) => !now.includes(w));
      }, 'the menu to close', 5000).catch(() => false);
      const chosen = Date.now();
      await this.x('xdotool', ['key', ...Array(downs).fill('Down'), 'Return']);
      if (await menuGone() || attempt === 3) return chosen;
      await this.x('xdotool', ['key', 'Escape']);
      await menuGone();
    }
  }

  visibleWindows() { return this.search(['--onlyvisible', '--name', '']); }

  settingsWindows() { return this.search(['--onlyvisible', '--name', `^${kWindowTitle}$`]); }

  async waitSettingsWindow() {
    return waitFor(async () => (await this.settingsWindows())[0], 'the settings window', 120000);
  }

  // Asks the window to close as the frame's close button does.
  async closeWindow(id) {
    await execFile(process.env.OMBRIX_CLOSE_WINDOW, [id], { env: this.env() });
  }

  async screenshot(file, id = 'root') {
    await this.x('import', ['-window', id, file]);
  }

  // Pages the web engine shows over DevTools.
  async targets() {
    try {
      const res = await fetch(`http://127.0.0.1:${this.debugPort}/json/list`);
      return (await res.json()).filter((t) => t.type === 'page');
    } catch { return []; }
  }

  async pageTarget(timeoutMs = 120000, prefix = 'ombrix://app/') {
    return waitFor(async () => (await this.targets()).find((t) => t.url.startsWith(prefix)), 'the page over DevTools', timeoutMs);
  }

  async stop() {
    for (const c of this.children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  }
}

// The service's process and every process below it (the web engine's helpers among them).
export function processTree(rootPid) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      parents.set(+name, ppid);
    } catch { /* gone */ }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; ++i)
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree.map((pid) => {
    let cmdline = '';
    try { cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' '); } catch { /* gone */ }
    return { pid, cmdline };
  });
}

export const renderers = (rootPid) => processTree(rootPid).filter((p) => p.cmdline.includes('--type=renderer'));

// One DevTools connection to a page.
export class Cdp {
  static async connect(target) {
    const cdp = new Cdp();
    cdp.ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => { cdp.ws.once('open', resolve); cdp.ws.once('error', reject); });
    cdp.ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id && cdp.pending.has(msg.id)) {
        const { resolve, reject } = cdp.pending.get(msg.id);
        cdp.pending.delete(msg.id);
        if (msg.error) reject(new Error(msg.error.message)); else resolve(msg.result);
      } else if (msg.method) {
        cdp.events.push(msg);
      }
    });
    // A page that goes away (its window process ended) fails the calls still waiting.
    cdp.ws.on('close', () => {
      for (const { reject } of cdp.pending.values()) reject(new Error('DevTools connection closed'));
      cdp.pending.clear();
    });
    return cdp;
  }
  constructor() { this.pending = new Map(); this.next = 1; this.events = []; }
  send(method, params = {}) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }
  // The value of an expression in the page (promises awaited); a thrown error becomes
  // {thrown: text}, a rejection with a value {rejected: value}.
  async evaluate(expression) {
    const wrapped = `(async () => { try { return { value: await (${expression}) }; }
      catch (e) { return (e instanceof Error) ? { thrown: String(e) } : { rejected: e }; } })()`;
    const res = await this.send('Runtime.evaluate', { expression: wrapped, awaitPromise: true, returnByValue: true });
    if (res.exceptionDetails) throw new Error(JSON.stringify(res.exceptionDetails));
    return res.result.value;
  }
  async value(expression) {
    const r = await this.evaluate(expression);
    if ('thrown' in r || 'rejected' in r) throw new Error(`${expression}: ${JSON.stringify(r)}`);
    return r.value;
  }
  async waitFor(expression, what, timeoutMs = 60000) {
    return waitFor(async () => (await this.evaluate(expression)).value, what, timeoutMs);
  }
  close() { this.ws.close(); }
}
