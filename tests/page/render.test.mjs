// How the page renders status documents. The real program only produces the idle state so far;
// every other document here (running roles, error texts, devices, long logs, broken answers) is
// answered to the browser through request interception of /api/status.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  classOf, fakeStatus, pauseClock, launchBrowser, loadPage, nextPoll, openPage, origin, startProgram, statusDocument, textOf,
  waitForRenders,
} from './harness.mjs';

let program;
let browser;
before(async () => { program = await startProgram(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await program?.stop(); });

async function withPage(options, body) {
  const session = await openPage(browser, options);
  try {
    await body(session.page);
  } finally {
    await session.close();
  }
}

const statusLines = (page) => page.evaluate(() => ['server-status', 'client-status'].map((id) => {
  const line = document.getElementById(id);
  return { text: line.textContent, className: line.className };
}));

const controls = (page) => page.evaluate(() => {
  const disabled = (selector) => [...document.querySelectorAll(selector)].map((node) => node.disabled);
  return {
    refresh: disabled('#refresh')[0],
    serverToken: disabled('#server-token')[0],
    serverSubmit: disabled('#server-panel [type="submit"]')[0],
    stopServer: disabled('#stop-server')[0],
    boxes: disabled('#devices input[type="checkbox"]'),
    clientToken: disabled('#client-token')[0],
    remotePort: disabled('#remote-port')[0],
    clientSubmit: disabled('#client-panel [type="submit"]')[0],
    stopClient: disabled('#stop-client')[0],
    dots: ['#server-role-tab .dot', '#client-role-tab .dot'].map((s) => document.querySelector(s).className),
  };
});

const deviceRows = (page) => page.locator('#devices > *').evaluateAll((rows) => rows.map((row) => {
  const box = row.querySelector('input[type="checkbox"]');
  return {
    className: row.className,
    text: row.textContent,
    model: row.querySelector('.device-model')?.textContent,
    serial: row.querySelector('.device-serial')?.textContent,
    state: row.querySelector('.device-state')?.textContent,
    value: box?.value,
    checked: box?.checked,
    label: box?.getAttribute('aria-label'),
    markup: row.querySelectorAll('b, i, script, img').length,
  };
}));

test('the real program\'s first status renders the idle state', async () => {
  await withPage({}, async (page) => {
    await loadPage(page);
    assert.deepEqual(await statusLines(page), [
      { text: '空闲', className: 'status' }, { text: '空闲', className: 'status' },
    ]);
    assert.equal(await textOf(page, '#log'), '等待操作');
    assert.equal(await textOf(page, '#log-count'), '0');
    assert.equal(await textOf(page, '#log-count-2'), '0 条');
    assert.equal(await page.locator('#log').evaluate((node) => getComputedStyle(node).color), 'rgb(161, 161, 166)', 'muted terminal colour');
    assert.deepEqual(await deviceRows(page), [{ className: 'empty', text: '未发现已授权设备', model: undefined, serial: undefined, state: undefined, value: undefined, checked: undefined, label: undefined, markup: 0 }]);
  });
});

// Status texts and the classes of both status lines, one row per document.
const statusCases = [
  ['idle document', {}, ['空闲', 'status'], ['空闲', 'status']],
  ['serverStatusText first', { serverStatusText: '共享模式已停止', statusText: '别的文字' }, ['共享模式已停止', 'status'], ['空闲', 'status']],
  ['statusText when serverStatusText is empty', { serverStatusText: '', statusText: '旧文字' }, ['旧文字', 'status'], ['空闲', 'status']],
  ['running roles without texts', { serverRunning: true, serverStatusText: '', statusText: '', clientRunning: true, clientStatusText: '' },
    ['共享模式运行中', 'status online'], ['连接模式运行中', 'status online']],
  ['running roles with their texts', { serverRunning: true, serverStatusText: '共享模式运行中', clientRunning: true, clientStatusText: '连接模式运行中' },
    ['共享模式运行中', 'status online'], ['连接模式运行中', 'status online']],
  ['错误 prefix without the flag', { serverStatusText: '错误：参数无效', serverError: false, clientStatusText: '错误：请输入有效的远程端口' },
    ['错误：参数无效', 'status error'], ['错误：请输入有效的远程端口', 'status error']],
  ['错误 prefix with the flag missing', { serverStatusText: '错误', serverError: undefined }, ['错误', 'status error'], ['空闲', 'status']],
  ['error flag with another text', { serverError: true, serverStatusText: '共享模式已停止', clientError: true, clientStatusText: '连接模式已停止' },
    ['共享模式已停止', 'status error'], ['连接模式已停止', 'status error']],
  ['error wins over running', { serverRunning: true, serverError: true, serverStatusText: '错误：令牌无效', clientRunning: true, clientStatusText: '错误：x' },
    ['错误：令牌无效', 'status error'], ['错误：x', 'status error']],
  ['错误 not at the start', { serverStatusText: ' 错误', clientStatusText: '错' }, [' 错误', 'status'], ['错', 'status']],
  ['parameter-error reply', '{"error":true,"ok":false,"serverStatusText":"错误：参数无效"}', ['错误：参数无效', 'status error'], ['空闲', 'status']],
];

test('status lines follow the render rules', async () => {
  await withPage({}, async (page) => {
    for (const [name, fields, server, client] of statusCases) {
      await page.unrouteAll();
      await fakeStatus(page, typeof fields === 'string' ? fields : JSON.parse(JSON.stringify({ ...(Object.keys(fields).length ? statusDocument() : {}), ...fields })));
      await loadPage(page);
      assert.deepEqual(await statusLines(page), [
        { text: server[0], className: server[1] }, { text: client[0], className: client[1] },
      ], name);
    }
  });
});

test('an answer without any status field renders the idle, empty state with every control enabled', async () => {
  await withPage({}, async (page) => {
    const busy = statusDocument({
      serverRunning: true, clientRunning: true, serverStatusText: '共享模式运行中', clientStatusText: '连接模式运行中',
      devices: [{ model: 'Pixel_7', selected: true, serial: 'A1' }], logs: ['08:00:00 中国时间 | 一行'],
    });
    await fakeStatus(page, busy, '{"ok":true}');
    await loadPage(page);
    assert.equal(await textOf(page, '#log-count'), '1');
    await nextPoll(page);
    assert.deepEqual(await statusLines(page), [{ text: '空闲', className: 'status' }, { text: '空闲', className: 'status' }]);
    assert.equal(await textOf(page, '#log'), '等待操作');
    assert.equal(await textOf(page, '#log-count'), '0');
    assert.equal(await textOf(page, '#log-count-2'), '0 条');
    assert.equal(await textOf(page, '#devices'), '未发现已授权设备');
    const state = await controls(page);
    assert.deepEqual(state, {
      refresh: false, serverToken: false, serverSubmit: false, stopServer: false, boxes: [],
      clientToken: false, remotePort: false, clientSubmit: false, stopClient: false, dots: ['dot', 'dot'],
    });
  });
});

test('a running role locks its inputs but never its stop button, and lights its tab dot', async () => {
  await withPage({}, async (page) => {
    const devices = [{ model: 'Pixel_7', selected: true, serial: 'A1' }, { model: '', selected: false, serial: 'B2' }];
    await fakeStatus(page,
      statusDocument({ serverRunning: true, serverStatusText: '共享模式运行中', devices }),
      statusDocument({ clientRunning: true, clientStatusText: '连接模式运行中', devices }));
    await loadPage(page);
    assert.deepEqual(await controls(page), {
      refresh: true, serverToken: true, serverSubmit: true, stopServer: false, boxes: [true, true],
      clientToken: false, remotePort: false, clientSubmit: false, stopClient: false, dots: ['dot online', 'dot'],
    });
    await nextPoll(page);
    assert.deepEqual(await controls(page), {
      refresh: false, serverToken: false, serverSubmit: false, stopServer: false, boxes: [false, false],
      clientToken: true, remotePort: true, clientSubmit: true, stopClient: false, dots: ['dot', 'dot online'],
    });
    assert.equal(await page.locator('#remote-port').evaluate((node) => getComputedStyle(node).opacity), '0.48');
  });
});

test('the log shows every line, the two counts follow, and 300 lines scroll inside the log', async () => {
  await withPage({}, async (page) => {
    const logs = Array.from({ length: 300 }, (_, i) => `08:00:${String(i % 60).padStart(2, '0')} 中国时间 | 第 ${i} 行 <b>&amp;</b>`);
    await fakeStatus(page, statusDocument({ logs }), statusDocument({ logs: ['08:00:00 中国时间 | '] }));
    await loadPage(page);
    await page.click('#choose-server');
    await page.click('#logs-tab');
    assert.equal(await textOf(page, '#log'), logs.join('\n'));
    assert.equal(await page.locator('#log b').count(), 0, 'log lines are text, not markup');
    assert.equal(await textOf(page, '#log-count'), '300');
    assert.equal(await textOf(page, '#log-count-2'), '300 条');
    assert.equal(await page.locator('#log').evaluate((node) => getComputedStyle(node).color), 'rgb(245, 245, 247)');
    await nextPoll(page);
    assert.equal(await textOf(page, '#log'), '08:00:00 中国时间 | ');
    assert.equal(await textOf(page, '#log-count-2'), '1 条');
  });
});

test('device rows show model, serial and tick state, with "ADB Device" for an empty model and text escaped', async () => {
  await withPage({}, async (page) => {
    const tricky = `<b>&"'x</b>`;
    await fakeStatus(page, statusDocument({
      devices: [
        { model: 'Pixel_7', selected: true, serial: 'A1' },
        { model: '', selected: false, serial: 'emulator-5554' },
        { model: tricky, selected: false, serial: `s<i>&amp;"'` },
        { model: '', selected: false, serial: '' },
      ],
    }));
    await loadPage(page);
    assert.deepEqual(await deviceRows(page), [
      { className: 'device is-selected', text: 'Pixel_7A1已勾选', model: 'Pixel_7', serial: 'A1', state: '已勾选', value: 'A1', checked: true, label: '选择 Pixel_7 共享', markup: 0 },
      { className: 'device', text: 'ADB Deviceemulator-5554未勾选', model: 'ADB Device', serial: 'emulator-5554', state: '未勾选', value: 'emulator-5554', checked: false, label: '选择 emulator-5554 共享', markup: 0 },
      { className: 'device', text: `${tricky}s<i>&amp;"'未勾选`, model: tricky, serial: `s<i>&amp;"'`, state: '未勾选', value: `s<i>&amp;"'`, checked: false, label: `选择 ${tricky} 共享`, markup: 0 },
      { className: 'device', text: 'ADB Device未勾选', model: 'ADB Device', serial: '', state: '未勾选', value: '', checked: false, label: '选择 ADB 设备 共享', markup: 0 },
    ]);
    // A ticked row: accent border and background, its state text green and bold.
    const look = await page.locator('.device.is-selected').evaluate((row) => ({
      border: getComputedStyle(row).borderTopColor, background: getComputedStyle(row).backgroundColor,
      state: getComputedStyle(row.querySelector('.device-state')).color, weight: Number(getComputedStyle(row.querySelector('.device-state')).fontWeight),
      serialFont: getComputedStyle(row.querySelector('.device-serial')).fontFamily,
    }));
    assert.deepEqual({ ...look, weight: look.weight >= 600 }, {
      border: 'rgb(0, 113, 227)', background: 'rgb(232, 242, 255)', state: 'rgb(36, 138, 61)', weight: true, serialFont: look.serialFont,
    });
    assert.match(look.serialFont, /monospace/);
  });
});

test('ticks are restored once per load, from the first non-empty device list only', async () => {
  await withPage({}, async (page) => {
    const listed = (selectedA, selectedB) => statusDocument({
      devices: [{ model: 'Pixel_7', selected: selectedA, serial: 'A1' }, { model: 'moto_g', selected: selectedB, serial: 'B2' }],
    });
    // An empty list does not count as the first list; the server's later ticks never apply.
    await fakeStatus(page, statusDocument(), listed(true, false), listed(false, true), statusDocument(), listed(false, true));
    await loadPage(page);
    assert.deepEqual((await deviceRows(page)).map((row) => row.className), ['empty']);
    await nextPoll(page);
    assert.deepEqual((await deviceRows(page)).map((row) => [row.value, row.checked, row.state]), [['A1', true, '已勾选'], ['B2', false, '未勾选']]);
    await nextPoll(page);
    assert.deepEqual((await deviceRows(page)).map((row) => [row.value, row.checked]), [['A1', true], ['B2', false]]);

    // Ticking changes the set at once and the row's look at the next render; nothing is sent.
    const posts = [];
    page.on('request', (request) => { if (request.method() === 'POST') posts.push(request.url()); });
    await page.click('#choose-server');
    await page.locator('#devices input[value="B2"]').check();
    await page.locator('#devices input[value="A1"]').uncheck();
    await nextPoll(page);
    assert.equal(await textOf(page, '#devices'), '未发现已授权设备', 'devices gone from the list');
    await nextPoll(page);
    assert.deepEqual((await deviceRows(page)).map((row) => [row.value, row.checked, row.className]), [['A1', false, 'device'], ['B2', true, 'device is-selected']]);
    assert.deepEqual(posts, []);

    // A new load restores from the server again.
    await page.unrouteAll();
    await fakeStatus(page, listed(false, true));
    await loadPage(page);
    assert.deepEqual((await deviceRows(page)).map((row) => [row.value, row.checked]), [['A1', false], ['B2', true]]);
  });
});

test('a failed status request marks the share status "界面不可用" and changes nothing else', async () => {
  await withPage({}, async (page) => {
    const good = statusDocument({ clientRunning: true, clientStatusText: '连接模式运行中', logs: ['08:00:00 中国时间 | 一行'], devices: [{ model: 'Pixel_7', selected: true, serial: 'A1' }] });
    let answer = 'good';
    await page.route('**/api/status', (route) => {
      if (answer === 'abort') return route.abort('connectionrefused');
      return route.fulfill({ contentType: 'application/json', body: answer === 'good' ? JSON.stringify(good) : '<html>not json</html>' });
    });
    await loadPage(page);
    const before = await page.evaluate(() => document.getElementById('app-screen').parentElement.innerHTML);

    for (const failure of ['abort', 'not json']) {
      answer = failure;
      await page.clock.runFor(1500);
      await page.waitForFunction(() => document.getElementById('server-status').textContent === '界面不可用', null, { timeout: 5000 });
      assert.deepEqual(await statusLines(page), [
        { text: '界面不可用', className: 'status error' }, { text: '连接模式运行中', className: 'status online' },
      ], failure);
      assert.equal(await textOf(page, '#log-count'), '1');
      assert.deepEqual((await deviceRows(page)).map((row) => row.value), ['A1']);

      answer = 'good';
      await nextPoll(page);
      assert.equal(await page.evaluate(() => document.getElementById('app-screen').parentElement.innerHTML), before, 'the next poll recovers');
    }
  });
});

test('the status is polled every 1500 ms without waiting for earlier requests', async () => {
  await withPage({}, async (page) => {
    // Requests are counted where the page makes them; none of them is ever answered.
    await page.addInitScript(() => {
      const send = window.fetch.bind(window);
      window.__statusRequests = 0;
      window.fetch = (resource, options) => {
        if (String(resource) === '/api/status') window.__statusRequests += 1;
        return send(resource, options);
      };
    });
    const routed = [];
    await page.route('**/api/status', (route) => { routed.push(route.request().method()); });
    await pauseClock(page);
    await page.goto(`${origin}/`);
    const count = () => page.evaluate(() => window.__statusRequests);
    assert.equal(await count(), 1, 'one request at load');
    await page.clock.runFor(1499);
    assert.equal(await count(), 1);
    await page.clock.runFor(1);
    assert.equal(await count(), 2);
    await page.clock.runFor(1500);
    assert.equal(await count(), 3, 'the next poll does not wait for the open ones');
    for (let i = 0; i < 250 && routed.length < 3; ++i) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(routed, ['GET', 'GET', 'GET']);
  });
});
