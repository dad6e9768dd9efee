'use strict';

// The list page: cards, empty state, escaping, the login-start switch and the refresh timer.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, calls, record } = require('./harness');

const openPage = usePageServerAndBrowser();

// What one card shows, read back from the page.
function readCards(page) {
  return page.$$eval('#proxyList .proxy-card', (cards) => cards.map((card) => {
    const badge = card.querySelector('.proxy-status');
    const style = getComputedStyle(badge);
    return {
      id: card.dataset.id,
      name: card.querySelector('.proxy-name').textContent,
      badge: badge.textContent,
      badgeClass: badge.className,
      badgeColours: [style.backgroundColor, style.color],
      info: [...card.querySelectorAll('.proxy-info > *')].map((item) => item.textContent),
      error: card.querySelector('.error-msg')?.textContent ?? null,
      buttons: [...card.querySelectorAll('.proxy-actions button')].map(
        (button) => `${button.textContent}|${button.className}`),
    };
  }));
}

const kFixedInfo = ['服务器: 1.2.3.4:7000', '本地: 127.0.0.1:8080', '子域名: myapp'];
const kStartButtons = ['启动|btn btn-success btn-sm', '编辑|btn btn-secondary btn-sm',
  '日志|btn btn-secondary btn-sm', '复制|btn btn-secondary btn-sm',
  '删除|btn btn-secondary btn-sm'];

test('each record becomes a card showing its state, details and actions', async () => {
  const rows = [
    {
      record: { status: 'running', proto: 'tcp+udp', proxy_port: '18080', auto_start: true },
      badge: '运行中', colours: ['rgb(232, 245, 233)', 'rgb(46, 125, 50)'],
      info: [...kFixedInfo, '协议: TCP+UDP', '公网端口: 18080', '自动连接: 是'],
      buttons: ['停止|btn btn-danger btn-sm', ...kStartButtons.slice(1)],
    },
    {
      record: { status: 'stopped', proto: 'http', proxy_port: '8080' },
      badge: '已停止', colours: ['rgb(240, 240, 240)', 'rgb(109, 109, 109)'],
      info: [...kFixedInfo, '协议: HTTP', '公网端口: 8080'], buttons: kStartButtons,
    },
    {
      record: { status: 'stopped', proto: 'udp', error_msg: 'dial tcp: connection refused' },
      badge: '已停止', colours: ['rgb(240, 240, 240)', 'rgb(109, 109, 109)'],
      info: [...kFixedInfo, '协议: UDP'], error: 'dial tcp: connection refused',
      buttons: kStartButtons,
    },
    {
      record: { status: 'waiting', proto: 'tcp', auto_start: true },
      badge: '等待网络', colours: ['rgb(227, 242, 253)', 'rgb(21, 101, 192)'],
      info: [...kFixedInfo, '协议: TCP', '自动连接: 是'], buttons: kStartButtons,
    },
    {
      record: { status: 'paused', proto: undefined, error_msg: '' },
      badge: 'paused', colours: ['rgba(0, 0, 0, 0)', 'rgb(51, 51, 51)'],
      info: [...kFixedInfo, '协议: '], buttons: kStartButtons,
    },
  ];
  const configs = rows.map((row, index) =>
    record({ id: `00000000000000a${index}`, name: `n${index}`, ...row.record }));
  const { page, errors } = await openPage({ configs });

  const cards = await readCards(page);
  assert.equal(cards.length, rows.length);
  rows.forEach((row, index) => {
    assert.deepEqual(cards[index], {
      id: `00000000000000a${index}`,
      name: `n${index}`,
      badge: row.badge,
      badgeClass: `proxy-status status-${row.record.status}`,
      badgeColours: row.colours,
      info: row.info,
      error: row.error ?? null,
      buttons: row.buttons,
    }, `status ${row.record.status}`);
  });
  assert.equal(await page.isVisible('#emptyState'), false);
  assert.deepEqual(errors, [], 'the page runs under a policy allowing only its own files');
  await page.close();
});

test('an empty listing shows the empty state, and a later listing brings the cards back',
  async () => {
    const { page } = await openPage({ configs: [] });
    assert.equal(await page.isVisible('#proxyList'), false);
    assert.equal(await page.isVisible('#emptyState'), true);
    assert.equal(await page.textContent('#emptyState p'), '暂无代理配置');
    assert.equal(await page.textContent('#emptyState button'), '+ 添加第一个代理');

    await page.evaluate(async () => {
      fake.configs = [{ id: 'aaaaaaaaaaaaaaaa', name: 'back', status: 'stopped' }];
      await loadConfigs();
    });
    assert.equal(await page.isVisible('#emptyState'), false);
    assert.equal(await page.isVisible('#proxyList'), true);
    assert.deepEqual((await readCards(page)).map((card) => card.name), ['back']);

    await page.evaluate(async () => {
      fake.configs = [];
      await loadConfigs();
    });
    await page.click('#emptyState button');
    assert.equal(await page.isVisible('#dialog'), true, 'the empty state button opens the dialog');
    await page.close();
  });

test('record values never become markup or script', async () => {
  const hostile = '<img src=x onerror="window.hacked=1"><b>&amp;</b>';
  const ids = [`x' onmouseover='window.hacked=1' data-x='`, '"><img src=x onerror=window.hacked=1>'];
  const statuses = [`x' onmouseover='window.hacked=1`, '"><img src=x onerror=window.hacked=1>'];
  const configs = ids.map((id, index) => record({
    id,
    status: statuses[index],
    name: `a < b & c > d ${hostile}`,
    server_addr: hostile,
    local_addr: '<i>local</i>',
    subdomain: '<script>window.hacked=1</script>',
    proto: '<u>tcp</u>',
    proxy_port: hostile,
    error_msg: `failed: ${hostile}`,
  }));
  const { page } = await openPage({ configs, policy: false });

  const cards = await readCards(page);
  assert.deepEqual(cards.map((card) => card.id), ids);
  assert.deepEqual(cards.map((card) => card.badge), statuses);
  for (const card of cards) {
    assert.equal(card.name, `a < b & c > d ${hostile}`);
    assert.equal(card.error, `failed: ${hostile}`);
    assert.deepEqual(card.info, [`服务器: ${hostile}`, '本地: <i>local</i>',
      '子域名: <script>window.hacked=1</script>', '协议: <U>TCP</U>', `公网端口: ${hostile}`]);
  }
  assert.equal(await page.$$eval('#proxyList img, #proxyList b, #proxyList i, #proxyList u, ' +
    '#proxyList script', (found) => found.length), 0);
  assert.equal(await page.$$eval('#proxyList [onmouseover], #proxyList [onclick]',
    (found) => found.length), 0);

  for (const selector of ['.proxy-card', '.proxy-status', '.proxy-actions button']) {
    for (const target of await page.$$(`#proxyList ${selector}`)) {
      await target.hover();
    }
  }
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  // The buttons still act on the exact id, however odd it is.
  await page.locator('.proxy-card').nth(1).getByText('启动').click();
  await page.locator('.proxy-card').nth(1).getByText('编辑').click();
  assert.deepEqual((await calls(page, 'StartProxy')).map((call) => call.args), [[ids[1]]]);
  assert.equal(await page.inputValue('#configId'), ids[1]);
  await page.close();
});

test('the login-start switch shows the stored state, and a failed read leaves it unticked',
  async () => {
    const rows = [
      { options: { autoStart: true }, checked: true },
      { options: { autoStart: false }, checked: false },
      { options: { autoStart: true, fail: { GetAutoStartEnabled: 'access denied' } },
        checked: false },
    ];
    for (const row of rows) {
      const { page, boxes } = await openPage({ configs: [record()], ...row.options });
      await page.waitForFunction(() => fake.calls.some((c) => c.name === 'GetAutoStartEnabled'));
      assert.equal(await page.isChecked('#appAutoStart'), row.checked, JSON.stringify(row));
      assert.equal((await readCards(page)).length, 1, 'the list loads either way');
      assert.deepEqual(boxes, []);
      await page.close();
    }
  });

test('the list refreshes 3000 ms after the first listing and every 3000 ms after', async () => {
  const { page } = await openPage({ configs: [record()], pausedClock: true });
  const listings = async () => (await calls(page, 'ListConfigsIfChanged')).length;
  assert.equal(await listings(), 1);
  await page.clock.runFor(2999);
  assert.equal(await listings(), 1);
  await page.clock.runFor(1);
  assert.equal(await listings(), 2);
  await page.clock.runFor(6000);
  assert.equal(await listings(), 4);
  await page.close();
});

// Idle costs nothing: a refresh asks with the version it drew, and an answer without records
// leaves the page as it stands.
test('a refresh that finds nothing new changes nothing in the page', async () => {
  const { page } = await openPage({ configs: [record(), record({ id: 'b000000000000000' })],
    pausedClock: true });
  await page.evaluate(() => {
    window.mutations = 0;
    new MutationObserver((found) => {
      window.mutations += found.length;
    }).observe(document.body, { subtree: true, childList: true, attributes: true,
      characterData: true });
  });
  await page.clock.runFor(6000);
  const listings = await calls(page, 'ListConfigsIfChanged');
  assert.deepEqual(listings.map((call) => call.args),
    [[''], ...Array(2).fill([JSON.stringify([record(), record({ id: 'b000000000000000' })])])]);
  assert.equal(await page.evaluate(() => window.mutations), 0);

  await page.evaluate(() => {
    fake.configs[1].name = 'renamed';
  });
  await page.clock.runFor(3000);
  assert.deepEqual((await readCards(page)).map((card) => card.name), ['dev', 'renamed']);
  await page.close();
});

test('a failed first listing is shown in the list area until a listing succeeds', async () => {
  const { page, boxes } = await openPage({
    configs: [record()],
    fail: { ListConfigsIfChanged: 'not ready' },
    pausedClock: true,
  });
  const listArea = () => page.evaluate(() => ({
    text: document.getElementById('proxyList').innerText.trim(),
    cards: document.querySelectorAll('.proxy-card').length,
    empty: getComputedStyle(document.getElementById('emptyState')).display,
  }));
  assert.deepEqual(await listArea(),
    { text: '加载失败: Error: not ready', cards: 0, empty: 'none' });

  await page.evaluate(() => {
    fake.fail.ListConfigsIfChanged = 'still starting';
  });
  await page.clock.runFor(3000);
  assert.equal((await calls(page, 'ListConfigsIfChanged')).length, 2, 'the timer keeps trying');
  assert.deepEqual(await listArea(),
    { text: '加载失败: Error: still starting', cards: 0, empty: 'none' });

  await page.evaluate(() => {
    delete fake.fail.ListConfigsIfChanged;
  });
  await page.clock.runFor(3000);
  assert.equal((await readCards(page)).map((card) => card.name).join(), 'dev');
  assert.equal(await page.isVisible('.list-error'), false);

  await page.evaluate(() => {
    fake.fail.ListConfigsIfChanged = 'gone';
  });
  await page.clock.runFor(6000);
  assert.equal((await calls(page, 'ListConfigsIfChanged')).length, 5, 'the refresh goes on every 3000 ms');
  assert.equal((await readCards(page)).length, 1, 'a later failure keeps the cards');
  assert.equal(await page.isVisible('.list-error'), false);
  assert.deepEqual(boxes, []);
  await page.close();
});

test('a later failed listing keeps the last cards', async () => {
  const { page } = await openPage({ configs: [record()], pausedClock: true });
  await page.evaluate(() => {
    fake.fail.ListConfigsIfChanged = 'gone';
  });
  await page.clock.runFor(3000);
  assert.equal((await calls(page, 'ListConfigsIfChanged')).length, 2);
  assert.equal((await readCards(page)).length, 1);
  await page.close();
});

// Clicks and focus on the cards survive listings: a card whose record did not change is the
// same element afterwards, a changed one is updated where it stands.
test('a refresh between a button press and its release still clicks the button', async () => {
  const { page } = await openPage({ configs: [record()], pausedClock: true });
  const start = page.locator('.proxy-card').getByText('启动');
  const box = await start.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(3000);
  assert.equal((await calls(page, 'ListConfigsIfChanged')).length, 2);
  await page.mouse.up();
  assert.deepEqual((await calls(page, 'StartProxy')).map((call) => call.args),
    [['0123456789abcdef']]);
  await page.close();
});

test('a listing keeps unchanged cards and the focus, updates changed ones and follows the order',
  async () => {
    const ids = ['aaaaaaaaaaaaaaaa', 'bbbbbbbbbbbbbbbb', 'cccccccccccccccc', 'dddddddddddddddd'];
    const [a, b, c, d] = ids.map((id, index) => record({ id, name: `n${index}` }));
    const { page } = await openPage({ configs: [a, b, c], pausedClock: true });
    await page.evaluate(() => document.querySelectorAll('.proxy-card').forEach((card) => {
      card.marker = card.dataset.id;
    }));
    await page.locator('.proxy-card').nth(1).getByText('删除').focus();

    await page.evaluate((next) => {
      fake.configs = next;
    }, [d, { ...b, status: 'running', error_msg: 'lost', auto_start: true }, c]);
    await page.clock.runFor(3000);

    assert.deepEqual(await readCards(page), [
      { ...(await cardOf(d)), id: ids[3], name: 'n3' },
      {
        ...(await cardOf(b)), badge: '运行中', badgeClass: 'proxy-status status-running',
        badgeColours: ['rgb(232, 245, 233)', 'rgb(46, 125, 50)'],
        info: [...(await cardOf(b)).info, '自动连接: 是'], error: 'lost',
        buttons: ['停止|btn btn-danger btn-sm', ...(await cardOf(b)).buttons.slice(1)],
      },
      await cardOf(c),
    ]);
    assert.deepEqual(await page.$$eval('.proxy-card', (cards) => cards.map((card) => card.marker)),
      [undefined, ids[1], ids[2]], 'the changed and the unchanged card stay the same elements');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.textContent,
      document.activeElement.closest('.proxy-card')?.dataset.id]), ['删除', ids[1]]);

    await page.getByRole('button', { name: '停止', exact: true }).click();
    assert.deepEqual((await calls(page, 'StopProxy')).map((call) => call.args), [[ids[1]]]);
    await page.close();

    // What a card for this record alone looks like, drawn from scratch.
    async function cardOf(config) {
      const single = await openPage({ configs: [config] });
      const [drawn] = await readCards(single.page);
      await single.page.close();
      return drawn;
    }
  });

test('long values wrap inside their card, the badge stays on one line, the error box has room', async () => {
  const long = (text) => text.repeat(30);
  const configs = [
    record({ id: 'aaaaaaaaaaaaaaaa', name: 'short', status: 'stopped' }),
    record({
      id: 'bbbbbbbbbbbbbbbb', name: long('very-long-name-'), server_addr: long('host') + ':7000',
      local_addr: long('127.0.0.1'), subdomain: long('sub'), proto: 'tcp',
      proxy_port: long('9'), error_msg: long('unbroken'), status: 'stopped',
    }),
  ];
  for (const viewport of [{ width: 800, height: 600 }, { width: 500, height: 600 }]) {
    const { page } = await openPage({ configs, viewport });
    const layout = await page.evaluate(() => {
      const list = document.getElementById('proxyList');
      const cards = [...list.querySelectorAll('.proxy-card')];
      const outside = [];
      for (const card of cards) {
        const edge = card.getBoundingClientRect();
        for (const part of card.querySelectorAll('*')) {
          const box = part.getBoundingClientRect();
          if (box.left < edge.left || box.right > edge.right) {
            outside.push(`${card.dataset.id} ${part.className || part.tagName}`);
          }
        }
      }
      const withError = cards[1];
      const gap = (upper, lower) => Math.round(lower.getBoundingClientRect().top -
        upper.getBoundingClientRect().bottom);
      return {
        listScrolls: list.scrollWidth > list.clientWidth,
        outside,
        errorSpacing: [
          gap(withError.querySelector('.proxy-info'), withError.querySelector('.error-msg')),
          gap(withError.querySelector('.error-msg'), withError.querySelector('.proxy-actions')),
        ],
        badgeHeights: cards.map((card) => card.querySelector('.proxy-status').offsetHeight),
      };
    });
    const name = `${viewport.width} px`;
    assert.equal(layout.listScrolls, false, name);
    assert.deepEqual(layout.outside, [], name);
    assert.equal(layout.badgeHeights[1], layout.badgeHeights[0], `${name}: the badge wraps`);
    assert.deepEqual(layout.errorSpacing, [12, 12], `${name}: the error box's space above, below`);
    await page.close();
  }
});
