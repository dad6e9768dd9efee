'use strict';

// A running card's line of figures, and a configuration that another copy of the program runs.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, calls, record } = require('./harness');

const openPage = usePageServerAndBrowser();

// The paused clock starts at 1970-01-01T00:00:01Z.
function live(overrides = {}) {
  return {
    elsewhere: false,
    pid: 4242,
    since: '1969-12-31T20:59:00Z',
    visitors_now: 2,
    visitors_total: 15,
    bytes_to_local: 123456789,
    bytes_from_local: 4567,
    rate_to_local: 1258291,
    rate_from_local: 40960,
    ...overrides,
  };
}

function readCards(page) {
  return page.$$eval('#proxyList .proxy-card', (cards) => cards.map((card) => ({
    badge: card.querySelector('.proxy-status').textContent,
    badgeClass: card.querySelector('.proxy-status').className,
    live: card.querySelector('.proxy-live')?.textContent ?? null,
    // What follows the fields, in order.
    after: [...card.children].slice(
      [...card.children].indexOf(card.querySelector('.proxy-info')) + 1).map((child) => child.className),
    toggle: card.querySelector('.proxy-actions button').textContent,
  })));
}

test('a running card shows its figures in a line under the fields, and only it', async () => {
  const configs = [
    record({ id: 'a000000000000000', status: 'running', live: live() }),
    record({ id: 'b000000000000000', status: 'running' }),
    record({ id: 'c000000000000000', status: 'stopped' }),
    record({ id: 'd000000000000000', status: 'running', error_msg: 'x', live: live({
      since: '1970-01-01T00:00:00Z', visitors_now: 0, visitors_total: 0, rate_to_local: 0,
      rate_from_local: 900 }) }),
  ];
  const { page, errors } = await openPage({ configs, pausedClock: true });
  const cards = await readCards(page);
  assert.deepEqual(cards.map((card) => card.live), [
    '访客 2 · 共 15 · ↓ 1.2 MB/s ↑ 40 KB/s · 已运行 3 小时',
    // Running without figures yet: the line keeps its room, so the buttons stay where they are.
    '\u00a0',
    null,
    '访客 0 · 共 0 · ↓ 0 B/s ↑ 900 B/s · 已运行 1 秒',
  ]);
  assert.deepEqual(cards[3].after, ['proxy-live', 'error-msg', 'proxy-actions']);
  assert.deepEqual(cards.map((card) => card.badge), ['运行中', '运行中', '已停止', '运行中']);

  // The next listing brings new figures; the time run goes on with the clock alone.
  await page.evaluate(() => {
    fake.configs[0].live.visitors_now = 3;
    fake.configs[0].live.rate_to_local = 12345;
  });
  await page.clock.runFor(3000);
  assert.equal((await readCards(page))[0].live, '访客 3 · 共 15 · ↓ 12 KB/s ↑ 40 KB/s · 已运行 3 小时');
  await page.clock.runFor(57000);
  assert.equal((await readCards(page))[3].live, '访客 0 · 共 0 · ↓ 0 B/s ↑ 900 B/s · 已运行 1 分钟');

  // A run that stops loses its line.
  await page.evaluate(() => {
    fake.configs[0].status = 'stopped';
    delete fake.configs[0].live;
  });
  await page.clock.runFor(3000);
  assert.equal((await readCards(page))[0].live, null);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a configuration another copy runs shows as running there, and starting it asks first',
  async () => {
    for (const confirm of [false, true]) {
      const configs = [
        record({ id: 'a000000000000000', status: 'stopped', live: live({ elsewhere: true }) }),
        record({ id: 'b000000000000000', status: 'waiting', live: live({ elsewhere: true }) }),
      ];
      const { page, boxes, errors } = await openPage({ configs, confirm });
      const cards = await readCards(page);
      assert.deepEqual(cards[0], {
        badge: '在其他程序运行',
        badgeClass: 'proxy-status status-elsewhere',
        live: '访客 2 · 共 15 · ↓ 1.2 MB/s ↑ 40 KB/s · 已运行 ' +
          cards[0].live.split('已运行 ')[1],
        after: ['proxy-live', 'proxy-actions'],
        toggle: '启动',
      });
      assert.equal(cards[1].badge, '等待网络', 'a wait of its own keeps its state');
      assert.equal(cards[1].live, null);

      await page.click('.proxy-card[data-id="a000000000000000"] .proxy-actions button');
      await page.waitForTimeout(100);
      assert.equal(boxes.length, 1);
      assert.equal(boxes[0].type, 'confirm');
      assert.match(boxes[0].message, /其他程序/);
      const started = (await calls(page, 'StartProxy')).map((call) => call.args);
      assert.deepEqual(started, confirm ? [['a000000000000000']] : []);

      // A card that runs nowhere else starts without asking.
      await page.click('.proxy-card[data-id="b000000000000000"] .proxy-actions button');
      await page.waitForTimeout(100);
      assert.equal(boxes.length, 1);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
