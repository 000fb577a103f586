// Test host of the settings page: serves frontend/ over HTTP on loopback, runs the command host
// (the service's core answering page calls through the real dispatcher) in a private home, and
// plays the browser extension over the service's TCP port.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

// For scripts outside this folder, which do not see its node_modules.
export { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.OMBRIX_SOURCE_DIR ?? path.resolve(here, '../..');
export const frontendDir = path.join(sourceDir, 'frontend');
export const chromiumPath = process.env.OMBRIX_CHROMIUM ?? '/usr/bin/chromium';
export const servicePort = 17374;

// Polls `check` every 50 ms until it returns a truthy value; throws `what` after `timeoutMs`
// (generous: on a loaded machine the web engine's first start alone can take half a minute).
export async function waitFor(check, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A private home: the service's data folder and the desktop folders live below it.
export class PrivateHome {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-page-'));
    for (const sub of ['appdata', 'localappdata', 'home', 'xdg-config', 'xdg-data', 'tmp', 'bin', 'xdg-runtime'])
      fs.mkdirSync(path.join(this.root, sub), { recursive: true, mode: 0o700 });
    // The link opener the service starts for a download page: records its arguments.
    this.openedPath = path.join(this.root, 'opened.txt');
    const opener = path.join(this.root, 'bin', 'xdg-open');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$#" "$@" >> '${this.openedPath}'\n`, { mode: 0o755 });
  }
  get dataDir() { return path.join(this.root, 'appdata', 'ombrix', 'service'); }
  get configPath() { return path.join(this.dataDir, 'config.json'); }
  get logPath() { return path.join(this.dataDir, 'service.log'); }
  readLog() { try { return fs.readFileSync(this.logPath, 'utf8'); } catch { return ''; } }
  opened() { try { return fs.readFileSync(this.openedPath, 'utf8').trimEnd().split('\n'); } catch { return []; } }
  env(extra = {}) {
    const env = { ...process.env };
    for (const k of ['DBUS_SESSION_BUS_ADDRESS', 'WAYLAND_DISPLAY']) delete env[k];
    Object.assign(env, {
      APPDATA: path.join(this.root, 'appdata'),
      LOCALAPPDATA: path.join(this.root, 'localappdata'),
      HOME: path.join(this.root, 'home'),
      XDG_CONFIG_HOME: path.join(this.root, 'xdg-config'),
      XDG_DATA_HOME: path.join(this.root, 'xdg-data'),
      XDG_RUNTIME_DIR: path.join(this.root, 'xdg-runtime'),
      TMPDIR: path.join(this.root, 'tmp'),
      PATH: `${path.join(this.root, 'bin')}:${process.env.PATH}`,
      OMBRIX_AGENT_CORE: '0',
    }, extra);
    return env;
  }
  remove() { fs.rmSync(this.root, { recursive: true, force: true }); }
}

// Resolves once something accepts connections on the service port.
export function waitForPort(timeoutMs = 60000) {
  return waitFor(() => new Promise((resolve) => {
    const s = net.connect(servicePort, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  }), `the service port ${servicePort}`, timeoutMs);
}

// The command host binary: page calls in, answers out, one JSON line each.
export class CommandHost {
  constructor(home, exe = process.env.OMBRIX_PAGE_COMMAND_HOST) {
    if (!exe) throw new Error('OMBRIX_PAGE_COMMAND_HOST names no command host binary');
    // Killed when this process ends, however it ends.
    this.child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', exe], { env: home.env(), stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = new Map();
    this.next = 1;
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      const done = this.pending.get(answer.id);
      if (!done) return;
      this.pending.delete(answer.id);
      done({ ok: answer.ok, value: answer.value });
    });
  }
  // One page call, as the shell's bridge receives it: the command and its arguments' JSON text.
  call(command, argsJson) {
    const id = String(this.next++);
    return new Promise((resolve, reject) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, command, args: argsJson }) + '\n', (err) => err && reject(err));
    });
  }
  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// Serves the front-end folder read-only; every request is recorded.
export async function serveFrontend(dir = frontendDir) {
  const types = { '.html': 'text/html; charset=utf-8', '.png': 'image/png', '.js': 'text/javascript', '.css': 'text/css' };
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://host');
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(dir, rel);
    if (!file.startsWith(path.resolve(dir) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The same global object the shell puts into the page: core.invoke(command, args) resolves with
// the answer or rejects with the error value. Calls go to the exposed binding `__ombrixHostCall`.
export const pageGlobalScript = `(() => {
  const call = window.__ombrixHostCall;
  function invoke(command, args) {
    let json;
    try { json = JSON.stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e)); }
    return call(String(command), json === undefined ? 'null' : json).then((a) => a.ok ? a.value : Promise.reject(a.value));
  }
  Object.defineProperty(window, '__OMBRIX__', {
    value: Object.freeze({ core: Object.freeze({ invoke }) }), writable: false, configurable: false, enumerable: false,
  });
})();`;

export const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// The browser extension on the service's TCP port: says hello, answers dispatches.
export class Extension {
  static async connect(browser, extensionVersion, { buildStamp = 'test' } = {}) {
    const ext = new Extension();
    await new Promise((resolve, reject) => {
      ext.socket = net.connect(servicePort, '127.0.0.1', resolve);
      ext.socket.once('error', reject);
    });
    readline.createInterface({ input: ext.socket }).on('line', (line) => {
      try { ext.lines.push(JSON.parse(line)); } catch { /* not ours to judge here */ }
    });
    ext.send('hello.hello', { browser, extensionId: 'abcdefghijklmnopabcdefghijklmnop', extensionVersion, pluginBuildStamp: buildStamp });
    await waitFor(() => ext.lines.find((m) => m.type === 'hello.ack'), 'hello.ack');
    return ext;
  }
  constructor() { this.lines = []; this.count = 0; }
  // Pings every 10 s, as the extension does, so the browser stays online (and the tray's status
  // line, and so its menu, stay as they are).
  keepOnline(browser) {
    this.pinger = setInterval(() => this.send('hello.ping', { browser }), 10000);
  }
  send(type, data) {
    this.socket.write(JSON.stringify({ v: 1, type, id: `m_test_${this.count++}`, ts: Date.now(), data }) + '\n');
  }
  dispatches(kind) { return this.lines.filter((m) => m.type === 'task.dispatch' && m.data?.kind === kind); }
  waitForDispatch(kind, timeoutMs = 60000) {
    return waitFor(() => this.dispatches(kind)[0], `a ${kind} dispatch`, timeoutMs);
  }
  report(kind, taskId, event, note) { this.send('task.report', { taskId, kind, event, note }); }
  close() {
    clearInterval(this.pinger);
    this.socket.destroy();
  }
}
