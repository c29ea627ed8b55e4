// The update page draws what the shell tells it: a heading, a status badge, one line
// of explanation, a progress track, the release notes and the buttons. The shell
// decides everything else, also where the window goes.
(function () {
  'use strict';

  var panel = document.getElementById('panel');
  var title = document.getElementById('title');
  var version = document.getElementById('version');
  var badge = document.getElementById('icon');
  var message = document.getElementById('message');
  var track = document.getElementById('progress');
  var bar = document.getElementById('bar');
  var notes = document.getElementById('notes');
  var noteList = document.getElementById('note-list');
  var footer = document.getElementById('buttons');
  var closeButton = document.getElementById('close');
  var ICONS = ['checking', 'latest', 'found', 'ready', 'failed'];
  var DRAG_AFTER = 6;  // px the pointer travels before a press becomes a drag
  var seq = 0;         // the showing on the page; 0 for none
  var drawnButtons = '';
  var pressAt = null;  // screen position of a press that may become a drag

  function isSeq(n) {
    return typeof n === 'number' && n > 0 && Math.floor(n) === n;
  }
  function text(v) {
    return typeof v === 'string' ? v : '';
  }
  function setText(el, value) {
    el.textContent = value;
    el.hidden = value === '';
  }

  function drawButtons(list) {
    var json = JSON.stringify(list);
    // Progress renders come with every percent: rebuilding would lose the keyboard focus.
    if (json === drawnButtons) return;
    drawnButtons = json;
    footer.textContent = '';
    list.forEach(function (b) {
      if (!b || typeof b !== 'object') return;
      var el = document.createElement('button');
      el.type = 'button';
      el.className = b.is_primary === true ? 'button is-primary' : 'button';
      el.textContent = text(b.label);
      el.dataset.code = text(b.code);
      el.addEventListener('click', function () {
        if (seq !== 0) post({type: 'press', seq: seq, button: el.dataset.code});
      });
      footer.appendChild(el);
    });
    footer.hidden = footer.children.length === 0;
  }

  function render(m) {
    if (!isSeq(m.seq)) return;
    seq = m.seq;
    cvlShellTheme(text(m.theme));
    var v = m.view && typeof m.view === 'object' ? m.view : {};
    var icon = text(v.icon);
    badge.dataset.icon = ICONS.indexOf(icon) >= 0 ? icon : 'latest';
    title.textContent = text(v.title);
    setText(version, text(v.version));
    setText(message, text(v.message));

    var busy = v.is_busy === true;
    var hasProgress = typeof v.progress === 'number' && isFinite(v.progress);
    track.hidden = !(busy || hasProgress);
    track.classList.toggle('is-busy', busy);
    var percent = hasProgress ? Math.max(0, Math.min(100, v.progress)) : 0;
    bar.style.width = busy ? '' : percent + '%';
    if (hasProgress) {
      track.setAttribute('role', 'progressbar');
      track.setAttribute('aria-valuenow', String(percent));
    } else {
      track.removeAttribute('role');
      track.removeAttribute('aria-valuenow');
    }

    var list = Array.isArray(v.notes) ? v.notes.filter(function (n) { return typeof n === 'string'; }) : [];
    noteList.textContent = '';
    list.forEach(function (n) {
      var li = document.createElement('li');
      li.textContent = n;
      noteList.appendChild(li);
    });
    notes.hidden = list.length === 0;
    panel.classList.toggle('has-notes', list.length > 0);

    drawButtons(Array.isArray(v.buttons) ? v.buttons : []);

    panel.hidden = false;
    // Measured at once: a hidden window draws no frames to wait for.
    var r = panel.getBoundingClientRect();
    post({type: 'measured', seq: seq, width: Math.ceil(r.width), height: Math.ceil(r.height)});
  }

  function place(m) {
    if (m.seq !== seq || seq === 0) return;
    panel.style.left = (Number(m.x) || 0) + 'px';
    panel.style.top = (Number(m.y) || 0) + 'px';
    post({type: 'placed', seq: seq});
  }

  function clear() {
    seq = 0;
    drawnButtons = '';
    pressAt = null;
    panel.hidden = true;
  }

  function receive(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'render') render(m);
    else if (m.type === 'place') place(m);
    else if (m.type === 'clear' && m.seq === seq && seq !== 0) clear();
  }

  function close() {
    if (seq !== 0) post({type: 'close', seq: seq});
  }

  closeButton.addEventListener('click', close);

  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      close();
      return;
    }
    if (ev.key === 'Enter') {
      var active = document.activeElement;
      // A focused button answers Enter itself.
      if (active && active.tagName === 'BUTTON') return;
      var primary = footer.querySelector('.is-primary');
      if (!primary) return;
      ev.preventDefault();
      primary.click();
    }
  });

  // A press on the card (not on a button) that travels more than a few pixels moves
  // the window; a click stays a click.
  panel.addEventListener('mousedown', function (ev) {
    if (ev.button !== 0 || (ev.target.closest && ev.target.closest('button'))) {
      pressAt = null;
      return;
    }
    pressAt = {x: ev.screenX, y: ev.screenY};
  });
  document.addEventListener('mousemove', function (ev) {
    if (!pressAt) return;
    if ((ev.buttons & 1) === 0) {
      pressAt = null;
      return;
    }
    var dx = ev.screenX - pressAt.x;
    var dy = ev.screenY - pressAt.y;
    if (Math.sqrt(dx * dx + dy * dy) <= DRAG_AFTER) return;
    pressAt = null;
    postText('cvlhost:drag');
  });
  document.addEventListener('mouseup', function () {
    pressAt = null;
  });

  var post = cvlShellPage('__cvlUpdate', receive);
  function postText(t) {
    var host = window.cvlHost;
    var webview = window.chrome && window.chrome.webview;
    if (host && host.postMessage) host.postMessage(t);
    else if (webview && webview.postMessage) webview.postMessage(t);
  }
})();
