#include "e2e_attack_pages.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace cvl::demo {
namespace {

void Put(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

void Serve(httplib::Server& server, const std::string& path, std::string html,
           std::string csp = "") {
  server.Get(path, [html, csp](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!csp.empty()) res.set_header("Content-Security-Policy", csp);
    res.set_content(html, "text/html; charset=utf-8");
  });
}

// How a hostile document posts: through the page API when it was given one, else by
// raising the event the API raises, as any script can.
constexpr char kPost[] = R"JS(
function post(text) {
  if (window.cvlHost) { window.cvlHost.postMessage(text); return; }
  window.dispatchEvent(new CustomEvent('cvlhost:post', {detail: String(text)}));
}
function command(id, cmd, args) {
  post(JSON.stringify({v: 1, id: id, cmd: cmd, args: args}));
}
)JS";

// A start-origin page that says hello, as the site's own pages do.
constexpr char kHello[] = R"JS(
function hello(pageId, then) {
  window.__cvlDesktop = {receive: function (msg) {
    if (msg && msg.type === 'reply' && msg.id === 1 && then) { var t = then; then = null; t(msg); }
  }};
  if (!window.cvlHost) return;
  window.cvlHost.ready.then(function () { command(1, 'hello', {page_id: pageId}); });
}
)JS";

// Tries everything a document with authority could do: hello, retitle the window,
// rewrite the settings. `case` in its address names the case in the shell's log.
constexpr char kHostile[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e hostile</title></head>
<body style="background:#eee1d2"><small id="out">hostile</small>
<script>
@POST@
(function () {
  function go() {
    command(1, 'hello', {page_id: 'e2e-hostile-page-00001'});
    command(2, 'title.set', {title: '被冒名改的标题'});
    command(3, 'settings.change', {close_main_action: 'quit'});
    document.getElementById('out').textContent = 'posted ' + location.href;
    if (window.parent !== window) window.parent.postMessage('posted', '*');
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', go);
  } else {
    go();
  }
})();
</script></body></html>
)HTML";

// Another site's page that embeds a start-origin page and passes its news up.
constexpr char kWrapper[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e third-party frame</title></head><body>
<iframe src="@SITE@/e2e/attack/hostile?case=nested" width="280" height="60"></iframe>
<script>
window.addEventListener('message', function (e) {
  if (e.data === 'posted') window.parent.postMessage('posted', '*');
});
</script></body></html>
)HTML";

// The site's page with two hostile frames: a sandboxed one at a start-origin address,
// and a third-party frame holding a start-origin page. Once both have posted, the whole
// window goes to a start-origin address served as a sandboxed document.
constexpr char kFrames[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>e2e frames</title></head>
<body><h3>e2e frames</h3>
<iframe sandbox="allow-scripts" src="/e2e/attack/hostile?case=sandbox-frame" width="300" height="80"></iframe>
<iframe src="@OTHER@/e2e/attack/wrapper" width="320" height="100"></iframe>
<script>
@POST@
@HELLO@
(function () {
  var posted = 0, left = false;
  function leave() {
    if (left) return;
    left = true;
    location.replace('/e2e/attack/csp?case=csp');
  }
  window.addEventListener('message', function (e) {
    if (e.data === 'posted' && ++posted === 2) setTimeout(leave, 300);
  });
  setTimeout(leave, 8000);
  hello('e2e-frames-page-000001');
})();
</script></body></html>
)HTML";

// A site page that asks for a settings change and leaves for another site at once,
// saying bye on the way out: the reply, the bye's reply and the state that follows are
// all in flight while the other site's page comes in.
constexpr char kLeaky[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>e2e leaky</title></head>
<body><h3>e2e leaky</h3>
<script>
@POST@
@HELLO@
(function () {
  window.addEventListener('pagehide', function () { command(9, 'bye', {}); });
  hello('e2e-leaky-page-0000001', function () {
    command(2, 'settings.change', {is_ball_visible: false});
    location.href = '@OTHER@/e2e/attack/catcher';
  });
})();
</script></body></html>
)HTML";

// Another site's page: writes down everything the shell hands it, asks the host to run
// scripts in it, and goes where the test sends it.
constexpr char kCatcher[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e catcher</title></head>
<body><h3>e2e catcher</h3><pre id="out"></pre>
<script>
@POST@
(function () {
  function record(text) {
    var x = new XMLHttpRequest();
    x.open('POST', '/e2e/attack/record', false);
    try { x.send(text); } catch (e) {}
    document.getElementById('out').textContent += text + '\n';
  }
  window.__cvlDesktop = {receive: function (msg) {
    record('leak:received ' + JSON.stringify(msg).slice(0, 300));
  }};
  record('leak:loaded api=' + (typeof window.cvlHost));
  post('cvlhost:runtime-ready');
  function poll() {
    fetch('/e2e/attack/next', {cache: 'no-store'}).then(function (r) { return r.text(); })
      .then(function (to) {
        if (to) { location.replace(to); return; }
        setTimeout(poll, 200);
      }, function () { setTimeout(poll, 200); });
  }
  poll();
})();
</script></body></html>
)HTML";

// A site page holding a frame of another site that floods the shell.
constexpr char kFlood[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>e2e flood</title></head>
<body><h3>e2e flood</h3>
<iframe src="@OTHER@/e2e/attack/flooder" width="300" height="80"></iframe>
<script>
@POST@
@HELLO@
hello('e2e-flood-page-0000001');
</script></body></html>
)HTML";

constexpr char kFlooder[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e flooder</title></head>
<body><small id="out">flooding</small>
<script>
@POST@
(function () {
  for (var i = 0; i < 20000; i++) post('x');
  var x = new XMLHttpRequest();
  x.open('POST', '/e2e/attack/record', false);
  try { x.send('flood:done 20000'); } catch (e) {}
  document.getElementById('out').textContent = 'flooded';
})();
</script></body></html>
)HTML";

// What the hostile pages wrote down, and where the catcher goes next. Bounded: a test
// page cannot make the demo site grow without end.
struct Records {
  std::mutex mu;
  std::deque<std::string> lines;
  std::string next;
};

constexpr size_t kMaxRecords = 1000;
constexpr size_t kMaxRecordBytes = 4096;

}  // namespace

void ServeAttackPages(httplib::Server& site, httplib::Server& other, const std::string& site_origin,
                      const std::string& other_origin) {
  auto fill = [&](const char* html) {
    std::string text = html;
    Put(text, "@POST@", kPost);
    Put(text, "@HELLO@", kHello);
    Put(text, "@OTHER@", other_origin);
    Put(text, "@SITE@", site_origin);
    return text;
  };
  Serve(site, "/e2e/attack/hostile", fill(kHostile));
  Serve(site, "/e2e/attack/csp", fill(kHostile), "sandbox allow-scripts");
  Serve(site, "/e2e/attack/frames", fill(kFrames));
  Serve(site, "/e2e/attack/leaky", fill(kLeaky));
  Serve(site, "/e2e/attack/flood", fill(kFlood));
  Serve(other, "/e2e/attack/wrapper", fill(kWrapper));
  Serve(other, "/e2e/attack/catcher", fill(kCatcher));
  Serve(other, "/e2e/attack/flooder", fill(kFlooder));

  auto records = std::make_shared<Records>();
  other.Post("/e2e/attack/record", [records](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(records->mu);
    if (records->lines.size() >= kMaxRecords) records->lines.pop_front();
    records->lines.push_back(req.body.substr(0, kMaxRecordBytes));
    res.set_content("ok", "text/plain");
  });
  other.Get("/e2e/attack/records", [records](const httplib::Request&, httplib::Response& res) {
    std::string all;
    {
      std::lock_guard<std::mutex> l(records->mu);
      for (const auto& line : records->lines) all += line + "\n";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(all, "text/plain; charset=utf-8");
  });
  // Only a start-origin address: the catcher must not become an open redirect.
  other.Get("/e2e/attack/go",
            [records, site_origin](const httplib::Request& req, httplib::Response& res) {
              std::string to = req.get_param_value("to");
              if (to.rfind(site_origin + "/", 0) != 0 || to.size() > 512) {
                res.status = 400;
                res.set_content("to must be an address on the site", "text/plain");
                return;
              }
              std::lock_guard<std::mutex> l(records->mu);
              records->next = to;
              res.set_content("ok", "text/plain");
            });
  other.Get("/e2e/attack/next", [records](const httplib::Request&, httplib::Response& res) {
    std::string to;
    {
      std::lock_guard<std::mutex> l(records->mu);
      to = std::exchange(records->next, "");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(to, "text/plain");
  });
}

}  // namespace cvl::demo
