// The finder page: asks the program for what it sees once a second, shows
// it, and sends the commands given here. Every message about a device is
// the program's own text, the same words as on the command line.
'use strict';

const view = {
  devices: [],
  usb: { error: '', problems: [], boards: [] },
  jobs: [],
  sort: { key: 'mac', direction: 1 },
  filter: '',
  selected: null,   // {usb: false, id: MAC} or {usb: true, id: a board's path}
  known: new Set(), // MACs shown before, to mark new rows
};

const $ = (id) => document.getElementById(id);

// ---- IPv4, checked as the program checks it before anything is sent ----

function parseAddress(text) {
  const parts = text.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255)) return null;
  return parts.reduce((value, p) => value * 256 + Number(p), 0);
}

const prefixMask = (prefix) => (prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0);

// The refusal in the program's words, or '' when the settings may be sent.
function staticProblem(cidr, gateway) {
  const slash = cidr.indexOf('/');
  const address = slash < 0 ? null : parseAddress(cidr.slice(0, slash));
  const prefixText = slash < 0 ? '' : cidr.slice(slash + 1);
  if (address === null || !/^[0-9]{1,2}$/.test(prefixText) || Number(prefixText) > 32)
    return `not an address with a prefix: ${cidr} (write it as 192.168.1.10/24)`;
  let gw = 0;
  if (gateway !== '') {
    gw = parseAddress(gateway);
    if (gw === null) return `not an IPv4 address: ${gateway}`;
  }
  const prefix = Number(prefixText);
  const mask = prefixMask(prefix);
  const first = Math.floor(address / 16777216);
  const hasEdges = prefix <= 30;
  const isEdge = (v) => hasEdges && (((v & ~mask) >>> 0) === 0 || ((v | mask) >>> 0) === 0xffffffff);
  let problem = '';
  if (first === 0 || first === 127 || first >= 224) problem = 'the address is not a host address';
  else if (mask === 0) problem = 'the netmask is empty';
  else if (isEdge(address)) problem = "the address is the subnet's network or broadcast address";
  else if (gw !== 0 && gw === address) problem = 'the gateway is the address itself';
  else if (gw !== 0 && ((gw & mask) >>> 0) !== ((address & mask) >>> 0)) problem = 'the gateway is outside the subnet';
  else if (gw !== 0 && isEdge(gw)) problem = "the gateway is the subnet's network or broadcast address";
  return problem ? `refusing ${cidr}${gw ? ' gateway ' + gateway : ''}: ${problem}` : '';
}

// ---- talking to the program ----

async function send(command, confirmed = false) {
  const response = await fetch('/api/command', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...command, confirmed }),
  });
  let answer = {};
  try { answer = await response.json(); } catch { answer = { text: `the program answered ${response.status}` }; }
  if (response.status === 409 && answer.confirm && !confirmed) {
    if (await confirmWith(answer.confirm)) return send(command, true);
    return;
  }
  if (response.status !== 202) note(answer.text || `the program answered ${response.status}`, 'failed');
  refresh();
}

function confirmWith(text) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

// A refusal that never reached a device, shown with the devices' messages.
const notes = [];
function note(text, state) {
  notes.push({ id: `note-${notes.length}`, text, state, order: Date.now() });
  renderMessages();
}

let timer = null;
async function refresh() {
  clearTimeout(timer);
  try {
    const response = await fetch('/api/state', { cache: 'no-store' });
    if (!response.ok) throw new Error((await response.text()).trim());
    const state = await response.json();
    view.devices = state.devices;
    view.usb = state.usb;
    view.jobs = state.jobs;
    $('where').textContent = state.where ? `on ${state.where}` : '';
    $('status').textContent = state.error ? state.error : 'Looking, once a second';
    $('status').classList.toggle('problem', Boolean(state.error));
    render();
  } catch (error) {
    $('status').textContent = `The program does not answer: ${error.message}`;
    $('status').classList.add('problem');
  }
  timer = setTimeout(refresh, 1000);
}

// ---- showing it ----

const addressKey = (device) => parseAddress(device.address) ?? 0;

function sortKey(device, key) {
  if (key === 'address' || key === 'gateway') return key === 'address' ? addressKey(device) : parseAddress(device.gateway || '') ?? -1;
  if (key === 'platform_version' || key === 'bootloader_version')
    return device[key].split('.').reduce((v, p) => v * 1000 + Number(p), 0);
  return String(device[key]);
}

function visibleDevices() {
  const needle = view.filter.trim().toLowerCase();
  const shown = view.devices.filter((d) => !needle ||
    [d.product, d.mac, d.address, `${d.address}/${d.prefix}`].some((field) => field.toLowerCase().includes(needle)));
  const { key, direction } = view.sort;
  return shown.sort((a, b) => {
    const x = sortKey(a, key), y = sortKey(b, key);
    return (x < y ? -1 : x > y ? 1 : a.mac < b.mac ? -1 : 1) * direction;
  });
}

// A row selects its device by click, or by Enter or Space once focused.
function selectable(row, usb, id) {
  row.tabIndex = 0;
  row.addEventListener('click', () => select(usb, id));
  row.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      select(usb, id);
    }
  });
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function render() {
  const body = $('devices').tBodies[0];
  const shown = visibleDevices();
  body.replaceChildren();
  for (const d of shown) {
    const row = body.insertRow();
    row.dataset.mac = d.mac;
    if (isSelected(false, d.mac)) row.classList.add('selected');
    if (view.known.size && !view.known.has(d.mac)) row.classList.add('fresh');
    cell(row, d.product || '-');
    cell(row, d.mac, 'mac');
    cell(row, `${d.address}/${d.prefix}`, 'address');
    const kind = cell(row, '');
    const tag = document.createElement('span');
    tag.className = d.dhcp ? 'tag dhcp' : 'tag';
    tag.textContent = d.dhcp ? 'DHCP' : 'static';
    kind.append(tag);
    cell(row, d.gateway || '-', 'address');
    cell(row, d.platform_version);
    cell(row, d.bootloader_version);
    cell(row, d.serial || '-');
    cell(row, d.interface);
    selectable(row, false, d.mac);
  }
  for (const d of view.devices) view.known.add(d.mac);
  const total = view.devices.length;
  $('count').textContent = shown.length === total ? `${total} device${total === 1 ? '' : 's'}`
    : `${shown.length} of ${total} devices`;
  $('empty').hidden = total !== 0;
  renderBoards();
  renderPanel();
  renderMessages();
}

const describeInterface = (f) => `${f.name} ${f.address === '0.0.0.0' ? '-' : `${f.address}/${f.prefix}`}${f.dhcp ? ' (DHCP)' : ''}`;

function renderBoards() {
  const boards = view.usb.boards || [];
  const body = $('boards').tBodies[0];
  body.replaceChildren();
  for (const b of boards) {
    const row = body.insertRow();
    row.dataset.path = b.path;
    if (isSelected(true, b.path)) row.classList.add('selected');
    cell(row, b.path, 'mac');
    cell(row, b.serial || '-', 'mac');
    cell(row, `${b.platform_version} (build ${b.build})`);
    cell(row, b.bootloader_version);
    cell(row, b.interfaces.map(describeInterface).join(', ') || '-');
    selectable(row, true, b.path);
  }
  $('boards').hidden = boards.length === 0;
  $('usb-empty').hidden = boards.length !== 0 || Boolean(view.usb.error);
  $('usb-count').textContent = boards.length ? `${boards.length} board${boards.length === 1 ? '' : 's'}` : '';
  $('usb-problems').textContent = [view.usb.error, ...(view.usb.problems || [])].filter(Boolean).join('; ');
}

const isSelected = (usb, id) => Boolean(view.selected) && view.selected.usb === usb && view.selected.id === id;
const selectedDevice = () => view.selected && !view.selected.usb && view.devices.find((d) => d.mac === view.selected.id);
const selectedBoard = () => view.selected && view.selected.usb && (view.usb.boards || []).find((b) => b.path === view.selected.id);
const selectedInterface = () => (selectedBoard()?.interfaces || []).find((f) => f.name === $('panel-interface').value);

// The static form, filled with what the device or the board's interface has now.
function fillStatic(now) {
  const has = now && now.address !== '0.0.0.0';
  $('static-address').value = has ? `${now.address}/${now.prefix}` : '';
  $('static-gateway').value = has && now.gateway ? now.gateway : '';
  $('static-check').textContent = '';
  $('static-address').removeAttribute('aria-invalid');
}

function select(usb, id) {
  view.selected = { usb, id };
  const names = usb ? (selectedBoard()?.interfaces || []).map((f) => f.name) : [];
  $('panel-interface').replaceChildren(...names.map((name) => new Option(name, name)));
  fillStatic(usb ? selectedInterface() : selectedDevice());
  render();
}

function renderPanel() {
  const panel = $('panel');
  panel.hidden = !view.selected;
  if (!view.selected) return;
  const { usb, id } = view.selected;
  const device = selectedDevice(), board = selectedBoard();
  $('panel-title').textContent = usb ? `Board at USB ${id}${board && board.serial ? ` · ${board.serial}` : ''}`
    : device ? `${device.product || 'Device'} · ${device.mac}` : id;
  const running = view.jobs.find((j) => j.who === id && j.state === 'running');
  $('panel-state').textContent = running ? `Busy: ${running.text || running.command}`
    : usb ? (board ? 'Over USB: the settings of one interface, the recovery image and a restart.' : 'Not attached now.')
    : device ? `${device.dhcp ? 'DHCP' : 'Static'} ${device.address}/${device.prefix}, seen on ${device.interface}.`
    : 'Not answering now.';
  $('interface-label').hidden = !usb;
  // Over USB a board can only be switched to its recovery image.
  $('mode-normal').hidden = usb;
  for (const name of ['set-static', 'set-dhcp', 'mode-normal', 'mode-recovery', 'reboot']) $(name).disabled = Boolean(running);
}

function renderMessages() {
  const items = [
    ...view.jobs.map((j) => ({
      id: `job-${j.id}`, state: j.state, order: j.id,
      text: j.state === 'running'
        ? `${j.text || `${j.who}: ${j.command}…`} (${Math.floor(j.seconds)} s)` : j.text,
    })),
  ];
  const list = $('messages');
  const lines = [...notes.map((n) => ({ ...n, order: -1, at: n.order })), ...items];
  // Newest first: notes by time, jobs by number, mixed by when they were made.
  lines.sort((a, b) => (b.at ?? 0) - (a.at ?? 0) || b.order - a.order);
  list.replaceChildren(...lines.map((line) => {
    const li = document.createElement('li');
    li.id = line.id;
    li.className = line.state;
    li.textContent = line.text;
    return li;
  }));
}

// ---- what the user does ----

function command(fields) {
  if (!view.selected) return;
  const { usb, id } = view.selected;
  send(usb ? { board: id, interface: $('panel-interface').value, ...fields } : { mac: id, ...fields });
}

document.addEventListener('DOMContentLoaded', () => {
  $('filter').addEventListener('input', (event) => { view.filter = event.target.value; render(); });
  for (const th of $('devices').tHead.rows[0].cells) {
    th.querySelector('button').addEventListener('click', () => {
      const key = th.dataset.key;
      view.sort = { key, direction: view.sort.key === key ? -view.sort.direction : 1 };
      for (const other of $('devices').tHead.rows[0].cells)
        other.setAttribute('aria-sort', other === th ? (view.sort.direction > 0 ? 'ascending' : 'descending') : 'none');
      render();
    });
  }
  $('static-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const address = $('static-address').value.trim(), gateway = $('static-gateway').value.trim();
    const problem = staticProblem(address, gateway);
    $('static-check').textContent = problem;
    $('static-address').setAttribute('aria-invalid', problem ? 'true' : 'false');
    if (!problem) command({ command: 'set-static', address, gateway });
  });
  $('panel-interface').addEventListener('change', () => fillStatic(selectedInterface()));
  $('set-dhcp').addEventListener('click', () => command({ command: 'set-dhcp' }));
  $('mode-normal').addEventListener('click', () => command({ command: 'mode', image: 'normal' }));
  $('mode-recovery').addEventListener('click', () => command({ command: 'mode', image: 'recovery' }));
  $('reboot').addEventListener('click', () => command({ command: 'reboot' }));
  refresh();
});
