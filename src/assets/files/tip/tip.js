// The tip page draws one card. The shell decides what it says, where the window goes
// and how long it stays: a hidden page's timers are throttled, so the page keeps no
// time of its own.
(function () {
  'use strict';

  var card = document.getElementById('card');
  var title = card.querySelector('.title');
  var body = card.querySelector('.body');
  var seq = 0;  // the tip on show; 0 for none

  function isSeq(n) {
    return typeof n === 'number' && n > 0 && Math.floor(n) === n;
  }

  function clear() {
    seq = 0;
    card.hidden = true;
  }

  function render(m) {
    if (!isSeq(m.seq)) return;
    seq = m.seq;
    cvlShellTheme(typeof m.theme === 'string' ? m.theme : '');
    title.textContent = typeof m.title === 'string' ? m.title : '';
    var text = typeof m.body === 'string' ? m.body : '';
    body.textContent = text;
    body.hidden = text === '';
    card.hidden = false;
    // Measured at once: a hidden window draws no frames to wait for.
    var r = card.getBoundingClientRect();
    post({type: 'measured', seq: seq, width: Math.ceil(r.width), height: Math.ceil(r.height)});
  }

  function place(m) {
    if (m.seq !== seq || seq === 0) return;
    card.style.left = (Number(m.x) || 0) + 'px';
    card.style.top = (Number(m.y) || 0) + 'px';
    post({type: 'placed', seq: seq});
  }

  function receive(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'render') render(m);
    else if (m.type === 'place') place(m);
    else if (m.type === 'clear' && m.seq === seq && seq !== 0) clear();
  }

  card.addEventListener('click', function () {
    if (seq === 0) return;
    post({type: 'close', seq: seq});
    clear();
  });

  var post = cvlShellPage('__cvlTip', receive);
})();
