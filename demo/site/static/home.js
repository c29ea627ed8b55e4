// The home page: today's tasks from the demo site's own interface, and, inside the
// desktop shell, its settings and state through the page bridge.
(function () {
  'use strict';

  const root = document.documentElement;
  const $ = (id) => document.getElementById(id);

  // ------------------------------------------------------------------ theme

  const themeButton = $('theme-toggle');

  function showThemeButton() {
    const night = root.getAttribute('data-theme') === 'night';
    const label = night ? '切换到日间' : '切换到夜间';
    themeButton.title = label;
    themeButton.setAttribute('aria-label', label);
  }

  themeButton.addEventListener('click', () => {
    const next = root.getAttribute('data-theme') === 'night' ? 'cozy' : 'night';
    root.setAttribute('data-switching', '');
    root.setAttribute('data-theme', next);
    getComputedStyle(root).color;  // the new colours take effect with transitions off
    root.removeAttribute('data-switching');
    try {
      localStorage.setItem('cvl-demo-theme', next);
    } catch (e) {
      // Not kept; the page still switches.
    }
    showThemeButton();
  });
  showThemeButton();

  // ------------------------------------------------------------------ the pet

  // The ball page in the shell follows this switch through the site's storage: the
  // ball turns into the cat, and back.
  const petBox = $('set-pet');
  try {
    petBox.checked = localStorage.getItem('cvl-demo-pet') === 'on';
  } catch (e) {
    petBox.checked = false;
  }
  petBox.addEventListener('change', () => {
    try {
      localStorage.setItem('cvl-demo-pet', petBox.checked ? 'on' : 'off');
    } catch (e) {
      petBox.checked = false;  // without storage the ball never hears of it
    }
  });
  window.addEventListener('storage', (e) => {
    if (e.key === 'cvl-demo-pet') petBox.checked = e.newValue === 'on';
  });

  // ------------------------------------------------------------------ the day

  function showDay() {
    const now = new Date();
    const week = '日一二三四五六';
    $('today').textContent = (now.getMonth() + 1) + '月' + now.getDate() + '日 星期' + week[now.getDay()];
    const h = now.getHours();
    $('greeting').textContent =
        h < 5 ? '夜深了' : h < 11 ? '早上好' : h < 13 ? '中午好' : h < 18 ? '下午好' : h < 23 ? '晚上好' : '夜深了';
  }
  // The date and the greeting change only at a few hours of the day: wake then, not
  // every minute. A clock that jumped (the machine slept) is caught when the page
  // shows again.
  function scheduleDay() {
    const now = new Date();
    const next = new Date(now);
    const h = [5, 11, 13, 18, 23, 24].find((b) => b > now.getHours());
    next.setHours(h, 0, 1, 0);
    setTimeout(() => { showDay(); scheduleDay(); }, Math.min(next - now, 60 * 60 * 1000));
  }
  showDay();
  scheduleDay();
  document.addEventListener('visibilitychange', () => { if (!document.hidden) showDay(); });

  // ------------------------------------------------------------------ tasks

  let tasks = [];
  let loaded = false;
  const list = $('task-list');
  const addForm = $('add-form');
  const addTitle = $('add-title');
  const addError = $('add-error');

  // One request to the task interface; never throws.
  async function api(method, path, body) {
    const init = {method: method, cache: 'no-store', credentials: 'same-origin', headers: {}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      return {ok: false, message: '连不上演示站点，稍后再试'};
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const message = data && data.error && typeof data.error.message === 'string'
          ? data.error.message : '请求没成功（' + res.status + '）';
      return {ok: false, status: res.status, message: message};
    }
    return {ok: true, data: data};
  }

  function timeOf(ms) {
    const d = new Date(ms);
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }

  const CHECK_ICON = 'M2.5 6.5l2.6 2.6 5-5.6';
  const REMOVE_ICON = 'M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5';

  function icon(className, viewBox, d) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', viewBox);
    svg.setAttribute('aria-hidden', 'true');
    if (className) svg.setAttribute('class', className);
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
    return svg;
  }

  // Titles come from anyone who can reach the list: they only ever become text nodes.
  function taskItem(task) {
    const li = document.createElement('li');
    li.className = 'task' + (task.done ? ' done' : '');
    li.dataset.id = String(task.id);

    const check = document.createElement('button');
    check.type = 'button';
    check.className = 'check';
    check.setAttribute('role', 'checkbox');
    check.setAttribute('aria-checked', task.done ? 'true' : 'false');
    check.setAttribute('aria-label', (task.done ? '标成没做完：' : '标成做完了：') + task.title);
    check.appendChild(icon('', '0 0 12 12', CHECK_ICON));
    check.addEventListener('click', () => setDone(task.id, !task.done, li));

    const title = document.createElement('span');
    title.className = 'task-title';
    title.textContent = task.title;

    const time = document.createElement('span');
    time.className = 'task-time';
    time.textContent = timeOf(task.created_at);
    time.title = '添加于 ' + timeOf(task.created_at);

    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'remove';
    remove.title = '删除';
    remove.setAttribute('aria-label', '删除：' + task.title);
    remove.appendChild(icon('', '0 0 16 16', REMOVE_ICON));
    remove.addEventListener('click', () => removeTask(task.id, li));

    li.append(check, title, time, remove);
    return li;
  }

  function renderTasks() {
    list.replaceChildren(...tasks.map(taskItem));
    $('tasks-empty').hidden = !loaded || tasks.length > 0;
    $('tasks-foot').hidden = !loaded || tasks.length === 0;
    const done = tasks.filter((t) => t.done).length;
    $('clear-done').hidden = done === 0;
    $('clear-done').textContent = '清除已完成（' + done + '）';
    renderSummary();
  }

  function renderSummary() {
    const total = tasks.length;
    const done = tasks.filter((t) => t.done).length;
    const due = total - done;
    const summary = $('summary');
    if (!loaded) return;
    if (total === 0) {
      summary.textContent = '今天还没有安排，写下第一件事吧。';
    } else if (due === 0) {
      summary.textContent = '今天的 ' + total + ' 件事都做完了，真不错！';
    } else {
      const n = document.createElement('b');
      n.textContent = String(due);
      summary.replaceChildren('今天还有 ', n, ' 件事要做，已经完成 ' + done + ' 件。');
    }
    $('due-pill').textContent = due === 0 ? (total ? '全部完成' : '没有安排') : '还剩 ' + due + ' 件';
    $('ring-done').textContent = String(done);
    $('ring-total').textContent = '/' + total;
    const length = 2 * Math.PI * 27;
    $('ring-fill').style.strokeDashoffset = String(total ? length * (1 - done / total) : length);
    $('ring').setAttribute('aria-label', '已完成 ' + done + ' 件，共 ' + total + ' 件');
    showTitle(due);
  }

  async function loadTasks() {
    const r = await api('GET', '/api/tasks');
    if (!r.ok) {
      $('summary').textContent = '任务没读出来：' + r.message;
      return;
    }
    tasks = Array.isArray(r.data.tasks) ? r.data.tasks : [];
    loaded = true;
    renderTasks();
  }

  function showAddError(message) {
    addError.textContent = message || '';
  }

  addForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const title = addTitle.value.trim();
    if (!title) {
      showAddError('先写下要做的事');
      addTitle.focus();
      return;
    }
    $('add-button').disabled = true;
    const r = await api('POST', '/api/tasks', {title: title});
    $('add-button').disabled = false;
    if (!r.ok) {
      showAddError(r.message);
      return;
    }
    showAddError('');
    addTitle.value = '';
    tasks.push(r.data.task);
    renderTasks();
    reportPageState(false);
    addTitle.focus();
  });

  addTitle.addEventListener('input', () => {
    if (addError.textContent) showAddError('');
    reportPageState(false);
  });

  async function setDone(id, done, li) {
    li.classList.add('busy');
    const r = await api('PATCH', '/api/tasks/' + id, {done: done});
    li.classList.remove('busy');
    if (!r.ok) {
      showAddError(r.message);
      if (r.status === 404) loadTasks();
      return;
    }
    tasks = tasks.map((t) => (t.id === id ? r.data.task : t));
    renderTasks();
    const again = list.querySelector('li[data-id="' + id + '"] .check');
    if (again) again.focus();
  }

  async function removeTask(id, li) {
    li.classList.add('busy');
    const r = await api('DELETE', '/api/tasks/' + id);
    if (!r.ok && r.status !== 404) {
      li.classList.remove('busy');
      showAddError(r.message);
      return;
    }
    tasks = tasks.filter((t) => t.id !== id);
    renderTasks();
  }

  $('clear-done').addEventListener('click', async () => {
    const button = $('clear-done');
    button.disabled = true;
    const r = await api('DELETE', '/api/tasks/done');
    button.disabled = false;
    if (!r.ok) {
      showAddError(r.message);
      return;
    }
    tasks = tasks.filter((t) => !t.done);
    renderTasks();
  });

  // ------------------------------------------------------------------ bridge

  const desktop = window.CorvellaDesktop;
  const send = desktop.send;
  let shellReady = false;

  function failureText(reply) {
    return reply.code ? reply.msg + '（' + reply.code + '）' : reply.msg;
  }

  desktop.onEvent((name, body) => {
    switch (name) {
      case 'state':
        applySnapshot(body);
        break;
      case 'window.state':
        root.toggleAttribute('data-maximised', !!(body && body.is_maximised));
        break;
      case 'page.probe':
        reportPageState(true);
        break;
      case 'navigate':
        if (body && typeof body.path === 'string' && body.path !== sitePath()) {
          location.assign(body.path);
        }
        break;
      case 'resumed':
        loadTasks();
        break;
      default:
        break;
    }
  });

  // Where this page is, in the form the shell accepts for a site path.
  function sitePath() {
    const path = location.pathname + location.search;
    const fits = path.length <= 512 && path[0] === '/' && path.indexOf('//') < 0 &&
        /^[A-Za-z0-9\-._~/?=&%#]*$/.test(path);
    return fits ? path : '/';
  }

  let reportedUnsaved = null;
  function reportPageState(always) {
    if (!shellReady) return;
    const unsaved = addTitle.value.trim() !== '' || hotkeyInput.value.trim() !== (stored.hotkey || '');
    if (!always && unsaved === reportedUnsaved) return;
    reportedUnsaved = unsaved;
    send('page.state', {has_unsaved: unsaved, path: sitePath()});
  }

  let shownTitle = '';
  function showTitle(due) {
    if (!shellReady) return;
    const title = due > 0 ? '青柚盒 · 还剩 ' + due + ' 件' : '青柚盒';
    if (title === shownTitle) return;
    shownTitle = title;
    send('title.set', {title: title});
  }

  // ------------------------------------------------------------------ settings

  // The settings as the shell last reported them; a refused change goes back to these.
  let stored = {};
  let hotkeyStatus = 'off';
  const busy = new Set();
  const hotkeyInput = $('set-hotkey');
  const okTimers = new Map();

  function status(member) {
    return document.querySelector('[data-status="' + member + '"]');
  }

  function controls(member) {
    return Array.from(document.querySelectorAll('[data-member="' + member + '"]'));
  }

  function showStatus(member, state, text) {
    const line = status(member);
    clearTimeout(okTimers.get(member));
    line.dataset.state = state;
    line.textContent = text;
    if (state === 'ok') {
      okTimers.set(member, setTimeout(() => {
        if (line.dataset.state === 'ok') line.textContent = '';
      }, 3000));
    }
  }

  // Puts a control back to the stored value (or shows a new stored value).
  function showStored(member) {
    if (!(member in stored)) return;
    const value = stored[member];
    for (const c of controls(member)) {
      if (c.type === 'checkbox') c.checked = !!value;
      else if (c.type === 'radio') c.checked = c.value === value;
      else c.value = value;
    }
  }

  function showHotkeyState() {
    const line = $('hotkey-state');
    const key = stored.hotkey || '';
    if (!shellReady) {
      line.textContent = '';
      return;
    }
    if (hotkeyStatus === 'registered') {
      line.dataset.state = 'ok';
      line.textContent = '已生效：在任何地方按 ' + key + ' 都能打开快速记录';
    } else if (hotkeyStatus === 'conflict') {
      line.dataset.state = 'warn';
      line.textContent = '没有生效：' + key + ' 写法不对，或被别的程序占着，换一组键试试';
    } else if (hotkeyStatus === 'unavailable') {
      line.dataset.state = 'warn';
      line.textContent = '这个桌面不让程序自己登记快捷键：请在系统设置的键盘快捷键里添加一条，命令填 corvella-desktop --quick，按键填 ' + key;
    } else {
      line.dataset.state = 'off';
      line.textContent = '没有生效：桌面版现在没有登记快捷键';
    }
  }

  function applySettings(settings, hotkey) {
    if (!settings || typeof settings !== 'object') return;
    const hotkeyWasShown = hotkeyInput.value === (stored.hotkey || '');
    stored = settings;
    if (typeof hotkey === 'string') hotkeyStatus = hotkey;
    for (const member of ['is_ball_visible', 'is_edge_autohide', 'is_autostart', 'close_main_action']) {
      if (!busy.has(member)) showStored(member);
    }
    // A shortcut being typed is not overwritten by a state event.
    if (!busy.has('hotkey') && (hotkeyWasShown || document.activeElement !== hotkeyInput)) {
      showStored('hotkey');
    }
    showHotkeyState();
  }

  // The shell's message for a shortcut it refuses is a bare "参数不合格"; the reason is
  // the grammar's, worked out here the same way.
  function hotkeyProblem(text) {
    const parts = text.split('+');
    const key = parts.pop();
    const order = ['Ctrl', 'Alt', 'Shift', 'Win'];
    const has = {};
    let last = -1;
    for (const p of parts) {
      const at = order.indexOf(p);
      if (at <= last) return '修饰键写错或顺序不对';
      last = at;
      has[p] = true;
    }
    if (!has.Ctrl && !has.Alt) return '至少要有 Ctrl 或 Alt';
    if (!/^(?:[A-Z]|[0-9]|F[1-9]|F1[01])$/.test(key)) return '键只能是 A–Z、0–9 或 F1–F11';
    if (has.Alt && !has.Ctrl && !has.Shift && !has.Win && key === 'F4') return '这是系统用来关窗口的组合';
    return '';
  }

  async function change(member, value) {
    if (!shellReady || busy.has(member)) return;
    busy.add(member);
    const cs = controls(member);
    cs.forEach((c) => { c.disabled = true; });
    if (member === 'hotkey') $('hotkey-save').disabled = true;
    showStatus(member, 'pending', '正在保存…');
    const args = {};
    args[member] = value;
    const reply = await send('settings.change', args);
    busy.delete(member);
    cs.forEach((c) => { c.disabled = false; });
    if (member === 'hotkey') $('hotkey-save').disabled = false;
    if (reply.success && reply.body) {
      applySettings(reply.body.settings, reply.body.hotkey_status);
      showStored(member);
      showStatus(member, 'ok', '已保存');
    } else {
      let text = failureText(reply);
      const fields = reply.body && Array.isArray(reply.body.fields) ? reply.body.fields : [];
      if (reply.code === 70102 && member === 'hotkey' && fields.indexOf('hotkey') >= 0) {
        text = hotkeyProblem(String(value)) || text;
      }
      showStored(member);
      showStatus(member, 'error', text);
    }
    if (member === 'hotkey') reportPageState(false);
  }

  for (const member of ['is_ball_visible', 'is_edge_autohide', 'is_autostart']) {
    controls(member)[0].addEventListener('change', (ev) => change(member, ev.target.checked));
  }
  for (const radio of controls('close_main_action')) {
    radio.addEventListener('change', (ev) => {
      if (ev.target.checked) change('close_main_action', ev.target.value);
    });
  }
  $('hotkey-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const text = hotkeyInput.value.trim();
    hotkeyInput.value = text;
    if (text === stored.hotkey) {
      showStatus('hotkey', 'ok', '没有变化');
      return;
    }
    change('hotkey', text);
  });
  hotkeyInput.addEventListener('input', () => {
    if (status('hotkey').dataset.state === 'error') showStatus('hotkey', '', '');
    reportPageState(false);
  });
  hotkeyInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      showStored('hotkey');
      showStatus('hotkey', '', '');
    }
  });

  // ------------------------------------------------------------------ the shell's state

  const LAUNCH = {manual: '手动打开', autostart: '开机自启', relaunch: '更新后重启'};
  const WINDOW = {main: '主窗口', extra: '新窗口', ball: '悬浮球', quick: '快速记录'};

  function updateText(u) {
    if (!u || typeof u !== 'object') return '—';
    switch (u.phase) {
      case 'idle': return '没有进行中的更新';
      case 'checking': return '正在检查更新…';
      case 'downloading':
        return '正在下载' + (u.version ? ' ' + u.version : '') +
            (typeof u.progress === 'number' ? '（' + u.progress + '%）' : '');
      case 'verifying': return '正在校验新版本';
      case 'ready': return '新版本' + (u.version ? ' ' + u.version : '') + ' 已就绪';
      case 'restarting': return '正在重启换新版';
      default: return String(u.phase || '—');
    }
  }

  function showUpdate(u) {
    const dd = $('fact-update');
    dd.textContent = updateText(u);
    dd.title = u && u.message ? u.message : dd.textContent;
    document.querySelector('[data-action="update.install"]').hidden = !(u && u.phase === 'ready');
  }

  function applySnapshot(snap) {
    if (!snap || typeof snap !== 'object') return;
    $('fact-version').textContent = snap.shell_version || '—';
    $('fact-launch').textContent = LAUNCH[snap.launch] || snap.launch || '—';
    const computer = snap.computer_name || '（没读到）';
    $('fact-computer').textContent = computer;
    $('fact-computer').title = computer;
    showUpdate(snap.update);
    const pill = $('shell-pill');
    pill.textContent = '已连上' + (WINDOW[snap.window] ? ' · ' + WINDOW[snap.window] : '');
    pill.classList.add('good');
    applySettings(snap.settings, snap.hotkey_status);
  }

  const ACTIONS = {
    'update.check': {label: '检查更新', args: undefined},
    'update.install': {label: '现在更新', args: undefined},
    'window.open': {label: '新开窗口', args: {path: '/'}},
    'quick.show': {label: '快速记录', args: {anchor: 'last'}},
  };

  for (const button of document.querySelectorAll('[data-action]')) {
    button.addEventListener('click', async () => {
      const name = button.dataset.action;
      const action = ACTIONS[name];
      if (!shellReady || button.disabled) return;
      button.disabled = true;
      showStatus('actions', 'pending', action.label + '：等桌面版回话…');
      const reply = await send(name, action.args);
      button.disabled = false;
      if (!reply.success) {
        showStatus('actions', 'error', action.label + '：' + failureText(reply));
        return;
      }
      if (name === 'update.check') {
        showUpdate(reply.body);
        showStatus('actions', 'ok', '检查更新：' + updateText(reply.body));
      } else if (name === 'window.open') {
        showStatus('actions', 'ok', '已新开一个窗口');
      } else if (name === 'quick.show') {
        showStatus('actions', 'ok', '快速记录已打开');
      } else {
        showStatus('actions', 'ok', '开始更新');
      }
    });
  }

  // ------------------------------------------------------------------ window buttons

  for (const button of document.querySelectorAll('.button[data-command]')) {
    button.addEventListener('click', () => {
      if (shellReady) send(button.dataset.command);
    });
  }
  document.querySelector('.bar').addEventListener('dblclick', (ev) => {
    if (shellReady && !ev.target.closest('button')) send('window.toggle_maximise');
  });

  // ------------------------------------------------------------------ start

  function outside(text) {
    root.dataset.shell = 'outside';
    $('outside').hidden = false;
    $('shell-pill').textContent = text;
    for (const c of document.querySelectorAll('.settings input, .settings button, .state button')) {
      c.disabled = true;
    }
  }

  loadTasks();
  // Other pages (the quick entry, another window) add to the same list: coming back to
  // this window shows what they did.
  window.addEventListener('focus', () => {
    if (loaded) loadTasks();
  });

  if (!desktop.host) {
    outside('不在桌面版里');
    return;
  }
  root.dataset.shell = 'connecting';
  desktop.hello().then((reply) => {
    if (!reply.success) {
      root.dataset.shell = 'failed';
      $('shell-pill').textContent = '没连上：' + failureText(reply);
      return;
    }
    shellReady = true;
    // The next page in this window says hello again; until it does, the shell knows
    // this one is gone.
    window.addEventListener('pagehide', () => send('bye'));
    $('window-buttons').hidden = false;
    applySnapshot(reply.body);
    root.dataset.shell = 'ready';
    reportPageState(true);
    if (loaded) renderSummary();
  });
})();
