// The demo site: the home page "/" with today's tasks and the shell's settings, the
// task interface under "/api/", the floating ball's page "/life/desktop/ball", the
// quick-entry page "/life/desktop/quick" ("记一笔"), and the test pages under "/e2e/"
// ("/e2e/snapshot" and "/e2e/ball" are the raw view of what the shell sends a page);
// with "--updates FOLDER", the update source under "/download/desktop/update/"
// ("--updates-pace MS" serves its files a MiB at a time with that pause between, so a
// page can follow a download's progress even on loopback; "/e2e/update-requests" lists
// what was asked of it). Listens on loopback only.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "bounded_pool.h"
#include "e2e_attack_pages.h"
#include "e2e_drive.h"
#include "e2e_pages.h"
#include "site_files.h"
#include "tasks.h"

namespace {

using cvl::demo::SiteFile;

std::string_view ContentType(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

const SiteFile* Find(std::string_view path) {
  for (const SiteFile& f : cvl::demo::SiteFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The site's pages load nothing from elsewhere and run no inline script: a task title
// that slipped into the page as markup could still do nothing.
constexpr char kPagePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";

void Send(httplib::Response& res, const SiteFile& file, std::string body) {
  std::string_view type = ContentType(file.path);
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  if (type.rfind("text/html", 0) == 0) res.set_header("Content-Security-Policy", kPagePolicy);
  res.set_content(std::move(body), std::string(type));
}

// Serves the embedded file `file` at `route`.
void ServeFile(httplib::Server& server, const std::string& route, std::string_view file) {
  const SiteFile* f = Find(file);
  if (f == nullptr) {
    std::fprintf(stderr, "demo site: %.*s is not built in\n", static_cast<int>(file.size()),
                 file.data());
    std::exit(1);
  }
  server.Get(route, [f](const httplib::Request&, httplib::Response& res) {
    Send(res, *f, std::string(f->data));
  });
}

// The home page, also at the places the shell opens from its tray and ball ("/life/",
// "/life/settings#settings-desktop"); "?e2e=drive" also loads the end-to-end tests'
// driver.
void ServeHome(httplib::Server& server, cvl::demo::ProbeSwitch& probes) {
  const SiteFile* f = Find("index.html");
  server.Get("/|/life/|/life/settings",
             [f, &probes](const httplib::Request& req, httplib::Response& res) {
               if (req.method == "HEAD" && probes.Failing()) {
                 res.set_header("Cache-Control", "no-store");
                 res.set_redirect("/e2e/probe-circle", 307);
                 return;
               }
               std::string html(f->data);
               if (req.get_param_value("e2e") == "drive") {
                 size_t at = html.rfind("</body>");
                 if (at != std::string::npos)
                   html.insert(at, "<script src=\"/e2e/driver.js\"></script>\n");
               }
               Send(res, *f, std::move(html));
             });
}

void ServeTasks(httplib::Server& server, cvl::demo::TaskList& tasks) {
  auto handle = [&tasks](const httplib::Request& req, httplib::Response& res) {
    cvl::demo::ApiRequest r{req.method,
                            req.path,
                            req.get_header_value("Content-Type"),
                            req.get_header_value("Origin"),
                            req.get_header_value("Host"),
                            req.body};
    cvl::demo::ApiResponse a = tasks.Handle(r);
    res.status = a.status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!a.allow.empty()) res.set_header("Allow", a.allow);
    if (a.retry_after > 0) res.set_header("Retry-After", std::to_string(a.retry_after));
    res.set_content(a.body, "application/json; charset=utf-8");
  };
  const char* api = R"(/api/.*)";
  server.Get(api, handle);
  server.Post(api, handle);
  server.Patch(api, handle);
  server.Delete(api, handle);
  server.Put(api, handle);
  server.Options(api, handle);
}

// Answers the server refuses before any route (a body over the size limit, an unknown
// path or method) still say why, as JSON under /api/.
void ExplainErrors(httplib::Server& server) {
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    bool api = req.path.rfind("/api/", 0) == 0;
    std::string code = "bad_request";
    std::string message = "请求不合格";
    if (res.status == 404) {
      code = "not_found";
      message = api ? "没有这个接口" : "没有这个页面";
    } else if (res.status == 413) {
      code = "body_too_large";
      message = "请求体太大";
    } else if (res.status == 405) {
      code = "method_not_allowed";
      message = "不支持这个请求方法";
    }
    res.set_header("Cache-Control", "no-store");
    if (api) {
      res.set_content(R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}",
                      "application/json; charset=utf-8");
    } else {
      res.set_content(message + "\n", "text/plain; charset=utf-8");
    }
  });
}

// The first tasks of a fresh start, so the home page is not empty the first time.
void Seed(cvl::demo::TaskList& tasks) {
  tasks.Add("整理这周的报销单");
  tasks.Add("给妈妈回个电话", /*done=*/true);
  tasks.Add("18:00 前去驿站取快递");
}

// The update folder's files, each read whole and sent a MiB at a time with `pace`
// between: only names of the folder itself, none hidden (the publisher's half-written
// files start with a dot).
void ServeUpdatesPaced(httplib::Server& server, cvl::Clock& clock, const std::string& folder,
                       cvl::Duration pace) {
  server.Get(R"(/download/desktop/update/([A-Za-z0-9_][A-Za-z0-9._-]{0,127}))",
             [&clock, folder, pace](const httplib::Request& req, httplib::Response& res) {
               auto body = cvl::fs::ReadFile(folder + "/" + req.matches[1].str());
               if (!body.ok()) {
                 res.status = 404;
                 return;
               }
               auto data = std::make_shared<std::string>(std::move(*body));
               res.set_header("Cache-Control", "no-store");
               res.set_content_provider(
                   data->size(), "application/octet-stream",
                   [&clock, data, pace](size_t offset, size_t length, httplib::DataSink& sink) {
                     constexpr size_t kStep = 1 << 20;
                     if (offset > 0) {
                       cvl::Wakeup never;
                       clock.SleepUntil(clock.Monotonic() + pace, never);
                     }
                     sink.write(data->data() + offset, std::min(length, kStep));
                     return true;
                   });
             });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 47613;
  std::string updates;
  long pace_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    if (a == "--updates" && i + 1 < argc) {
      updates = argv[++i];
      continue;
    }
    if (a == "--updates-pace" && i + 1 < argc) {
      char* end = nullptr;
      long ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || ms < 0 || ms > 10000) {
        std::fprintf(stderr, "bad pace: %s\n", argv[i]);
        return 2;
      }
      pace_ms = ms;
      continue;
    }
    if (a.rfind("--port=", 0) == 0) {
      value = a.substr(7);
    } else if (a == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--updates FOLDER [--updates-pace MS]]\n",
                   argv[0]);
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
  cvl::SystemClock clock;
  httplib::Server server;
  server.new_task_queue = [] { return new cvl::demo::BoundedPool(8, 64); };
  server.set_payload_max_length(64 * 1024);
  ExplainErrors(server);
  cvl::demo::ProbeSwitch probes(clock);
  cvl::demo::UpdateRequests updateRequests;
  cvl::demo::ServeUpdateRequests(server, updateRequests);
  ServeHome(server, probes);
  cvl::demo::ServeProbeSwitch(server, probes);
  for (const SiteFile& f : cvl::demo::SiteFiles()) {
    if (f.path != "index.html") ServeFile(server, "/" + std::string(f.path), f.path);
  }
  ServeFile(server, "/e2e/snapshot", "e2e/snapshot.html");
  ServeFile(server, "/e2e/silent", "e2e/silent.html");
  ServeFile(server, "/e2e/ball", "e2e/snapshot.html");
  ServeFile(server, "/life/desktop/ball", "ball.html");
  ServeFile(server, "/life/desktop/quick", "quick.html");
  // The update source: the signed manifest and the programs it names, as files of a
  // folder (tools/release/ makes them).
  if (!updates.empty() && pace_ms > 0) {
    struct stat st {};
    if (::stat(updates.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "no update folder at %s\n", updates.c_str());
      return 1;
    }
    ServeUpdatesPaced(server, clock, updates, std::chrono::milliseconds(pace_ms));
  } else if (!updates.empty() && !server.set_mount_point("/download/desktop/update", updates)) {
    std::fprintf(stderr, "no update folder at %s\n", updates.c_str());
    return 1;
  }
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
  int other_port =
      other.bind_to_port("127.0.0.2", port) ? port : other.bind_to_any_port("127.0.0.2");
  std::string site_origin = "http://127.0.0.1:" + std::to_string(port);
  std::string other_origin = "http://127.0.0.2:" + std::to_string(other_port);
  cvl::demo::ServeE2ePages(server, other, site_origin, other_origin);
  cvl::demo::TaskList tasks(clock, site_origin);
  Seed(tasks);
  ServeTasks(server, tasks);
  cvl::demo::Driver driver(clock);
  cvl::demo::ServeDriver(server, driver);
  cvl::demo::PoseLog poses;
  cvl::demo::ServePoseLog(server, poses);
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
