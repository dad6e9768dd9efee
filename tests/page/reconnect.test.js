'use strict';

// Runs flagged to reconnect: their card while they wait for the next try, and the dialog's
// reconnect box.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, until, calls, record } = require('./harness');

const openPage = usePageServerAndBrowser();

async function actionCalls(page) {
  const all = await calls(page);
  // A listing's argument is only the version it was drawn from.
  return all.slice(2).map((call) => (call.name === 'ListConfigsIfChanged'
    ? [call.name]
    : [call.name, ...call.args]));
}

async function waitForCalls(page, count) {
  await until(page, (wanted) => fake.calls.length >= wanted + 2, count);
}

test('a reconnecting run shows its badge, last error and next try, and stops', async () => {
  const configs = [record({
    status: 'reconnecting', reconnect: true, next_try_in: 75,
    error_msg: 'read message: EOF',
  })];
  // The page's clock stands at 1 s past the epoch.
  const { page, errors } = await openPage({ configs, pausedClock: true });
  await until(page, () => document.querySelector('.proxy-status')?.textContent === '重连中');
  const expectedTime = await page.evaluate(() => new Date(1000 + 75000).toTimeString().slice(0, 8));

  const card = page.locator('.proxy-card').first();
  const badge = card.locator('.proxy-status');
  assert.equal(await badge.getAttribute('class'), 'proxy-status status-reconnecting');
  assert.deepEqual(await badge.evaluate((node) => {
    const style = getComputedStyle(node);
    return [style.backgroundColor, style.color];
  }), ['rgb(255, 243, 224)', 'rgb(197, 69, 0)']);
  assert.equal(await card.locator('.error-msg').textContent(), 'read message: EOF');
  const info = await card.locator('.proxy-info > *').allTextContents();
  assert.equal(info.at(-1), `下次重试: ${expectedTime}`);

  await card.getByText('停止').click();
  await until(page, () => fake.calls.some((call) => call.name === 'StopProxy'));
  assert.deepEqual((await calls(page, 'StopProxy')).map((call) => call.args),
    [['0123456789abcdef']]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('other states show no next try', async () => {
  const { page } = await openPage({
    configs: [record({ status: 'running', reconnect: true, next_try_in: 5 })],
  });
  await until(page, () => document.querySelector('.proxy-status')?.textContent === '运行中');
  const info = await page.locator('.proxy-card .proxy-info > *').allTextContents();
  assert.equal(info.some((item) => item.startsWith('下次重试')), false);
  await page.close();
});

test('the reconnect box shows the flag and is saved only when it changes', async () => {
  const rows = [
    { name: 'edit, unchanged off', record: record(), tick: false, expected: [] },
    { name: 'edit, unchanged on', record: record({ reconnect: true }), tick: true, expected: [] },
    {
      name: 'edit, switched on', record: record(), tick: true,
      expected: [['SetReconnect', '0123456789abcdef', true]],
    },
    {
      name: 'edit, switched off', record: record({ reconnect: true }), tick: false,
      expected: [['SetReconnect', '0123456789abcdef', false]],
    },
    { name: 'add, off', record: null, tick: false, expected: [] },
    {
      name: 'add, on', record: null, tick: true,
      expected: [['SetReconnect', 'feedfacefeedface', true]],
    },
  ];
  for (const row of rows) {
    const { page } = await openPage({ configs: row.record ? [row.record] : [], pausedClock: true });
    if (row.record) {
      await page.locator('.proxy-card').first().getByText('编辑').click();
      assert.equal(await page.isChecked('#reconnect'), Boolean(row.record.reconnect), row.name);
    } else {
      await page.click('text=+ 添加代理');
      assert.equal(await page.isChecked('#reconnect'), false, row.name);
      for (const [id, value] of Object.entries({
        configName: 'dev', serverAddr: '1.2.3.4:7000', localAddr: '127.0.0.1:8080',
        subdomain: 'myapp',
      })) {
        await page.fill(`#${id}`, value);
      }
    }
    await page.setChecked('#reconnect', row.tick);
    await page.click('text=保存');
    // An edit calls UpdateConfig alone (the auto-connect box is left as it was), an add
    // AddConfig and SetAutoStart; then the reconnect flag where it changed, then the listing.
    const before = row.record ? 1 : 2;
    await waitForCalls(page, before + 1 + row.expected.length);
    const made = await actionCalls(page);
    assert.deepEqual(made.slice(before, -1), row.expected, row.name);
    assert.deepEqual(made.at(-1), ['ListConfigsIfChanged'], row.name);
    await page.close();
  }
});
