(function () {
  'use strict';

  var root = document.documentElement;
  var origin = root.getAttribute('data-origin') || '';
  var target = root.getAttribute('data-target') || '/';
  var interval = parseInt(root.getAttribute('data-probe-interval'), 10);
  if (!(interval > 0)) interval = 5000;
  var probing = false;

  // Any answer at all means the site is reachable again; a network failure rejects.
  function probe() {
    if (probing || !origin) return;
    probing = true;
    fetch(origin + '/', {
      method: 'HEAD',
      mode: 'no-cors',
      credentials: 'omit',
      cache: 'no-store'
    }).then(function () {
      location.replace(origin + target);
    }, function () {
      // Not reachable yet; the next probe tries again.
    }).then(function () {
      probing = false;
    });
  }

  setInterval(probe, interval);
  window.addEventListener('online', probe);

  // The page is not on the site's origin, so it speaks to the shell with the three
  // plain-text commands alone, never through the page bridge.
  function post(text) {
    var host = window.cvlHost || (window.chrome && window.chrome.webview);
    if (host && typeof host.postMessage === 'function') host.postMessage(text);
  }

  var buttons = document.querySelectorAll('.button[data-command]');
  for (var i = 0; i < buttons.length; i++) {
    buttons[i].addEventListener('click', function (ev) {
      post(ev.currentTarget.getAttribute('data-command'));
    });
  }
  document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
})();
