'use strict';

// ---- Back end -------------------------------------------------------------------------------
// The window shell injects `App` before this script runs; every method returns a promise that
// rejects with an Error whose message is the operation's error text.

const backend = {
  listConfigs: () => App.ListConfigs(),
  addConfig: (fields) => App.AddConfig(...fields),
  updateConfig: (id, fields) => App.UpdateConfig(id, ...fields),
  deleteConfig: (id) => App.DeleteConfig(id),
  startProxy: (id) => App.StartProxy(id),
  stopProxy: (id) => App.StopProxy(id),
  setAutoStart: (id, enabled) => App.SetAutoStart(id, enabled),
  getAutoStartEnabled: () => App.GetAutoStartEnabled(),
  setAppAutoStart: (enabled) => App.SetAppAutoStart(enabled),
};

// ---- State ----------------------------------------------------------------------------------

const kRefreshIntervalMs = 3000;
const kRefreshAfterStartMs = 500;
const kRefreshAfterStopMs = 300;

const kStatusTexts = {
  stopped: '已停止',
  running: '运行中',
  starting: '启动中',
  error: '错误',
};

// Records of the last completed listing, in the order the back end gave them.
let configs = [];

// ---- Drawing --------------------------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

function statusText(status) {
  return Object.hasOwn(kStatusTexts, status) ? kStatusTexts[status] : status;
}

function esc(str) {
  if (str === undefined || str === null || str === '') {
    return '';
  }
  return String(str).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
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

function infoItem(label, value) {
  const item = element('div');
  item.append(element('span', 'label', label), ' ' + textOf(value));
  return item;
}

function actionButton(text, className, handler) {
  const button = element('button', 'btn ' + className + ' btn-sm', text);
  button.type = 'button';
  button.addEventListener('click', handler);
  return button;
}

// Ids and statuses come from a file the user may edit or receive, so every record value goes
// in as text, and each button's id lives in its closure rather than in markup.
function proxyCard(config) {
  const id = textOf(config.id);
  const status = textOf(config.status);

  const card = element('div', 'proxy-card');
  card.dataset.id = id;

  const badge = element('span', 'proxy-status', textOf(statusText(status)));
  // A class token cannot hold whitespace; such a status just gets no colours of its own.
  if (!/\s/.test(status)) {
    badge.classList.add('status-' + status);
  }
  const header = element('div', 'proxy-card-header');
  header.append(element('span', 'proxy-name', textOf(config.name)), badge);

  const info = element('div', 'proxy-info');
  info.append(
    infoItem('服务器:', config.server_addr),
    infoItem('本地:', config.local_addr),
    infoItem('子域名:', config.subdomain),
    infoItem('协议:', textOf(config.proto).toUpperCase()),
  );
  if (config.proxy_port) {
    info.append(infoItem('公网端口:', config.proxy_port));
  }
  if (config.auto_start) {
    info.append(infoItem('自动连接:', '是'));
  }
  card.append(header, info);

  if (config.error_msg) {
    card.append(element('div', 'error-msg', textOf(config.error_msg)));
  }

  const actions = element('div', 'proxy-actions');
  if (status === 'running') {
    actions.append(actionButton('停止', 'btn-danger', () => stopProxy(id)));
  } else {
    actions.append(actionButton('启动', 'btn-success', () => startProxy(id)));
  }
  actions.append(
    actionButton('编辑', 'btn-secondary', () => editConfig(id)),
    actionButton('删除', 'btn-secondary', () => deleteConfig(id)),
  );
  card.append(actions);
  return card;
}

function renderList() {
  const list = byId('proxyList');
  const empty = byId('emptyState');
  if (configs.length === 0) {
    list.style.display = 'none';
    empty.style.display = 'block';
    return;
  }
  list.style.display = 'flex';
  empty.style.display = 'none';
  list.replaceChildren(...configs.map(proxyCard));
}

async function loadConfigs() {
  configs = await backend.listConfigs();
  renderList();
}

function showDialog() {
  byId('dialog').style.display = 'flex';
}

function closeDialog() {
  byId('dialog').style.display = 'none';
}

function toggleProxyPort() {
  byId('proxyPortGroup').style.display = byId('proto').value === 'http' ? 'none' : 'block';
}

function showAddDialog() {
  byId('dialogTitle').textContent = '添加代理';
  for (const id of ['configId', 'configName', 'serverAddr', 'localAddr', 'subdomain',
    'proxyPort', 'auth']) {
    byId(id).value = '';
  }
  byId('tunnelAddr').value = '7001';
  byId('proto').value = 'http';
  byId('autoStart').checked = false;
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
  toggleProxyPort();
  showDialog();
}

// ---- Actions --------------------------------------------------------------------------------

function refreshLater(milliseconds) {
  setTimeout(() => loadConfigs().catch(() => {}), milliseconds);
}

async function saveConfig(event) {
  event.preventDefault();
  const id = byId('configId').value;
  const fields = ['configName', 'serverAddr', 'tunnelAddr', 'localAddr', 'subdomain', 'proto',
    'proxyPort', 'auth'].map((fieldId) => byId(fieldId).value);
  const autoStart = byId('autoStart').checked;
  try {
    if (id !== '') {
      await backend.updateConfig(id, fields);
      await backend.setAutoStart(id, autoStart);
    } else {
      const newId = await backend.addConfig(fields);
      await backend.setAutoStart(newId, autoStart);
    }
    closeDialog();
    await loadConfigs();
  } catch (error) {
    alert('保存失败: ' + String(error));
  }
}

async function startProxy(id) {
  try {
    await backend.startProxy(id);
    refreshLater(kRefreshAfterStartMs);
  } catch (error) {
    alert('启动失败: ' + String(error));
  }
}

async function stopProxy(id) {
  try {
    await backend.stopProxy(id);
    refreshLater(kRefreshAfterStopMs);
  } catch (error) {
    alert('停止失败: ' + String(error));
  }
}

async function deleteConfig(id) {
  if (!confirm('确定要删除此代理配置吗？')) {
    return;
  }
  try {
    await backend.deleteConfig(id);
    await loadConfigs();
  } catch (error) {
    alert('删除失败: ' + String(error));
  }
}

async function toggleAppAutoStart() {
  try {
    await backend.setAppAutoStart(byId('appAutoStart').checked);
  } catch (error) {
    alert('设置失败: ' + String(error));
  }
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
  try {
    await loadConfigs();
  } catch {
    // Without a first listing there is no periodic refresh; the actions still refresh.
    return;
  }
  setInterval(() => loadConfigs().catch(() => {}), kRefreshIntervalMs);
}

// ---- Event wiring ---------------------------------------------------------------------------
// Handlers are bound here rather than in markup, so the page runs under a policy that allows
// only this script.

byId('addButton').addEventListener('click', showAddDialog);
byId('addFirstButton').addEventListener('click', showAddDialog);
byId('cancelButton').addEventListener('click', closeDialog);
byId('proto').addEventListener('change', toggleProxyPort);
byId('proxyForm').addEventListener('submit', saveConfig);
byId('appAutoStart').addEventListener('change', toggleAppAutoStart);

init();
