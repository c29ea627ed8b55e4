// Shared start of the shell's own pages.
// The colours follow the root's data-theme; an empty theme is the light one.
function cvlShellTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme || 'cozy');
}
function cvlShellPage(receiverName, receive) {
  'use strict';
  var host = window.cvlHost;
  var webview = window.chrome && window.chrome.webview;
  function postText(text) {
    if (host && host.postMessage) host.postMessage(text);
    else if (webview && webview.postMessage) webview.postMessage(text);
  }
  function post(message) { postText(JSON.stringify(message)); }
  // These pages load no host runtime: announce ourselves, or no script reaches us.
  postText('cvlhost:runtime-ready');
  Object.defineProperty(window, receiverName, {
    value: Object.freeze({receive: function (message) { receive(message); }}),
    enumerable: false, configurable: false, writable: false
  });
  document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
  post({type: 'ready'});
  return post;
}
