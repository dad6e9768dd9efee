// The page bridge's script in the WebView2 web view, added before any page script runs. It
// captures the web view's messaging, so the page cannot swap it, and gives the page the global
// object App: one method per operation (the shell puts their names in place of the marker below),
// each returning a promise. A call posts {id, op, args} as JSON text; the shell's answer
// {id, result} or {id, error} settles the promise with that id. Ids count on from the time the
// page began loading (in milliseconds, times 1024), so each load of the page has ids of its own:
// an answer to a call of the page before a reload, arriving after it, settles nothing.
(() => {
  'use strict';
  if (window !== window.top) return;
  const webview = window.chrome.webview;
  const post = webview.postMessage.bind(webview);
  const pending = new Map();
  let lastId = Math.floor(performance.timeOrigin) * 1024;
  webview.addEventListener('message', (event) => {
    const answer = event.data;
    if (answer === null || typeof answer !== 'object') return;
    const call = pending.get(answer.id);
    if (call === undefined) return;
    pending.delete(answer.id);
    if ('error' in answer) call.reject(new Error(answer.error));
    else call.resolve(answer.result);
  });
  const app = {};
  for (const op of /*OPERATIONS*/[]) {
    app[op] = (...args) => new Promise((resolve, reject) => {
      const id = ++lastId;
      pending.set(id, { resolve, reject });
      post(JSON.stringify({ id, op, args }));
    });
  }
  Object.defineProperty(window, 'App', { value: Object.freeze(app), enumerable: true });
})();
