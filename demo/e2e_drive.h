#pragma once
// Lets an end-to-end test drive a page through the shell: the test posts one step to
// "/e2e/drive" and waits; the page (the home page opened as "/?e2e=drive", which
// loads /e2e/driver.js) takes it from "/e2e/drive/next", performs it as a person
// would (clicks, typing) and posts what it then shows to "/e2e/drive/done". One step
// at a time; every wait is bounded. A step marked "last" is the page's last: a page
// whose shell is about to end takes no step it could not finish.
// A page confirms a step at "/e2e/drive/take" before it performs it. A page whose
// shell ended while it waited for a step still has its request open at the site, and
// the step may be handed to it; it never confirms, so after kTakeWithin the step is
// offered again, to a page that lives. A step is performed at most once: a page whose
// confirmation comes after that is told to leave it.
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cvl::demo {

class Driver {
 public:
  static constexpr size_t kMaxMessage = 16384;  // bytes of a step or a result
  static constexpr int kMaxWaiting = 2;         // pages waiting for a step at once
  static constexpr Duration kTakeWithin = std::chrono::seconds(5);

  explicit Driver(Clock& clock) : clock_(clock) {}
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  struct Answer {
    int status = 200;
    std::string body;
  };
  // The test's side: hands `step` (a JSON object) to the page and waits up to `timeout`
  // for its result. 409 while another step runs, 504 when the page did not finish it.
  Answer Run(std::string step, Duration timeout) EXCLUDES(mu_);
  // The page's side: 200 with the next step as {"id":N,"hand":H,"step":{...}}, 204 when none came
  // within `timeout`, 429 when two pages are waiting already (so waiting pages never
  // hold all of the server's workers).
  Answer Next(Duration timeout) EXCLUDES(mu_);
  // The page's side: confirms that it performs step `id`, handed to it as `hand`; false
  // when the step went to another page or is no longer awaited.
  bool Take(std::int64_t id, std::int64_t hand) EXCLUDES(mu_);
  // The page's side: the result of step `id`; false when that step is no longer awaited.
  bool Done(std::int64_t id, std::string result) EXCLUDES(mu_);

 private:
  // Waits until `ready` holds or `timeout` passed on the clock; true when it held.
  template <class Pred>
  bool waitLocked(Duration timeout, Pred ready) REQUIRES(mu_);

  Clock& clock_;
  Mutex mu_;
  CondVar changed_;
  std::int64_t next_id_ GUARDED_BY(mu_) = 1;
  std::int64_t current_ GUARDED_BY(mu_) = 0;  // the step in flight, 0: none
  std::string step_ GUARDED_BY(mu_);
  bool handed_out_ GUARDED_BY(mu_) = false;
  std::int64_t hand_ GUARDED_BY(mu_) = 0;  // counts hand-outs; names the latest
  bool taken_ GUARDED_BY(mu_) = false;     // the latest hand-out was confirmed
  std::optional<TimerId> take_timer_ GUARDED_BY(mu_);  // offers the step again
  std::optional<std::string> result_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;
};

// Registers the four routes on the site.
void ServeDriver(httplib::Server& site, Driver& driver);

// The poses the ball page drew, as it reports them once an end-to-end test asked it to
// (the home page's driver sets "cvl-e2e-poses" in the site's storage): POST
// "/e2e/poses" with one JSON object, GET for all of them as an array in the order they
// came, DELETE to forget them. The newest kMaxPoses are kept.
class PoseLog {
 public:
  static constexpr size_t kMaxPoses = 512;
  void Add(std::string pose) EXCLUDES(mu_);
  std::string All() EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::string> poses_ GUARDED_BY(mu_);
};
void ServePoseLog(httplib::Server& site, PoseLog& log);

// The paths of the requests for the update source ("/download/desktop/update/..."), in
// the order they arrived, noted before they are answered, so that a test can tell
// whether a shell asked for a program as well as for the manifest: GET
// "/e2e/update-requests" gives them one a line. The newest kMaxRequests are kept.
class UpdateRequests {
 public:
  static constexpr size_t kMaxRequests = 256;
  static constexpr std::string_view kPrefix = "/download/desktop/update/";
  // Notes the request when it is one for the update source.
  void Note(const std::string& path) EXCLUDES(mu_);
  std::string All() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::string> paths_ GUARDED_BY(mu_);
};
// Notes every request before it is routed, and serves the list.
void ServeUpdateRequests(httplib::Server& site, UpdateRequests& requests);

// Makes the offline page's probes fail for a while, so a test can look at the offline
// page while the site is up: for the time asked, a HEAD request for "/" (the probe) is
// sent round in a circle of redirects, which the browser gives up as a network error.
// Everything else is served as usual.
class ProbeSwitch {
 public:
  static constexpr Duration kLongest = std::chrono::seconds(120);
  explicit ProbeSwitch(Clock& clock) : clock_(clock) {}
  void FailFor(Duration d) EXCLUDES(mu_);
  bool Failing() EXCLUDES(mu_);

 private:
  Clock& clock_;
  Mutex mu_;
  MonoTime until_ GUARDED_BY(mu_){};
};

// "POST /e2e/probes?fail=<seconds>" (0 ends it at once) and the circle of redirects.
void ServeProbeSwitch(httplib::Server& site, ProbeSwitch& probes);

}  // namespace cvl::demo
