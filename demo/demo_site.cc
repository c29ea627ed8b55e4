// The demo site: "/", "/life/desktop/ball" and "/life/desktop/quick", each a page that
// says hello to the shell and shows what the shell sends back, and the test pages under
// "/e2e/". Listens on loopback only.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "e2e_attack_pages.h"
#include "e2e_pages.h"

namespace {

// One page: its 22-character page identifier, its title and its accent colour.
std::string Page(const std::string& page_id, const std::string& title, const std::string& accent) {
  std::string html = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>@TITLE@</title>
<style>
  body { margin: 0; font: 14px/1.5 "Noto Sans CJK SC", "Microsoft YaHei", sans-serif;
         background: #f7f0e8; color: #3a2e27; }
  header { padding: 10px 16px; background: @ACCENT@; color: #fffcf8;
           --cvl-drag: drag; user-select: none; }
  header button { --cvl-drag: no-drag; }
  main { padding: 12px 16px; }
  pre { background: #fffcf8; border: 1px solid #eee1d2; border-radius: 7px; padding: 8px;
        max-height: 45vh; overflow: auto; font-size: 12px; }
  .muted { color: #6e5e53; }
</style></head>
<body>
<header><b>@TITLE@</b> <span class="muted" id="state">等待外壳…</span></header>
<main>
  <p>页面标识：<code id="page-id"></code></p>
  <h3>快照</h3><pre id="snapshot">（还没有）</pre>
  <h3>最近的事件</h3><pre id="events">（还没有）</pre>
</main>
<script>
(function () {
  var PAGE_ID = '@PAGE_ID@';
  var events = [];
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
</script>
</body></html>
)HTML";
  auto put = [&](const std::string& key, const std::string& value) {
    for (size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + value.size())) {
      html.replace(at, key.size(), value);
    }
  };
  put("@PAGE_ID@", page_id);
  put("@TITLE@", title);
  put("@ACCENT@", accent);
  return html;
}

void Serve(httplib::Server& server, const std::string& path, std::string html) {
  server.Get(path, [html](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 47613;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    if (a.rfind("--port=", 0) == 0) {
      value = a.substr(7);
    } else if (a == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
    char* end = nullptr;
    long p = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || p < 0 || p > 65535) {
      std::fprintf(stderr, "bad port: %s\n", value.c_str());
      return 2;
    }
    port = static_cast<int>(p);
  }
  httplib::Server server;
  Serve(server, "/", Page("demo-main-page-0000001", "青柚盒 主页", "#a05337"));
  Serve(server, "/life/desktop/ball", Page("demo-ball-page-0000002", "悬浮球", "#e3a857"));
  Serve(server, "/life/desktop/quick", Page("demo-quick-page-000003", "快速记录", "#6e5e53"));
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
      return 1;
    }
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }

  // Another origin on loopback (127.0.0.2, same port when it is free) for the pages that
  // post from where the shell must not listen. Without it the demo pages still work.
  httplib::Server other;
  int other_port = other.bind_to_port("127.0.0.2", port) ? port : other.bind_to_any_port("127.0.0.2");
  std::string site_origin = "http://127.0.0.1:" + std::to_string(port);
  std::string other_origin = "http://127.0.0.2:" + std::to_string(other_port);
  cvl::demo::ServeE2ePages(server, other, site_origin, other_origin);
  cvl::demo::ServeAttackPages(server, other, site_origin, other_origin);
  std::thread other_thread;
  if (other_port > 0) {
    other_thread = std::thread([&other] { other.listen_after_bind(); });
  } else {
    std::fprintf(stderr, "cannot listen on 127.0.0.2; the other-origin test pages will not load\n");
  }

  std::printf("%s/\n", site_origin.c_str());
  std::fflush(stdout);
  bool served = server.listen_after_bind();
  other.stop();
  if (other_thread.joinable()) other_thread.join();
  return served ? 0 : 1;
}
