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
function load(operations, { topFrame = true } = {}) {
  const posted = [];
  const listeners = [];
  const webview = {
    postMessage(text) { posted.push(text); },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
  };
  const window = { chrome: { webview } };
  window.top = topFrame ? window : {};
  const context = vm.createContext({ window, JSON, Map, Promise, Error, Object });
  vm.runInContext(source.replace('/*OPERATIONS*/[]', JSON.stringify(operations)), context);
  const answer = (data) => listeners.forEach((listener) => listener({ data }));
  return { window, posted, answer, listenerCount: () => listeners.length };
}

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
    { id: 1, op: 'AddConfig', args: ['a', true, 3] },
    { id: 2, op: 'ListConfigs', args: [] },
  ]);
  assert.ok(posted.every((text) => typeof text === 'string'));
});

test('answers settle the promise with the same id, in any order', async () => {
  const { window, answer } = load(['Op']);
  const first = window.App.Op();
  const second = window.App.Op();
  answer({ id: 2, error: 'proxy already running' });
  answer({ id: 1, result: [{ id: 'x' }] });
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
  answer({ id: 1, result: null });
  answer({ id: 1, error: 'late' });
  assert.equal(await call, null);
});

test('the script does nothing in a frame', () => {
  const { window, listenerCount } = load(['Op'], { topFrame: false });
  assert.equal(window.App, undefined);
  assert.equal(listenerCount(), 0);
});
