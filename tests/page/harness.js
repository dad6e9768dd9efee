'use strict';

// Shared set-up for the page tests: serves the page files on loopback, drives Debian's
// Chromium headless, and stands a recording fake in for the `App` bridge object.

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, before } = require('node:test');
const { chromium } = require('playwright-core');

const frontendDir =
  process.env.DOVETUN_FRONTEND_DIR || path.join(__dirname, '..', '..', 'desktop', 'frontend');
const chromiumPath = process.env.DOVETUN_CHROMIUM || '/usr/bin/chromium';

// The strictest policy the window could apply: only the page's own script and style sheet.
const kPolicy = "default-src 'none'; script-src 'self'; style-src 'self'";
const kTypes = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

// Serves the three page files; `/index.html?nopolicy` comes without the content policy, so a
// markup injection would show rather than be blocked by the policy.
async function startServer() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    if (!['index.html', 'style.css', 'app.js'].includes(name)) {
      response.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': kTypes[path.extname(name)] + '; charset=utf-8' };
    if (!url.searchParams.has('nopolicy')) {
      headers['Content-Security-Policy'] = kPolicy;
    }
    response.writeHead(200, headers).end(fs.readFileSync(path.join(frontendDir, name)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dovetun-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 800, height: 600 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its scripts: `App` answers from `window.fake`, records every call
// with the page's clock, and rejects an operation named in `fake.fail` with that text. Calls to
// an operation named in `fake.hold` wait until `fake.release()` answers them.
function installFakeApp(setup) {
  const fake = {
    configs: setup.configs,
    autoStart: setup.autoStart,
    fail: setup.fail,
    hold: [],
    held: [],
    release: () => fake.held.splice(0).forEach((answer) => answer()),
    newId: 'feedfacefeedface',
    calls: [],
    loadFailure: setup.loadFailure,
    loadFailureAsks: 0,
  };
  window.fake = fake;
  const operation = (name, answer) => (...args) => {
    fake.calls.push({ name, args, at: Date.now() });
    const settle = () => (Object.hasOwn(fake.fail, name)
      ? Promise.reject(new Error(fake.fail[name]))
      : Promise.resolve(answer(...args)));
    if (fake.hold.includes(name)) {
      return new Promise((resolve) => fake.held.push(resolve)).then(settle);
    }
    return settle();
  };
  window.App = {
    // The version is the records' text: another as soon as anything in them changes.
    ListConfigsIfChanged: operation('ListConfigsIfChanged', (version) => {
      const current = JSON.stringify(fake.configs);
      return current === version
        ? { version }
        : { version: current, records: structuredClone(fake.configs) };
    }),
    AddConfig: operation('AddConfig', () => fake.newId),
    UpdateConfig: operation('UpdateConfig', () => null),
    DeleteConfig: operation('DeleteConfig', () => null),
    StartProxy: operation('StartProxy', () => null),
    StopProxy: operation('StopProxy', () => null),
    SetAutoStart: operation('SetAutoStart', () => null),
    SetReconnect: operation('SetReconnect', () => null),
    GetAutoStartEnabled: operation('GetAutoStartEnabled', () => fake.autoStart),
    SetAppAutoStart: operation('SetAppAutoStart', () => null),
    DuplicateConfig: operation('DuplicateConfig', () => fake.newId),
    ExportConfigs: operation('ExportConfigs', () => fake.exportText ?? '[]'),
    ImportConfigs: operation('ImportConfigs', () => fake.importResult ?? { added: [], refused: [] }),
    TestConnection: operation('TestConnection', () => fake.testReport ?? null),
    // The desktop's file chooser: the path chosen, or the file's text; null for a cancel.
    SaveTextFile: operation('SaveTextFile', () => fake.savedPath ?? null),
    OpenTextFile: operation('OpenTextFile', () => fake.openedText ?? null),
    // The log is fake.log, an array of lines; a cursor is "1:<index of a line>".
    ReadLog: operation('ReadLog', (id, before) => {
      const lines = fake.log ?? [];
      const end = before === undefined ? lines.length : Number(before.split(':')[1]);
      const start = Math.max(0, end - 500);
      const text = lines.slice(start, end).map((line) => line + '\n').join('');
      return { text, start: `1:${start}`, end: `1:${end}`, at_start: start === 0 };
    }),
    FollowLog: operation('FollowLog', (id, after) => {
      const lines = fake.log ?? [];
      const from = Number(after.split(':')[1]);
      const text = lines.slice(from).map((line) => line + '\n').join('');
      return { text, end: `1:${lines.length}`, skipped: false };
    }),
    // Counted apart from the calls above, which tests compare as they stand.
    GetLoadFailure: () => {
      fake.loadFailureAsks += 1;
      return Promise.resolve(structuredClone(fake.loadFailure));
    },
  };
  // The tray's setting, only where a test gives one, as only the windowed program offers it.
  if (setup.closeToTray) {
    fake.closeToTray = setup.closeToTray;
    window.App.GetCloseToTray = operation('GetCloseToTray', () => ({ ...fake.closeToTray }));
    window.App.SetCloseToTray = operation('SetCloseToTray', () => null);
  }
}

// Opens the page with a fake bridge. Options: configs, autoStart, closeToTray ({enabled,
// available}: the tray's setting is offered), fail ({operation: text}),
// confirm (answer to confirmation boxes), pausedClock (fake timers that move only when told),
// policy (false to serve without the content policy), viewport ({width, height}), colorScheme
// ('light' or 'dark', from before the page loads), loadFailure (GetLoadFailure's answer).
async function openPage(browser, server, options = {}) {
  const page = await browser.context.newPage();
  if (options.viewport) {
    await page.setViewportSize(options.viewport);
  }
  if (options.colorScheme) {
    await page.emulateMedia({ colorScheme: options.colorScheme });
  }
  page.setDefaultTimeout(5000);
  const boxes = [];
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') {
      errors.push(message.text());
    }
  });
  page.on('dialog', async (box) => {
    boxes.push({ type: box.type(), message: box.message() });
    if (box.type() === 'confirm' && !options.confirm) {
      await box.dismiss();
    } else {
      await box.accept();
    }
  });
  if (options.pausedClock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript(installFakeApp, {
    configs: options.configs ?? [],
    autoStart: options.autoStart ?? false,
    fail: options.fail ?? {},
    closeToTray: options.closeToTray ?? null,
    loadFailure: options.loadFailure ?? null,
  });
  await page.goto(server.url + (options.policy === false ? 'index.html?nopolicy' : 'index.html'));
  await until(page, () => fake.calls.some((call) => call.name === 'ListConfigsIfChanged'));
  return { page, boxes, errors };
}

// Starts the page server and the browser before a test file's tests and stops them after;
// returns the file's openPage(options).
function usePageServerAndBrowser() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });
  return (options) => openPage(browser, server, options);
}

// Waits (bounded) until a predicate run in the page holds.
async function until(page, predicate, argument) {
  await page.waitForFunction(predicate, argument, { timeout: 5000 });
}

// Waits (bounded) until a condition on this side holds.
async function eventually(condition) {
  const deadline = Date.now() + 5000;
  while (!condition()) {
    if (Date.now() > deadline) {
      throw new Error('condition not met within 5 s');
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function calls(page, name) {
  return page.evaluate(
    (wanted) => fake.calls.filter((call) => !wanted || call.name === wanted), name);
}

function record(overrides = {}) {
  return {
    id: '0123456789abcdef',
    name: 'dev',
    server_addr: '1.2.3.4:7000',
    tunnel_addr: '7001',
    local_addr: '127.0.0.1:8080',
    subdomain: 'myapp',
    proto: 'http',
    proxy_port: '',
    auth: 'secret',
    auto_start: false,
    status: 'stopped',
    ...overrides,
  };
}

module.exports = { usePageServerAndBrowser, until, eventually, calls, record };
