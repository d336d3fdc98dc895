// Shared fixture of the page tests: the real headless program serving the page on
// 127.0.0.1:8765, and Debian's Chromium driven by playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const origin = 'http://127.0.0.1:8765';
const controlPort = 8765;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the page tests through ctest`);
  return value;
}

export const relayHostname = () => required('VARNWICK_RELAY_HOSTNAME');
export const screenshotFolder = () => required('VARNWICK_SCREENSHOT_DIR');

function portAnswers() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: controlPort });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// The pid that listens on 8765, as the socket table tells it, or null.
function listenerPid() {
  const table = spawnSync('ss', ['-ltnpH', `sport = :${controlPort}`], { encoding: 'utf8' }).stdout ?? '';
  const match = /pid=(\d+),/.exec(table);
  return match ? Number(match[1]) : null;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One attempt: the program, once it listens on 8765 itself; null when the port was taken.
async function launchProgram() {
  const child = spawn(required('VARNWICK_PROGRAM'), [], { stdio: ['ignore', 'inherit', 'pipe'] });
  let refused = false;
  let exited = null;
  child.stderr.on('data', (chunk) => {
    process.stderr.write(chunk);
    if (String(chunk).includes('local UI error:')) refused = true;
  });
  child.once('exit', (code, signal) => { exited = { code, signal }; });
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (exited) throw new Error(`the program ended before serving the page: ${JSON.stringify(exited)}`);
    if (refused) break;
    if ((await portAnswers()) && listenerPid() === child.pid) {
      return {
        async stop() {
          if (exited) return;
          const done = new Promise((resolve) => child.once('exit', resolve));
          child.kill('SIGTERM');
          await done;
        },
      };
    }
    if (Date.now() > deadline) break;
    await pause(20);
  }
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await done;
  return null;
}

// Starts the program and resolves once it serves the page on 8765. ctest lets one test at a
// time hold the port; another copy on the same machine (a second build's tests) is waited out.
export async function startProgram() {
  const deadline = Date.now() + 120_000;
  for (;;) {
    while (await portAnswers()) {
      if (Date.now() > deadline) throw new Error('127.0.0.1:8765 stayed taken by another program for two minutes');
      await pause(200);
    }
    const program = await launchProgram();
    if (program) return program;
    if (Date.now() > deadline) throw new Error('the program could not open 127.0.0.1:8765');
  }
}

const launchArguments = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// One browser per test file, on a fresh profile folder that Playwright makes for each launch.
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: launchArguments });
}

// A page in a context of its own, so storage never leaks between tests. Every page counts the
// renders of the device list, the one region the page rebuilds on every status it renders.
export async function openPage(browser, { width = 1000, height = 720, reducedMotion = 'no-preference' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion });
  await context.addInitScript(() => {
    window.__deviceRenders = 0;
    new MutationObserver((records) => {
      if (records.some((record) => record.target.id === 'devices')) window.__deviceRenders += 1;
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  return { context, page, close: () => context.close() };
}

// A full status document as the control service writes it, with `fields` laid over it.
export function statusDocument(fields = {}) {
  return {
    clientError: false, clientRunning: false, clientStatusText: '空闲', devices: [], error: false, logs: [], ok: true,
    serverError: false, serverRunning: false, serverStatusText: '空闲', statusText: '空闲', ...fields,
  };
}

// Answers /api/status in the browser with the given bodies, one per request; the last one
// repeats. A body that is not a string is sent as JSON. Returns the list of answered requests.
export async function fakeStatus(page, ...bodies) {
  const answered = [];
  await page.route('**/api/status', (route) => {
    const body = bodies[Math.min(answered.length, bodies.length - 1)];
    answered.push(route.request().url());
    return route.fulfill({
      status: 200,
      contentType: 'application/json; charset=utf-8',
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
  });
  return answered;
}

export const renders = (page) => page.evaluate(() => window.__deviceRenders);

// Waits until the page has rendered at least `count` status documents in all.
export async function waitForRenders(page, count) {
  await page.waitForFunction((n) => window.__deviceRenders >= n, count, { timeout: 5000 });
}

// Stops the page's clock, so polls happen only when the test lets time pass. Once per page;
// it holds across loads.
const pausedPages = new WeakSet();
export async function pauseClock(page) {
  if (pausedPages.has(page)) return;
  const start = Date.UTC(2025, 0, 1);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60_000);
  pausedPages.add(page);
}

// Loads the page with polling under the test's control: the status is read once at load and
// again only when the test advances the clock.
export async function loadPage(page, { renderCount = 1 } = {}) {
  await pauseClock(page);
  await page.goto(`${origin}/`);
  await waitForRenders(page, renderCount);
}

// Lets one poll interval pass and waits for its render.
export async function nextPoll(page) {
  const before = await renders(page);
  await page.clock.runFor(1500);
  await waitForRenders(page, before + 1);
}

// Records the POST requests the page sends to the control API, in order.
export function recordPosts(page) {
  const posts = [];
  page.on('request', (request) => {
    if (request.method() === 'POST') {
      posts.push({ path: new URL(request.url()).pathname, body: request.postData(), contentType: request.headers()['content-type'] });
    }
  });
  return posts;
}

// Clicks a button that sends a known POST and waits for that request: every request issued
// before it has been recorded by then.
export async function sendMarker(page, selector, markerPath) {
  const request = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === markerPath);
  await page.click(selector);
  await request;
}

export const textOf = (page, selector) => page.locator(selector).evaluate((node) => node.textContent);
export const classOf = (page, selector) => page.locator(selector).evaluate((node) => node.className);
export const isHidden = (page, selector) => page.locator(selector).evaluate((node) => node.hidden || getComputedStyle(node).display === 'none');
