'use strict';

// The Windows window's bridge script (desktop/window/bridge_script_win.js), run by Node against a
// stand-in for the web view's `window.chrome.webview`: what the page posts, and how the shell's
// answers settle the promises.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

const source = fs.readFileSync(
  path.join(__dirname, '..', '..', 'desktop', 'window', 'bridge_script_win.js'), 'utf8');

// Runs the script in a fresh window with the given operations, as the shell fills them in.
function load(operations, { topFrame = true, timeOrigin = 1734000000000.25 } = {}) {
  const posted = [];
  const listeners = [];
  const webview = {
    postMessage(text) { posted.push(text); },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
  };
  const window = { chrome: { webview } };
  window.top = topFrame ? window : {};
  const performance = { timeOrigin };
  const context = vm.createContext({ window, JSON, Map, Promise, Error, Object, Math, performance });
  vm.runInContext(source.replace('/*OPERATIONS*/[]', JSON.stringify(operations)), context);
  const answer = (data) => listeners.forEach((listener) => listener({ data }));
  const ids = () => posted.map((text) => JSON.parse(text).id);
  return { window, posted, answer, ids, listenerCount: () => listeners.length };
}

const firstId = 1734000000000 * 1024 + 1;

test('App has one method per operation, and the page can change neither', () => {
  const { window } = load(['ListConfigs', 'AddConfig']);
  assert.deepEqual(Object.keys(window.App).sort(), ['AddConfig', 'ListConfigs']);
  assert.throws(() => { window.App.ListConfigs = () => []; }, TypeError);
  assert.throws(() => { window.App = {}; }, TypeError);
});

test('a call posts its id, operation and arguments as JSON text', () => {
  const { window, posted } = load(['AddConfig', 'ListConfigs']);
  window.App.AddConfig('a', true, 3);
  window.App.ListConfigs();
  assert.deepEqual(posted.map((text) => JSON.parse(text)), [
    { id: firstId, op: 'AddConfig', args: ['a', true, 3] },
    { id: firstId + 1, op: 'ListConfigs', args: [] },
  ]);
  assert.ok(Number.isSafeInteger(firstId + 1));
  assert.ok(posted.every((text) => typeof text === 'string'));
});

test('answers settle the promise with the same id, in any order', async () => {
  const { window, answer } = load(['Op']);
  const first = window.App.Op();
  const second = window.App.Op();
  answer({ id: firstId + 1, error: 'proxy already running' });
  answer({ id: firstId, result: [{ id: 'x' }] });
  assert.deepEqual(await first, [{ id: 'x' }]);
  await assert.rejects(second, (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, 'proxy already running');
    assert.equal(String(error), 'Error: proxy already running');
    return true;
  });
});

test('an answer settles its call once; unknown ids and other messages are ignored', async () => {
  const { window, answer } = load(['Op']);
  const call = window.App.Op();
  for (const stray of [null, 'text', 7, { id: 99, result: 1 }, { result: 1 }]) answer(stray);
  answer({ id: firstId, result: null });
  answer({ id: firstId, error: 'late' });
  assert.equal(await call, null);
});

test('each load of the page has ids of its own, so a late answer to the old page settles nothing', async () => {
  // The shell posts to whichever page is loaded: the answer to the first page's call arrives at
  // the page loaded after it.
  const before = load(['Op'], { timeOrigin: 1734000000000.5 });
  before.window.App.Op();
  before.window.App.Op();
  const after = load(['Op'], { timeOrigin: 1734000000001.5 });
  const call = after.window.App.Op();
  for (const id of before.ids()) after.answer({ id, result: 'stale' });
  after.answer({ id: after.ids()[0], result: 'fresh' });
  assert.equal(await call, 'fresh');
  assert.ok(before.ids().every((id) => !after.ids().includes(id)));
});

test('the script does nothing in a frame', () => {
  const { window, listenerCount } = load(['Op'], { topFrame: false });
  assert.equal(window.App, undefined);
  assert.equal(listenerCount(), 0);
});
