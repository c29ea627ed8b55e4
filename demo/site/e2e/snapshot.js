// The raw view of what the shell sends a page: says hello, then shows the snapshot and
// the latest events as JSON. One page for every path it is served at; the path picks
// its page identifier, title and colour.
(function () {
  var pages = {
    '/e2e/snapshot': ['demo-main-page-0000001', '青柚盒 快照', '#a05337'],
    '/e2e/ball': ['demo-ball-page-0000002', '悬浮球', '#e3a857'],
    '/life/desktop/quick': ['demo-quick-page-000003', '快速记录', '#6e5e53']
  };
  var page = pages[location.pathname] || pages['/e2e/snapshot'];
  var PAGE_ID = page[0];
  var events = [];
  document.title = page[1];
  document.getElementById('title').textContent = page[1];
  document.documentElement.style.setProperty('--accent', page[2]);
  document.getElementById('page-id').textContent = PAGE_ID;
  function show(id, value) {
    document.getElementById(id).textContent = JSON.stringify(value, null, 2);
  }
  window.__cvlDesktop = {
    receive: function (msg) {
      if (!msg || typeof msg !== 'object') return;
      if (msg.type === 'reply' && msg.id === 1) {
        document.getElementById('state').textContent =
            msg.success ? '已握手' : ('握手失败：' + msg.code + ' ' + msg.msg);
        if (msg.success) show('snapshot', msg.body);
        return;
      }
      if (msg.type === 'event') {
        if (msg.name === 'state') show('snapshot', msg.body);
        events.unshift({name: msg.name, body: msg.body});
        events.length = Math.min(events.length, 10);
        show('events', events);
      }
    }
  };
  var host = window.cvlHost;
  if (!host) {
    document.getElementById('state').textContent = '不在桌面外壳里';
    return;
  }
  host.ready.then(function () {
    host.postMessage(JSON.stringify({v: 1, id: 1, cmd: 'hello', args: {page_id: PAGE_ID}}));
  });
})();
