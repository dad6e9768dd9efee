'use strict';

// The connection test in the dialog, a card's duplicate, and the export and import panel.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, until, calls, record } = require('./harness');

const openPage = usePageServerAndBrowser();

async function lastCall(page, name) {
  await until(page, (wanted) => fake.calls.some((call) => call.name === wanted), name);
  return (await calls(page, name)).at(-1).args;
}

test('the test button sends the fields as typed and reports each step as text', async () => {
  const { page } = await openPage({ configs: [record({ status: 'running' })] });
  await page.evaluate(() => {
    fake.hold.push('TestConnection');
    fake.testReport = {
      passed: false,
      server: { outcome: 'skipped', text: 'not registered a second time: <b>runs</b> here' },
      local: { outcome: 'failed', text: 'dial tcp 127.0.0.1:8080: connection refused' },
    };
  });
  await page.locator('.proxy-card').getByText('编辑').click();
  await page.fill('#localAddr', '127.0.0.1:9090');
  await page.click('#testButton');
  assert.deepEqual(await lastCall(page, 'TestConnection'), ['0123456789abcdef', 'dev',
    '1.2.3.4:7000', '7001', '127.0.0.1:9090', 'myapp', 'http', '', 'secret']);
  assert.equal(await page.textContent('#testReport'), '测试中…');
  assert.equal(await page.isDisabled('#testButton'), true);
  await page.evaluate(() => fake.release());
  await until(page, () => document.querySelectorAll('#testReport > div').length === 2);
  const lines = await page.$$eval('#testReport > div',
    (nodes) => nodes.map((node) => [node.className, node.textContent]));
  assert.deepEqual(lines, [
    ['step-skipped', '服务器: 未注册 — not registered a second time: <b>runs</b> here'],
    ['step-failed', '本地服务: 失败 — dial tcp 127.0.0.1:8080: connection refused'],
  ]);
  assert.equal(await page.locator('#testReport b').count(), 0);
  assert.equal((await calls(page, 'UpdateConfig')).length, 0, 'a test saves nothing');

  // Closed and opened again, the dialog shows no old report.
  await page.click('#cancelButton');
  await page.locator('.proxy-card').getByText('编辑').click();
  assert.equal(await page.textContent('#testReport'), '');
});

test('a card copies its configuration and the list is read again', async () => {
  const { page } = await openPage({ configs: [record()] });
  const before = (await calls(page, 'ListConfigsIfChanged')).length;
  await page.locator('.proxy-card').getByText('复制').click();
  assert.deepEqual(await lastCall(page, 'DuplicateConfig'), ['0123456789abcdef']);
  await until(page, (count) => fake.calls.filter((call) => call.name === 'ListConfigsIfChanged').length >
    count, before);
});

test('export shows the chosen configurations; import lists what came in and what did not',
  async () => {
    const configs = [record(), record({ id: 'fedcba9876543210', name: 'ssh' })];
    const { page } = await openPage({ configs });
    await page.evaluate(() => {
      fake.exportText = '[\n  {"name": "dev"}\n]';
    });
    await page.click('#exportButton');
    assert.deepEqual(await lastCall(page, 'ExportConfigs'),
      [JSON.stringify(['0123456789abcdef', 'fedcba9876543210'])]);
    await until(page, () => document.getElementById('transferText').value !== '');
    assert.equal(await page.inputValue('#transferText'), '[\n  {"name": "dev"}\n]');
    await page.locator('#transferChoices label').filter({ hasText: 'ssh' }).locator('input')
      .uncheck();
    await until(page, () => fake.calls.filter((call) => call.name === 'ExportConfigs').length === 2);
    assert.deepEqual(await lastCall(page, 'ExportConfigs'), [JSON.stringify(['0123456789abcdef'])]);
    assert.equal(await page.isVisible('#transferImport'), false);
    await page.click('#transferClose');

    await page.evaluate(() => {
      fake.importResult = {
        added: [{ id: 'feedfacefeedface', name: 'dev (2)' }],
        refused: [{ number: 2, name: '<img src=x>', reason: 'member "name" holds a control character' }],
      };
    });
    await page.click('#importButton');
    assert.equal(await page.inputValue('#transferText'), '');
    await page.fill('#transferText', '[{"name": "dev"}]');
    await page.click('#transferImport');
    assert.deepEqual(await lastCall(page, 'ImportConfigs'), ['[{"name": "dev"}]']);
    await until(page, () => document.querySelectorAll('#transferResult li').length === 3);
    assert.deepEqual(await page.$$eval('#transferResult li', (items) => items.map((item) => item.textContent)), [
      '已添加 1 个，未导入 1 个',
      '已添加: dev (2)',
      '未导入第 2 个（<img src=x>）: member "name" holds a control character',
    ]);
    assert.equal(await page.locator('#transferResult img').count(), 0);

    // A file that is no list: the panel says so, and nothing was added.
    await page.evaluate(() => {
      fake.fail.ImportConfigs = 'expected a list of configurations at line 1, column 1, found an object';
    });
    await page.click('#transferImport');
    await until(page, () => document.querySelector('#transferResult .refused')?.textContent
      .includes('line 1, column 1'));
    assert.equal(await page.textContent('#transferResult'),
      '导入失败，未添加任何配置: Error: expected a list of configurations at line 1, column 1, found an object');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#transferPanel'), false);
  });

test('the file chooser saves the export and reads a file to import', async () => {
  const { page } = await openPage({ configs: [record()] });
  await page.evaluate(() => {
    fake.exportText = '[]';
    fake.savedPath = '/home/user/dovetun-configs.json';
    fake.openedText = '[{"name": "from a file"}]';
  });
  await page.click('#exportButton');
  await until(page, () => document.getElementById('transferText').value === '[]');
  assert.equal(await page.textContent('#transferFile'), '保存为文件…');
  await page.click('#transferFile');
  assert.deepEqual(await lastCall(page, 'SaveTextFile'), ['dovetun-configs.json', '[]']);
  await until(page, () => document.getElementById('transferHint').textContent.includes('已保存'));
  assert.equal(await page.textContent('#transferHint'), '已保存到 /home/user/dovetun-configs.json');
  await page.click('#transferClose');

  await page.click('#importButton');
  assert.equal(await page.textContent('#transferFile'), '从文件读取…');
  await page.click('#transferFile');
  await until(page, () => document.getElementById('transferText').value !== '');
  assert.equal(await page.inputValue('#transferText'), '[{"name": "from a file"}]');
  assert.equal((await calls(page, 'ImportConfigs')).length, 0, 'nothing is imported unasked');
});
