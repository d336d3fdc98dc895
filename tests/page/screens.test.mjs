// The page as the real program serves it: document, start screen, tabs, layout, palettes.
// Faked through request interception (the program cannot produce them yet): the devices,
// running roles and long logs of the layout and screenshot tests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  classOf, fakeStatus, pauseClock, isHidden, launchBrowser, loadPage, openPage, origin, relayHostname, screenshotFolder, startProgram,
  renders, statusDocument, textOf, waitForRenders,
} from './harness.mjs';

let program;
let browser;
before(async () => { program = await startProgram(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await program?.stop(); });

const longSerial = 'R58M12ABCDEF-an-unusually-long-serial-0123456789abcdefghijklmnopqrstuvwxyz-0123456789';
const longModel = 'An_Unusually_Long_Model_Name_That_Goes_On_And_On_Pixel_8_Pro_Extended_Edition_2024';
const stamp = (i) => `${String(9 + Math.floor(i / 3600)).padStart(2, '0')}:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')} 中国时间`;
const busyDocument = statusDocument({
  serverRunning: true, serverStatusText: '共享模式运行中', statusText: '共享模式运行中',
  clientError: true, clientStatusText: '错误：请输入有效的远程端口',
  devices: [
    { model: 'SM_G9910', selected: true, serial: 'R58M12ABCDEF' },
    { model: '', selected: false, serial: 'emulator-5554' },
    { model: longModel, selected: true, serial: longSerial },
    { model: 'Pixel_7', selected: false, serial: '192.168.1.20:5555' },
  ],
  logs: Array.from({ length: 300 }, (_, i) => `${stamp(i)} | ${i % 9 === 0 ? `${longSerial}: 设备隧道已建立 ${'x'.repeat(180)}` : `R58M12ABCDEF: 已上线中继 ${i}`}`),
});

test('the program serves the page for GET / as UTF-8 HTML and the logo beside it', async () => {
  const page = await fetch(`${origin}/`);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
  const html = await page.text();
  assert.match(html, /^<!doctype html>\n<html lang="zh-CN">/);
  assert.ok(!html.includes('__VARNWICK_RELAY_HOST__'), 'the relay host is filled in at build time');

  const logo = await fetch(`${origin}/logo.svg`);
  assert.equal(logo.status, 200);
  assert.equal(logo.headers.get('content-type'), 'image/svg+xml');
  assert.match(await logo.text(), /<title id="[^"]+">Varnwick<\/title>/);
});

test('the document declares its language, character set, viewport and title, and loads nothing from elsewhere', async () => {
  const session = await openPage(browser);
  try {
    const { page } = session;
    const requested = [];
    page.on('request', (request) => requested.push(request.url()));
    await loadPage(page);
    assert.equal(await page.title(), 'Varnwick Client');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    assert.equal(await page.getAttribute('meta[name="viewport"]', 'content'), 'width=device-width,initial-scale=1');
    assert.ok(requested.length > 0);
    for (const url of requested) assert.ok(url.startsWith(`${origin}/`), `request outside the page's origin: ${url}`);
    assert.ok(requested.includes(`${origin}/logo.svg`));
    assert.ok(await page.evaluate(() => document.querySelector('img.logo').naturalWidth > 0), 'the header logo shows');
    assert.equal(await page.getAttribute('img.logo', 'alt'), '');
    assert.equal(await textOf(page, '.footer'), 'Varnwick Client');
    assert.equal(await textOf(page, '.brand'), 'Varnwick');
  } finally {
    await session.close();
  }
});

test('the start screen shows first, and choosing a role opens its panel in the functions view', async () => {
  const session = await openPage(browser);
  try {
    const { page } = session;
    for (const [choice, panel, otherPanel, roleTab, otherRoleTab] of [
      ['#choose-client', '#client-panel', '#server-panel', '#client-role-tab', '#server-role-tab'],
      ['#choose-server', '#server-panel', '#client-panel', '#server-role-tab', '#client-role-tab'],
    ]) {
      // Every load starts on the start screen: the last choice is not remembered.
      await loadPage(page);
      assert.equal(await isHidden(page, '#start-screen'), false);
      assert.equal(await isHidden(page, '#app-screen'), true);
      assert.equal(await textOf(page, '#start-screen h1'), '选择运行角色');
      assert.equal(await textOf(page, '#start-screen > p'), '服务端和客户端各可运行一个，之后可以在功能区切换。');
      assert.equal(await page.locator('#choose-server').innerText(), '↗\n服务端\n共享本机已授权的 ADB 设备');
      assert.equal(await page.locator('#choose-client').innerText(), '↙\n客户端\n连接远程设备到本机 5038');

      await page.click(choice);
      assert.equal(await isHidden(page, '#start-screen'), true);
      assert.equal(await isHidden(page, '#app-screen'), false);
      assert.equal(await isHidden(page, '#functions-view'), false);
      assert.equal(await isHidden(page, '#logs-view'), true);
      assert.equal(await isHidden(page, panel), false);
      assert.equal(await isHidden(page, otherPanel), true);
      assert.match(await classOf(page, roleTab), /\bactive\b/);
      assert.doesNotMatch(await classOf(page, otherRoleTab), /\bactive\b/);
      assert.match(await classOf(page, '#functions-tab'), /\bactive\b/);
    }
  } finally {
    await session.close();
  }
});

test('the primary tabs switch views and the role tabs switch panels beside the relay aside', async () => {
  const session = await openPage(browser);
  try {
    const { page } = session;
    await loadPage(page);
    assert.equal(await textOf(page, '#functions-tab'), '功能');
    assert.equal(await textOf(page, '#logs-tab'), '日志 0');
    assert.equal(await textOf(page, '#server-role-tab'), '服务端');
    assert.equal(await textOf(page, '#client-role-tab'), '客户端');
    await page.click('#choose-server');

    await page.click('#logs-tab');
    assert.equal(await isHidden(page, '#logs-view'), false);
    assert.equal(await isHidden(page, '#functions-view'), true);
    assert.match(await classOf(page, '#logs-tab'), /\bactive\b/);
    assert.doesNotMatch(await classOf(page, '#functions-tab'), /\bactive\b/);
    assert.equal(await textOf(page, '#logs-view h2'), '连接日志');
    assert.equal(await textOf(page, '#log-count-2'), '0 条');
    assert.equal(await textOf(page, '#log'), '等待操作');

    await page.click('#functions-tab');
    assert.equal(await isHidden(page, '#functions-view'), false);
    assert.equal(await isHidden(page, '#logs-view'), true);
    assert.match(await classOf(page, '#functions-tab'), /\bactive\b/);

    await page.click('#client-role-tab');
    assert.equal(await isHidden(page, '#client-panel'), false);
    assert.equal(await isHidden(page, '#server-panel'), true);
    assert.equal(await isHidden(page, '.relay-aside'), false);
    await page.click('#server-role-tab');
    assert.equal(await isHidden(page, '#server-panel'), false);
    assert.equal(await isHidden(page, '#client-panel'), true);
    assert.equal(await isHidden(page, '.relay-aside'), false);
  } finally {
    await session.close();
  }
});

test('the panels and the relay aside carry their texts, with the relay host from the build', async () => {
  const session = await openPage(browser);
  try {
    const { page } = session;
    await loadPage(page);
    const host = relayHostname();
    assert.equal(await textOf(page, '.relay'), host);
    assert.equal(await page.locator('#theme-toggle').textContent(), '◐');
    assert.equal(await page.getAttribute('#theme-toggle', 'aria-label'), '切换深色模式');

    assert.equal(await textOf(page, '#server-panel h2'), '共享本地设备');
    assert.equal(await textOf(page, '#server-panel .panel-head p'), '勾选设备后开始共享；运行时选择会锁定。');
    assert.equal(await textOf(page, '#client-panel h2'), '连接远程设备');
    assert.equal(await textOf(page, '#client-panel .panel-head p'), '远程设备将映射到本机 127.0.0.1:5038。');
    assert.deepEqual(await page.locator('#server-panel button').allTextContents(), ['刷新设备', '开始共享', '停止']);
    assert.deepEqual(await page.locator('#client-panel button').allTextContents(), ['连接', '断开']);
    assert.deepEqual(await page.locator('#server-panel .field-label').allTextContents(), ['访问令牌']);
    assert.deepEqual(await page.locator('#client-panel .field-label').allTextContents(), ['访问令牌', '远程端口']);

    for (const id of ['#server-token', '#client-token']) {
      assert.equal(await page.getAttribute(id, 'type'), 'password');
      assert.equal(await page.getAttribute(id, 'placeholder'), '输入远程服务器令牌');
      assert.equal(await page.getAttribute(id, 'autocomplete'), 'off');
      assert.equal(await page.getAttribute(id, 'required'), '');
    }
    const port = Object.fromEntries(await page.locator('#remote-port').evaluate((input) =>
      ['type', 'min', 'max', 'inputmode', 'placeholder', 'required'].map((name) => [name, input.getAttribute(name)])));
    assert.deepEqual(port, { type: 'number', min: '1', max: '65535', inputmode: 'numeric', placeholder: '例如 22000', required: '' });

    assert.equal(await textOf(page, '.relay-aside h2'), '中继');
    const facts = await page.locator('.relay-fact').evaluateAll((rows) =>
      rows.map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]));
    assert.deepEqual(facts, [['服务器', host], ['协议', 'WSS'], ['服务端入口', '设备 → 中继'], ['客户端入口', '中继 → 5038']]);
  } finally {
    await session.close();
  }
});

test('before the first status arrives the device list says it is reading', async () => {
  const session = await openPage(browser);
  try {
    const { page } = session;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/status', async (route) => { await held; await route.continue(); });
    await pauseClock(page);
    await page.goto(`${origin}/`);
    assert.equal(await textOf(page, '#devices'), '正在读取本地设备…');
    assert.equal(await classOf(page, '#devices > *'), 'empty');
    // The parser's own filling of the list may already have counted as a render.
    const before = await renders(page);
    release();
    await waitForRenders(page, before + 1);
    // The real program lists no devices yet.
    assert.equal(await textOf(page, '#devices'), '未发现已授权设备');
  } finally {
    await session.close();
  }
});

// Layout rules measured in the browser, at the window's default and minimum sizes and below
// the 760 px break.
for (const [width, height, columns] of [[1000, 720, 2], [680, 520, 1], [759, 700, 1], [760, 700, 2]]) {
  test(`layout at ${width} x ${height}: ${columns} column(s), nothing overflows with long serials, models and logs`, async () => {
    const session = await openPage(browser, { width, height });
    try {
      const { page } = session;
      await fakeStatus(page, busyDocument);
      await loadPage(page);
      await page.click('#choose-server');

      const panel = await page.locator('#server-panel').boundingBox();
      const aside = await page.locator('.relay-aside').boundingBox();
      if (columns === 2) {
        assert.ok(aside.x >= panel.x + panel.width, 'the relay aside stands beside the panel');
        assert.ok(aside.width >= 250, `the relay aside is ${aside.width} px wide`);
      } else {
        assert.ok(aside.y >= panel.y + panel.height, 'the relay aside stands below the panel');
      }
      assert.equal(await isHidden(page, '.relay'), columns === 1, 'the relay indicator shows from 760 px on');

      const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(await overflow(), 0, 'the page never scrolls sideways');
      const list = await page.locator('#devices').evaluate((node) => ({
        height: node.clientHeight, scroll: node.scrollHeight, wide: node.scrollWidth - node.clientWidth,
        overflow: getComputedStyle(node).overflowY,
      }));
      assert.ok(list.height <= 250, `the device list is ${list.height} px high`);
      assert.equal(list.overflow, 'auto');
      assert.equal(list.wide, 0, 'device rows wrap long serials and models');
      assert.ok(await page.locator('.device').evaluateAll((rows) => rows.every((row) => {
        const box = row.getBoundingClientRect();
        const state = row.querySelector('.device-state').getBoundingClientRect();
        return state.right <= box.right && state.left >= row.querySelector('.device-text').getBoundingClientRect().right - 0.5;
      })), 'the state text stays at the right of each row');

      await page.click('#logs-tab');
      const log = await page.locator('#log').evaluate((node) => ({
        height: node.getBoundingClientRect().height, scroll: node.scrollHeight, wide: node.scrollWidth - node.clientWidth,
      }));
      assert.ok(log.height <= 560, `the log is ${log.height} px high`);
      assert.ok(log.scroll > log.height, 'the 300 lines scroll inside the log');
      assert.equal(log.wide, 0, 'long log lines wrap');
      assert.equal(await overflow(), 0);

      await page.click('#functions-tab');
      await page.click('#client-role-tab');
      assert.equal(await overflow(), 0);
    } finally {
      await session.close();
    }
  });
}

test('the role picker stacks below 760 px', async () => {
  for (const [width, stacked] of [[1000, false], [680, true]]) {
    const session = await openPage(browser, { width, height: 600 });
    try {
      const { page } = session;
      await loadPage(page);
      const server = await page.locator('#choose-server').boundingBox();
      const client = await page.locator('#choose-client').boundingBox();
      assert.equal(client.y >= server.y + server.height, stacked, `at ${width} px`);
    } finally {
      await session.close();
    }
  }
});

test('screenshots of both palettes are saved for a person to look at', async () => {
  const folder = screenshotFolder();
  fs.mkdirSync(folder, { recursive: true });
  for (const theme of ['light', 'dark']) {
    const session = await openPage(browser, { width: 1000, height: 720 });
    try {
      const { page } = session;
      await page.addInitScript((value) => localStorage.setItem('varnwick-theme', value), theme);
      await fakeStatus(page, busyDocument);
      await loadPage(page);
      await page.click('#choose-server');
      const file = path.join(folder, `control-page-${theme}.png`);
      await page.screenshot({ path: file, animations: 'disabled' });
      assert.ok(fs.statSync(file).size > 10_000, `${file} holds a picture`);
    } finally {
      await session.close();
    }
  }
});
