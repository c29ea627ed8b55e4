// SIGTERM and SIGINT reach the watcher's callback as ordinary code; failures name
// the system's reason once.
#include "app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "support/signal.h"

namespace cvl::app {
namespace {

using cvl::testing::kForever;

TEST(SignalWatcher, DeliversEachSignalOnItsThreadAndRestoresTheDefaultAtTheEnd) {
  Mutex mu;
  CondVar cv;
  std::vector<int> seen;
  std::thread::id on;
  // The callback borrows the locals above, which are declared first and so outlive the watcher.
  auto w = SignalWatcher::Start([&](int signo) {
    MutexLock l(mu);
    seen.push_back(signo);
    on = std::this_thread::get_id();
    cv.NotifyAll();
  });
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  {
    MutexLock l(mu);
    // The wait releases mu while it blocks, letting the callback take it, and holds it again
    // whenever the predicate reads seen.
    ASSERT_TRUE(cv.WaitUntil(mu, std::chrono::steady_clock::now() + kForever,
                             [&]() NO_THREAD_SAFETY_ANALYSIS { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_NE(on, std::this_thread::get_id());
  }
  // The watcher must be gone before the handler is read, since its end is what restores the
  // default.
  w->reset();
  struct sigaction now = {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// In a child without a free file descriptor, so that the first pipe fails.
TEST(SignalWatcher, AFailureNamesTheSystemReasonOnce) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The lowered limit stays in the child, so the test process keeps its own descriptors.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    // A limit of zero stops new descriptors only; report[1] is already open and still carries the
    // text out.
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    auto w = SignalWatcher::Start([](int) {});
    std::string text = w.ok() ? "started" : w.error().text();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[256];
  // Reading ends at zero bytes, once the child exits and the parent has closed its own write end.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string reason = std::strerror(EMFILE);
  // Whole-string equality also fails if the reason appears twice.
  EXPECT_EQ(text, "pipe: " + reason);
}

}  // namespace
}  // namespace cvl::app
