'use strict';

// The add/edit dialog and the handlers behind the card buttons and the login-start switch.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, until, eventually, calls, record } = require('./harness');

const openPage = usePageServerAndBrowser();

const kFieldIds = ['configId', 'configName', 'serverAddr', 'tunnelAddr', 'localAddr', 'subdomain',
  'proto', 'proxyPort', 'auth'];

function readForm(page) {
  return page.evaluate((ids) => ({
    title: document.getElementById('dialogTitle').textContent,
    values: ids.map((id) => document.getElementById(id).value),
    autoStart: document.getElementById('autoStart').checked,
  }), kFieldIds);
}

// The calls made since the page's start-up calls, as [name, ...args].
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

async function card(page, index = 0) {
  return page.locator('.proxy-card').nth(index);
}

async function fillForm(page, values) {
  for (const [id, value] of Object.entries(values)) {
    if (id === 'proto') {
      await page.selectOption('#proto', value);
    } else {
      await page.fill(`#${id}`, value);
    }
  }
}

const kTcpRecord = record({
  proto: 'tcp', proxy_port: '18080', auto_start: true, status: 'running', auth: 'k3y',
  tunnel_addr: '7100',
});

test('opening for add after an edit shows the add defaults; cancel calls nothing', async () => {
  const { page } = await openPage({ configs: [kTcpRecord], pausedClock: true });
  assert.equal(await page.isVisible('#dialog'), false);

  await (await card(page)).getByText('编辑').click();
  assert.deepEqual(await readForm(page), {
    title: '编辑代理',
    values: ['0123456789abcdef', 'dev', '1.2.3.4:7000', '7100', '127.0.0.1:8080', 'myapp', 'tcp',
      '18080', 'k3y'],
    autoStart: true,
  });
  assert.equal(await page.getAttribute('#auth', 'type'), 'password');
  assert.equal(await page.isVisible('#proxyPortGroup'), true);

  await page.mouse.click(5, 300);
  assert.equal(await page.isVisible('#dialog'), true, 'a click beside the panel does nothing');
  await page.click('text=取消');
  assert.equal(await page.isVisible('#dialog'), false);
  await page.click('text=+ 添加代理');
  assert.deepEqual(await readForm(page), {
    title: '添加代理', values: ['', '', '', '7001', '', '', 'http', '', ''], autoStart: false,
  });
  assert.equal(await page.isVisible('#proxyPortGroup'), false);
  assert.deepEqual(await actionCalls(page), []);
  await page.close();
});

test('the public-port group follows the protocol and keeps its value while hidden', async () => {
  const { page } = await openPage();
  await page.click('text=+ 添加第一个代理');
  for (const [proto, visible] of [['tcp', true], ['http', false], ['udp', true],
    ['tcp+udp', true], ['http', false]]) {
    await page.selectOption('#proto', proto);
    assert.equal(await page.isVisible('#proxyPortGroup'), visible, proto);
    if (visible) {
      await page.fill('#proxyPort', `port-${proto}`);
    }
  }
  assert.equal(await page.inputValue('#proxyPort'), 'port-tcp+udp');
  await page.close();
});

test('adding sends the values as typed, then applies the auto-connect box to the new id',
  async () => {
    const rows = [
      { tick: true, submit: (page) => page.press('#localAddr', 'Enter') },
      { tick: false, submit: (page) => page.click('text=保存') },
    ];
    for (const row of rows) {
      const { page } = await openPage({ pausedClock: true });
      await page.click('text=+ 添加代理');
      await fillForm(page, {
        configName: ' dev ', serverAddr: '1.2.3.4:7000', localAddr: '127.0.0.1:8080',
        subdomain: '   ', proto: 'tcp', proxyPort: '18080', auth: 'k',
      });
      await page.selectOption('#proto', 'http');
      await page.setChecked('#autoStart', row.tick);
      await row.submit(page);
      await waitForCalls(page, 3);
      assert.deepEqual(await actionCalls(page), [
        ['AddConfig', ' dev ', '1.2.3.4:7000', '7001', '127.0.0.1:8080', '   ', 'http', '18080',
          'k'],
        ['SetAutoStart', 'feedfacefeedface', row.tick],
        ['ListConfigsIfChanged'],
      ], 'the list refreshes at once, with the clock standing still');
      assert.equal(await page.isVisible('#dialog'), false);
      await page.close();
    }
  });

test('an empty required field blocks the save', async () => {
  const filled = {
    configName: 'dev', serverAddr: '1.2.3.4:7000', tunnelAddr: '7001',
    localAddr: '127.0.0.1:8080', subdomain: 'myapp',
  };
  const { page } = await openPage();
  await page.click('text=+ 添加代理');
  for (const empty of Object.keys(filled)) {
    await fillForm(page, { ...filled, [empty]: '' });
    await page.click('text=保存');
    assert.equal(await page.evaluate((id) => document.getElementById(id).matches(':invalid'),
      empty), true, empty);
    assert.equal(await page.isVisible('#dialog'), true, empty);
  }
  assert.deepEqual(await actionCalls(page), []);
  await page.close();
});

test('a port above 65535 in an address is refused with a message, and nothing is saved',
  async () => {
    const filled = {
      configName: 'dev', serverAddr: '127.0.0.1:7000', tunnelAddr: '7001',
      localAddr: '127.0.0.1:8080', subdomain: 'myapp',
    };
    const rows = [
      { field: 'serverAddr', value: '127.0.0.1:108437',
        alert: '保存失败: 服务器地址: 端口须在 0–65535 之间' },
      { field: 'tunnelAddr', value: '65536', alert: '保存失败: 隧道端口: 端口须在 0–65535 之间' },
      { field: 'localAddr', value: '[::1]:80800',
        alert: '保存失败: 本地地址: 端口须在 0–65535 之间' },
      { field: 'localAddr', value: '127.0.0.1:65535' },
    ];
    for (const row of rows) {
      const { page, boxes } = await openPage({ pausedClock: true });
      await page.click('text=+ 添加代理');
      await fillForm(page, { ...filled, [row.field]: row.value });
      await page.click('text=保存');
      if (row.alert) {
        await eventually(() => boxes.some((box) => box.type === 'alert'));
        assert.deepEqual(boxes.map((box) => box.message), [row.alert], row.value);
        assert.deepEqual(await actionCalls(page), [], row.value);
        assert.equal(await page.isVisible('#dialog'), true, row.value);
      } else {
        await waitForCalls(page, 1);
        assert.equal((await actionCalls(page))[0][0], 'AddConfig', row.value);
      }
      await page.close();
    }
  });

// The eight fields of record() as the edit dialog opens with them, which an update carries
// after the edited ones.
const kOpened = ['dev', '1.2.3.4:7000', '7001', '127.0.0.1:8080', 'myapp', 'http', '', 'secret'];

test('saving an edit updates, then sets auto-connect if its box changed, then lists', async () => {
  const rows = [
    {
      name: 'a protocol outside the list is sent empty, with the port group shown',
      record: record({ proto: 'quic', auto_start: true }),
      proto: '', portVisible: true,
      expected: [
        ['UpdateConfig', '0123456789abcdef', 'dev', '1.2.3.4:7000', '7001', '127.0.0.1:8080',
          'myapp', '', '', 'secret', 'dev', '1.2.3.4:7000', '7001', '127.0.0.1:8080', 'myapp',
          'quic', '', 'secret'],
        ['ListConfigsIfChanged'],
      ],
    },
    {
      name: 'the auto-connect box was changed',
      record: record(),
      proto: 'http', portVisible: false, check: true,
      expected: [
        ['UpdateConfig', '0123456789abcdef', ...kOpened, ...kOpened],
        ['SetAutoStart', '0123456789abcdef', true],
        ['ListConfigsIfChanged'],
      ],
    },
    {
      name: 'a record without an id saves as an add',
      record: record({ id: '', proto: 'udp', proxy_port: '9000' }),
      proto: 'udp', portVisible: true,
      expected: [
        ['AddConfig', 'dev', '1.2.3.4:7000', '7001', '127.0.0.1:8080', 'myapp', 'udp', '9000',
          'secret'],
        ['SetAutoStart', 'feedfacefeedface', false],
        ['ListConfigsIfChanged'],
      ],
    },
  ];
  for (const row of rows) {
    const { page } = await openPage({ configs: [row.record] });
    await (await card(page)).getByText('编辑').click();
    assert.equal(await page.inputValue('#proto'), row.proto, row.name);
    assert.equal(await page.isVisible('#proxyPortGroup'), row.portVisible, row.name);
    if (row.check) {
      await page.check('#autoStart');
    }
    await page.click('text=保存');
    await waitForCalls(page, row.expected.length);
    assert.deepEqual(await actionCalls(page), row.expected, row.name);
    await page.close();
  }
});

// Another copy or dovetun-tunnels changes the record while the dialog is open and the list
// refreshes behind it: the save still carries the fields as the dialog opened with them, so the
// service sets only what the user changed, and its refusal is shown with the dialog still open.
test('an edit carries the fields the dialog opened with, not a later listing', async () => {
  const { page, boxes } = await openPage({
    configs: [record()], fail: {}, pausedClock: true,
  });
  await (await card(page)).getByText('编辑').click();
  await page.evaluate(() => {
    fake.configs[0].subdomain = 'changed-elsewhere';
    fake.configs[0].auto_start = true;
    fake.fail.UpdateConfig = 'the configuration was changed elsewhere meanwhile; reopen the dialog';
  });
  await page.clock.runFor(3000);
  await waitForCalls(page, 1);
  await page.fill('#configName', 'renamed');
  await page.click('text=保存');
  await eventually(() => boxes.length === 1);
  assert.deepEqual(boxes, [{
    type: 'alert',
    message: '保存失败: Error: the configuration was changed elsewhere meanwhile; reopen the dialog',
  }]);
  assert.deepEqual((await actionCalls(page)).slice(1), [
    ['UpdateConfig', '0123456789abcdef', 'renamed', ...kOpened.slice(1), ...kOpened],
  ]);
  assert.equal(await page.isVisible('#dialog'), true);
  await page.close();
});

test('start and stop refresh the list once, 500 ms and 300 ms later', async () => {
  const rows = [
    { status: 'stopped', button: '启动', operation: 'StartProxy', delay: 500 },
    { status: 'running', button: '停止', operation: 'StopProxy', delay: 300 },
    { status: 'waiting', button: '启动', operation: 'StartProxy', delay: 500 },
  ];
  for (const row of rows) {
    const { page } = await openPage({
      configs: [record({ status: row.status })],
      pausedClock: true,
    });
    await (await card(page)).getByText(row.button).click();
    await waitForCalls(page, 1);
    await page.clock.runFor(row.delay - 1);
    assert.deepEqual(await actionCalls(page), [[row.operation, '0123456789abcdef']]);
    await page.clock.runFor(1);
    assert.deepEqual(await actionCalls(page),
      [[row.operation, '0123456789abcdef'], ['ListConfigsIfChanged']], row.operation);
    await page.clock.runFor(1000);
    assert.equal((await actionCalls(page)).length, 2, 'a single refresh');
    await page.close();
  }
});

test('delete asks first, then deletes and lists at once', async () => {
  for (const confirm of [false, true]) {
    const { page, boxes } = await openPage({ configs: [record()], confirm, pausedClock: true });
    await (await card(page)).getByText('删除').click();
    await eventually(() => boxes.length === 1);
    assert.deepEqual(boxes, [{ type: 'confirm', message: '确定要删除此代理配置吗？' }]);
    if (confirm) {
      await waitForCalls(page, 2);
    }
    assert.deepEqual(await actionCalls(page),
      confirm ? [['DeleteConfig', '0123456789abcdef'], ['ListConfigsIfChanged']] : []);
    await page.close();
  }
});

test('the login-start switch stores its new state and refreshes nothing', async () => {
  const { page } = await openPage({ configs: [record()] });
  await page.check('#appAutoStart');
  await page.uncheck('#appAutoStart');
  await waitForCalls(page, 2);
  assert.deepEqual(await actionCalls(page),
    [['SetAppAutoStart', true], ['SetAppAutoStart', false]]);
  await page.close();
});

test('failures are shown in an alert with their prefix, and nothing more happens', async () => {
  const rows = [
    {
      fail: { StartProxy: 'proxy already running' },
      act: async (page) => (await card(page)).getByText('启动').click(),
      alert: '启动失败: Error: proxy already running',
      calls: [['StartProxy', '0123456789abcdef']],
    },
    {
      status: 'running', fail: { StopProxy: 'stop refused' },
      act: async (page) => (await card(page)).getByText('停止').click(),
      alert: '停止失败: Error: stop refused',
      calls: [['StopProxy', '0123456789abcdef']],
    },
    {
      fail: { DeleteConfig: 'disk full' },
      act: async (page) => (await card(page)).getByText('删除').click(),
      alert: '删除失败: Error: disk full',
      calls: [['DeleteConfig', '0123456789abcdef']],
    },
    {
      name: 'the delete went through but the listing after it failed',
      failLater: { ListConfigsIfChanged: 'list broke' },
      act: async (page) => (await card(page)).getByText('删除').click(),
      alert: '删除失败: Error: list broke',
      calls: [['DeleteConfig', '0123456789abcdef'], ['ListConfigsIfChanged']],
    },
    {
      fail: { UpdateConfig: 'bad update' }, dialogOpen: true,
      act: async (page) => {
        await (await card(page)).getByText('编辑').click();
        await page.fill('#configName', 'renamed');
        await page.click('text=保存');
      },
      alert: '保存失败: Error: bad update',
      calls: [['UpdateConfig', '0123456789abcdef', 'renamed', '1.2.3.4:7000', '7001',
        '127.0.0.1:8080', 'myapp', 'http', '', 'secret', ...kOpened]],
    },
    {
      name: 'the save went through but the listing after it failed',
      failLater: { ListConfigsIfChanged: 'list broke' }, dialogOpen: false,
      act: async (page) => {
        await (await card(page)).getByText('编辑').click();
        await page.click('text=保存');
      },
      alert: '保存失败: Error: list broke',
      calls: [['UpdateConfig', '0123456789abcdef', ...kOpened, ...kOpened], ['ListConfigsIfChanged']],
    },
    {
      fail: { SetAppAutoStart: 'access denied' },
      act: (page) => page.click('#appAutoStart'),
      alert: '设置失败: Error: access denied',
      calls: [['SetAppAutoStart', true], ['GetAutoStartEnabled']],
    },
  ];
  for (const row of rows) {
    const name = row.name ?? Object.keys(row.fail)[0];
    const { page, boxes } = await openPage({
      configs: [record({ status: row.status ?? 'stopped' })], fail: row.fail, confirm: true,
      pausedClock: true,
    });
    if (row.failLater) {
      await page.evaluate((fail) => Object.assign(fake.fail, fail), row.failLater);
    }
    await row.act(page);
    await eventually(() => boxes.some((box) => box.type === 'alert'));
    await page.clock.runFor(1000);
    assert.deepEqual(boxes.filter((box) => box.type === 'alert').map((box) => box.message),
      [row.alert], name);
    assert.deepEqual(await actionCalls(page), row.calls, name);
    if (row.dialogOpen !== undefined) {
      assert.equal(await page.isVisible('#dialog'), row.dialogOpen, name);
    }
    if (row.dialogOpen) {
      assert.equal(await page.inputValue('#configName'), 'renamed', 'the entries are kept');
    }
    await page.close();
  }
});

test('after a failed login-start change the switch shows the state in force', async () => {
  const rows = [
    { name: 'ticking fails', inForce: false, act: 'check', checked: false },
    { name: 'clearing fails', inForce: true, act: 'uncheck', checked: true },
    {
      name: 'the read fails too: the state before the click', inForce: true, act: 'uncheck',
      failRead: true, checked: true,
    },
  ];
  for (const row of rows) {
    const { page, boxes } = await openPage({ configs: [record()], autoStart: row.inForce });
    await until(page, (checked) => document.getElementById('appAutoStart').checked === checked,
      row.inForce);
    await page.evaluate((failRead) => {
      fake.fail.SetAppAutoStart = 'access denied';
      if (failRead) {
        fake.fail.GetAutoStartEnabled = 'no answer';
      }
    }, row.failRead);
    await page.evaluate((act) => {
      const box = document.getElementById('appAutoStart');
      box.checked = act === 'check';
      box.dispatchEvent(new Event('change'));
    }, row.act);
    await eventually(() => boxes.length === 1);
    assert.deepEqual(boxes, [{ type: 'alert', message: '设置失败: Error: access denied' }]);
    assert.equal(await page.isChecked('#appAutoStart'), row.checked, row.name);
    await page.close();
  }
});

// Operations held by the fake stay unanswered until fake.release(): meanwhile a second click
// must not call again.
test('a button whose call is waiting takes no second click', async () => {
  const rows = [
    {
      operation: 'AddConfig',
      open: async (page) => {
        await page.click('text=+ 添加代理');
        await fillForm(page, {
          configName: 'dev', serverAddr: '1.2.3.4:7000', localAddr: '127.0.0.1:8080',
          subdomain: 'myapp',
        });
      },
      button: (page) => page.locator('#saveButton'),
      again: (page) => page.press('#configName', 'Enter'),
    },
    { operation: 'StartProxy', button: (page) => page.locator('.proxy-card').getByText('启动') },
    {
      operation: 'StopProxy', status: 'running',
      button: (page) => page.locator('.proxy-card').getByRole('button', { name: '停止' }),
    },
    { operation: 'DeleteConfig', button: (page) => page.locator('.proxy-card').getByText('删除') },
  ];
  for (const row of rows) {
    const { page, boxes } = await openPage({
      configs: [record({ status: row.status ?? 'stopped' })], confirm: true, pausedClock: true,
    });
    await page.evaluate((name) => fake.hold.push(name), row.operation);
    await row.open?.(page);
    await row.button(page).dblclick();
    await row.button(page).click({ force: true });
    await row.again?.(page);
    assert.equal((await calls(page, row.operation)).length, 1, row.operation);
    assert.equal(await row.button(page).isDisabled(), true, row.operation);
    assert.ok(boxes.length <= 1, `${row.operation}: asked once at most`);

    await page.evaluate(() => fake.release());
    await until(page, () => fake.held.length === 0 && fake.calls.at(-1).name !== 'AddConfig');
    if (row.operation !== 'DeleteConfig') {
      await page.evaluate(() => fake.hold.splice(0));
      assert.equal(await row.button(page).isDisabled(), false, `${row.operation} after the answer`);
    }
    await page.close();
  }
});

test('the button row of the dialog stays in view and the fields scroll above it', async () => {
  for (const viewport of [{ width: 800, height: 600 }, { width: 500, height: 600 },
    { width: 800, height: 400 }]) {
    const { page } = await openPage({ configs: [kTcpRecord], viewport });
    await (await card(page)).getByText('编辑').click();
    const layout = await page.evaluate(() => {
      const panel = document.querySelector('.dialog').getBoundingClientRect();
      const hit = (id) => {
        const box = document.getElementById(id).getBoundingClientRect();
        return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)?.id;
      };
      return {
        hits: [hit('cancelButton'), hit('saveButton')],
        inside: panel.top >= 0 && panel.bottom <= innerHeight && panel.left >= 0 &&
          panel.right <= innerWidth,
        width: panel.width,
      };
    });
    const name = `${viewport.width}x${viewport.height}`;
    assert.deepEqual(layout.hits, ['cancelButton', 'saveButton'], name);
    assert.equal(layout.inside, true, name);
    assert.equal(layout.width, 480, name);
    await page.locator('#autoStart').scrollIntoViewIfNeeded();
    await page.click('text=启动时自动连接');
    assert.equal(await page.isChecked('#autoStart'), false, `${name}: the last field is reachable`);
    await page.close();
  }
});

test('the open dialog keeps the focus; Escape closes it and the focus goes back', async () => {
  const { page } = await openPage({ configs: [record()] });
  const edit = (await card(page)).getByText('编辑');
  await edit.focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#dialog'), true);

  const focusInDialog = () => page.evaluate(() =>
    document.getElementById('dialog').contains(document.activeElement));
  for (const key of [...Array(14).fill('Tab'), ...Array(14).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    assert.equal(await focusInDialog(), true, `after ${key}: ${await page.evaluate(() =>
      document.activeElement.outerHTML.slice(0, 60))}`);
  }

  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#dialog'), false);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.textContent,
    document.activeElement.closest('.proxy-card')?.dataset.id]), ['编辑', '0123456789abcdef']);
  assert.deepEqual((await calls(page)).slice(2).map((call) => call.name)
    .filter((name) => name !== 'ListConfigsIfChanged'), [], 'Escape saves nothing');
  await page.close();
});
