// What the page sends and stores: the buttons' requests, the two start forms with the
// browser's own checks, local storage and the theme. Refresh and stop requests go to the real
// program. Faked through request interception: the answers to the start requests (so a test
// never starts a role for real), status documents with devices or a running share mode, and
// the stop answers where a test needs its devices to stay listed or a POST answer rendered.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  fakeStatus, launchBrowser, loadPage, nextPoll, openPage, recordPosts, sendMarker, startProgram, statusDocument,
  textOf,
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

// Answers both start routes in the browser with the idle document; the requests themselves are
// still seen by recordPosts.
const answerStarts = (page) => page.route(/\/api\/start-(server|client)$/, (route) => route.fulfill({
  contentType: 'application/json', body: JSON.stringify(statusDocument()),
}));

const storedConfig = (page) => page.evaluate(() => localStorage.getItem('varnwick-config'));

test('the buttons send their POSTs with a JSON body and the answer renders at once', async () => {
  await withPage({}, async (page) => {
    const posts = recordPosts(page);
    await loadPage(page);
    await page.click('#choose-server');
    for (const [button, path] of [['#refresh', '/api/refresh-devices'], ['#stop-server', '/api/stop-server']]) {
      await sendMarker(page, button, path);
    }
    await page.click('#client-role-tab');
    await sendMarker(page, '#stop-client', '/api/stop-client');
    assert.deepEqual(posts, [
      { path: '/api/refresh-devices', body: '{}', contentType: 'application/json' },
      { path: '/api/stop-server', body: '{}', contentType: 'application/json' },
      { path: '/api/stop-client', body: '{}', contentType: 'application/json' },
    ]);

    await page.route('**/api/stop-client', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify(statusDocument({ clientStatusText: '连接模式已停止' })),
    }));
    await page.click('#stop-client');
    await page.waitForFunction(() => document.querySelector('#client-status').textContent === '连接模式已停止', null, { timeout: 5000 });
  });
});

// Connect-form inputs that the browser's own checks stop, and ones that go through.
const connectCases = [
  ['empty token', '', '22000', null],
  ['port 0', 'tok', '0', null],
  ['port 65536', 'tok', '65536', null],
  ['port 1.5', 'tok', '1.5', null],
  ['empty port', 'tok', '', null],
  ['port 1', ' tok ', '1', { token: 'tok', port: 1 }],
  ['port 65535', 'tok', '65535', { token: 'tok', port: 65535 }],
  ['spaces around the token', '  a b  ', '22000', { token: 'a b', port: 22000 }],
];

test('the connect form is sent only when the browser\'s checks pass, with the trimmed token and a numeric port', async () => {
  await withPage({}, async (page) => {
    const posts = recordPosts(page);
    await answerStarts(page);
    await loadPage(page);
    await page.click('#choose-client');
    for (const [name, token, port, sent] of connectCases) {
      posts.length = 0;
      await page.evaluate(() => localStorage.removeItem('varnwick-config'));
      await page.fill('#client-token', token);
      await page.fill('#remote-port', port);
      await page.click('#client-panel [type="submit"]');
      await sendMarker(page, '#stop-client', '/api/stop-client');
      if (sent === null) {
        assert.deepEqual(posts.map((post) => post.path), ['/api/stop-client'], `${name}: not sent`);
        assert.equal(await storedConfig(page), null, `${name}: nothing stored`);
      } else {
        assert.deepEqual(posts.map((post) => post.path), ['/api/start-client', '/api/stop-client'], name);
        assert.equal(posts[0].contentType, 'application/json');
        assert.deepEqual(JSON.parse(posts[0].body), sent, name);
        assert.equal(posts[0].body, JSON.stringify(sent));
        assert.equal(await storedConfig(page), JSON.stringify(sent), `${name}: stored with the numeric port`);
      }
    }
  });
});

test('the share form needs a token, sends spaces as an empty token and the ticked serials in order', async () => {
  await withPage({}, async (page) => {
    const posts = recordPosts(page);
    const devices = [
      { model: 'Pixel_7', selected: false, serial: 'C3' },
      { model: 'moto_g', selected: false, serial: 'A1' },
      { model: '', selected: false, serial: 'B2' },
    ];
    await fakeStatus(page, statusDocument({ devices }));
    await answerStarts(page);
    // The stop answers keep the devices listed, as the status answers do.
    await page.route('**/api/stop-server', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify(statusDocument({ devices })),
    }));
    await loadPage(page);
    await page.click('#choose-client');
    await page.fill('#remote-port', '4000');
    await page.click('#server-role-tab');

    await page.fill('#server-token', '');
    await page.click('#server-panel [type="submit"]');
    await sendMarker(page, '#stop-server', '/api/stop-server');
    assert.deepEqual(posts.map((post) => post.path), ['/api/stop-server'], 'an empty token is not sent');
    assert.equal(await storedConfig(page), null);

    posts.length = 0;
    await page.fill('#server-token', '   ');
    await page.click('#server-panel [type="submit"]');
    await sendMarker(page, '#stop-server', '/api/stop-server');
    assert.deepEqual(posts.map((post) => [post.path, post.body, post.contentType]), [
      ['/api/start-server', '{"token":"","selected":[]}', 'application/json'],
      ['/api/stop-server', '{}', 'application/json'],
    ]);
    assert.equal(await storedConfig(page), '{"token":"","port":"4000"}', 'the share form stores the port as text');

    posts.length = 0;
    await page.locator('#devices input[value="B2"]').check();
    await page.locator('#devices input[value="C3"]').check();
    await page.fill('#server-token', '  secret ');
    await page.click('#server-panel [type="submit"]');
    await sendMarker(page, '#stop-server', '/api/stop-server');
    assert.equal(posts[0].body, '{"token":"secret","selected":["B2","C3"]}');
    assert.equal(await storedConfig(page), '{"token":"secret","port":"4000"}');
  });
});

test('while share mode runs the ticks cannot change, and the next start sends the set as it was', async () => {
  await withPage({}, async (page) => {
    const posts = recordPosts(page);
    const devices = [{ model: 'Pixel_7', selected: true, serial: 'A1' }, { model: 'moto_g', selected: false, serial: 'B2' }];
    await fakeStatus(page,
      statusDocument({ serverRunning: true, serverStatusText: '共享模式运行中', devices }),
      statusDocument({ serverStatusText: '共享模式已停止', devices }));
    await answerStarts(page);
    await loadPage(page);
    await page.click('#choose-server');
    await page.locator('#devices input[value="B2"]').click({ force: true });
    await page.locator('#devices input[value="A1"]').click({ force: true });
    assert.deepEqual(await page.locator('#devices input').evaluateAll((boxes) => boxes.map((box) => [box.checked, box.disabled])),
      [[true, true], [false, true]]);

    await nextPoll(page);
    await page.fill('#server-token', 'tok');
    await page.click('#server-panel [type="submit"]');
    await sendMarker(page, '#stop-server', '/api/stop-server');
    assert.equal(posts[0].path, '/api/start-server');
    assert.equal(posts[0].body, '{"token":"tok","selected":["A1"]}');
  });
});

test('stored settings fill the inputs at load', async () => {
  const cases = [
    ['token and numeric port', '{"token":"abc","port":22000}', ['abc', 'abc', '22000']],
    ['token and text port', '{"token":"abc","port":"4000"}', ['abc', 'abc', '4000']],
    ['token only', '{"token":"abc"}', ['abc', 'abc', '']],
    ['nothing stored', null, ['', '', '']],
    ['not JSON', '{broken', ['', '', '']],
  ];
  await withPage({}, async (page) => {
    await loadPage(page);
    for (const [name, stored, expected] of cases) {
      await page.evaluate((value) => {
        if (value === null) localStorage.removeItem('varnwick-config');
        else localStorage.setItem('varnwick-config', value);
      }, stored);
      await loadPage(page);
      assert.deepEqual(await page.evaluate(() => ['#server-token', '#client-token', '#remote-port'].map((s) => document.querySelector(s).value)), expected, name);
    }
  });
});

// The palette variables on the root element, light first, then dark.
const palette = {
  '--bg': ['#f5f5f7', '#101012'], '--surface': ['#fff', '#1c1c1e'], '--surface-2': ['#f0f0f2', '#2c2c2e'],
  '--text': ['#1d1d1f', '#f5f5f7'], '--muted': ['#6e6e73', '#a1a1a6'], '--line': ['#d2d2d7', '#3a3a3c'],
  '--accent': ['#0071e3', '#2997ff'], '--accent-soft': ['#e8f2ff', '#193a5c'], '--success': ['#248a3d', '#30d158'],
  '--danger': ['#d70015', '#ff453a'], '--terminal': ['#1d1d1f', '#09090a'], '--terminal-text': ['#f5f5f7', '#f5f5f7'],
  '--terminal-muted': ['#a1a1a6', '#8e8e93'],
};
const readPalette = (page) => page.evaluate((names) => {
  const style = getComputedStyle(document.documentElement);
  return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name).trim()]));
}, Object.keys(palette));
const expectedPalette = (index) => Object.fromEntries(Object.entries(palette).map(([name, values]) => [name, values[index]]));

test('the theme follows storage at load, "dark" only, and the button flips and stores it', async () => {
  await withPage({}, async (page) => {
    await loadPage(page);
    assert.equal(await page.getAttribute('html', 'data-theme'), null);
    assert.deepEqual(await readPalette(page), expectedPalette(0));
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(245, 245, 247)');

    for (const [stored, dark] of [['dark', true], ['light', false], ['Dark', false], ['purple', false]]) {
      await page.evaluate((value) => localStorage.setItem('varnwick-theme', value), stored);
      await loadPage(page);
      assert.equal(await page.getAttribute('html', 'data-theme'), dark ? 'dark' : null, stored);
      assert.deepEqual(await readPalette(page), expectedPalette(dark ? 1 : 0), stored);
    }

    await page.click('#theme-toggle');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('varnwick-theme')), 'dark');
    assert.deepEqual(await readPalette(page), expectedPalette(1));
    await page.click('#theme-toggle');
    assert.equal(await page.getAttribute('html', 'data-theme'), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('varnwick-theme')), 'light');
    assert.deepEqual(await readPalette(page), expectedPalette(0));
  });
});

test('the page\'s type, radius and motion rules', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    await withPage({ reducedMotion }, async (page) => {
      await loadPage(page);
      await page.click('#choose-server');
      const style = await page.evaluate(() => {
        const of = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          body: of('body').fontSize, radius: of('#server-panel').borderTopLeftRadius, log: of('#log').fontFamily,
          transition: of('.button').transitionDuration.split(',').map((d) => parseFloat(d)),
          column: document.querySelector('.content').getBoundingClientRect().width,
        };
      });
      assert.equal(style.body, '15px');
      assert.equal(style.radius, '14px');
      assert.match(style.log, /monospace/);
      assert.ok(style.column <= 1040);
      assert.equal(style.transition.every((d) => d === 0), reducedMotion === 'reduce', `transitions with ${reducedMotion}`);
    });
  }
  await withPage({ width: 1400, height: 800 }, async (page) => {
    await loadPage(page);
    assert.equal(await page.evaluate(() => document.querySelector('.content').getBoundingClientRect().width), 1040);
  });
});
