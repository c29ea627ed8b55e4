// The floating ball's page: the day's due count on a round face, the bubble the quick
// entry asks for, the ball's menu, and, in pet mode, the cat. The shell places the
// window; this page tells it what it draws and where the ball can be clicked.
(function () {
  'use strict';

  const root = document.documentElement;
  const body = document.body;
  const $ = (id) => document.getElementById(id);

  // The surface in CSS px: the ball 56 px round, 12 px from the window's side and
  // centred in its height; in pet layout the cat stands 2 px above the bottom.
  const HEIGHT = 120;
  const BALL = 56;
  const INSET = 12;
  const NARROW = 80;
  const WIDE = 240;
  const BUBBLE_GAP = 78 - INSET - BALL;  // between ball and bubble
  const BUBBLE_MS = 5000;
  const POLL_MS = 30000;
  const RING = 2 * Math.PI * 24.5;

  // The web application's functions the menu switches between, in its order.
  const ACTIONS = [
    {code: 'tasks', name: '任务'},
    {code: 'records', name: '记录'},
    {code: 'money', name: '记账'},
    {code: 'events', name: '日程'},
    {code: 'matters', name: '事项'},
    {code: 'documents', name: '文档'},
    {code: 'captures', name: '随手拍'},
    {code: 'subscriptions', name: '订阅'},
    {code: 'items', name: '物品'},
  ];

  const view = {
    side: 'right',
    edgeHidden: false,
    due: 0,
    done: 0,
    total: 0,
    loaded: false,
    action: 'tasks',
    bubble: null,  // {text, path}
    pet: false,
  };

  function stored(key, fallback) {
    try {
      const v = localStorage.getItem(key);
      return v === null ? fallback : v;
    } catch (e) {
      return fallback;
    }
  }
  function store(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // Not kept: the next start begins from the default again.
    }
  }

  view.action = stored('cvl-demo-ball-action', 'tasks');
  if (!ACTIONS.some((a) => a.code === view.action)) view.action = 'tasks';
  view.pet = stored('cvl-demo-pet', 'off') === 'on';

  const theme = () => (root.getAttribute('data-theme') === 'night' ? 'night' : 'cozy');
  const actionName = () => (ACTIONS.find((a) => a.code === view.action) || ACTIONS[0]).name;
  const motionReduced = () =>
    !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

  // ------------------------------------------------------------------ drawing

  function render() {
    const ball = $('ball');
    const count = $('count');
    count.textContent = !view.loaded ? '·' : view.due > 99 ? '99+' : String(view.due);
    count.classList.toggle('small', view.due > 99);
    ball.toggleAttribute('data-all-done', view.loaded && view.due === 0);
    $('label').textContent = view.loaded && view.due === 0 ? '都做完了' : actionName();
    const part = view.total > 0 ? view.done / view.total : 0;
    $('ring-fill').style.strokeDashoffset = String(RING * (1 - part));
    ball.setAttribute('aria-label', view.loaded ? '今天还有 ' + view.due + ' 件待办' : '正在读今天的待办');
    body.dataset.side = view.side;
    body.toggleAttribute('data-edge-hidden', view.edgeHidden);
    body.toggleAttribute('data-pet', view.pet);
    $('pet').hidden = !view.pet;
    const bubble = $('bubble');
    bubble.hidden = !view.bubble || view.pet;
    if (view.bubble) {
      $('bubble-text').textContent = view.bubble.text;
      bubble.toggleAttribute('data-link', !!view.bubble.path);
    }
  }

  // ------------------------------------------------------------------ bridge

  const desktop = window.CorvellaDesktop;
  const send = desktop.send;
  let ready = false;

  // Each report goes out only when it says something new: the shell re-places the
  // window for a real change only, and the page does not ask it to for nothing.
  const last = {status: '', surface: '', pet: ''};
  function report(kind, cmd, args) {
    if (!ready) return;
    const text = JSON.stringify(args);
    if (last[kind] === text) return;
    last[kind] = text;
    send(cmd, args).then((reply) => {
      if (!reply.success && last[kind] === text) last[kind] = '';
    });
  }

  function reportStatus() {
    report('status', 'ball.status', {
      mode: 'ready',
      action_name: actionName(),
      due_tasks: Math.min(view.due, 9999),
      due_soon: 0,
      theme: theme(),
    });
  }

  function reportPet() {
    // Off, the switch is all there is to say: the shell refuses the other members then.
    report('pet', 'ball.pet',
        view.pet ? {is_on: true, has_panel: false, is_motion_reduced: motionReduced()} : {is_on: false});
  }

  // The shapes that take clicks, in surface coordinates: the ball (or the cat), and the
  // bubble while it shows. Everything else lets clicks through to the desktop.
  function reportSurface() {
    if (view.pet) {
      const x = view.side === 'right' ? NARROW - INSET - BALL : INSET;
      report('surface', 'ball.surface', {
        width: NARROW,
        height: HEIGHT,
        hits: [{shape: 'rect', x: x, y: HEIGHT - 2 - BALL, width: BALL, height: BALL}],
      });
      return;
    }
    const width = view.bubble ? WIDE : NARROW;
    const cx = view.side === 'right' ? width - INSET - BALL / 2 : INSET + BALL / 2;
    const hits = [{shape: 'circle', x: cx, y: HEIGHT / 2, r: BALL / 2}];
    if (view.bubble) {
      const box = $('bubble').getBoundingClientRect();
      const w = Math.min(Math.ceil(box.width), width - BALL - INSET - BUBBLE_GAP);
      const h = Math.min(Math.ceil(box.height), HEIGHT);
      if (w > 0 && h > 0) {
        const x = view.side === 'right' ? width - INSET - BALL - BUBBLE_GAP - w : INSET + BALL + BUBBLE_GAP;
        hits.push({shape: 'rect', x: x, y: Math.floor((HEIGHT - h) / 2), width: w, height: h});
      }
    }
    report('surface', 'ball.surface', {width: width, height: HEIGHT, hits: hits});
  }

  // ------------------------------------------------------------------ the day's tasks

  let pollTimer = 0;
  async function loadSummary() {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(loadSummary, POLL_MS);
    let data;
    try {
      const res = await fetch('/api/tasks/summary', {cache: 'no-store', credentials: 'same-origin'});
      if (!res.ok) return;
      data = await res.json();
    } catch (e) {
      return;  // the last count stays; the next poll tries again
    }
    if (!data || typeof data.due !== 'number') return;
    const due = Math.max(0, Math.floor(data.due));
    const done = Math.max(0, Math.floor(data.done || 0));
    const total = Math.max(due + done, Math.floor(data.total || 0));
    // The same day as half a minute ago: nothing to draw, nothing to wake the shell for.
    if (view.loaded && view.due === due && view.done === done && view.total === total) return;
    view.due = due;
    view.done = done;
    view.total = total;
    view.loaded = true;
    render();
    reportStatus();
  }

  // ------------------------------------------------------------------ bubble

  let bubbleTimer = 0;
  function showBubble(b) {
    if (!b || typeof b.text !== 'string' || !b.text) return;
    view.bubble = {text: b.text, path: typeof b.path === 'string' ? b.path : ''};
    render();
    requestAnimationFrame(reportSurface);
    clearTimeout(bubbleTimer);
    bubbleTimer = setTimeout(hideBubble, BUBBLE_MS + Math.min(b.text.length * 60, 3000));
    loadSummary();  // the quick entry has most likely just added a task
  }
  function hideBubble() {
    clearTimeout(bubbleTimer);
    if (!view.bubble) return;
    view.bubble = null;
    render();
    reportSurface();
  }
  $('bubble').addEventListener('click', () => {
    const path = view.bubble && view.bubble.path;
    hideBubble();
    if (path && ready) send('main.open', {path: path});
  });

  // ------------------------------------------------------------------ the cat

  let cat = null;
  let posesTold = 0;
  // An end-to-end test asks (through the site's storage) to hear every pose drawn; the
  // numbers keep their order whatever order the requests arrive in.
  function tellPose(p, facing) {
    if (stored('cvl-e2e-poses', '') !== 'on') return;
    posesTold += 1;
    const body = JSON.stringify({n: posesTold, pose: p.pose, facing: facing});
    fetch('/e2e/poses', {method: 'POST', body: body, headers: {'Content-Type': 'application/json'}})
        .catch(() => {});
  }
  function pose(p) {
    if (!p || typeof p.pose !== 'string') return;
    const facing = p.facing === 'left' ? 'left' : 'right';
    tellPose(p, facing);
    if (!cat && window.CorvellaCat && typeof window.CorvellaCat.create === 'function') {
      try {
        cat = window.CorvellaCat.create($('pet'));
        $('pet-placeholder').hidden = true;
      } catch (e) {
        cat = null;
      }
    }
    if (cat) {
      cat.setPose(p.pose, facing, p.cycle_ms);
    } else {
      body.dataset.facing = facing;
    }
  }
  function setPet(on) {
    if (view.pet === on) return;
    view.pet = on;
    if (!on && cat) {
      cat.destroy();
      cat = null;
      $('pet-placeholder').hidden = false;
    }
    render();
    reportPet();
    reportSurface();
  }

  // ------------------------------------------------------------------ the shell's word

  function applySnapshot(s) {
    if (!s || typeof s !== 'object' || !s.ball) return;
    const side = s.ball.side === 'left' ? 'left' : 'right';
    const changed = side !== view.side;
    view.side = side;
    view.edgeHidden = !!s.ball.is_edge_hidden;
    render();
    if (changed) reportSurface();  // the shell waits for this to follow the new side
  }

  desktop.onEvent((name, b) => {
    switch (name) {
      case 'state':
        applySnapshot(b);
        break;
      case 'bubble':
        showBubble(b);
        break;
      case 'ball.menuChosen':
        if (b && ACTIONS.some((a) => a.code === b.action)) {
          view.action = b.action;
          store('cvl-demo-ball-action', b.action);
          render();
          reportStatus();
        }
        break;
      case 'ball.pose':
        pose(b);
        break;
      case 'resumed':
      case 'notify.clicked':
        loadSummary();
        break;
      case 'quiet':
        hideBubble();
        break;
      default:
        break;
    }
  });

  // A right click on the ball opens the shell's menu; nowhere else a browser menu.
  document.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    if (!ready) return;
    if (!e.target.closest || !e.target.closest('.ball, .pet')) return;
    send('ball.menu', {actions: ACTIONS, current: view.action});
  });

  // The home page in the main window switches the theme and the pet in this browser's
  // storage; the ball follows.
  window.addEventListener('storage', (e) => {
    if (e.key === 'cvl-demo-theme') {
      root.setAttribute('data-theme', e.newValue === 'night' ? 'night' : 'cozy');
      reportStatus();
    } else if (e.key === 'cvl-demo-pet') {
      setPet(e.newValue === 'on');
    } else if (e.key === 'cvl-e2e-notify' && e.newValue && ready) {
      // An end-to-end test's notification, asked for by the home page's driver.
      let n = null;
      try {
        n = JSON.parse(e.newValue);
      } catch (err) {
        return;
      }
      if (n) send('notify.show', {key: n.key, title: n.title, body: n.body, path: n.path});
    } else if (e.key === 'cvl-demo-ball-action' && e.newValue) {
      view.action = e.newValue;
      render();
      reportStatus();
    }
  });
  window.addEventListener('focus', loadSummary);

  render();
  loadSummary();

  if (!desktop.host) return;
  desktop.hello().then((reply) => {
    if (!reply.success) return;
    ready = true;
    window.addEventListener('pagehide', () => send('bye'));
    // The bubble is laid out again once the shell has widened the window for it: its
    // first measure, in the narrow window, gives a card a word wide.
    window.addEventListener('resize', reportSurface);
    applySnapshot(reply.body);
    reportStatus();
    reportPet();
    reportSurface();
  });
})();
