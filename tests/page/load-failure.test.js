'use strict';

// A configuration file that could not be read: the notice above the list, until the user
// dismisses it or a save keeps the file.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, until, record } = require('./harness');
const { axeViolations } = require('./accessibility');

const openPage = usePageServerAndBrowser();

const kCopy = '/home/u/.config/dovetun-client/config.json.bad';

function notice(page) {
  return page.evaluate(() => {
    const element = document.getElementById('loadFailure');
    return element.hidden ? null : document.getElementById('loadFailureText').textContent;
  });
}

test('the notice says where the file went wrong and where the next save keeps it', async () => {
  const rows = [
    {
      error: 'parse /home/u/.config/dovetun-client/config.json: syntax error at line 3, column 7',
      text: `配置文件无法读取（第 3 行，第 7 列），列表中没有它的配置。文件原样保留；下次保存时会先把它另存为 ${kCopy}。`,
    },
    {
      error: 'open /home/u/.config/dovetun-client/config.json: Permission denied',
      text: '配置文件无法读取（open /home/u/.config/dovetun-client/config.json: Permission denied），' +
        `列表中没有它的配置。文件原样保留；下次保存时会先把它另存为 ${kCopy}。`,
    },
  ];
  for (const row of rows) {
    const { page, errors } = await openPage({ loadFailure: { error: row.error, copy: kCopy } });
    await until(page, () => !document.getElementById('loadFailure').hidden);
    assert.equal(await notice(page), row.text);
    assert.equal(await page.getAttribute('#loadFailure', 'role'), 'alert');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('no failure, no notice; a value that is not one shows none either', async () => {
  for (const loadFailure of [null, 'text', 5]) {
    const { page } = await openPage({ loadFailure });
    await until(page, () => fake.loadFailureAsks === 1);
    await page.waitForSelector('#emptyState');
    assert.equal(await notice(page), null, JSON.stringify(loadFailure));
    await page.close();
  }
});

test('dismissing hides the notice for good, and the focus stays on the page', async () => {
  const { page } = await openPage({
    loadFailure: { error: 'syntax error at line 1, column 2', copy: kCopy }, confirm: true,
    configs: [record()],
  });
  await until(page, () => !document.getElementById('loadFailure').hidden);
  await page.focus('#loadFailureDismiss');
  await page.keyboard.press('Enter');
  assert.equal(await notice(page), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'addButton');
  // A delete asks again; the answer stays unshown.
  await page.locator('.proxy-card').getByText('删除').click();
  await until(page, () => fake.loadFailureAsks === 2);
  assert.equal(await notice(page), null);
  await page.close();
});

test('a save that keeps the file ends the notice', async () => {
  const { page } = await openPage({
    loadFailure: { error: 'syntax error at line 1, column 2', copy: kCopy },
  });
  await until(page, () => !document.getElementById('loadFailure').hidden);
  await page.click('text=+ 添加第一个代理');
  for (const [id, value] of [['configName', 'web'], ['serverAddr', '1.2.3.4:7000'],
    ['localAddr', '127.0.0.1:8080'], ['subdomain', 'myapp']]) {
    await page.fill(`#${id}`, value);
  }
  await page.evaluate(() => {
    fake.loadFailure = null;
  });
  await page.click('#saveButton');
  await until(page, () => document.getElementById('loadFailure').hidden);
  assert.equal(await page.evaluate(() => fake.loadFailureAsks), 2);
  await page.close();
});
