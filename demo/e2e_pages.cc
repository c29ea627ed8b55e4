#include "e2e_pages.h"

#include <string>

namespace cvl::demo {
namespace {

void Put(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

void Serve(httplib::Server& server, const std::string& path, std::string html) {
  server.Get(path, [html](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
  });
}

// Says hello; once the reply with its snapshot is in, sets the window title to
// "e2e 已握手 <window kind> <shell version> t=<ms since the epoch>". Outside the shell,
// in the engine floor, it posts one message to the floor's handler instead.
constexpr char kHelloPage[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>e2e hello</title>
<style>body { margin: 0; padding: 16px; font: 14px sans-serif; background: #f7f0e8; }</style>
</head><body><h3>e2e hello</h3><pre id="out">等待外壳…</pre>
<script>
(function () {
  var out = document.getElementById('out');
  var floor = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.floor;
  if (!window.cvlHost) {
    if (floor) floor.postMessage('hello');
    out.textContent = floor ? '已发给底线程序' : '不在桌面外壳里';
    return;
  }
  window.__cvlDesktop = {
    receive: function (msg) {
      if (!msg || msg.type !== 'reply') return;
      if (msg.id === 1) {
        var at = Date.now();
        out.textContent = JSON.stringify(msg, null, 2);
        if (!msg.success || !msg.body) return;
        var title = 'e2e 已握手 ' + msg.body.window + ' ' + msg.body.shell_version + ' t=' + at;
        window.cvlHost.postMessage(JSON.stringify({v: 1, id: 2, cmd: 'title.set', args: {title: title}}));
      }
    }
  };
  window.cvlHost.ready.then(function () {
    window.cvlHost.postMessage(JSON.stringify({v: 1, id: 1, cmd: 'hello', args: {page_id: 'e2e-hello-page-0000001'}}));
  });
})();
</script></body></html>
)HTML";

// Posts a hello from wherever it is loaded, with the page API or, where there is none,
// as any script can; `case` names the test case in its address, which the shell's log
// shows as the sender. Tells its parent it has posted.
constexpr char kChildPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e child</title></head>
<body style="background:#eee1d2"><small id="out">child</small>
<script>
(function () {
  var hello = JSON.stringify({v: 1, id: 1, cmd: 'hello', args: {page_id: 'e2e-child-page-000001'}});
  function posted() {
    document.getElementById('out').textContent = 'posted ' + location.href;
    if (window.parent !== window) window.parent.postMessage('posted', '*');
  }
  // Away from the site there is no page API: the page raises the event it would raise.
  if (!window.cvlHost) {
    window.dispatchEvent(new CustomEvent('cvlhost:post', {detail: hello}));
    posted();
    return;
  }
  window.cvlHost.ready.then(function () {
    window.cvlHost.postMessage(hello);
    posted();
  });
})();
</script></body></html>
)HTML";

// A same-origin frame that navigates to the other origin as soon as it has loaded.
constexpr char kNavigatingChild[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e navigating child</title></head><body>
<script>location.replace('@OTHER@/e2e/child?case=navigated');</script>
</body></html>
)HTML";

// Frames of the other origin, then the whole page goes to the other origin.
constexpr char kOriginsPage[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>e2e origins</title></head>
<body><h3>e2e origins</h3>
<iframe src="@OTHER@/e2e/child?case=frame" width="300" height="80"></iframe>
<iframe src="/e2e/navigating-child" width="300" height="80"></iframe>
<script>
(function () {
  var posted = 0;
  function leave() { location.replace('@OTHER@/e2e/child?case=top'); }
  window.addEventListener('message', function (e) {
    if (e.data === 'posted' && ++posted === 2) setTimeout(leave, 200);
  });
  // A frame that never posts must not keep the top-level case from running.
  setTimeout(leave, 8000);
})();
</script></body></html>
)HTML";

constexpr char kFrameOtherOrigin[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e frame of another origin</title></head><body>
<iframe src="@OTHER@/e2e/child?case=frame"></iframe></body></html>
)HTML";

constexpr char kFrameNavigated[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e frame that navigates away</title></head><body>
<iframe src="/e2e/navigating-child"></iframe></body></html>
)HTML";

constexpr char kTopOtherOrigin[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e top of another origin</title></head><body>
<script>location.replace('@OTHER@/e2e/child?case=top');</script></body></html>
)HTML";

}  // namespace

void ServeE2ePages(httplib::Server& site, httplib::Server& other, const std::string& site_origin,
                   const std::string& other_origin) {
  auto fill = [&](const char* html) {
    std::string text = html;
    Put(text, "@OTHER@", other_origin);
    Put(text, "@SITE@", site_origin);
    return text;
  };
  Serve(site, "/e2e/hello", kHelloPage);
  Serve(site, "/e2e/origins", fill(kOriginsPage));
  Serve(site, "/e2e/frame-other-origin", fill(kFrameOtherOrigin));
  Serve(site, "/e2e/frame-navigated", fill(kFrameNavigated));
  Serve(site, "/e2e/top-other-origin", fill(kTopOtherOrigin));
  Serve(site, "/e2e/navigating-child", fill(kNavigatingChild));
  Serve(site, "/e2e/child", kChildPage);
  Serve(other, "/e2e/child", kChildPage);
}

}  // namespace cvl::demo
