// Shared fixture of the page tests: the real headless program serving the page on
// 127.0.0.1:8765, and Debian's Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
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

// Starts the program and resolves once it accepts connections on 8765.
export async function startProgram() {
  if (await portAnswers()) {
    throw new Error('something already listens on 127.0.0.1:8765; the page tests need the port for the program under test');
  }
  const child = spawn(required('VARNWICK_PROGRAM'), [], { stdio: ['ignore', 'inherit', 'inherit'] });
  let exited = null;
  child.once('exit', (code, signal) => { exited = { code, signal }; });
  const deadline = Date.now() + 10_000;
  while (!(await portAnswers())) {
    if (exited) throw new Error(`the program ended before serving the page: ${JSON.stringify(exited)}`);
    if (Date.now() > deadline) { child.kill('SIGKILL'); throw new Error('the program did not open 127.0.0.1:8765 within 10 s'); }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return {
    async stop() {
      if (exited) return;
      const done = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await done;
    },
  };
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
