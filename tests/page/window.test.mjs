// The real window of the real executable: under Xvfb beside a tray host, opened from the tray menu
// with real clicks, its page read over the web engine's DevTools protocol.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { Cdp, Desktop, kWindowTitle, renderers, serviceExe } from './desktop.mjs';
import { Extension, PrivateHome, waitFor, waitForPort } from './host.mjs';

let desktop;
let home;
let service;
let extension;

before(async () => {
  desktop = await Desktop.start();
  home = new PrivateHome();
  service = desktop.startService(home);
  await waitFor(() => home.readLog().includes('tray built'), '"tray built" in the log', 60000);
  await waitForPort();
  extension = await Extension.connect('edge', '3.1.4');
  extension.keepOnline('edge');
  // The tray's one change of menu and icon for that browser is made before any click on it.
  await desktop.waitTrayColour();
});

after(async () => {
  extension?.close();
  await desktop?.stop();
  if (service?.stderrText) process.stderr.write(service.stderrText.slice(-4000));
  home?.remove();
});

const openedLines = () => home.readLog().split('\n').filter((l) => l.includes('window opened')).length;

// Opens the settings window from the tray (设置, the first enabled item) and connects to its page
// once the page has drawn the rows its first commands brought (the automatic row and Edge's).
async function openFromTray(rows = 2) {
  await desktop.clickMenu(1);
  const id = await desktop.waitSettingsWindow();
  const cdp = await Cdp.connect(await desktop.pageTarget());
  await cdp.waitFor(`document.querySelectorAll('#browser-list > .browser').length === ${rows}`, 'the browser rows');
  return { id, cdp };
}

test('the window opens from the tray, fixed at 360 × 460 and centred, its page answered by the service', async () => {
  const { id, cdp } = await openFromTray();
  try {
    assert.equal(openedLines(), 1);
    const g = await desktop.geometry(id);
    assert.deepEqual([g.width, g.height], [360, 460]);
    assert.ok(Math.abs(g.x + g.width / 2 - desktop.width / 2) <= 2, `centred across: ${JSON.stringify(g)}`);
    assert.ok(Math.abs(g.y + g.height / 2 - desktop.height / 2) <= 2, `centred down: ${JSON.stringify(g)}`);
    const hints = await desktop.x('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
    assert.match(hints, /minimum size: 360 by 460/);
    assert.match(hints, /maximum size: 360 by 460/);

    const rows = await cdp.value(`[...document.querySelectorAll('#browser-list .title')].map((e) => e.textContent)`);
    assert.deepEqual(rows, ['自动（推荐）', 'Edge']);
    assert.equal(await cdp.value(`document.querySelector('#browser-list .browser:nth-child(2) .sub').textContent`), '插件 v3.1.4 · 刚刚活跃');
    assert.equal(await cdp.value('document.title'), kWindowTitle);
    assert.equal(await cdp.value(`document.getElementById('err-banner').textContent`), '');
    // The logo comes from the embedded assets.
    assert.equal(await cdp.value(`document.querySelector('header img').naturalWidth`), 128);
    // The same answer as the page got, asked again through the page's own global object.
    const config = await cdp.value(`window.__OMBRIX__.core.invoke('cmd_get_config', {})`);
    assert.deepEqual(config, { autoStart: false });
    // The web engine's start-up report stays out of the terminal and the log.
    for (const text of [service.stderrText, home.readLog()]) assert.doesNotMatch(text, /Surface Type|Init Parameters/);
  } finally {
    cdp.close();
  }
});

test('the bridge refuses what pages may not do', async () => {
  const target = await desktop.pageTarget();
  const cdp = await Cdp.connect(target);
  try {
    const invoke = (cmd, args) => cdp.evaluate(`window.__OMBRIX__.core.invoke(${JSON.stringify(cmd)}, ${args})`);
    assert.deepEqual(await invoke('cmd_get_config', '5'), { rejected: 'invalid args for command `cmd_get_config`: expected an object' });
    assert.deepEqual(await invoke('cmd_get_config', '[1]'), { rejected: 'invalid args for command `cmd_get_config`: expected an object' });
    assert.deepEqual(await invoke('plugin:notification|notify', '{}'),
      { rejected: 'plugin:notification|notify not allowed: no permission is granted to pages' });
    assert.deepEqual(await invoke('CMD_GET_CONFIG', '{}'), { rejected: 'Command CMD_GET_CONFIG not found' });

    // Navigation away from our own pages is refused; one within them goes through.
    await cdp.send('Page.enable');
    await cdp.evaluate(`(location.href = 'https://example.com/', 0)`);
    await cdp.evaluate(`(location.href = 'file:///etc/hostname', 0)`);
    // A new window is never made: the engine's stand-in for it closes at once.
    await cdp.evaluate(`(window.__popup = window.open('https://example.com/'), 0)`);
    await cdp.waitFor(`window.__popup === null || window.__popup.closed`, 'the refused window to close');
    await cdp.evaluate(`(location.href = 'ombrix://app/index.html#again', 0)`);
    await cdp.waitFor(`location.hash === '#again'`, 'the navigation within our pages');
    const navigations = cdp.events.filter((e) => e.method === 'Page.frameNavigated' && !e.params.frame.parentId)
      .map((e) => e.params.frame.url);
    assert.ok(navigations.every((u) => u.startsWith('ombrix://app/')), JSON.stringify(navigations));
    assert.equal((await desktop.targets()).length, 1, 'no second page');

    // A script that talks to the channel itself, without the key this start drew, is refused.
    const wrongKey = await cdp.evaluate(`new Promise((resolve) => {
      new QWebChannel(qt.webChannelTransport, (ch) => {
        const bridge = ch.objects.ombrix;
        bridge.answer.connect((id, ok, value) => { if (id === 'probe') resolve({ ok, value: JSON.parse(value) }); });
        bridge.invoke('probe', 'cmd_get_config', '{}', '00000000000000000000000000000000');
      });
    })`);
    assert.deepEqual(wrongKey, { value: { ok: false, value: 'invalid invoke key' } });
  } finally {
    cdp.close();
  }
});

test('设置 again while open: the same window in front, no second one', async () => {
  const before = await desktop.settingsWindows();
  const visible = await desktop.visibleWindows();
  await desktop.clickMenu(1);
  // The menu closes once the action has run; the window list is then settled.
  await waitFor(async () => (await desktop.visibleWindows()).every((w) => visible.includes(w)), 'the menu to close');
  assert.deepEqual(await desktop.settingsWindows(), before);
  assert.equal(openedLines(), 1);
});

// An answer that comes after the page asking for it was reloaded resolves none of the new page's
// calls, whatever their numbers: the service is held (SIGSTOP) while the old page asks and the new
// one loads and asks many times over.
test('a late answer for a reloaded page goes to none of the new page\'s calls', async () => {
  const cdp = await Cdp.connect(await desktop.pageTarget());
  let held = true;
  process.kill(service.pid, 'SIGSTOP');
  try {
    await cdp.value(`(window.__old = true, window.__OMBRIX__.core.invoke('cmd_list_browsers', {}), true)`);
    await cdp.send('Page.reload');
    await cdp.waitFor(`typeof window.__old === 'undefined' && typeof window.__OMBRIX__ === 'object'`, 'the new page', 20000);
    await cdp.value(`(window.__calls = Promise.all(Array.from({ length: 60 },
      () => window.__OMBRIX__.core.invoke('cmd_get_config', {}))), true)`);
    process.kill(service.pid, 'SIGCONT');
    held = false;
    const answers = await cdp.value('window.__calls');
    assert.equal(answers.length, 60);
    for (const answer of answers) assert.deepEqual(answer, { autoStart: false });
    await cdp.waitFor(`document.querySelectorAll('#browser-list > .browser').length === 2`, 'the browser rows');
  } finally {
    if (held) process.kill(service.pid, 'SIGCONT');
    cdp.close();
  }
});

test('closing the window gives its renderer back; the service carries on; reopening loads afresh', async () => {
  const [id] = await desktop.settingsWindows();
  let cdp = await Cdp.connect(await desktop.pageTarget());
  await cdp.value(`(window.__marker = 'old page', true)`);
  cdp.close();
  assert.ok(renderers(service.pid).length >= 1, 'a renderer serves the open window');

  await desktop.closeWindow(id);
  await waitFor(async () => (await desktop.settingsWindows()).length === 0, 'the window to go');
  await waitFor(async () => (await desktop.targets()).length === 0, 'the page to go');
  await waitFor(() => renderers(service.pid).length === 0, 'no renderer left', 60000);
  assert.equal(service.exitCode, null, 'the service still runs');

  // The service still answers on its port: the extension, updated meanwhile, says hello again.
  const acks = extension.lines.filter((m) => m.type === 'hello.ack').length;
  extension.send('hello.hello', { browser: 'edge', extensionId: 'abcdefghijklmnopabcdefghijklmnop', extensionVersion: '3.1.5', pluginBuildStamp: 'test' });
  await waitFor(() => extension.lines.filter((m) => m.type === 'hello.ack').length > acks, 'the second hello.ack');

  // The fresh page shows what the service knows now.
  const reopened = await openFromTray();
  try {
    assert.equal(openedLines(), 2);
    assert.equal(await reopened.cdp.value(`typeof window.__marker`), 'undefined');
    assert.equal(await reopened.cdp.value(`document.querySelector('#browser-list .browser:nth-child(2) .sub').textContent`), '插件 v3.1.5 · 刚刚活跃');
  } finally {
    reopened.cdp.close();
  }
});

test('an answer too large for the window\'s channel reaches the page as an error, and the window stays', async () => {
  const cdp = await Cdp.connect(await desktop.pageTarget());
  try {
    // An agent script named by 7 Mi quotation marks: the answer's line holds each one escaped twice.
    fs.writeFileSync(home.configPath, `{"agentScript":"${'\\"'.repeat(7 << 20)}"}`);
    const answer = await cdp.evaluate(`window.__OMBRIX__.core.invoke('cmd_get_config', {})`);
    fs.rmSync(home.configPath);
    assert.match(answer.rejected ?? JSON.stringify(answer), /^结果过大，无法显示（\d+ 字节）$/);
    assert.deepEqual(await cdp.value(`window.__OMBRIX__.core.invoke('cmd_get_config', {})`), { autoStart: false });
  } finally {
    cdp.close();
  }
});

test('the autostart switch keeps the desktop\'s autostart entry in step with the Run value', async () => {
  const exe = fs.realpathSync(serviceExe);
  const entry = `${home.root}/xdg-config/autostart/ombrix-service.desktop`;
  const cdp = await Cdp.connect(await desktop.pageTarget());
  const state = () => cdp.value(`document.getElementById('tg-autostart').getAttribute('aria-checked')`);
  const status = () => cdp.value(`document.getElementById('toast').textContent`);
  try {
    assert.equal(await state(), 'false');
    await cdp.evaluate(`document.getElementById('tg-autostart').click()`);
    await cdp.waitFor(`document.getElementById('tg-autostart').getAttribute('aria-checked') === 'true'`, 'the switch on');
    assert.equal(await status(), '已开启：开机自动值班');
    assert.ok(fs.readFileSync(entry, 'utf8').includes(`\nExec="${exe}"\n`), fs.readFileSync(entry, 'utf8'));
    assert.deepEqual(await cdp.value(`window.__OMBRIX__.core.invoke('cmd_get_config', {})`), { autoStart: true });
    assert.ok(home.readLog().includes(`] [config] autostart on → true (${exe})\n`));

    await cdp.evaluate(`document.getElementById('tg-autostart').click()`);
    await cdp.waitFor(`document.getElementById('tg-autostart').getAttribute('aria-checked') === 'false'`, 'the switch off');
    assert.equal(await status(), '已关闭开机自启');
    assert.equal(fs.existsSync(entry), false);
    assert.ok(home.readLog().includes(`] [config] autostart off → true (${exe})\n`));

    // An entry the session has switched off is off; switching on writes it without that key.
    const invoke = (command, args) => cdp.value(`window.__OMBRIX__.core.invoke('${command}', ${JSON.stringify(args)})`);
    for (const off of ['Hidden=true', 'X-GNOME-Autostart-enabled=false']) {
      fs.mkdirSync(`${home.root}/xdg-config/autostart`, { recursive: true });
      fs.writeFileSync(entry, `[Desktop Entry]\nType=Application\nExec="${exe}"\n${off}\n`);
      assert.deepEqual(await invoke('cmd_get_config', {}), { autoStart: false }, off);
      assert.equal(await invoke('cmd_set_autostart', { on: true }), true);
      assert.ok(!fs.readFileSync(entry, 'utf8').includes(off.split('=')[0]), fs.readFileSync(entry, 'utf8'));
      assert.deepEqual(await invoke('cmd_get_config', {}), { autoStart: true }, off);
    }
    assert.equal(await invoke('cmd_set_autostart', { on: false }), true);
  } finally {
    cdp.close();
  }
});

test('退出 from the tray ends the service with code 0 and clears run.flag', async () => {
  await desktop.clickMenu(2);
  const code = await Promise.race([service.exitedWith, new Promise((r) => setTimeout(() => r('still running'), 60000))]);
  assert.equal(code, 0);
  assert.equal(fs.existsSync(`${home.dataDir}/run.flag`), false);
});
