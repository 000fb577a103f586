// Screenshots of the settings window in each of its states (run through tools/screenshot-window.sh,
// which gives it a network namespace of its own). The real service under Xvfb beside a tray host;
// the window opened from the tray menu and clicked with xdotool where its controls are; a test
// client plays the browser extension. The two states the real window never reaches (the global
// object missing, the settings unreadable) are taken from the same page in headless Chromium at
// the window's size.
//   node tools/screenshot-window.mjs OUT_DIR
import fs from 'node:fs';
import path from 'node:path';

import { Cdp, Desktop } from '../tests/page/desktop.mjs';
import {
  chromium, chromiumArgs, chromiumPath, Extension, pageGlobalScript, PrivateHome, serveFrontend, waitFor, waitForPort,
} from '../tests/page/host.mjs';

const out = path.resolve(process.argv[2] ?? 'build/screenshots');
fs.mkdirSync(out, { recursive: true });

const desktop = await Desktop.start({ width: 800, height: 600 });
const home = new PrivateHome();
const extensions = [];
try {
  const service = desktop.startService(home);
  await waitFor(() => home.readLog().includes('tray built'), '"tray built" in the log', 30000);
  await waitForPort();

  let windowId;
  let cdp;
  const open = async (rows) => {
    await desktop.clickMenu(1);
    windowId = await desktop.waitSettingsWindow();
    cdp = await Cdp.connect(await desktop.pageTarget());
    await cdp.waitFor(`document.querySelectorAll('#browser-list > .browser').length === ${rows}`, 'the browser rows');
    await cdp.waitFor(`document.querySelector('header img').complete`, 'the logo');
  };
  const close = async () => {
    cdp.close();
    await desktop.closeWindow(windowId);
    await waitFor(async () => (await desktop.targets()).length === 0, 'the page to go');
  };
  // A real click in the middle of the element.
  const click = async (selector) => {
    const r = await cdp.value(`(() => { const b = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; })()`);
    const g = await desktop.geometry(windowId);
    await desktop.x('xdotool', ['mousemove', String(Math.round(g.x + r.x)), String(Math.round(g.y + r.y)), 'click', '1']);
    await desktop.x('xdotool', ['mousemove', '5', '595']);  // away, so no control shows its hover colour
  };
  const toastShown = (text) => cdp.waitFor(`(() => { const t = document.getElementById('toast');
    return t.textContent === ${JSON.stringify(text)} && getComputedStyle(t).opacity === '1'; })()`, `the message ${text}`);
  const settled = () => cdp.waitFor(`document.getAnimations().length === 0`, 'transitions to end');
  const shot = async (name, id = windowId) => {
    await desktop.screenshot(path.join(out, name), id);
    console.log(`wrote ${path.join(out, name)}`);
  };

  await open(1);
  await settled();
  await shot('1-empty.png', 'root');  // the tray and the window: no browser yet
  await close();

  extensions.push(await Extension.connect('<b>qq</b> "浏览器"', '0.9'));
  await new Promise((r) => setTimeout(r, 20));
  extensions.push(await Extension.connect('edge', '3.1.4'));
  for (const [i, name] of ['<b>qq</b> "浏览器"', 'edge'].entries()) extensions[i].keepOnline(name);
  await desktop.waitTrayColour();  // the tray's menu and icon change once, before the next click
  await open(3);
  await settled();
  await shot('2-browsers.png');

  await click('#browser-list > .browser:nth-child(2)');
  await toastShown('默认浏览器已固定：edge');
  await shot('3-pinned.png');

  await click('#tg-autostart');
  await toastShown('已开启：开机自动值班');
  await settled();
  await shot('4-autostart-on.png');

  await click('#btn-selftest');
  await toastShown('已派出，请留意完成通知');
  await shot('5-selftest.png');

  await click('#btn-update');
  await cdp.waitFor(`document.getElementById('btn-update').textContent === '检查中…'`, 'the checking caption');
  await shot('6-checking.png');
  const edge = extensions[1];
  const dispatch = await edge.waitForDispatch('svc.version.check');
  edge.report('svc.version.check', dispatch.data.taskId, 'done', 'svc.latest=1.7.0|url=https://example.invalid/zelvo-1.7.0.exe');
  await toastShown('发现新版 v1.7.0（当前 v1.6.2）');
  await shot('7-update-found.png');

  // The extensions go away: the plugin channel empties and the self-test cannot dispatch.
  for (const e of extensions.splice(0)) e.close();
  await waitFor(() => home.readLog().includes('plugin channel'), 'the channel to close', 5000).catch(() => {});
  await click('#btn-selftest');
  await toastShown('插件不在线：先打开浏览器里的Zelvo插件');
  await shot('8-selftest-offline.png');
  await close();
  service.kill('SIGTERM');

  // The two banners, from the page alone.
  const site = await serveFrontend();
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, chromiumSandbox: false });
  try {
    for (const [name, global] of [['9-banner-no-global.png', false], ['10-banner-config.png', true]]) {
      const context = await browser.newContext({ viewport: { width: 360, height: 460 } });
      if (global) {
        await context.exposeFunction('__ombrixHostCall', async () => ({ ok: false, value: 'Permission denied (os error 13)' }));
        await context.addInitScript(pageGlobalScript);
      }
      const page = await context.newPage();
      await page.goto(site.origin + '/index.html');
      await page.waitForFunction(() => document.getElementById('err-banner').textContent !== '');
      await page.screenshot({ path: path.join(out, name) });
      console.log(`wrote ${path.join(out, name)}`);
      await context.close();
    }
  } finally {
    await browser.close();
    await site.close();
  }
} finally {
  for (const e of extensions) e.close();
  await desktop.stop();
  home.remove();
}
