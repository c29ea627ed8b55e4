#pragma once
// The page side of the host: two user scripts injected into every frame.
namespace cvl::host::gtk {

// The script world that only the host's own script runs in. Its message handler is
// invisible to the page's scripts, and what it reads (location, the frame's place in
// the tree) comes from the browser's own objects, which the page cannot replace there.
inline constexpr const char* kScriptWorld = "cvlhost";
inline constexpr const char* kMessageHandler = "cvlhost";

// Runs in the host's world. Listens for the page's posts, attaches what the browser
// says of the posting document (its address, its origin, the origins of the documents
// holding it, whether it is the main frame) and passes them to the host. Also echoes
// each post back to the frame, and reports presses on drag regions.
inline constexpr const char* kIsolatedScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.cvlhost;
  if (!handler) return;
  var loc = window.location;
  function ancestors() {
    var out = [], list = loc.ancestorOrigins;
    if (list) for (var i = 0; i < list.length; i++) out.push(String(list[i]));
    return out;
  }
  function send(o) { try { handler.postMessage(o); } catch (e) {} }
  window.addEventListener('cvlhost:post', function (ev) {
    var text = ev.detail;
    if (typeof text !== 'string') return;
    send({k: 'msg', m: text, u: String(loc.href), o: String(self.origin), a: ancestors(),
          f: window.top === window});
    window.dispatchEvent(new CustomEvent('cvlhost:message', {detail: text}));
  }, true);
  window.addEventListener('mousedown', function (ev) {
    if (ev.button !== 0 || window.top !== window) return;
    var el = ev.target;
    if (!el || el.nodeType !== 1) return;
    var mark = getComputedStyle(el).getPropertyValue('--cvl-drag').trim();
    if (mark === 'drag') send({k: 'drag', m: '', u: String(loc.href), f: true});
  }, true);
})();)JS";

// Runs in the page's own world: the API the page calls. It can only hand text over;
// the address that goes with it is read in the host's world. Only documents of the
// origins in @ORIGINS@ (a JSON list) get it, so no other site learns that it is shown
// inside the shell: both the document's origin and its address's origin must be one
// of them (a sandboxed document at a site address has the origin "null"). Nothing of
// the page has run yet when this runs.
inline constexpr const char* kMainScriptTemplate = R"JS((function () {
  'use strict';
  if (window.cvlHost) return;
  var allowed = @ORIGINS@, own = self.origin, at = location.origin, ok = false;
  for (var i = 0; i < allowed.length; i++) {
    if (own === allowed[i] && at === allowed[i]) ok = true;
  }
  if (!ok) return;
  var target = window;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = window.CustomEvent;
  var toText = String;
  function postMessage(text) {
    dispatch.call(target, new Custom('cvlhost:post', {detail: toText(text)}));
  }
  var resolveReady;
  var ready = new Promise(function (resolve) { resolveReady = resolve; });
  function announce() {
    postMessage('cvlhost:runtime-ready');
    resolveReady();
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', announce, {once: true});
  } else {
    announce();
  }
  Object.defineProperty(window, 'cvlHost', {
    value: Object.freeze({postMessage: postMessage, ready: ready}),
    enumerable: false, configurable: false, writable: false
  });
})();)JS";

}  // namespace cvl::host::gtk
