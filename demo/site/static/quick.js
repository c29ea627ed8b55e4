// The quick-entry page: one line of text becomes a task. While the user types, the
// page holds its input (the shell then keeps it through updates); Enter saves, hides
// the window with "saved" and asks the ball for a bubble; Esc hides it with "handoff".
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const form = $('form');
  const text = $('text');
  const save = $('save');
  const status = $('status');
  const host = window.cvlHost;
  const pending = new Map();
  let nextId = 1;
  let shellReady = false;
  let held = false;
  let saving = false;

  function say(message, kind) {
    status.textContent = message || '';
    if (kind) {
      status.dataset.kind = kind;
    } else {
      delete status.dataset.kind;
    }
  }

  function pageId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return btoa(String.fromCharCode.apply(null, bytes))
        .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  // One command to the shell; resolves with its reply, or a failure of code 0 when
  // the shell does not answer.
  function send(cmd, args) {
    if (!host || typeof host.postMessage !== 'function') {
      return Promise.resolve({success: false, code: 0, msg: '不在桌面版里', body: null});
    }
    return new Promise((resolve) => {
      const id = nextId++;
      const timer = setTimeout(() => {
        pending.delete(id);
        resolve({success: false, code: 0, msg: '桌面版没有回应', body: null});
      }, 10000);
      pending.set(id, (reply) => {
        clearTimeout(timer);
        resolve(reply);
      });
      const envelope = {v: 1, id: id, cmd: cmd};
      if (args !== undefined) envelope.args = args;
      host.postMessage(JSON.stringify(envelope));
    });
  }

  // Tells the shell whether there is typed input it must not throw away.
  function hold(now) {
    if (now === held) return;
    held = now;
    if (shellReady) send('quick.held', {is_held: now});
  }

  function hide(reason) {
    if (shellReady) send('quick.hide', {reason: reason});
  }

  function reset() {
    text.value = '';
    save.disabled = true;
    hold(false);
  }

  text.addEventListener('input', () => {
    const filled = text.value.trim() !== '';
    save.disabled = !filled || saving;
    hold(filled);
    if (status.dataset.kind === 'error') say('');
  });

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const title = text.value.trim();
    if (title === '' || saving) return;
    saving = true;
    save.disabled = true;
    say('正在记下…');
    let res = null;
    let data = null;
    try {
      res = await fetch('/api/tasks', {
        method: 'POST',
        cache: 'no-store',
        credentials: 'same-origin',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({title: title}),
      });
      data = await res.json().catch(() => null);
    } catch (e) {
      res = null;
    }
    saving = false;
    if (!res || !res.ok) {
      const message = data && data.error && typeof data.error.message === 'string'
          ? data.error.message : res ? '没记下（' + res.status + '）' : '连不上，稍后再试';
      say(message, 'error');
      save.disabled = text.value.trim() === '';
      text.focus();
      return;
    }
    reset();
    say('记下了', 'ok');
    hide('saved');
    const shown = Array.from(title).slice(0, 24).join('');
    send('bubble.show', {text: '记下了：' + shown, path: '/', action: 'view'});
  });

  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    hide('handoff');
  });
  $('close').addEventListener('click', () => hide(held ? 'collapsed' : 'discarded'));

  window.__cvlDesktop = {
    receive: function (msg) {
      if (!msg || typeof msg !== 'object') return;
      if (msg.type === 'reply') {
        const done = pending.get(msg.id);
        if (done) {
          pending.delete(msg.id);
          done(msg);
        }
        return;
      }
      if (msg.type !== 'event') return;
      if (msg.name === 'quick.summon') {
        const body = msg.body || {};
        $('where').textContent = body.reason === 'update' ? '有没记下的内容' : '';
        if (status.dataset.kind === 'ok') say('');
        text.focus();
        text.select();
      } else if (msg.name === 'quiet') {
        say('');
      }
    },
  };

  if (!host || typeof host.postMessage !== 'function') {
    say('不在桌面版里：记下的事只存在这个站点上');
    return;
  }
  host.ready.then(async () => {
    const reply = await send('hello', {page_id: pageId()});
    if (!reply.success) {
      say('没连上桌面版：' + reply.msg, 'error');
      return;
    }
    shellReady = true;
    window.addEventListener('pagehide', () => send('bye'));
    // The window fits the card: the rest of it would only be a transparent margin.
    const height = Math.ceil(document.body.getBoundingClientRect().height);
    send('quick.resize', {width: 420, height: Math.min(1600, Math.max(120, height))});
    if (text.value.trim() !== '') {
      held = false;
      hold(true);
    }
  });
})();
