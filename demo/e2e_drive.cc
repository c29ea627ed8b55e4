/*
 * Passes one step at a time from a waiting test request to a polling page and carries the page's
 * result back, and keeps small bounded logs and a timed switch that tests read or set over HTTP.
 * Run publishes a step and blocks; Next hands it out, Take confirms that hand-out, and Done stores
 * the result that wakes Run. These four share one mutex and one condition variable, so each state
 * change that can end a wait notifies all waiters. The Serve functions check the input and turn
 * the outcomes into status codes. Their handlers hold references, so the objects must outlive the
 * servers.
 */
#include "e2e_drive.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/json/json.h"
#include "base/json/write.h"

namespace cvl::demo {

template <class Pred>
bool Driver::waitLocked(Duration timeout, Pred ready) {
  // The deadline is a timer of the clock, so the wait follows the clock the server runs on.
  auto expired = std::make_shared<bool>(false);
  // The flag is shared with the callback, so it stays valid even if the callback runs after this
  // wait has returned.
  TimerId timer = clock_.Schedule(timeout, [this, expired] {
    MutexLock lock(mu_);
    *expired = true;
    changed_.NotifyAll();
  });
  changed_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return ready() || *expired; });
  // Asked again after waking, so a result that arrives together with the deadline still counts as
  // success.
  bool held = ready();
  if (!*expired) clock_.Cancel(timer);
  return held;
}

Driver::~Driver() {
  MutexLock lock(mu_);
  // The callback uses this object, so a pending one must not outlive it.
  if (take_timer_) clock_.Cancel(*take_timer_);
}

Driver::Answer Driver::Run(std::string step, Duration timeout) {
  MutexLock lock(mu_);
  if (current_ != 0) return {409, R"({"error":"another step is running"})"};
  // Ids are not reused, so a late Take or Done for an earlier step cannot match the current one.
  std::int64_t id = next_id_++;
  current_ = id;
  step_ = std::move(step);
  handed_out_ = false;
  taken_ = false;
  result_.reset();
  changed_.NotifyAll();
  bool done =
      waitLocked(timeout, [this]() NO_THREAD_SAFETY_ANALYSIS { return result_.has_value(); });
  Answer answer =
      done ? Answer{200, *result_}
           : Answer{504, handed_out_ ? R"({"error":"the page took the step and did not finish it"})"
                                     : R"({"error":"no page asked for the step"})"};
  // From here a late Take or Done for this step returns false, and the next Run is admitted.
  current_ = 0;
  step_.clear();
  result_.reset();
  return answer;
}

Driver::Answer Driver::Next(Duration timeout) {
  MutexLock lock(mu_);
  // Refuses at once instead of blocking, so a third poller does not tie up a server thread.
  if (waiting_ >= kMaxWaiting) return {429, ""};
  ++waiting_;
  bool got = waitLocked(
      timeout, [this]() NO_THREAD_SAFETY_ANALYSIS { return current_ != 0 && !handed_out_; });
  --waiting_;
  if (!got) return {204, ""};
  handed_out_ = true;
  taken_ = false;
  // The number tells hand-outs of the same step apart. If step 7 goes out as hand 3 and is not
  // confirmed within five seconds, it can go out again as hand 4; then Take(7, 3) fails and
  // Take(7, 4) succeeds.
  const std::int64_t hand = ++hand_;
  const std::int64_t id = current_;
  // Not confirmed in time: the page it went to is gone; the step is offered again.
  if (take_timer_) clock_.Cancel(*take_timer_);
  take_timer_ = clock_.Schedule(kTakeWithin, [this, id, hand] {
    MutexLock l(mu_);
    // Does nothing if the step has ended, was handed out anew, was confirmed or already has a
    // result. Otherwise an old timer could offer a step that a page is already performing.
    if (current_ != id || hand_ != hand || taken_ || result_) return;
    handed_out_ = false;
    changed_.NotifyAll();
  });
  Answer answer;
  json::Writer w(answer.body);
  // The step is inserted as it stands, so it must already be valid JSON; the drive route checks
  // that before calling Run.
  w.BeginObject().Key("id").Int(id).Key("hand").Int(hand).Key("step").RawValue(step_).EndObject();
  return answer;
}

bool Driver::Take(std::int64_t id, std::int64_t hand) {
  MutexLock lock(mu_);
  // Zero means no step in flight, so without the first test id 0 would get past the id comparison
  // while idle.
  if (id == 0 || id != current_ || !handed_out_ || hand != hand_ || taken_) return false;
  taken_ = true;
  return true;
}

bool Driver::Done(std::int64_t id, std::string result) {
  MutexLock lock(mu_);
  // The first result wins and a second is refused. No earlier Take is required.
  if (id == 0 || id != current_ || result_) return false;
  result_ = std::move(result);
  changed_.NotifyAll();
  return true;
}

void ServeDriver(httplib::Server& site, Driver& driver) {
  auto is_object = [](const std::string& text) {
    // The size is checked first, so an oversized body is never parsed.
    if (text.size() > Driver::kMaxMessage) return false;
    auto doc = json::Doc::Parse(text);
    return doc.ok() && doc->root().kind == json::Kind::Object;
  };
  site.Post("/e2e/drive",
            [&driver, is_object](const httplib::Request& req, httplib::Response& res) {
              if (!is_object(req.body)) {
                res.status = 400;
                res.set_content(R"({"error":"a step is one JSON object"})", "application/json");
                return;
              }
              // Longer than the five seconds a hand-out may stay unconfirmed, which leaves time to
              // offer the step to another page.
              auto answer = driver.Run(req.body, std::chrono::seconds(30));
              res.status = answer.status;
              res.set_header("Cache-Control", "no-store");
              res.set_content(answer.body, "application/json");
            });
  site.Get("/e2e/drive/next", [&driver](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto answer = driver.Next(std::chrono::seconds(20));
    res.status = answer.status;
    if (answer.status == 200) res.set_content(answer.body, "application/json");
  });
  // Reads the whole number of query parameter `name`; nothing when it is not one.
  auto number = [](const httplib::Request& req, const char* name) -> std::optional<std::int64_t> {
    std::string text = req.get_param_value(name);
    std::int64_t n = 0;
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end pointer must reach the end of the text: for "12x" parsing stops after 12, and the
    // value is refused.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
      return std::nullopt;
    }
    return n;
  };
  site.Post("/e2e/drive/take",
            [&driver, number](const httplib::Request& req, httplib::Response& res) {
              res.set_header("Cache-Control", "no-store");
              auto id = number(req, "id");
              auto hand = number(req, "hand");
              if (!id || !hand) {
                res.status = 400;
                return;
              }
              // A 409 tells the page not to perform the step.
              res.status = driver.Take(*id, *hand) ? 200 : 409;
            });
  site.Post("/e2e/drive/done",
            [&driver, is_object, number](const httplib::Request& req, httplib::Response& res) {
              res.set_header("Cache-Control", "no-store");
              auto id = number(req, "id");
              if (!id || !is_object(req.body)) {
                res.status = 400;
                return;
              }
              res.status = driver.Done(*id, req.body) ? 200 : 409;
            });
}

void PoseLog::Add(std::string pose) {
  MutexLock lock(mu_);
  // Entries are added one at a time under the lock, so testing for equality is enough to hold the
  // limit.
  if (poses_.size() == kMaxPoses) poses_.erase(poses_.begin());
  poses_.push_back(std::move(pose));
}

std::string PoseLog::All() {
  MutexLock lock(mu_);
  std::string out = "[";
  // Joins the stored texts without parsing them, so each must be valid JSON. Two poses {"x":1} and
  // {"x":2} give [{"x":1},{"x":2}]; an empty log gives [].
  for (size_t i = 0; i < poses_.size(); ++i) {
    if (i > 0) out += ",";
    out += poses_[i];
  }
  return out + "]";
}

void PoseLog::Clear() {
  MutexLock lock(mu_);
  poses_.clear();
}

void ServePoseLog(httplib::Server& site, PoseLog& log) {
  site.Post("/e2e/poses", [&log](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto doc = json::Doc::Parse(req.body);
    // With 512 poses kept, the 1024-byte limit holds the log to 512 KiB of pose text.
    if (req.body.size() > 1024 || !doc.ok() || doc->root().kind != json::Kind::Object) {
      res.status = 400;
      return;
    }
    log.Add(req.body);
    res.status = 204;
  });
  site.Get("/e2e/poses", [&log](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(log.All(), "application/json");
  });
  site.Delete("/e2e/poses", [&log](const httplib::Request&, httplib::Response& res) {
    log.Clear();
    res.status = 204;
  });
}

void UpdateRequests::Note(const std::string& path) {
  // Searching from position 0 matches only at the start, so a path with the prefix further in is
  // ignored.
  if (path.rfind(kPrefix, 0) != 0) return;
  MutexLock lock(mu_);
  if (paths_.size() == kMaxRequests) paths_.erase(paths_.begin());
  paths_.push_back(path.substr(0, 256));
}

std::string UpdateRequests::All() {
  MutexLock lock(mu_);
  std::string out;
  for (const std::string& p : paths_) out += p + "\n";
  return out;
}

void ServeUpdateRequests(httplib::Server& site, UpdateRequests& requests) {
  site.set_pre_routing_handler([&requests](const httplib::Request& req, httplib::Response&) {
    requests.Note(req.path);
    // Unhandled lets normal routing go on, so noting a request does not change its answer. A
    // server has one such handler, and setting another replaces this one.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  site.Get("/e2e/update-requests", [&requests](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(requests.All(), "text/plain; charset=utf-8");
  });
}

void ProbeSwitch::FailFor(Duration d) {
  MutexLock lock(mu_);
  // Each call replaces the earlier end time, so it can shorten a running failure. A request for
  // 300 seconds is cut to 120.
  until_ = clock_.Monotonic() + std::min(d, kLongest);
}

bool ProbeSwitch::Failing() {
  MutexLock lock(mu_);
  // The strict comparison makes a duration of zero end the failure at once.
  return clock_.Monotonic() < until_;
}

void ServeProbeSwitch(httplib::Server& site, ProbeSwitch& probes) {
  site.Post("/e2e/probes", [&probes](const httplib::Request& req, httplib::Response& res) {
    std::string text = req.get_param_value("fail");
    long seconds = -1;
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A missing parameter yields empty text, which fails to parse and gets 400 too.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || seconds < 0) {
      res.status = 400;
      return;
    }
    probes.FailFor(std::chrono::seconds(seconds));
    res.set_header("Cache-Control", "no-store");
  });
  site.Get("/e2e/probe-circle", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // The target is this same route, so following it never ends; 307 keeps the request method on
    // each round.
    res.set_redirect("/e2e/probe-circle", 307);
  });
}

}  // namespace cvl::demo
