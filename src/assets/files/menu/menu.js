// The menu page draws the shell's context menus: a main panel and at most one
// submenu (the children of the first item that has any). It handles the pointer and
// the keyboard; what a choice does, where the window goes and when it closes is the
// shell's business.
(function () {
  'use strict';

  // A diagonal move toward the submenu may cross other items for this long.
  var SUB_CLOSE_DELAY_MS = 250;

  var root = document.documentElement;
  var mainPanel = document.getElementById('main');
  var subPanel = document.getElementById('sub');

  var seq = 0;          // the menu on show; 0 for none
  var items = [];       // the main panel's item views
  var subItems = [];    // the submenu's item views
  var parent = -1;      // index of the submenu's parent in the main panel
  var mainEls = [];     // one element per item, null for separators
  var subEls = [];
  var subOpen = false;
  var mark = null;      // {panel: 'main' | 'sub', index}
  var closeTimer = 0;
  var hoveredMain = null;
  var panelsStep = 0;   // numbers every "panels" message, so the shell keeps the newest

  function isSeq(n) {
    return typeof n === 'number' && n > 0 && Math.floor(n) === n;
  }
  function isObject(v) {
    return v !== null && typeof v === 'object';
  }
  function hasChildren(item) {
    return isObject(item) && !item.is_separator && Array.isArray(item.children) &&
        item.children.length > 0;
  }
  function choosable(item) {
    return isObject(item) && !item.is_separator && !item.is_disabled;
  }
  function listOf(panel) {
    return panel === 'sub' ? subItems : items;
  }
  function elsOf(panel) {
    return panel === 'sub' ? subEls : mainEls;
  }
  function text(v) {
    return typeof v === 'string' ? v : '';
  }

  // --- drawing -----------------------------------------------------------------------

  function span(className, content) {
    var s = document.createElement('span');
    s.className = className;
    s.textContent = content;
    return s;
  }

  function build(panel, list, name) {
    panel.textContent = '';
    panel.removeAttribute('aria-activedescendant');
    var els = [];
    for (var i = 0; i < list.length; i++) {
      var item = list[i];
      if (!isObject(item) || item.is_separator) {
        var line = document.createElement('div');
        line.className = 'separator';
        line.setAttribute('role', 'separator');
        panel.appendChild(line);
        els.push(null);
        continue;
      }
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'item';
      b.id = name + '-' + i;
      b.tabIndex = -1;
      b.setAttribute('data-index', String(i));
      b.setAttribute('role', item.is_checked ? 'menuitemcheckbox' : 'menuitem');
      if (item.is_checked) b.setAttribute('aria-checked', 'true');
      if (item.is_disabled) b.setAttribute('aria-disabled', 'true');
      b.appendChild(span('check', item.is_checked ? '✓' : ''));
      b.appendChild(span('label', text(item.label)));
      if (hasChildren(item)) {
        b.setAttribute('aria-haspopup', 'menu');
        b.setAttribute('aria-expanded', 'false');
        b.appendChild(span('side arrow', '›'));
      } else {
        b.appendChild(span('side', text(item.shortcut)));
      }
      panel.appendChild(b);
      els.push(b);
    }
    return els;
  }

  // --- the mark and the submenu ----------------------------------------------------

  function setMark(panel, index) {
    clearMark();
    var el = elsOf(panel)[index];
    if (!el) return;
    mark = {panel: panel, index: index};
    el.classList.add('marked');
    (panel === 'sub' ? subPanel : mainPanel).setAttribute('aria-activedescendant', el.id);
  }

  function clearMark() {
    if (mark) {
      var el = elsOf(mark.panel)[mark.index];
      if (el) el.classList.remove('marked');
      (mark.panel === 'sub' ? subPanel : mainPanel).removeAttribute('aria-activedescendant');
    }
    mark = null;
  }

  function cancelCloseTimer() {
    if (closeTimer) clearTimeout(closeTimer);
    closeTimer = 0;
  }

  function startCloseTimer() {
    cancelCloseTimer();
    closeTimer = setTimeout(function () {
      closeTimer = 0;
      closeSub();
    }, SUB_CLOSE_DELAY_MS);
  }

  function openSub(markFirst) {
    cancelCloseTimer();
    if (parent < 0) return;
    if (!subOpen) {
      subOpen = true;
      subPanel.hidden = false;
      mainEls[parent].classList.add('open');
      mainEls[parent].setAttribute('aria-expanded', 'true');
      tellPanels();
    }
    if (markFirst) {
      for (var i = 0; i < subItems.length; i++) {
        if (choosable(subItems[i])) {
          setMark('sub', i);
          return;
        }
      }
    }
  }

  function closeSub() {
    cancelCloseTimer();
    if (!subOpen) return;
    subOpen = false;
    subPanel.hidden = true;
    mainEls[parent].classList.remove('open');
    mainEls[parent].setAttribute('aria-expanded', 'false');
    if (mark && mark.panel === 'sub') setMark('main', parent);
    tellPanels();
  }

  // Where no compositing manager runs, the shell cuts the window to the panels: it
  // must know whether the submenu shows.
  function tellPanels() {
    if (seq === 0) return;
    panelsStep++;
    post({type: 'panels', seq: seq, step: panelsStep, sub_open: subOpen});
  }

  // Marks the next (dir 1) or previous (dir -1) choosable item of the panel the mark
  // is in, wrapping around; with nothing marked, the first or the last.
  function move(dir) {
    var panel = mark ? mark.panel : 'main';
    var list = listOf(panel);
    var n = list.length;
    var from = mark ? mark.index : (dir > 0 ? -1 : n);
    for (var k = 1; k <= n; k++) {
      var i = (((from + dir * k) % n) + n) % n;
      if (choosable(list[i])) {
        setMark(panel, i);
        // Keys that leave the parent take its submenu along.
        if (panel === 'main' && i !== parent) closeSub();
        return;
      }
    }
  }

  // --- ending --------------------------------------------------------------------------

  function clearPage() {
    cancelCloseTimer();
    seq = 0;
    items = [];
    subItems = [];
    parent = -1;
    mainEls = [];
    subEls = [];
    subOpen = false;
    mark = null;
    hoveredMain = null;
    mainPanel.textContent = '';
    subPanel.textContent = '';
    mainPanel.hidden = true;
    subPanel.hidden = true;
    root.classList.remove('keys');
  }

  function choose(panel, index) {
    var item = listOf(panel)[index];
    if (!choosable(item)) return;
    if (panel === 'main' && index === parent) {
      openSub(true);
      return;
    }
    post({type: 'choose', seq: seq, id: text(item.id)});
    clearPage();
  }

  function dismiss(reason) {
    post({type: 'close', seq: seq, reason: reason});
    clearPage();
  }

  // --- messages from the shell -------------------------------------------------------

  function render(m) {
    if (!isSeq(m.seq)) return;
    var isUpdate = m.seq === seq;
    var wasOpen = isUpdate && subOpen;
    var oldMark = isUpdate ? mark : null;

    seq = m.seq;
    items = Array.isArray(m.items) ? m.items : [];
    cvlShellTheme(text(m.theme));
    cancelCloseTimer();
    subOpen = false;
    mark = null;
    hoveredMain = null;
    parent = -1;
    for (var i = 0; i < items.length; i++) {
      if (hasChildren(items[i])) {
        parent = i;
        break;
      }
    }
    subItems = parent >= 0 ? items[parent].children : [];
    mainEls = build(mainPanel, items, 'main');
    subEls = build(subPanel, subItems, 'sub');
    subPanel.hidden = true;
    mainPanel.hidden = false;

    // Measured at once: a hidden window draws no frames to wait for.
    var mr = mainPanel.getBoundingClientRect();
    var measured = {
      type: 'measured',
      seq: seq,
      main: {width: Math.ceil(mr.width), height: Math.ceil(mr.height)}
    };
    if (parent >= 0) {
      subPanel.classList.add('measuring');
      subPanel.hidden = false;
      var sr = subPanel.getBoundingClientRect();
      var first = subPanel.firstElementChild;
      var fr = first ? first.getBoundingClientRect() : sr;
      var pr = mainEls[parent].getBoundingClientRect();
      subPanel.hidden = true;
      subPanel.classList.remove('measuring');
      // The submenu's first item lines up with its parent.
      measured.sub = {
        width: Math.ceil(sr.width),
        height: Math.ceil(sr.height),
        top: Math.round(pr.top - mr.top - (fr.top - sr.top))
      };
    }

    if (isUpdate) {
      if (wasOpen) openSub(false);
      if (oldMark && oldMark.panel === 'sub' && subOpen && choosable(subItems[oldMark.index])) {
        setMark('sub', oldMark.index);
      } else if (oldMark && choosable(items[oldMark.index])) {
        // Also where a submenu that went away had its mark: the same place above.
        setMark('main', oldMark.index);
      }
    }
    post(measured);
  }

  function px(v) {
    return (typeof v === 'number' && isFinite(v) ? v : 0) + 'px';
  }

  function place(m) {
    if (m.seq !== seq || seq === 0) return;
    mainPanel.style.left = px(m.main_x);
    mainPanel.style.top = px(m.main_y);
    subPanel.style.left = px(m.sub_x);
    subPanel.style.top = px(m.sub_y);
    post({type: 'placed', seq: seq});
  }

  function receive(m) {
    if (!isObject(m)) return;
    if (m.type === 'render') render(m);
    else if (m.type === 'place') place(m);
    else if (m.type === 'clear' && m.seq === seq && seq !== 0) clearPage();
  }

  // --- pointer -------------------------------------------------------------------------

  function itemAt(target, panelEl) {
    var el = target && target.closest ? target.closest('.item') : null;
    if (!el || el.parentNode !== panelEl) return -1;
    return Number(el.getAttribute('data-index'));
  }

  mainPanel.addEventListener('mouseover', function (ev) {
    var i = itemAt(ev.target, mainPanel);
    if (i < 0 || mainEls[i] === hoveredMain) return;
    hoveredMain = mainEls[i];
    if (choosable(items[i])) {
      setMark('main', i);
    } else if (mark && mark.panel === 'main' && mark.index !== parent) {
      clearMark();
    }
    if (i === parent && choosable(items[i])) {
      openSub(false);
    } else if (subOpen) {
      startCloseTimer();
    }
  });

  mainPanel.addEventListener('mouseleave', function () {
    hoveredMain = null;
    if (mark && mark.panel === 'main' && mark.index !== parent) clearMark();
  });

  subPanel.addEventListener('mouseenter', cancelCloseTimer);

  subPanel.addEventListener('mouseover', function (ev) {
    cancelCloseTimer();
    var i = itemAt(ev.target, subPanel);
    if (i >= 0 && choosable(subItems[i])) setMark('sub', i);
  });

  mainPanel.addEventListener('click', function (ev) {
    var i = itemAt(ev.target, mainPanel);
    if (i >= 0) choose('main', i);
  });

  subPanel.addEventListener('click', function (ev) {
    var i = itemAt(ev.target, subPanel);
    if (i >= 0) choose('sub', i);
  });

  // A press on a panel keeps the focus where it is; anywhere else (the transparent
  // margin, or where a closed submenu would be) dismisses the menu.
  document.addEventListener('mousedown', function (ev) {
    if (seq === 0) return;
    var t = ev.target;
    if ((!mainPanel.hidden && mainPanel.contains(t)) || (!subPanel.hidden && subPanel.contains(t))) {
      ev.preventDefault();
      return;
    }
    dismiss('outside');
  });

  document.addEventListener('mousemove', function () {
    root.classList.remove('keys');
  });

  // --- keyboard ------------------------------------------------------------------------

  document.addEventListener('keydown', function (ev) {
    if (seq === 0) return;
    var handled = true;
    switch (ev.key) {
      case 'ArrowDown':
        move(1);
        break;
      case 'ArrowUp':
        move(-1);
        break;
      case 'ArrowRight':
        if (mark && mark.panel === 'main' && mark.index === parent) openSub(true);
        break;
      case 'ArrowLeft':
        if (mark && mark.panel === 'sub') closeSub();
        break;
      case 'Enter':
      case ' ':
      case 'Spacebar':
        if (mark) choose(mark.panel, mark.index);
        break;
      case 'Escape':
        if (subOpen) closeSub();
        else dismiss('escape');
        break;
      default:
        handled = false;
    }
    if (handled) {
      ev.preventDefault();
      if (seq !== 0) root.classList.add('keys');
    }
  });

  var post = cvlShellPage('__cvlMenu', receive);
})();
