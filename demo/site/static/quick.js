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
  const card = $('card');
  const desktop = window.CorvellaDesktop;
  const send = desktop.send;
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

  // The window fits the card, and the shell is told where the card is: the rest of the
  // window is a transparent margin for its shadow, which without a compositing manager
  // the shell cuts away.
  const WIDTH = 420;
  let lastSize = '';
  function reportSize() {
    if (!shellReady) return;
    const height = Math.min(1600, Math.max(120, Math.ceil(document.body.getBoundingClientRect().height)));
    const box = card.getBoundingClientRect();
    const x = Math.max(0, Math.floor(box.left));
    const y = Math.max(0, Math.floor(box.top));
    const w = Math.min(WIDTH - x, Math.ceil(box.right) - x);
    const h = Math.min(height - y, Math.ceil(box.bottom) - y);
    const args = {width: WIDTH, height: height};
    if (w > 0 && h > 0) {
      const radius = parseFloat(getComputedStyle(card).borderTopLeftRadius) || 0;
      args.card = {shape: 'rect', x: x, y: y, width: w, height: h,
        r: Math.min(32, Math.floor(Math.min(w, h) / 2), radius)};
    }
    const text = JSON.stringify(args);
    if (text === lastSize) return;
    lastSize = text;
    send('quick.resize', args).then((reply) => {
      if (!reply.success && lastSize === text) lastSize = '';
    });
  }

  // The home page in the main window switches the theme in this browser's storage.
  window.addEventListener('storage', (e) => {
    if (e.key === 'cvl-demo-theme') {
      document.documentElement.setAttribute('data-theme', e.newValue === 'night' ? 'night' : 'cozy');
    }
  });

  desktop.onEvent((name, body) => {
    if (name === 'quick.summon') {
      const summon = body || {};
      $('where').textContent = summon.reason === 'update' ? '有没记下的内容' : '';
      if (status.dataset.kind === 'ok') say('');
      text.focus();
      text.select();
    } else if (name === 'quiet') {
      say('');
    }
  });

  if (!desktop.host) {
    say('不在桌面版里：记下的事只存在这个站点上');
    return;
  }
  desktop.hello().then((reply) => {
    if (!reply.success) {
      say('没连上桌面版：' + reply.msg, 'error');
      return;
    }
    shellReady = true;
    window.addEventListener('pagehide', () => send('bye'));
    reportSize();
    // The card grows with a status line or a larger font: the shell follows.
    if (window.ResizeObserver) new ResizeObserver(reportSize).observe(card);
    if (text.value.trim() !== '') {
      held = false;
      hold(true);
    }
  });
})();
