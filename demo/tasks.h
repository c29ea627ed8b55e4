#pragma once
// Today's tasks of the demo site, kept in memory behind a small JSON interface. The
// home page lists, adds, ticks off and removes them; a ball page can read the number
// still due from the summary, and a quick-entry page adds to the same list.
//
//   GET    /api/tasks           {"tasks":[Task...],"due":N,"done":N,"limit":300}
//   POST   /api/tasks           {"title":"..."}               201 {"task":Task,"due":N}
//   GET    /api/tasks/summary   {"due":N,"done":N,"total":N}
//   GET    /api/tasks/<id>      {"task":Task}
//   PATCH  /api/tasks/<id>      {"done":true} and/or {"title":"..."}  {"task":Task,"due":N}
//   DELETE /api/tasks/<id>      {"removed":<id>,"due":N}
//   DELETE /api/tasks/done      every task that is done  {"removed":<count>,"due":N}
//
//   Task: {"id":1,"title":"...","done":false,"created_at":<ms since the epoch>}
//
// Every refusal is a 4xx with {"error":{"code":"...","message":"<Chinese reason>"}}.
// Bodies are JSON objects of at most 4096 bytes sent as application/json (which a
// page of another site cannot send without asking first); a request that names an
// Origin must come from the site itself, and every request must name the site's own
// host (a name of another site that was made to point at loopback does not). The list holds at most
// 300 tasks with titles of 1 to 200 characters, and the interface answers at most a burst of 60
// requests, refilled at 20 a second, so nothing a page sends makes the server's memory grow without
// bound.
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cvl::demo {

struct ApiRequest {
  std::string method;        // "GET", "POST", ...
  std::string path;          // "/api/tasks/3", without query
  std::string content_type;  // the Content-Type header, empty when absent
  std::string origin;        // the Origin header, empty when absent
  std::string host;          // the Host header
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string body;     // JSON
  std::string allow;    // the Allow header of a 405
  int retry_after = 0;  // seconds, for a 429
};

struct Task {
  std::int64_t id = 0;
  std::string title;
  bool done = false;
  std::int64_t created_at = 0;  // ms since the epoch
};

class TaskList {
 public:
  static constexpr size_t kMaxTasks = 300;
  static constexpr size_t kMaxTitle = 200;  // characters
  static constexpr size_t kMaxBody = 4096;  // bytes
  static constexpr double kBurst = 60;      // requests
  static constexpr double kRefillPerSecond = 20;

  // `site_origin` is the only Origin a request may name ("http://127.0.0.1:47613"); its
  // host, or "localhost" with its port, is the only Host.
  TaskList(Clock& clock, std::string site_origin);

  // Answers one request under /api/. Safe to call from several threads at once.
  ApiResponse Handle(const ApiRequest& request) EXCLUDES(mu_);

  // Adds a task directly (the demo's first tasks); false when the title is refused or
  // the list is full.
  bool Add(const std::string& title, bool done = false) EXCLUDES(mu_);
  std::vector<Task> Tasks() EXCLUDES(mu_);

 private:
  bool takeTokenLocked() REQUIRES(mu_);
  ApiResponse route(const ApiRequest& request) REQUIRES(mu_);
  ApiResponse list() REQUIRES(mu_);
  ApiResponse summary() REQUIRES(mu_);
  ApiResponse add(const ApiRequest& request) REQUIRES(mu_);
  ApiResponse one(const ApiRequest& request, std::int64_t id) REQUIRES(mu_);
  ApiResponse clearDone() REQUIRES(mu_);
  Task* findLocked(std::int64_t id) REQUIRES(mu_);
  std::int64_t dueLocked() const REQUIRES(mu_);

  Clock& clock_;
  const std::string site_origin_;
  std::string host_;       // "127.0.0.1:47613"
  std::string localhost_;  // "localhost:47613"
  Mutex mu_;
  std::vector<Task> tasks_ GUARDED_BY(mu_);
  std::int64_t next_id_ GUARDED_BY(mu_) = 1;
  double tokens_ GUARDED_BY(mu_) = kBurst;
  MonoTime refilled_at_ GUARDED_BY(mu_){};
};

// Why a title is refused ("" when it is acceptable): 1 to 200 characters of valid
// UTF-8 once blanks at both ends are trimmed, no control characters.
std::string TitleProblem(std::string_view title);

// Blanks (ASCII white space and U+3000, the ideographic space) trimmed at both ends.
std::string_view TrimTitle(std::string_view title);

}  // namespace cvl::demo
