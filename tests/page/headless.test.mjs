// The settings page alone in headless Chromium: its global object forwards every call to the real
// command dispatcher (the command host), and a test plays the browser extension over TCP. A few
// answers the service cannot be made to give (a failing read of the settings) come from the test.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import {
  chromiumArgs, chromiumPath, CommandHost, Extension, pageGlobalScript, PrivateHome, serveFrontend, waitFor, waitForPort,
} from './host.mjs';

const kOffline = '插件不在线：先打开浏览器里的Zelvo插件';
const kTimeout = '检查超时：当前浏览器里的插件版本可能过旧，或网络不畅。稍后再试';

let browser;
let site;
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, chromiumSandbox: false });
  site = await serveFrontend();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

// One page against a fresh command host. `answers` replaces the service's answer of a command:
// a function of the arguments (and of `forward`, which asks the service) returning {ok, value}. `global: false` leaves the global object out.
async function openPage(t, { answers = {}, global = true, seed, clock = false } = {}) {
  const home = new PrivateHome();
  seed?.(home);
  const host = new CommandHost(home);
  const context = await browser.newContext({ viewport: { width: 360, height: 460 } });
  context.setDefaultTimeout(60000);  // a loaded machine
  const calls = [];
  const outside = [];
  const env = { home, host, calls, outside, context };
  t.after(async () => {
    await context.close();
    for (const ext of env.extensions ?? []) ext.close();
    await host.stop();
    home.remove();
  });
  await waitForPort();
  if (global) {
    await context.exposeFunction('__ombrixHostCall', async (command, argsJson) => {
      calls.push({ command, args: JSON.parse(argsJson) });
      const forward = () => host.call(command, argsJson);
      return answers[command] ? answers[command](JSON.parse(argsJson), forward) : forward();
    });
    await context.addInitScript(pageGlobalScript);
  }
  const page = await context.newPage();
  if (clock) await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  page.on('request', (req) => { if (!req.url().startsWith(site.origin)) outside.push(req.url()); });
  env.page = page;
  env.open = async () => {
    await page.goto(site.origin + '/index.html');
    if (global) await waitFor(() => calls.length > 0, 'the first command');
  };
  env.connect = async (name, version) => {
    const ext = await Extension.connect(name, version);
    (env.extensions ??= []).push(ext);
    return ext;
  };
  return env;
}

const rowsOf = (page) => page.$$eval('#browser-list > .browser', (rows) => rows.map((r) => ({
  value: r.dataset.value,
  title: r.querySelector('.title').textContent,
  sub: r.querySelector('.sub').textContent,
  online: r.querySelector('.online')?.textContent ?? null,
  selected: r.classList.contains('selected'),
  markup: r.querySelectorAll('*').length,
})));

const toastOf = (page) => page.$eval('#toast', (el) => ({ text: el.textContent, kind: el.className }));

async function waitToast(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && el.textContent === t;
  }, text);
  return toastOf(page);
}

const switchOf = (page) => page.$eval('#tg-autostart', (el) => ({ on: el.classList.contains('on'), aria: el.getAttribute('aria-checked') }));

describe('start', () => {
  test('no browser and none pinned: the automatic row alone, selected; nothing fetched from elsewhere', async (t) => {
    const env = await openPage(t);
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    assert.deepEqual(await rowsOf(env.page), [{
      value: '', title: '自动（推荐）', sub: '按最近活跃推荐（暂无浏览器登记，装好插件后自动出现）', online: null, selected: true, markup: 4,
    }]);
    assert.deepEqual(await switchOf(env.page), { on: false, aria: 'false' });
    assert.deepEqual(env.calls.map((c) => c.command), ['cmd_get_config', 'cmd_list_browsers']);
    assert.equal(await env.page.$eval('#err-banner', (el) => getComputedStyle(el).display), 'none');
    assert.equal(await env.page.title(), 'Zelvo MCP · 设置');
    const logo = await env.page.$eval('header img', (img) => ({ w: img.naturalWidth, shown: img.width, alt: img.alt }));
    assert.deepEqual(logo, { w: 128, shown: 36, alt: 'Zelvo' });
    assert.deepEqual(env.outside, []);
  });

  test('without the global object: the banner names it and no command is called', async (t) => {
    const env = await openPage(t, { global: false });
    await env.page.goto(site.origin + '/index.html');
    const banner = await env.page.$eval('#err-banner', (el) => ({ text: el.textContent, shown: getComputedStyle(el).display !== 'none' }));
    assert.deepEqual(banner, {
      text: '初始化异常：window.__OMBRIX__ 全局对象未注入。请从托盘菜单「设置」重新打开本窗口。', shown: true,
    });
    await env.page.click('#btn-selftest');
    await env.page.click('#tg-autostart');
    assert.equal(await env.page.$$eval('#browser-list > *', (r) => r.length), 0);
    assert.equal(await toastOf(env.page).then((x) => x.kind), '');
  });

  test('settings that cannot be read: the banner with the error, switch off, no list', async (t) => {
    const env = await openPage(t, { answers: { cmd_get_config: () => ({ ok: false, value: '<b>disk</b> gone' }) } });
    await env.open();
    await env.page.waitForFunction(() => document.getElementById('err-banner').textContent !== '');
    assert.equal(await env.page.$eval('#err-banner', (el) => el.textContent), '读不到配置：<b>disk</b> gone（窗口功能可能受限，重启Zelvo MCP 试试）');
    assert.equal(await env.page.$eval('#err-banner', (el) => el.children.length), 0);
    assert.deepEqual(env.calls.map((c) => c.command), ['cmd_get_config']);
    assert.equal(await env.page.$$eval('#browser-list > *', (r) => r.length), 0);
    assert.deepEqual(await switchOf(env.page), { on: false, aria: 'false' });
  });

  test('a list that cannot be read: silent, the list area stays empty', async (t) => {
    const env = await openPage(t, { answers: { cmd_list_browsers: () => ({ ok: false, value: 'broken' }) } });
    await env.open();
    await waitFor(() => env.calls.length === 2, 'the list call');
    await env.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await env.page.$$eval('#browser-list > *', (r) => r.length), 0);
    assert.equal(await env.page.$eval('#err-banner', (el) => el.textContent), '');
    assert.equal((await toastOf(env.page)).kind, '');
  });
});

describe('browser list', () => {
  test('rows from the registry: newest first, markup and quotes shown as text, online marks', async (t) => {
    const env = await openPage(t);
    const evil = '<img src=x onerror="window.__pwned=1">\'"&amp;';
    await env.connect(evil, '<b>9</b>"\'');
    await new Promise((r) => setTimeout(r, 20));
    await env.connect('edge', '1.2.3');
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser:nth-child(3)');
    const rows = await rowsOf(env.page);
    assert.deepEqual(rows, [
      { value: '', title: '自动（推荐）', sub: '按最近活跃推荐（当前：Edge）', online: null, selected: true, markup: 4 },
      { value: 'edge', title: 'Edge', sub: '插件 v1.2.3 · 刚刚活跃', online: '● 在线', selected: false, markup: 5 },
      { value: evil, title: evil, sub: '插件 v<b>9</b>"\' · 刚刚活跃', online: '● 在线', selected: false, markup: 5 },
    ]);
    assert.equal(await env.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await env.page.$$eval('#browser-list img, #browser-list b', (n) => n.length), 0);
  });

  test('idle texts and the offline mark', async (t) => {
    const entry = (browser, idleMin, online) => ({ browser, name: browser.toUpperCase(), extensionVersion: '1.0', idleMin, online });
    const list = [entry('a', 0, true), entry('b', 1, true), entry('c', 59, false), entry('d', 60, false), entry('e', 125, false)];
    const env = await openPage(t, { answers: { cmd_list_browsers: () => ({ ok: true, value: { browsers: list } }) } });
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser:nth-child(6)');
    const rows = (await rowsOf(env.page)).slice(1).map((r) => [r.sub, r.online]);
    assert.deepEqual(rows, [
      ['插件 v1.0 · 刚刚活跃', '● 在线'],
      ['插件 v1.0 · 1 分钟前活跃', '● 在线'],
      ['插件 v1.0 · 59 分钟前活跃', '○ 离线'],
      ['插件 v1.0 · 1 小时前活跃', '○ 离线'],
      ['插件 v1.0 · 2 小时前活跃', '○ 离线'],
    ]);
    const colours = await env.page.$$eval('#browser-list .online', (n) => n.map((e) => getComputedStyle(e).color));
    assert.deepEqual([colours[0], colours[2]], ['rgb(16, 185, 129)', 'rgb(138, 138, 140)']);
  });

  test('pinning a browser and going back to automatic, saved in config.json', async (t) => {
    const env = await openPage(t);
    await env.connect('edge', '1.2.3');
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser:nth-child(2)');
    await env.page.click('#browser-list > .browser:nth-child(2)');
    assert.deepEqual(await waitToast(env.page, '默认浏览器已固定：edge'), { text: '默认浏览器已固定：edge', kind: 'show ok' });
    assert.deepEqual((await rowsOf(env.page)).map((r) => r.selected), [false, true]);
    assert.deepEqual(env.calls.at(-1), { command: 'cmd_set_config', args: { defaultBrowser: 'edge' } });
    assert.equal(JSON.parse(fs.readFileSync(env.home.configPath, 'utf8')).defaultBrowser, 'edge');

    // A fresh page reads the pin back.
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser.selected');
    assert.deepEqual((await rowsOf(env.page)).map((r) => r.selected), [false, true]);

    await env.page.click('#browser-list > .browser:nth-child(1)');
    await waitToast(env.page, '已切回自动（按最近活跃推荐）');
    assert.deepEqual(env.calls.at(-1), { command: 'cmd_set_config', args: { defaultBrowser: '' } });
    assert.deepEqual((await rowsOf(env.page)).map((r) => r.selected), [true, false]);
    assert.equal('defaultBrowser' in JSON.parse(fs.readFileSync(env.home.configPath, 'utf8')), false);
  });

  test('a pinned browser that is not listed: no row selected; a failed pin keeps the selection', async (t) => {
    const env = await openPage(t, {
      seed: (home) => {
        fs.mkdirSync(home.dataDir, { recursive: true });
        fs.writeFileSync(home.configPath, '{"defaultBrowser":"firefox"}');
      },
      answers: { cmd_set_config: () => ({ ok: false, value: 'disk full' }) },
    });
    await env.connect('edge', '1.2.3');
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser:nth-child(2)');
    assert.deepEqual((await rowsOf(env.page)).map((r) => r.selected), [false, false]);
    await env.page.click('#browser-list > .browser:nth-child(2)');
    assert.deepEqual(await waitToast(env.page, '设置失败：disk full'), { text: '设置失败：disk full', kind: 'show err' });
    assert.deepEqual((await rowsOf(env.page)).map((r) => r.selected), [false, false]);
  });
});

describe('autostart switch', () => {
  test('on and off through the real Run value, read back by a fresh page', async (t) => {
    const env = await openPage(t);
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    await env.page.click('#tg-autostart');
    assert.deepEqual(await waitToast(env.page, '已开启：开机自动值班'), { text: '已开启：开机自动值班', kind: 'show ok' });
    assert.deepEqual(await switchOf(env.page), { on: true, aria: 'true' });
    assert.deepEqual(env.calls.at(-1), { command: 'cmd_set_autostart', args: { on: true } });

    await env.open();
    await env.page.waitForSelector('#tg-autostart.on');
    await env.page.click('#tg-autostart');
    await waitToast(env.page, '已关闭开机自启');
    assert.deepEqual(await switchOf(env.page), { on: false, aria: 'false' });
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    assert.deepEqual(await switchOf(env.page), { on: false, aria: 'false' });
  });

  test('a Run value that cannot be written, and a failing call: the switch keeps its state', async (t) => {
    let failure = null;
    const env = await openPage(t, {
      // The autostart folder is taken by a file, so the autostart entry cannot be written.
      seed: (home) => fs.writeFileSync(`${home.root}/xdg-config/autostart`, 'not a folder'),
      answers: { cmd_set_autostart: (args, forward) => failure ?? forward() },
    });
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    await env.page.click('#tg-autostart');
    assert.deepEqual(await waitToast(env.page, '注册表写入失败'), { text: '注册表写入失败', kind: 'show err' });
    assert.deepEqual(await switchOf(env.page), { on: false, aria: 'false' });

    failure = { ok: false, value: 'command cmd_set_autostart missing required key on' };
    await env.page.click('#tg-autostart');
    await waitToast(env.page, '设置失败：command cmd_set_autostart missing required key on');
    assert.deepEqual(await switchOf(env.page), { on: false, aria: 'false' });
  });
});

describe('self-test', () => {
  test('offline: the error text; connected: the dispatch and its answer; the button comes back', async (t) => {
    const env = await openPage(t);
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    await env.page.click('#btn-selftest');
    assert.deepEqual(await waitToast(env.page, kOffline), { text: kOffline, kind: 'show err' });
    await env.page.waitForSelector('#btn-selftest:not([disabled])');

    const ext = await env.connect('chrome', '2.0.0');
    await env.page.click('#btn-selftest');
    assert.deepEqual(await waitToast(env.page, '已派出，请留意完成通知'), { text: '已派出，请留意完成通知', kind: 'show ok' });
    const dispatch = await ext.waitForDispatch('test.ping');
    assert.deepEqual(dispatch.data.payload, { hint: '链路自测' });
    await env.page.waitForSelector('#btn-selftest:not([disabled])');
  });
});

describe('update check', () => {
  test('a newer version: its caption, then the button opens the download page', async (t) => {
    const env = await openPage(t);
    const ext = await env.connect('chrome', '2.0.0');
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    await env.page.click('#btn-update');
    assert.deepEqual(await env.page.$eval('#btn-update', (b) => [b.textContent, b.disabled]), ['检查中…', true]);
    await env.page.click('#btn-update', { force: true });  // disabled: a second click does nothing
    const dispatch = await ext.waitForDispatch('svc.version.check');
    ext.report('svc.version.check', dispatch.data.taskId, 'done', 'url=https://dl.example/zelvo-1.7.0.exe?a=1&b=<2>|svc.latest=v1.7.0');
    assert.deepEqual(await waitToast(env.page, '发现新版 v1.7.0（当前 v1.6.2）'), { text: '发现新版 v1.7.0（当前 v1.6.2）', kind: 'show ok' });
    assert.deepEqual(await env.page.$eval('#btn-update', (b) => [b.textContent, b.disabled]), ['下载新版 v1.7.0', false]);
    assert.equal(env.calls.filter((c) => c.command === 'cmd_check_update').length, 1);
    assert.equal(ext.dispatches('svc.version.check').length, 1);

    await env.page.click('#btn-update');
    await waitToast(env.page, '已打开下载页，双击安装包覆盖安装即可（设置与数据保留）');
    assert.equal((await toastOf(env.page)).kind, 'show');
    assert.deepEqual(env.calls.at(-1), { command: 'cmd_open_url', args: { url: 'https://dl.example/zelvo-1.7.0.exe?a=1&b=<2>' } });
    await waitFor(() => env.home.opened().length >= 2, 'the link opener');
    assert.deepEqual(env.home.opened(), ['1', 'https://dl.example/zelvo-1.7.0.exe?a=1&b=<2>']);
    assert.equal(ext.dispatches('svc.version.check').length, 1, 'no second check once a link is known');
  });

  test('up to date: the current version, the caption back', async (t) => {
    const env = await openPage(t);
    const ext = await env.connect('chrome', '2.0.0');
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    await env.page.click('#btn-update');
    const dispatch = await ext.waitForDispatch('svc.version.check');
    ext.report('svc.version.check', dispatch.data.taskId, 'done', 'svc.latest=1.6.2');
    assert.deepEqual(await waitToast(env.page, '已是最新版本 v1.6.2'), { text: '已是最新版本 v1.6.2', kind: 'show ok' });
    assert.deepEqual(await env.page.$eval('#btn-update', (b) => [b.textContent, b.disabled]), ['检查更新', false]);
  });

  test('offline at once; no answer: the time-out text after the service gives up', async (t) => {
    const env = await openPage(t);
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    await env.page.click('#btn-update');
    assert.deepEqual(await waitToast(env.page, kOffline), { text: kOffline, kind: 'show err' });
    assert.deepEqual(await env.page.$eval('#btn-update', (b) => [b.textContent, b.disabled]), ['检查更新', false]);

    const ext = await env.connect('chrome', '2.0.0');
    await env.page.click('#btn-update');
    await ext.waitForDispatch('svc.version.check');
    // The extension stays silent: the service looks 40 times, 500 ms apart.
    await env.page.waitForFunction((t) => document.getElementById('toast').textContent === t, kTimeout, { timeout: 90000 });
    assert.equal((await toastOf(env.page)).kind, 'show err');
    assert.deepEqual(await env.page.$eval('#btn-update', (b) => [b.textContent, b.disabled]), ['检查更新', false]);
  });
});

describe('status line', () => {
  test('a new message replaces the shown one and stays a full 2,600 ms', async (t) => {
    const env = await openPage(t, {
      clock: true,
      answers: { cmd_selftest: () => ({ ok: false, value: 'first' }), cmd_set_config: () => ({ ok: true, value: {} }) },
    });
    await env.open();
    await env.page.waitForSelector('#browser-list > .browser');
    // From here on the page's time moves only when the test moves it.
    await env.page.clock.pauseAt(new Date('2026-01-01T00:10:00Z'));
    await env.page.click('#btn-selftest');
    await waitToast(env.page, 'first');
    await env.page.clock.runFor(2000);
    await env.page.click('#browser-list > .browser');
    await waitToast(env.page, '已切回自动（按最近活跃推荐）');
    await env.page.clock.runFor(2500);
    assert.equal((await toastOf(env.page)).kind, 'show ok');
    await env.page.clock.runFor(200);
    assert.equal((await toastOf(env.page)).kind, '');
    const style = await env.page.$eval('#toast', (el) => [getComputedStyle(el).opacity, getComputedStyle(el).pointerEvents]);
    assert.equal(style[1], 'none');
  });
});
