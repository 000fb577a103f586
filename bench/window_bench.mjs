// Benchmark of the settings window (not part of the test run): the memory of the service with the
// tray only, with the window open and after the window was closed again (three rounds), and the
// time from choosing 设置 in the tray menu to the page's first answered commands. The same figures
// for a plain peer: the smallest Qt tray app that opens a web view the usual way, showing the same
// page from its folder with a stand-in for the commands (bench/peers/webview_tray_peer.cpp). Both run in the same Xvfb session, one after the other.
//
//   unshare -n sh -c 'ip link set lo up && node bench/window_bench.mjs BUILD_DIR'
//
// Memory, from /proc: PSS and anonymous memory (heap and other private memory, what the program
// holds rather than the library code it has touched) summed over the process and every process
// below it (the service's window process, the web engine's helpers), and the RSS of the process
// itself. Times are from the menu item being chosen to the page showing the answer (polled over
// DevTools every few ms).
import fs from 'node:fs';
import path from 'node:path';

import { Cdp, Desktop, processTree, renderers } from '../tests/page/desktop.mjs';
import { PrivateHome, sourceDir, waitFor } from '../tests/page/host.mjs';

const build = path.resolve(process.argv[2] ?? 'build');
const rounds = Number(process.env.ROUNDS ?? 3);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function kb(file, key) {
  try {
    const m = fs.readFileSync(file, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}
function memory(pid) {
  const tree = processTree(pid);
  return {
    pssMiB: tree.reduce((sum, p) => sum + kb(`/proc/${p.pid}/smaps_rollup`, 'Pss'), 0) / 1024,
    anonMiB: tree.reduce((sum, p) => sum + kb(`/proc/${p.pid}/smaps_rollup`, 'Anonymous'), 0) / 1024,
    rssMiB: kb(`/proc/${pid}/status`, 'VmRSS') / 1024,
    processes: tree.length,
  };
}

async function measure(desktop, subject) {
  const home = new PrivateHome();
  const child = desktop.startService(home, { exe: subject.exe, args: subject.args ?? [], env: subject.env ?? {} });
  const result = { name: subject.name, tray: null, open: [], closed: [], firstAnswerMs: [] };
  try {
    await desktop.trayIcon(30000);
    await sleep(3000);
    result.tray = memory(child.pid);
    for (let i = 0; i < rounds; ++i) {
      const chosen = await desktop.clickMenu(1);
      const target = await desktop.pageTarget(30000, subject.prefix);
      const cdp = await Cdp.connect(target);
      await waitFor(async () => (await cdp.evaluate(subject.answered)).value, 'the first answer', 30000);
      result.firstAnswerMs.push(Date.now() - chosen);
      await sleep(2000);
      result.open.push(memory(child.pid));
      cdp.close();
      const [id] = await desktop.settingsWindows();
      await desktop.closeWindow(id);
      await waitFor(async () => (await desktop.settingsWindows()).length === 0, 'the window to close');
      await waitFor(() => renderers(child.pid).length === 0, 'no renderer', 20000).catch(() => {});
      // The service's window process and the engine's helpers end with the window; the peer keeps
      // its engine's helpers until it ends.
      await waitFor(() => processTree(child.pid).length === result.tray.processes, 'only the tray', 5000).catch(() => {});
      await sleep(3000);
      result.closed.push({ ...memory(child.pid), renderers: renderers(child.pid).length });
    }
  } finally {
    child.kill('SIGKILL');
    await child.exitedWith;
    home.remove();
  }
  return result;
}

const subjects = [
  { name: 'ombrix-service', exe: path.join(build, 'ombrix-service'), prefix: 'ombrix://app/',
    answered: `document.querySelectorAll('#browser-list > .browser').length > 0` },
  // The web engine refuses root with its sandbox on; the service switches it off itself then.
  { name: 'webview_tray_peer', exe: path.join(build, 'bench', 'webview_tray_peer'), prefix: 'file:',
    args: [path.join(sourceDir, 'frontend')],
    env: process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {},
    answered: `document.querySelectorAll('#browser-list > .browser').length > 0` },
];

const desktop = await Desktop.start();
const results = [];
try {
  for (const s of subjects) results.push(await measure(desktop, s));
} finally {
  await desktop.stop();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (x) => x.toFixed(1);
const [ours, peer] = results;
console.log(JSON.stringify(results, null, 1));
console.log('\n| figure | ombrix-service | plain peer | ratio |\n|---|---|---|---|');
const row = (label, a, b) => console.log(`| ${label} | ${f(a)} | ${f(b)} | ${(a / b).toFixed(2)} |`);
row('tray only, PSS of the process tree (MiB)', ours.tray.pssMiB, peer.tray.pssMiB);
row('window open, PSS (MiB, median)', median(ours.open.map((m) => m.pssMiB)), median(peer.open.map((m) => m.pssMiB)));
row('after close #1, PSS (MiB)', ours.closed[0].pssMiB, peer.closed[0].pssMiB);
row(`after close #${rounds}, PSS (MiB)`, ours.closed.at(-1).pssMiB, peer.closed.at(-1).pssMiB);
row('tray only, anonymous memory of the tree (MiB)', ours.tray.anonMiB, peer.tray.anonMiB);
row('window open, anonymous (MiB, median)', median(ours.open.map((m) => m.anonMiB)), median(peer.open.map((m) => m.anonMiB)));
row('after close #1, anonymous (MiB)', ours.closed[0].anonMiB, peer.closed[0].anonMiB);
row(`after close #${rounds}, anonymous (MiB)`, ours.closed.at(-1).anonMiB, peer.closed.at(-1).anonMiB);
row('tray only, RSS of the process (MiB)', ours.tray.rssMiB, peer.tray.rssMiB);
row('window open, RSS (MiB, median)', median(ours.open.map((m) => m.rssMiB)), median(peer.open.map((m) => m.rssMiB)));
row(`after close #${rounds}, RSS (MiB)`, ours.closed.at(-1).rssMiB, peer.closed.at(-1).rssMiB);
row('click to first answer, first open (ms)', ours.firstAnswerMs[0], peer.firstAnswerMs[0]);
row('click to first answer, reopened (ms, median)', median(ours.firstAnswerMs.slice(1)), median(peer.firstAnswerMs.slice(1)));
row('tray only, processes in the tree', ours.tray.processes, peer.tray.processes);
row('window open, processes in the tree (median)', median(ours.open.map((m) => m.processes)), median(peer.open.map((m) => m.processes)));
console.log(`| after close #${rounds}, processes in the tree | ${ours.closed.at(-1).processes} | ${peer.closed.at(-1).processes} | |`);
console.log(`\nrenderers left after the last close: ombrix-service ${ours.closed.at(-1).renderers}, peer ${peer.closed.at(-1).renderers}`);
