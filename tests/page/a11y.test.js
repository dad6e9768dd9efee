'use strict';

// The page for keyboard, screen reader, dark mode, forced colours and zoom users: axe-core in
// every state, names and announcements, focus after redraws, and explanations beside errors.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, until, calls, record } = require('./harness');
const { axeViolations } = require('./accessibility');

const openPage = usePageServerAndBrowser();

// The paused clock starts at 1970-01-01T00:00:01Z.
const kFigures = {
  elsewhere: false, pid: 4242, since: '1969-12-31T20:59:00Z', visitors_now: 2,
  visitors_total: 15, rate_to_local: 1258291, rate_from_local: 40960,
};

// One card in each state the list can show.
const kEveryState = [
  record({ id: 'a000000000000000', name: 'stopped', status: 'stopped' }),
  record({ id: 'b000000000000000', name: 'running', status: 'running', live: kFigures,
    proxy_port: '18080', proto: 'tcp', auto_start: true }),
  record({ id: 'c000000000000000', name: 'reconnecting', status: 'reconnecting', reconnect: true,
    next_try_in: 30, error_msg: 'read message: EOF', error_hint: '连接被服务器关闭。' }),
  record({ id: 'd000000000000000', name: 'elsewhere', status: 'stopped',
    live: { ...kFigures, elsewhere: true } }),
  record({ id: 'e000000000000000', name: 'error', status: 'error',
    error_msg: 'dial tcp 1.2.3.4:7000: Connection refused',
    error_hint: '服务器拒绝了连接：请检查地址和端口，并确认服务端正在运行。' }),
  record({ id: 'f000000000000000', name: 'starting', status: 'starting' }),
  record({ id: '1000000000000000', name: 'waiting', status: 'waiting', auto_start: true }),
  record({ id: '2000000000000000', name: 'other', status: 'paused' }),
];

test('axe finds no violation in any state of the page, light or dark', async () => {
  const states = [
    { name: 'empty list', configs: [] },
    { name: 'every card state', configs: kEveryState },
    { name: 'add dialog', configs: [], open: (page) => page.click('text=+ 添加第一个代理') },
    {
      name: 'edit dialog', configs: [record({ proto: 'tcp', proxy_port: '18080' })],
      open: (page) => page.locator('.proxy-card').getByText('编辑').click(),
    },
  ];
  for (const colorScheme of ['light', 'dark']) {
    for (const state of states) {
      const { page, errors } = await openPage({ configs: state.configs, colorScheme });
      await page.waitForSelector(state.configs.length ? '.proxy-card' : '#emptyState');
      await state.open?.(page);
      assert.deepEqual(await axeViolations(page), [], `${state.name}, ${colorScheme}`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  }
});

// The relative luminance of a computed rgb() colour.
function luminance(colour) {
  const [r, g, b] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map((part) => {
    const value = Number(part) / 255;
    return value <= 0.03928 ? value / 12.92 : ((value + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

test('the page, its cards and the dialog follow the dark preference', async () => {
  const { page } = await openPage({ configs: [record()] });
  const backgrounds = () => page.evaluate(() => ['body', '.proxy-card', '.dialog', '#configName',
    '#proto'].map((selector) => getComputedStyle(document.querySelector(selector)).backgroundColor));
  const light = await backgrounds();
  assert.deepEqual(light.map(luminance).map((value) => value > 0.8), [true, true, true, true, true]);
  await page.emulateMedia({ colorScheme: 'dark' });
  const dark = await backgrounds();
  assert.deepEqual(dark.map(luminance).map((value) => value < 0.05), [true, true, true, true, true],
    dark.join(' '));
  await page.close();
});

test('with forced colours every control, badge and error box keeps a visible boundary', async () => {
  const { page } = await openPage({ configs: kEveryState, pausedClock: true });
  await page.emulateMedia({ forcedColors: 'active' });
  const bare = async () => page.evaluate(() => [...document.querySelectorAll(
    '.btn, .proxy-status, .error-msg, input[type="text"], input[type="password"], select')]
    .filter((node) => node.offsetParent !== null)
    .filter((node) => {
      const style = getComputedStyle(node);
      return style.borderTopStyle === 'none' || parseFloat(style.borderTopWidth) < 1;
    })
    .map((node) => `${node.className || node.id} ${node.textContent.trim()}`));
  assert.deepEqual(await bare(), []);
  await page.click('text=+ 添加代理');
  await page.selectOption('#proto', 'tcp');
  assert.deepEqual(await bare(), []);
  await page.close();
});

test('fields are named by their labels, the dialog by its title, each card by its name',
  async () => {
    const { page } = await openPage({ configs: [record({ name: 'web', status: 'running' })] });
    const group = page.getByRole('group', { name: 'web' });
    assert.equal(await group.count(), 1);
    const described = await group.getByRole('button').evaluateAll((buttons) => buttons.map(
      (button) => `${button.textContent} ${document.getElementById(
        button.getAttribute('aria-describedby'))?.textContent}`));
    assert.deepEqual(described, ['停止 web', '编辑 web', '日志 web', '复制 web', '删除 web']);

    await page.click('text=+ 添加代理');
    const dialog = page.getByRole('dialog', { name: '添加代理' });
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    await page.selectOption('#proto', 'udp');
    const labelled = [['名称', 'configName'], ['服务器地址 (IP:控制端口)', 'serverAddr'],
      ['隧道端口', 'tunnelAddr'], ['本地地址 (IP:端口)', 'localAddr'], ['子域名', 'subdomain'],
      ['协议', 'proto'], ['公网端口 (TCP/UDP必填)', 'proxyPort'], ['认证密钥', 'auth'],
      ['启动时自动连接', 'autoStart'], ['断线自动重连', 'reconnect']];
    for (const [label, id] of labelled) {
      assert.equal(await dialog.getByLabel(label, { exact: true }).getAttribute('id'), id, label);
    }
    await page.close();
  });

test('a card\'s change of state is announced; the first listing announces nothing', async () => {
  const { page } = await openPage({
    configs: [record({ name: 'web' }), record({ id: 'b000000000000000', name: 'api' })],
    pausedClock: true,
  });
  await page.waitForSelector('.proxy-card');
  const announced = () => page.textContent('#announcer');
  assert.equal(await announced(), '');
  await page.evaluate(() => {
    fake.configs[0].status = 'running';
  });
  await page.clock.runFor(3000);
  assert.equal(await announced(), 'web: 运行中');
  await page.evaluate(() => {
    fake.configs[0].status = 'reconnecting';
    fake.configs[0].error_msg = 'read message: EOF';
    fake.configs[0].error_hint = '连接被服务器关闭。';
  });
  await page.clock.runFor(3000);
  assert.equal(await announced(), 'web: 重连中。连接被服务器关闭。');
  await page.close();
});

test('an error keeps its exact text, with its explanation in an element of its own', async () => {
  const hint = '服务器拒绝了连接：请检查地址和端口，并确认服务端正在运行。';
  const rows = [
    [{ error_msg: 'dial tcp 1.2.3.4:7000: Connection refused', error_hint: hint },
      ['dial tcp 1.2.3.4:7000: Connection refused', hint]],
    [{ error_msg: 'something nobody foresaw' }, ['something nobody foresaw', null]],
    [{ error_msg: '<b>x</b>', error_hint: '<i>y</i>' }, ['<b>x</b>', '<i>y</i>']],
    // An explanation without an error has nothing to explain.
    [{ error_msg: '', error_hint: hint }, [null, null]],
  ];
  const configs = rows.map(([fields], index) =>
    record({ id: `00000000000000${String(index).padStart(2, '0')}`, status: 'error', ...fields }));
  const { page } = await openPage({ configs, policy: false });
  await page.waitForSelector('.proxy-card');
  const shown = await page.$$eval('.proxy-card', (cards) => cards.map((card) => [
    card.querySelector('.error-msg')?.textContent ?? null,
    card.querySelector('.error-hint')?.textContent ?? null,
  ]));
  assert.deepEqual(shown, rows.map(([, expected]) => expected));
  assert.equal(await page.locator('.proxy-card b, .proxy-card i').count(), 0, 'no markup');
  await page.close();
});

// The page's focus, described: the text of the focused element and the id of its card.
function focused(page) {
  return page.evaluate(() => [document.activeElement.textContent.trim(),
    document.activeElement.closest('.proxy-card')?.dataset.id ?? null]);
}

test('adding the first configuration by keyboard leaves the focus on its 启动', async () => {
  const { page } = await openPage();
  await page.waitForSelector('#addFirstButton');
  await page.focus('#addFirstButton');
  await page.keyboard.press('Enter');
  for (const value of ['web', '1.2.3.4:7000']) {
    await page.keyboard.type(value);
    await page.keyboard.press('Tab');
  }
  await page.keyboard.press('Tab');
  await page.keyboard.type('127.0.0.1:8080');
  await page.keyboard.press('Tab');
  await page.keyboard.type('myapp');
  await page.evaluate((added) => {
    fake.configs = [added];
  }, record({ id: 'feedfacefeedface', name: 'web' }));
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.proxy-card') !== null);
  assert.equal((await calls(page, 'AddConfig')).length, 1);
  assert.deepEqual(await focused(page), ['启动', 'feedfacefeedface']);
  await page.close();
});

test('deleting a card leaves the focus on the next card, or on the empty list\'s button',
  async () => {
    const [a, b] = ['aaaaaaaaaaaaaaaa', 'bbbbbbbbbbbbbbbb'].map((id) => record({ id }));
    const { page } = await openPage({ configs: [a, b], confirm: true });
    await page.waitForSelector('.proxy-card');
    const rows = [{ remaining: [b], focus: ['启动', b.id] }, { remaining: [], focus: ['+ 添加第一个代理', null] }];
    for (const row of rows) {
      await page.evaluate((remaining) => {
        fake.configs = remaining;
      }, row.remaining);
      await page.locator('.proxy-card').first().getByText('删除').focus();
      await page.keyboard.press('Enter');
      await until(page, (count) => document.querySelectorAll('.proxy-card').length === count ||
        (count === 0 && getComputedStyle(document.getElementById('proxyList')).display === 'none'),
      row.remaining.length);
      assert.deepEqual(await focused(page), row.focus);
    }
    await page.close();
  });

test('a button that waits for its answer gets the focus back once it comes', async () => {
  for (const [status, operation, key] of [['stopped', 'StartProxy', 'Enter'],
    ['running', 'StopProxy', 'Space']]) {
    const { page } = await openPage({ configs: [record({ status })] });
    await page.waitForSelector('.proxy-card');
    await page.evaluate((name) => fake.hold.push(name), operation);
    await page.locator('.proxy-actions button').first().focus();
    await page.keyboard.press(key);
    await until(page, (name) => fake.held.length === 1 && fake.calls.at(-1).name === name,
      operation);
    await page.evaluate(() => fake.release());
    await until(page, () => !document.querySelector('.proxy-actions button').disabled);
    assert.deepEqual(await focused(page), [status === 'stopped' ? '启动' : '停止',
      '0123456789abcdef'], operation);
    await page.close();
  }
});

test('Tab and Shift+Tab go round the page and never leave it', async () => {
  const configs = [record({ id: 'aaaaaaaaaaaaaaaa' }), record({ id: 'bbbbbbbbbbbbbbbb' })];
  const { page } = await openPage({ configs });
  await page.waitForSelector('.proxy-card');
  // Whether the page itself kept a Tab from leaving: the browser's own move is not relied on.
  await page.evaluate(() => document.addEventListener('keydown', (event) => {
    window.lastTabKept = event.defaultPrevented;
  }));
  await page.locator('.proxy-card').last().getByText('删除').focus();
  await page.keyboard.press('Tab');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, window.lastTabKept]),
    ['appAutoStart', true]);
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(page), ['删除', 'bbbbbbbbbbbbbbbb']);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'appAutoStart');

  // WebKitGTK's Shift+Tab: the key unnamed, the physical key Tab. In the page and in the dialog.
  const gtkShiftTab = () => page.evaluate(() => {
    const event = new KeyboardEvent('keydown', {
      key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true,
    });
    document.activeElement.dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(await gtkShiftTab(), true);
  assert.deepEqual(await focused(page), ['删除', 'bbbbbbbbbbbbbbbb']);
  await page.locator('.proxy-card').first().getByText('编辑').click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'configName');
  assert.equal(await gtkShiftTab(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'saveButton');
  await page.close();
});

test('at 200 % zoom in an 800×600 window the cards and the dialog reflow without clipping',
  async () => {
    // Twice the zoom is half the CSS pixels.
    const viewport = { width: 400, height: 300 };
    const { page } = await openPage({ configs: kEveryState, viewport, pausedClock: true });
    await page.waitForSelector('.proxy-card');
    const clipped = (containerSelector, partSelector) => page.evaluate(([outer, inner]) => {
      const found = [];
      for (const container of document.querySelectorAll(outer)) {
        const edge = container.getBoundingClientRect();
        for (const part of container.querySelectorAll(inner)) {
          const box = part.getBoundingClientRect();
          if (part.offsetParent !== null && (box.left < edge.left - 0.5 ||
            box.right > edge.right + 0.5 || part.scrollWidth > part.clientWidth + 1)) {
            found.push(`${part.className || part.id || part.tagName} ${part.textContent.slice(0, 20)}`);
          }
        }
      }
      return found;
    }, [containerSelector, partSelector]);
    assert.deepEqual(await clipped('header', '*'), []);
    assert.deepEqual(await clipped('.proxy-card', '*'), []);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);

    await page.locator('.proxy-card').first().getByText('编辑').click();
    await page.selectOption('#proto', 'tcp');
    assert.deepEqual(await clipped('#dialog .dialog', 'input, select, label, button, h2'), []);
    const panel = await page.locator('#dialog .dialog').boundingBox();
    assert.ok(panel.x >= 0 && panel.y >= 0 && panel.x + panel.width <= viewport.width + 0.5 &&
      panel.y + panel.height <= viewport.height + 0.5, JSON.stringify(panel));
    await page.close();
  });

test('starting and stopping a card moves none of the buttons', async () => {
  const below = record({ id: 'bbbbbbbbbbbbbbbb', name: 'below' });
  const { page } = await openPage({ configs: [record(), below], pausedClock: true });
  await page.waitForSelector('.proxy-card');
  const positions = () => page.$$eval('.proxy-actions button', (buttons) => buttons.map((button) => {
    const box = button.getBoundingClientRect();
    return [box.x, box.y, box.width, box.height].map(Math.round).join(',');
  }));
  const stopped = await positions();
  for (const change of [{ status: 'running' }, { status: 'running', live: kFigures },
    { status: 'stopped', live: undefined }]) {
    await page.evaluate((next) => {
      Object.assign(fake.configs[0], next);
    }, change);
    await page.clock.runFor(3000);
    assert.deepEqual(await positions(), stopped, JSON.stringify(change));
  }
  await page.close();
});
