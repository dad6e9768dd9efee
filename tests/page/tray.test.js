'use strict';

// The header's close-to-tray setting: offered only where the shell has the tray's operations,
// with a note while it is on and no tray host shows the icon.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePageServerAndBrowser, until, calls } = require('./harness');
const { axeViolations } = require('./accessibility');

const openPage = usePageServerAndBrowser();

function readSetting(page) {
  return page.evaluate(() => ({
    shown: !document.getElementById('closeToTrayToggle').hidden,
    checked: document.getElementById('closeToTray').checked,
    note: !document.getElementById('closeToTrayNote').hidden,
  }));
}

test('a shell without the tray keeps the setting hidden and is never asked for it', async () => {
  const { page, errors } = await openPage();
  assert.deepEqual(await readSetting(page), { shown: false, checked: false, note: false });
  assert.equal(await page.isVisible('#closeToTrayToggle'), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the setting shows what the shell says', async () => {
  const rows = [
    { name: 'off, tray there', given: { enabled: false, available: true },
      seen: { shown: true, checked: false, note: false } },
    { name: 'on, tray there', given: { enabled: true, available: true },
      seen: { shown: true, checked: true, note: false } },
    { name: 'on, no tray host', given: { enabled: true, available: false },
      seen: { shown: true, checked: true, note: true } },
    // Off, there is no icon for a host to show: nothing to explain.
    { name: 'off, no tray host', given: { enabled: false, available: false },
      seen: { shown: true, checked: false, note: false } },
  ];
  for (const row of rows) {
    const { page, errors } = await openPage({ closeToTray: row.given });
    await until(page, () => !document.getElementById('closeToTrayToggle').hidden);
    assert.deepEqual(await readSetting(page), row.seen, row.name);
    assert.equal(await page.isVisible('#closeToTrayNote'), row.seen.note, row.name);
    assert.deepEqual(errors, [], row.name);
    await page.close();
  }
});

test('ticking the setting stores it; a refused store says why and shows it as it was', async () => {
  const { page } = await openPage({ closeToTray: { enabled: false, available: true } });
  await until(page, () => !document.getElementById('closeToTrayToggle').hidden);
  await page.click('#closeToTray');
  await until(page, () => fake.calls.filter((call) => call.name === 'GetCloseToTray').length === 2);
  assert.deepEqual((await calls(page, 'SetCloseToTray')).map((call) => call.args), [[true]]);
  await page.close();

  const refused = await openPage({
    closeToTray: { enabled: false, available: true },
    fail: { SetCloseToTray: 'save settings: permission denied' },
  });
  await until(refused.page, () => !document.getElementById('closeToTrayToggle').hidden);
  await refused.page.click('#closeToTray');
  await until(refused.page,
    () => fake.calls.filter((call) => call.name === 'GetCloseToTray').length === 2);
  assert.equal((await readSetting(refused.page)).checked, false);
  assert.deepEqual(refused.boxes, [{ type: 'alert', message: '设置失败: Error: save settings: permission denied' }]);
  await refused.page.close();
});

test('axe finds no violation in the shown setting and its note, light or dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const { page, errors } = await openPage({
      closeToTray: { enabled: true, available: false },
      colorScheme,
    });
    await until(page, () => !document.getElementById('closeToTrayNote').hidden);
    assert.deepEqual(await axeViolations(page), [], colorScheme);
    assert.deepEqual(errors, [], colorScheme);
    await page.close();
  }
});
