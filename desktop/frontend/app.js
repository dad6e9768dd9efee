'use strict';

// ---- Back end -------------------------------------------------------------------------------
// The window shell injects `App` before this script runs; every method returns a promise that
// rejects with an Error whose message is the operation's error text.

const backend = {
  // { version, records }, without records while the listing is still the one of version.
  listConfigsIfChanged: (version) => App.ListConfigsIfChanged(version),
  addConfig: (fields) => App.AddConfig(...fields),
  // opened: the fields as the dialog showed them, so that the service sets only what changed.
  updateConfig: (id, fields, opened) => App.UpdateConfig(id, ...fields, ...opened),
  deleteConfig: (id) => App.DeleteConfig(id),
  startProxy: (id) => App.StartProxy(id),
  stopProxy: (id) => App.StopProxy(id),
  setAutoStart: (id, enabled) => App.SetAutoStart(id, enabled),
  setReconnect: (id, enabled) => App.SetReconnect(id, enabled),
  getAutoStartEnabled: () => App.GetAutoStartEnabled(),
  setAppAutoStart: (enabled) => App.SetAppAutoStart(enabled),
  duplicateConfig: (id) => App.DuplicateConfig(id),
  exportConfigs: (ids) => App.ExportConfigs(JSON.stringify(ids)),
  importConfigs: (text) => App.ImportConfigs(text),
  testConnection: (id, fields) => App.TestConnection(id, ...fields),
  // The desktop's file chooser, where the window offers one: each answers null when cancelled.
  hasFileChooser: () => typeof App.SaveTextFile === 'function',
  saveTextFile: (suggestedName, text) => App.SaveTextFile(suggestedName, text),
  openTextFile: () => App.OpenTextFile(),
  // before and after are the cursors that earlier answers gave.
  readLog: (id, before) => (before === undefined ? App.ReadLog(id) : App.ReadLog(id, before)),
  followLog: (id, after) => App.FollowLog(id, after),
  // null, or { error, copy } while the configuration file could not be read.
  getLoadFailure: () => App.GetLoadFailure(),
};

// The tray's close setting, where the shell offers it: { enabled, available } in and a flag out;
// available says whether a tray host shows the icon, without which closing still ends the program
// (the note says so while the setting is on).
const trayBackend = typeof App.GetCloseToTray === 'function'
  ? { get: () => App.GetCloseToTray(), set: (enabled) => App.SetCloseToTray(enabled) }
  : null;

// ---- State ----------------------------------------------------------------------------------

const kRefreshIntervalMs = 3000;
const kRefreshAfterStartMs = 500;
const kRefreshAfterStopMs = 300;

// The badge text of each known status, and whether its card's first button stops the run
// rather than starting it. Any other status shows as itself, with the start button.
const kStatuses = {
  stopped: { text: '已停止', stoppable: false },
  running: { text: '运行中', stoppable: true },
  // An auto-connect waiting for the network; its card acts as a stopped one's.
  waiting: { text: '等待网络', stoppable: false },
  // A run flagged to reconnect that dropped and waits for its next try; stopping ends the tries.
  reconnecting: { text: '重连中', stoppable: true },
};

// A configuration that another copy of the program runs, while this one does not.
const kElsewhere = { text: '在其他程序运行', className: 'status-elsewhere' };

// Records of the last completed listing, in the order the back end gave them, and its version.
let configs = [];
let listedVersion = '';

// Whether any listing has completed; until one has, a failed listing is shown in the list area.
let listed = false;

// How many cards have been made, for their elements' ids.
let cardsMade = 0;

// The drawn cards, in list order: { id, record (its JSON, to tell a change), card, parts }.
let drawnCards = [];

// Ids whose start or stop call, or whose delete call, is waiting for its answer.
const pendingToggles = new Set();
const pendingDeletes = new Set();
let saving = false;

// Whether the user dismissed the notice of a configuration file that could not be read.
let loadFailureDismissed = false;

// The element that had the focus when the dialog opened; it gets it back on closing.
let dialogOpener = null;

// What the edit dialog showed when it opened: { fields, autoStart }; null for an add. A save
// changes only what the user changed from these, so a change made meanwhile elsewhere stays.
let dialogOpened = null;

// The dialog's eight field inputs, in the order of the back end's arguments.
const kFieldInputs = ['configName', 'serverAddr', 'tunnelAddr', 'localAddr', 'subdomain', 'proto',
  'proxyPort', 'auth'];

// ---- Drawing --------------------------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

function statusText(status) {
  return Object.hasOwn(kStatuses, status) ? kStatuses[status].text : status;
}

function isStoppable(status) {
  return Object.hasOwn(kStatuses, status) && kStatuses[status].stoppable;
}

// The run another copy of the program has of a record that does not run here; null otherwise.
function runElsewhere(config) {
  const live = config.live;
  const here = isStoppable(config.status) || config.status === 'waiting';
  return live && typeof live === 'object' && live.elsewhere === true && !here ? live : null;
}

// The figures of a record's run, here or elsewhere; null when it has none to show.
function liveFigures(config) {
  const live = config.live;
  if (!live || typeof live !== 'object') {
    return null;
  }
  return isStoppable(config.status) || runElsewhere(config) ? live : null;
}

// "980 B", "40 KB", "1.2 MB": one decimal below ten.
function formatBytes(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1023.5 && unit + 1 < units.length) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) {
    return `${Math.round(value)} B`;
  }
  return `${value < 9.95 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

function formatDuration(seconds) {
  if (seconds < 60) {
    return `${Math.max(0, Math.floor(seconds))} 秒`;
  }
  if (seconds < 3600) {
    return `${Math.floor(seconds / 60)} 分钟`;
  }
  if (seconds < 86400) {
    return `${Math.floor(seconds / 3600)} 小时`;
  }
  return `${Math.floor(seconds / 86400)} 天`;
}

// The quiet line under a running card's fields: visitors now and in all, the rate each way
// (↓ towards the local service, ↑ back from it) and how long it has been registered.
function liveLine(live) {
  const parts = [
    `访客 ${textOf(live.visitors_now)}`,
    `共 ${textOf(live.visitors_total)}`,
    `↓ ${formatBytes(live.rate_to_local)}/s ↑ ${formatBytes(live.rate_from_local)}/s`,
  ];
  const since = Date.parse(textOf(live.since));
  if (!Number.isNaN(since)) {
    parts.push(`已运行 ${formatDuration((Date.now() - since) / 1000)}`);
  }
  return parts.join(' · ');
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

// The local time of day of a moment, as HH:MM:SS.
function clockTime(milliseconds) {
  const moment = new Date(milliseconds);
  return [moment.getHours(), moment.getMinutes(), moment.getSeconds()]
    .map((part) => String(part).padStart(2, '0')).join(':');
}

function infoItem(label, value) {
  const item = element('div');
  item.append(element('span', 'label', label), ' ', element('span', 'value', textOf(value)));
  return item;
}

function actionButton(text, className, handler) {
  const button = element('button', 'btn ' + className + ' btn-sm', text);
  button.type = 'button';
  button.addEventListener('click', handler);
  return button;
}

// Builds an empty card for one id; fillCard gives it a record's content. The buttons live as
// long as the card, so a click or the focus survives every listing that keeps the card.
// Ids come from a file the user may edit or receive, so each button's id lives in its closure
// rather than in markup, and every record value goes in as text.
function newCard(id) {
  const card = element('div', 'proxy-card');
  card.dataset.id = id;
  cardsMade += 1;
  const nameId = `card-name-${cardsMade}`;
  const parts = {
    name: element('span', 'proxy-name'),
    badge: element('span'),
    info: element('div', 'proxy-info'),
    live: element('div', 'proxy-live'),
    error: element('div', 'error-msg'),
    hint: element('div', 'error-hint'),
    toggle: actionButton('', '', () => {
      if (isStoppable(drawn.status)) {
        stopProxy(id);
      } else {
        startProxy(id, drawn.elsewhere);
      }
    }),
    edit: actionButton('编辑', 'btn-secondary', () => editConfig(id)),
    remove: actionButton('删除', 'btn-secondary', () => deleteConfig(id)),
    duplicate: actionButton('复制', 'btn-secondary', () => duplicateConfig(id)),
    log: actionButton('日志', 'btn-secondary', () => openLogPanel(id)),
  };
  // Screen readers name the card by its name, and say it with each of its buttons.
  parts.name.id = nameId;
  card.setAttribute('role', 'group');
  card.setAttribute('aria-labelledby', nameId);
  for (const button of [parts.toggle, parts.edit, parts.log, parts.duplicate, parts.remove]) {
    button.setAttribute('aria-describedby', nameId);
  }
  const header = element('div', 'proxy-card-header');
  header.append(parts.name, parts.badge);
  const actions = element('div', 'proxy-actions');
  actions.append(parts.toggle, parts.edit, parts.log, parts.duplicate, parts.remove);
  card.append(header, parts.info, actions);
  const drawn = { id, record: null, status: '', elsewhere: false, card, parts };
  return drawn;
}

function fillCard(drawn, config) {
  const { card, parts } = drawn;
  const status = textOf(config.status);
  const before = drawn.status;
  drawn.status = status;
  parts.name.textContent = textOf(config.name);

  parts.badge.className = 'proxy-status';
  const elsewhere = runElsewhere(config);
  drawn.elsewhere = Boolean(elsewhere);
  if (elsewhere) {
    parts.badge.textContent = kElsewhere.text;
    parts.badge.classList.add(kElsewhere.className);
  } else {
    parts.badge.textContent = textOf(statusText(status));
    // A class token cannot hold whitespace; such a status just gets no colours of its own.
    if (!/\s/.test(status)) {
      parts.badge.classList.add('status-' + status);
    }
  }

  const items = [
    infoItem('服务器:', config.server_addr),
    infoItem('本地:', config.local_addr),
    infoItem('子域名:', config.subdomain),
    infoItem('协议:', textOf(config.proto).toUpperCase()),
  ];
  if (config.proxy_port) {
    items.push(infoItem('公网端口:', config.proxy_port));
  }
  if (config.auto_start) {
    items.push(infoItem('自动连接:', '是'));
  }
  if (status === 'reconnecting' && Number.isFinite(config.next_try_in)) {
    items.push(infoItem('下次重试:', clockTime(Date.now() + config.next_try_in * 1000)));
  }
  parts.info.replaceChildren(...items);

  const live = liveFigures(config);
  // A running card keeps the line's room until its first figures come, so that its buttons do
  // not move under the pointer when they do.
  const liveShown = Boolean(live) || status === 'running';
  if (liveShown) {
    parts.live.textContent = live ? liveLine(live) : '\u00a0';
    parts.live.title = live && elsewhere ? `进程 ${textOf(live.pid)}` : '';
    card.insertBefore(parts.live, parts.info.nextSibling);
  } else {
    parts.live.remove();
  }

  // What the error means, when the back end knows its cause; shown beside its own text.
  const explanation = config.error_msg && config.error_hint ? textOf(config.error_hint) : '';
  if (config.error_msg) {
    parts.error.textContent = textOf(config.error_msg);
    card.insertBefore(parts.error, (liveShown ? parts.live : parts.info).nextSibling);
  } else {
    parts.error.remove();
  }
  if (explanation) {
    parts.hint.textContent = explanation;
    parts.error.after(parts.hint);
  } else {
    parts.hint.remove();
  }
  if (before !== '' && before !== status) {
    announce(`${textOf(config.name)}: ${parts.badge.textContent}` +
      (explanation ? `。${explanation}` : ''));
  }

  const stoppable = isStoppable(status);
  parts.toggle.textContent = stoppable ? '停止' : '启动';
  parts.toggle.className = 'btn ' + (stoppable ? 'btn-danger' : 'btn-success') + ' btn-sm';
  markPending(drawn);
}

// Says a text through the live region; the same text again is said again.
function announce(text) {
  const region = byId('announcer');
  region.textContent = region.textContent === text ? `${text}\u00a0` : text;
}

// A button whose call is waiting for its answer takes no more clicks until it comes.
function markPending({ id, parts }) {
  parts.toggle.disabled = pendingToggles.has(id);
  parts.remove.disabled = pendingDeletes.has(id);
}

// A disabled button may lose the focus; it gets it back with its answer.
async function whilePending(pending, id, call) {
  const focus = focusPlace();
  pending.add(id);
  drawnCards.filter((drawn) => drawn.id === id).forEach(markPending);
  try {
    return await call();
  } finally {
    pending.delete(id);
    drawnCards.filter((drawn) => drawn.id === id).forEach(markPending);
    keepFocus(focus);
  }
}

// The time a card's run has run goes on even when no figure changed.
function tickLiveLine(drawn, config) {
  const live = liveFigures(config);
  if (live) {
    drawn.parts.live.textContent = liveLine(live);
  }
}

// Draws configs into the list, keyed by id: a card whose record did not change is left alone,
// a changed one is filled again, new ones are made and dropped ones removed, in list order.
function drawCards(list) {
  const reusable = new Map();
  for (const drawn of drawnCards) {
    if (!reusable.has(drawn.id)) {
      reusable.set(drawn.id, []);
    }
    reusable.get(drawn.id).push(drawn);
  }
  drawnCards = configs.map((config) => {
    const id = textOf(config.id);
    const record = JSON.stringify(config);
    const drawn = reusable.get(id)?.shift() ?? newCard(id);
    if (drawn.record !== record) {
      drawn.record = record;
      fillCard(drawn, config);
    } else {
      tickLiveLine(drawn, config);
    }
    return drawn;
  });

  const wanted = new Set(drawnCards.map((drawn) => drawn.card));
  for (const child of [...list.children]) {
    if (!wanted.has(child)) {
      child.remove();
    }
  }
  // Moving a node takes its focus away, so only cards out of place move.
  drawnCards.forEach((drawn, index) => {
    if (list.children[index] !== drawn.card) {
      list.insertBefore(drawn.card, list.children[index] ?? null);
    }
  });
}

function renderList() {
  const list = byId('proxyList');
  const empty = byId('emptyState');
  const focus = focusPlace();
  if (configs.length === 0) {
    list.style.display = 'none';
    empty.style.display = 'block';
  } else {
    list.style.display = 'flex';
    empty.style.display = 'none';
    drawCards(list);
  }
  keepFocus(focus);
}

// Where the focus is, for keepFocus: the element and, when it is in a card, the card's place.
function focusPlace() {
  const focused = document.activeElement;
  const card = focused?.closest?.('.proxy-card');
  return { focused, index: drawnCards.findIndex((drawn) => drawn.card === card) };
}

function isShown(node) {
  return node.isConnected && node.getClientRects().length > 0;
}

// When the focus was lost since focusPlace (its element removed, hidden or disabled meanwhile),
// gives it back to that element, or else to the card now in its place (or the last card), or to
// the empty list's button.
function keepFocus({ focused, index }) {
  const now = document.activeElement;
  if (!focused || focused === document.body || (now && now !== document.body && isShown(now))) {
    return;
  }
  if (isShown(focused) && !focused.disabled) {
    focused.focus();
    return;
  }
  const card = configs.length > 0 ? drawnCards[Math.min(index, drawnCards.length - 1)] : null;
  if (card) {
    card.parts.toggle.focus();
  } else {
    byId(configs.length === 0 ? 'addFirstButton' : 'addButton').focus();
  }
}

// The page's focusable controls outside the dialog, in order.
function pageControls() {
  return [...document.querySelector('.container').querySelectorAll('input, button')].filter(
    (control) => !control.disabled && isShown(control));
}

// Tab past the last control comes back to the first, and Shift+Tab the other way, so that the
// focus never leaves the page for the window around it.
function pageKeyDown(event) {
  if (!isTabKey(event) || event.altKey || event.ctrlKey || event.metaKey) {
    return;
  }
  const controls = pageControls();
  if (controls.length === 0) {
    return;
  }
  const index = controls.indexOf(document.activeElement);
  if (event.shiftKey && index <= 0) {
    event.preventDefault();
    controls[controls.length - 1].focus();
  } else if (!event.shiftKey && (index === -1 || index === controls.length - 1)) {
    event.preventDefault();
    controls[0].focus();
  }
}

// The notice above the list of a configuration file that could not be read: where it went wrong
// (its line and column when the error gives them) and where the next save keeps it.
function showLoadFailure(failure) {
  const notice = byId('loadFailure');
  const text = byId('loadFailureText');
  if (!failure || typeof failure !== 'object' || loadFailureDismissed) {
    notice.hidden = true;
    text.textContent = '';
    return;
  }
  const error = textOf(failure.error);
  const place = /line (\d+), column (\d+)/.exec(error);
  text.textContent = `配置文件无法读取（${place ? `第 ${place[1]} 行，第 ${place[2]} 列` : error}），` +
    `列表中没有它的配置。文件原样保留；下次保存时会先把它另存为 ${textOf(failure.copy)}。`;
  notice.hidden = false;
}

// Asks whether the configuration file failed to load; a failed question changes nothing.
async function refreshLoadFailure() {
  try {
    showLoadFailure(await backend.getLoadFailure());
  } catch {
    // The notice stays as it is.
  }
}

function dismissLoadFailure() {
  loadFailureDismissed = true;
  showLoadFailure(null);
  byId('addButton').focus();
}

// Until a listing has come back, the list area says why it is empty; the timer keeps asking.
function showListFailure(error) {
  if (listed) {
    return;
  }
  const list = byId('proxyList');
  list.replaceChildren(element('div', 'list-error', '加载失败: ' + String(error)));
  list.style.display = 'flex';
  byId('emptyState').style.display = 'none';
  drawnCards = [];
}

async function loadConfigs() {
  const answer = await backend.listConfigsIfChanged(listedVersion);
  listed = true;
  if (answer.version === listedVersion) {
    // Nothing new: the cards stand as drawn, but for their running time.
    configs.forEach((config, index) => tickLiveLine(drawnCards[index], config));
    return;
  }
  configs = answer.records;
  listedVersion = answer.version;
  renderList();
}

function refreshList() {
  loadConfigs().catch(showListFailure);
}

function isDialogOpen() {
  return byId('dialog').style.display === 'flex';
}

// While the dialog is open, nothing behind it takes focus or input.
function showDialog() {
  if (!isDialogOpen()) {
    dialogOpener = document.activeElement;
  }
  document.querySelector('.container').inert = true;
  clearTestReport();
  byId('dialog').style.display = 'flex';
  byId('dialogFields').scrollTop = 0;
  byId('configName').focus();
}

function closeDialog() {
  hidePanel('dialog');
}

// Hides one of the panels over the list (the dialog, export and import, the log), lets the list
// take input again and gives the focus back to the control that opened the panel.
function hidePanel(panelId) {
  byId(panelId).style.display = 'none';
  document.querySelector('.container').inert = false;
  const opener = dialogOpener;
  dialogOpener = null;
  if (opener && opener.isConnected && opener !== document.body) {
    opener.focus();
  }
}

// Shows a panel other than the dialog over the list, which takes no input meanwhile.
function showPanel(panelId) {
  dialogOpener = document.activeElement;
  document.querySelector('.container').inert = true;
  byId(panelId).style.display = 'flex';
}

function setSaving(value) {
  saving = value;
  byId('saveButton').disabled = value;
}

// Whether a key event is Tab or Shift+Tab. WebKitGTK names Shift+Tab "Unidentified" (its key is
// ISO_Left_Tab), so the physical key decides too.
function isTabKey(event) {
  return event.key === 'Tab' || event.code === 'Tab';
}

// Tab and Shift+Tab go round the dialog's controls; Escape closes it like 取消.
function dialogKeyDown(event) {
  if (event.key === 'Escape') {
    event.preventDefault();
    closeDialog();
    return;
  }
  if (!isTabKey(event)) {
    return;
  }
  const controls = [...byId('dialog').querySelectorAll('input, select, button')].filter(
    (control) => control.type !== 'hidden' && !control.disabled && control.offsetParent !== null);
  if (controls.length === 0) {
    return;
  }
  const first = controls[0];
  const last = controls[controls.length - 1];
  const inside = byId('dialog').contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

function toggleProxyPort() {
  byId('proxyPortGroup').style.display = byId('proto').value === 'http' ? 'none' : 'block';
}

function showAddDialog() {
  byId('dialogTitle').textContent = '添加代理';
  dialogOpened = null;
  for (const id of ['configId', 'configName', 'serverAddr', 'localAddr', 'subdomain',
    'proxyPort', 'auth']) {
    byId(id).value = '';
  }
  byId('tunnelAddr').value = '7001';
  byId('proto').value = 'http';
  byId('autoStart').checked = false;
  byId('reconnect').checked = false;
  toggleProxyPort();
  showDialog();
}

function editConfig(id) {
  const config = configs.find((candidate) => candidate.id === id);
  if (!config) {
    return;
  }
  byId('dialogTitle').textContent = '编辑代理';
  byId('configId').value = textOf(config.id);
  byId('configName').value = textOf(config.name);
  byId('serverAddr').value = textOf(config.server_addr);
  byId('tunnelAddr').value = textOf(config.tunnel_addr);
  byId('localAddr').value = textOf(config.local_addr);
  byId('subdomain').value = textOf(config.subdomain);
  // A value outside the list leaves nothing chosen, and an empty protocol is then saved.
  byId('proto').value = textOf(config.proto);
  byId('proxyPort').value = textOf(config.proxy_port);
  byId('auth').value = textOf(config.auth);
  byId('autoStart').checked = Boolean(config.auto_start);
  byId('reconnect').checked = Boolean(config.reconnect);
  dialogOpened = {
    fields: [config.name, config.server_addr, config.tunnel_addr, config.local_addr,
      config.subdomain, config.proto, config.proxy_port, config.auth].map(textOf),
    autoStart: Boolean(config.auto_start),
    reconnect: Boolean(config.reconnect),
  };
  toggleProxyPort();
  showDialog();
}

// ---- Actions --------------------------------------------------------------------------------

function refreshLater(milliseconds) {
  setTimeout(refreshList, milliseconds);
}

// The address a field holds ends in a port of digits above 65535, which a lookup would take
// modulo 65536 (a port alone for the tunnel address). A port name is left to the lookup.
function portOutOfRange(address) {
  const port = address.slice(address.lastIndexOf(':') + 1);
  return /^[0-9]+$/.test(port) && Number(port) > 65535;
}

const kAddressInputs = [['serverAddr', '服务器地址'], ['tunnelAddr', '隧道端口'],
  ['localAddr', '本地地址']];

async function saveConfig(event) {
  event.preventDefault();
  if (saving) {
    return;
  }
  for (const [fieldId, label] of kAddressInputs) {
    if (portOutOfRange(byId(fieldId).value)) {
      alert('保存失败: ' + label + ': 端口须在 0–65535 之间');
      return;
    }
  }
  const id = byId('configId').value;
  const fields = kFieldInputs.map((fieldId) => byId(fieldId).value);
  const autoStart = byId('autoStart').checked;
  // The switches are set only when they change, so a save sets nothing the user left alone.
  const reconnect = byId('reconnect').checked;
  const opened = dialogOpened;
  let addedId = null;
  setSaving(true);
  try {
    if (id !== '') {
      await backend.updateConfig(id, fields, opened.fields);
      if (autoStart !== opened.autoStart) {
        await backend.setAutoStart(id, autoStart);
      }
      if (reconnect !== opened.reconnect) {
        await backend.setReconnect(id, reconnect);
      }
    } else {
      const newId = await backend.addConfig(fields);
      await backend.setAutoStart(newId, autoStart);
      if (reconnect) {
        await backend.setReconnect(newId, true);
      }
      addedId = newId;
    }
    closeDialog();
    refreshLoadFailure();
    await loadConfigs();
    drawnCards.find((drawn) => drawn.id === addedId)?.parts.toggle.focus();
  } catch (error) {
    alert('保存失败: ' + String(error));
  } finally {
    setSaving(false);
  }
}

// A configuration that another copy runs would register with the server a second time.
async function startProxy(id, runsElsewhere) {
  if (pendingToggles.has(id)) {
    return;
  }
  if (runsElsewhere && !confirm('此代理正在其他程序中运行，再次启动会向服务器重复注册。仍要启动吗？')) {
    return;
  }
  try {
    await whilePending(pendingToggles, id, () => backend.startProxy(id));
    refreshLater(kRefreshAfterStartMs);
  } catch (error) {
    alert('启动失败: ' + String(error));
  }
}

async function stopProxy(id) {
  if (pendingToggles.has(id)) {
    return;
  }
  try {
    await whilePending(pendingToggles, id, () => backend.stopProxy(id));
    refreshLater(kRefreshAfterStopMs);
  } catch (error) {
    alert('停止失败: ' + String(error));
  }
}

async function deleteConfig(id) {
  // The button loses the focus to the box and while it waits; the card that takes its place
  // gets it.
  const focus = focusPlace();
  if (pendingDeletes.has(id) || !confirm('确定要删除此代理配置吗？')) {
    return;
  }
  try {
    await whilePending(pendingDeletes, id, () => backend.deleteConfig(id));
    refreshLoadFailure();
    await loadConfigs();
  } catch (error) {
    alert('删除失败: ' + String(error));
  }
  keepFocus(focus);
}

async function toggleAppAutoStart() {
  const box = byId('appAutoStart');
  const wanted = box.checked;
  try {
    await backend.setAppAutoStart(wanted);
  } catch (error) {
    // The box shows what is in force: read again, or, failing that, the state before the click.
    box.checked = await backend.getAutoStartEnabled().then(Boolean, () => !wanted);
    alert('设置失败: ' + String(error));
  }
}

function drawCloseToTray(setting) {
  byId('closeToTrayToggle').hidden = false;
  byId('closeToTray').checked = Boolean(setting.enabled);
  byId('closeToTrayNote').hidden = !setting.enabled || Boolean(setting.available);
}

async function loadCloseToTray() {
  try {
    drawCloseToTray(await trayBackend.get());
  } catch (error) {
    // The setting stays hidden; the program behaves as with it off.
  }
}

async function toggleCloseToTray() {
  const box = byId('closeToTray');
  const wanted = box.checked;
  try {
    await trayBackend.set(wanted);
  } catch (error) {
    box.checked = !wanted;
    alert('设置失败: ' + String(error));
  }
  await loadCloseToTray();
}

async function init() {
  backend.getAutoStartEnabled().then(
    (enabled) => {
      byId('appAutoStart').checked = Boolean(enabled);
    },
    () => {
      // The switch stays unticked; the stored state is read again at the next start.
    },
  );
  if (trayBackend) {
    loadCloseToTray();
  }
  refreshLoadFailure();
  try {
    await loadConfigs();
  } catch (error) {
    showListFailure(error);
  }
  setInterval(refreshList, kRefreshIntervalMs);
}

// ---- Duplicate, export, import and the connection test ------------------------------------

const kStepOutcomes = { passed: '通过', failed: '失败', skipped: '未注册' };

// Counts the dialog's openings, so a test's answer that comes after its dialog closed is dropped.
let dialogOpenings = 0;
let testing = false;

function clearTestReport() {
  dialogOpenings += 1;
  byId('testReport').replaceChildren();
}

function testStepLine(label, step) {
  const outcome = textOf(step?.outcome);
  const known = Object.hasOwn(kStepOutcomes, outcome);
  return element('div', 'step-' + (known ? outcome : 'failed'),
    `${label}: ${known ? kStepOutcomes[outcome] : outcome} — ${textOf(step?.text)}`);
}

function drawTestReport(report) {
  byId('testReport').replaceChildren(testStepLine('服务器', report?.server),
    testStepLine('本地服务', report?.local));
}

// Tries the fields as typed, without saving them.
async function testConnection() {
  if (testing) {
    return;
  }
  const opening = dialogOpenings;
  const id = byId('configId').value;
  const fields = kFieldInputs.map((fieldId) => byId(fieldId).value);
  testing = true;
  byId('testButton').disabled = true;
  byId('testReport').replaceChildren(element('div', '', '测试中…'));
  try {
    const report = await backend.testConnection(id, fields);
    if (opening === dialogOpenings) {
      drawTestReport(report);
    }
  } catch (error) {
    if (opening === dialogOpenings) {
      byId('testReport').replaceChildren(element('div', 'step-failed', '测试失败: ' + String(error)));
    }
  } finally {
    testing = false;
    byId('testButton').disabled = false;
  }
}

async function duplicateConfig(id) {
  try {
    await backend.duplicateConfig(id);
    await loadConfigs();
  } catch (error) {
    alert('复制失败: ' + String(error));
  }
}

// 'export' or 'import' while the panel is open; null otherwise.
let transferMode = null;
// Counts export requests, so only the latest choice's text is shown.
let exportRequests = 0;

function isTransferOpen() {
  return transferMode !== null;
}

function setTransferHint(text) {
  byId('transferHint').textContent = text;
}

function exportChoiceBox(config) {
  const label = element('label', 'checkbox-label');
  const box = element('input');
  box.type = 'checkbox';
  box.checked = true;
  box.dataset.id = textOf(config.id);
  box.addEventListener('change', showExportText);
  label.append(box, ' ', textOf(config.name));
  return label;
}

function chosenExportIds() {
  return [...byId('transferChoices').querySelectorAll('input:checked')]
    .map((box) => box.dataset.id);
}

async function showExportText() {
  const request = ++exportRequests;
  const ids = chosenExportIds();
  const text = ids.length === 0 ? '' : await backend.exportConfigs(ids).catch((error) => {
    setTransferHint('导出失败: ' + String(error));
    return '';
  });
  if (request === exportRequests) {
    byId('transferText').value = text;
  }
}

function openTransferPanel(mode) {
  transferMode = mode;
  const exporting = mode === 'export';
  byId('transferTitle').textContent = exporting ? '导出' : '导入';
  byId('transferChoices').replaceChildren(...(exporting ? configs.map(exportChoiceBox) : []));
  setTransferHint(exporting
    ? '导出的内容不含认证密钥。'
    : '粘贴导出的内容，或从文件读取。导入的配置处于停止状态，不自动连接，也不带密钥。');
  byId('transferText').value = '';
  byId('transferText').readOnly = exporting;
  byId('transferResult').replaceChildren();
  byId('transferFile').textContent = exporting ? '保存为文件…' : '从文件读取…';
  byId('transferFile').style.display = backend.hasFileChooser() ? '' : 'none';
  byId('transferCopy').style.display = exporting ? '' : 'none';
  byId('transferImport').style.display = exporting ? 'none' : '';
  showPanel('transferPanel');
  byId('transferText').focus();
  if (exporting) {
    showExportText();
  }
}

function closeTransferPanel() {
  transferMode = null;
  hidePanel('transferPanel');
}

// Writes text to the clipboard; where the page may not write it itself, select() selects the
// text on the page and the selection is copied. Returns whether either worked.
async function writeClipboard(text, select) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    select();
    return document.execCommand('copy');
  }
}

async function copyExportText() {
  const copied = await writeClipboard(byId('transferText').value,
    () => byId('transferText').select());
  setTransferHint(copied ? '已复制到剪贴板。' : '无法写入剪贴板，请选中文本后手动复制。');
}

async function transferWithFile() {
  try {
    if (transferMode === 'export') {
      const saved = await backend.saveTextFile('dovetun-configs.json', byId('transferText').value);
      if (saved !== null) {
        setTransferHint('已保存到 ' + textOf(saved));
      }
    } else {
      const text = await backend.openTextFile();
      if (text !== null) {
        byId('transferText').value = textOf(text);
      }
    }
  } catch (error) {
    setTransferHint('文件操作失败: ' + String(error));
  }
}

function drawImportResult(result) {
  const added = Array.isArray(result?.added) ? result.added : [];
  const refused = Array.isArray(result?.refused) ? result.refused : [];
  const lines = [element('li', '', `已添加 ${added.length} 个，未导入 ${refused.length} 个`)];
  for (const entry of added) {
    lines.push(element('li', 'added', '已添加: ' + textOf(entry?.name)));
  }
  for (const entry of refused) {
    const name = textOf(entry?.name);
    lines.push(element('li', 'refused', `未导入第 ${textOf(entry?.number)} 个` +
      (name ? `（${name}）` : '') + ': ' + textOf(entry?.reason)));
  }
  byId('transferResult').replaceChildren(...lines);
}

async function importText() {
  const button = byId('transferImport');
  button.disabled = true;
  try {
    drawImportResult(await backend.importConfigs(byId('transferText').value));
    await loadConfigs();
  } catch (error) {
    byId('transferResult').replaceChildren(
      element('li', 'refused', '导入失败，未添加任何配置: ' + String(error)));
  } finally {
    button.disabled = false;
  }
}

// ---- The log view ---------------------------------------------------------------------------
// A configuration's log file: its tail at once, older lines on demand, new lines while open.

const kLogFollowMs = 1000;
// The most text the view holds; past it, the oldest pieces go (and can be loaded again).
const kMaxLogShownChars = 2 * 1024 * 1024;

// The open view: { id, pieces: [{ node, start }], end, more, timer, busy }; null when closed.
// Each piece is one answer's text node and the cursor before it.
// more is the cursor before the oldest shown line, null when nothing older is kept.
let logView = null;

function isLogOpen() {
  return logView !== null;
}

function shownLogChars(view) {
  return view.pieces.reduce((total, piece) => total + piece.node.data.length, 0);
}

function setLogMore(view, cursor) {
  view.more = cursor;
  byId('logMore').style.display = cursor === null ? 'none' : '';
}

// Drops the oldest pieces while the view holds more than it should; they can be loaded again.
function trimLogView(view) {
  let shown = shownLogChars(view);
  while (view.pieces.length > 1 && shown > kMaxLogShownChars) {
    const oldest = view.pieces.shift();
    shown -= oldest.node.data.length;
    oldest.node.remove();
    setLogMore(view, view.pieces[0].start);
  }
}

function logAtBottom() {
  const lines = byId('logLines');
  return lines.scrollTop + lines.clientHeight >= lines.scrollHeight - 4;
}

function scrollLogToBottom() {
  const lines = byId('logLines');
  lines.scrollTop = lines.scrollHeight;
}

async function followLog(view) {
  if (view.busy || logView !== view) {
    return;
  }
  view.busy = true;
  try {
    const piece = await backend.followLog(view.id, view.end);
    if (logView !== view) {
      return;
    }
    const text = textOf(piece?.text);
    const start = view.end;
    view.end = textOf(piece?.end);
    if (text === '') {
      return;
    }
    const atBottom = logAtBottom();
    const shown = (piece.skipped ? '…\n' : '') + text;
    const node = document.createTextNode(shown);
    byId('logLines').append(node);
    view.pieces.push({ node, start });
    trimLogView(view);
    if (atBottom) {
      scrollLogToBottom();
    }
  } catch (error) {
    byId('logHint').textContent = '读取日志失败: ' + String(error);
  } finally {
    view.busy = false;
  }
}

async function loadOlderLog() {
  const view = logView;
  if (!view || view.more === null || view.busy) {
    return;
  }
  view.busy = true;
  try {
    const piece = await backend.readLog(view.id, view.more);
    if (logView !== view) {
      return;
    }
    const lines = byId('logLines');
    const fromBottom = lines.scrollHeight - lines.scrollTop;
    const node = document.createTextNode(textOf(piece?.text));
    lines.prepend(node);
    view.pieces.unshift({ node, start: textOf(piece?.start) });
    setLogMore(view, piece?.at_start ? null : textOf(piece?.start));
    // The lines in view stay where they were.
    lines.scrollTop = lines.scrollHeight - fromBottom;
  } catch (error) {
    byId('logHint').textContent = '读取日志失败: ' + String(error);
  } finally {
    view.busy = false;
  }
}

async function openLogPanel(id) {
  const config = configs.find((candidate) => candidate.id === id);
  byId('logTitle').textContent = '日志 — ' + textOf(config?.name);
  byId('logLines').replaceChildren();
  byId('logHint').textContent = '';
  const view = { id, pieces: [], end: null, more: null, timer: null, busy: true };
  logView = view;
  setLogMore(view, null);
  showPanel('logPanel');
  byId('logClose').focus();
  try {
    const piece = await backend.readLog(id);
    if (logView !== view) {
      return;
    }
    const node = document.createTextNode(textOf(piece?.text));
    byId('logLines').append(node);
    view.pieces.push({ node, start: textOf(piece?.start) });
    view.end = textOf(piece?.end);
    setLogMore(view, piece?.at_start ? null : textOf(piece?.start));
    if (textOf(piece?.text) === '') {
      byId('logHint').textContent = '暂无日志';
    }
    scrollLogToBottom();
    view.timer = setInterval(() => followLog(view), kLogFollowMs);
  } catch (error) {
    byId('logHint').textContent = '读取日志失败: ' + String(error);
  } finally {
    view.busy = false;
  }
}

function closeLogPanel() {
  if (logView?.timer) {
    clearInterval(logView.timer);
  }
  logView = null;
  byId('logLines').replaceChildren();
  hidePanel('logPanel');
}

async function copyLog() {
  const lines = byId('logLines');
  const copied = await writeClipboard(lines.textContent, () => {
    const range = document.createRange();
    range.selectNodeContents(lines);
    window.getSelection().removeAllRanges();
    window.getSelection().addRange(range);
  });
  byId('logHint').textContent = copied ? '已复制到剪贴板。' : '无法写入剪贴板，请选中文本后手动复制。';
}

// ---- Event wiring ---------------------------------------------------------------------------
// Handlers are bound here rather than in markup, so the page runs under a policy that allows
// only this script.

byId('addButton').addEventListener('click', showAddDialog);
byId('addFirstButton').addEventListener('click', showAddDialog);
byId('cancelButton').addEventListener('click', closeDialog);
byId('proto').addEventListener('change', toggleProxyPort);
byId('proxyForm').addEventListener('submit', saveConfig);
document.addEventListener('keydown', (event) => {
  if (isDialogOpen()) {
    dialogKeyDown(event);
  } else {
    pageKeyDown(event);
  }
});
byId('appAutoStart').addEventListener('change', toggleAppAutoStart);
byId('testButton').addEventListener('click', testConnection);
byId('exportButton').addEventListener('click', () => openTransferPanel('export'));
byId('importButton').addEventListener('click', () => openTransferPanel('import'));
byId('transferClose').addEventListener('click', closeTransferPanel);
byId('transferCopy').addEventListener('click', copyExportText);
byId('transferFile').addEventListener('click', transferWithFile);
byId('transferImport').addEventListener('click', importText);
byId('logMore').addEventListener('click', loadOlderLog);
byId('logCopy').addEventListener('click', copyLog);
byId('logClose').addEventListener('click', closeLogPanel);
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') {
    return;
  }
  if (isTransferOpen()) {
    event.preventDefault();
    closeTransferPanel();
  } else if (isLogOpen()) {
    event.preventDefault();
    closeLogPanel();
  }
});
byId('closeToTray').addEventListener('change', toggleCloseToTray);
byId('loadFailureDismiss').addEventListener('click', dismissLoadFailure);

init();
