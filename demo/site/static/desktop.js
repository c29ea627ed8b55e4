// The site's side of the desktop shell's bridge, shared by its pages: commands with
// their replies, the hello that opens the channel, and the shell's events handed to
// the page. Outside the shell `host` is null and nothing is sent.
(function () {
  'use strict';

  const candidate = window.cvlHost;
  const host = candidate && typeof candidate.postMessage === 'function' ? candidate : null;
  const pending = new Map();
  let nextId = 1;
  let eventHandler = () => {};

  // A fresh identifier for each document, so the shell can tell a reloaded page.
  function pageId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return btoa(String.fromCharCode.apply(null, bytes))
        .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  // Posts one command; resolves with its reply, or with a failure of code 0 when the
  // shell does not answer (it drops what it refuses without a word) or is not there.
  function send(cmd, args) {
    if (!host) return Promise.resolve({success: false, code: 0, msg: '不在桌面版里', body: null});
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
      if (msg.type === 'event') eventHandler(msg.name, msg.body);
    },
  };

  window.CorvellaDesktop = {
    host: host,
    send: send,
    // Once the shell's runtime is ready: the hello's reply (its body is the snapshot).
    hello: () => host.ready.then(() => send('hello', {page_id: pageId()})),
    // The page's one handler of the shell's events, called with (name, body).
    onEvent: (handler) => {
      eventHandler = handler;
    },
  };
})();
