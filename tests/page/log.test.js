'use strict';

// The log view: a card's 日志 opens a configuration's log, its tail first, older lines on
// demand, new lines while it is open, and copy.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, until, calls, record } = require('./harness');

const openPage = usePageServerAndBrowser();

function logLines(count, from = 0) {
  return Array.from({ length: count }, (_, index) =>
    `2026/01/02 10:00:00 received new conn request, connID=c${from + index}`);
}

function shownLines(page) {
  return page.evaluate(() => document.getElementById('logLines').textContent.split('\n')
    .filter((line) => line !== ''));
}

test('a 50,000-line log shows its tail, loads older lines on demand and follows new ones',
  async () => {
    const { page, errors } = await openPage({ configs: [record({ status: 'running' })] });
    await page.evaluate((lines) => {
      fake.log = lines;
    }, logLines(50000));
    await page.locator('.proxy-card').getByText('日志').click();
    await until(page, () => document.getElementById('logLines').textContent !== '');
    assert.deepEqual((await calls(page, 'ReadLog')).map((call) => call.args),
      [['0123456789abcdef']]);
    let shown = await shownLines(page);
    assert.equal(shown.length, 500, 'only the tail reaches the page');
    assert.equal(shown.at(-1), logLines(1, 49999)[0]);
    assert.equal(await page.textContent('#logTitle'), '日志 — dev');
    assert.equal(await page.isVisible('#logMore'), true);

    await page.click('#logMore');
    await until(page, () => document.getElementById('logLines').textContent.split('\n').length > 900);
    assert.deepEqual((await calls(page, 'ReadLog')).at(-1).args, ['0123456789abcdef', '1:49500']);
    shown = await shownLines(page);
    assert.equal(shown.length, 1000);
    assert.equal(shown[0], logLines(1, 49000)[0]);

    // New lines arrive while the view is open, once each.
    await page.evaluate((more) => fake.log.push(...more), logLines(3, 50000));
    await until(page, () => document.getElementById('logLines').textContent.includes('c50002'));
    assert.equal((await shownLines(page)).length, 1003);
    assert.deepEqual((await calls(page, 'FollowLog'))[0].args, ['0123456789abcdef', '1:50000']);

    // The page still answers at once, and a line with markup stays text.
    await page.evaluate(() => fake.log.push('<img src=x onerror="window.hit=1">'));
    await until(page, () => document.getElementById('logLines').textContent.includes('<img'));
    assert.equal(await page.locator('#logLines img').count(), 0);

    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#logPanel'), false);
    const followsAtClose = (await calls(page, 'FollowLog')).length;
    await page.waitForTimeout(1500);
    assert.equal((await calls(page, 'FollowLog')).length, followsAtClose, 'closed: no more reads');
    assert.deepEqual(errors, []);
  });

test('a short log hides the button for older lines, and copy puts the lines on the clipboard',
  async () => {
    const { page } = await openPage({ configs: [record()] });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.evaluate((lines) => {
      fake.log = lines;
    }, logLines(3));
    await page.locator('.proxy-card').getByText('日志').click();
    await until(page, () => document.getElementById('logLines').textContent !== '');
    assert.equal(await page.isVisible('#logMore'), false);
    await page.click('#logCopy');
    await until(page, () => document.getElementById('logHint').textContent !== '');
    assert.equal(await page.textContent('#logHint'), '已复制到剪贴板。');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      logLines(3).map((line) => line + '\n').join(''));
  });
