// The application's life: run and quit, work from other threads, shutdown, one
// instance per user, and the per-user store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>

#include <glib.h>

#include "gtk/host_fixture.h"
#include "host/xdg/folders.h"

namespace cvl::host::gtk::testing {
namespace {

class Lifecycle : public HostTest {};

TEST_F(Lifecycle, RunQuitAndEveryCloseGoesThroughAtShutdown) {
  MakeApp();
  std::vector<std::string> seen;
  std::atomic<int> from_thread{0};
  std::thread worker;
  app_->OnShutdown([&] { seen.push_back("shutdown"); });
  app_->OnStarted([&] {
    seen.push_back("started");
    auto w = app_->CreateWindow(Options("main", "about:blank"));
    ASSERT_TRUE(w.ok());
    (*w)->HookEvent(WindowEvent::Closing, [&](EventHookContext& c) {
      seen.push_back("closing-hook");
      c.Cancel();  // too late: the application is going away
    });
    (*w)->OnEvent(WindowEvent::Closing, [&] { seen.push_back("closing"); });
    // Work from another thread reaches the UI thread and is waited for; the last
    // request arrives after the loop stopped and must not hang its caller.
    worker = std::thread([&] {
      EXPECT_TRUE(app_->RunOnUiAndWait([&] { from_thread += 1; }).ok());
      auto found = app_->FindWindow("main");
      found->SetTitle("from a worker");
      app_->Quit();
    });
  });
  // A safety net: a test that hangs fails instead.
  guint limit = g_timeout_add(
      20000,
      [](gpointer p) -> gboolean {
        static_cast<Application*>(p)->Quit();
        return G_SOURCE_REMOVE;
      },
      app_.get());
  ASSERT_TRUE(app_->Run().ok());
  g_source_remove(limit);
  worker.join();
  EXPECT_EQ(from_thread.load(), 1);
  EXPECT_TRUE(app_->IsShuttingDown());
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "shutdown", "closing-hook", "closing"}));
  EXPECT_EQ(app_->FindWindow("main"), nullptr);
  // After the end, calls from other threads return at once, and say that nothing ran.
  Status late_answer = Ok();
  std::thread late([&] { late_answer = app_->RunOnUiAndWait([&] { from_thread += 10; }); });
  late.join();
  EXPECT_FALSE(late_answer.ok());
  EXPECT_EQ(from_thread.load(), 1);
}

TEST_F(Lifecycle, RunOnUiAndWaitInlineOnTheUiThread) {
  MakeApp();
  bool ran = false;
  EXPECT_TRUE(app_->RunOnUiAndWait([&] { ran = true; }).ok());
  EXPECT_TRUE(ran);
}

// Run can return before its loop ever turns: a quit came first, or another instance
// took the start. A thread waiting for the UI thread then is let go with an error,
// not kept forever, and its work never runs.
TEST_F(Lifecycle, WaitersAreReleasedWithAnErrorWhenRunReturnsEarly) {
  // Asks for the UI thread from another thread; tells whether the answer came in time.
  // A caller left waiting is let go by turning the loop, so the test ends either way.
  auto ask = [&](std::atomic<bool>& ran, const std::function<void()>& meanwhile) {
    std::promise<Status> answer;
    auto got = answer.get_future();
    std::thread waiter([&] { answer.set_value(app_->RunOnUiAndWait([&] { ran = true; })); });
    meanwhile();
    bool released = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!released) {
      Pump([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
    waiter.join();
    return std::pair{released, got.get()};
  };
  for (bool hand_over : {false, true}) {
    SCOPED_TRACE(hand_over ? "hand-over to a running instance" : "quit before the loop");
    std::unique_ptr<SingleInstance> first;
    AppOptions o;
    if (hand_over) {
      o.single_instance_key = "cvl-early-" + std::to_string(getpid());
      auto si = SingleInstance::Acquire(o.single_instance_key, {}, "/",
                                        [](std::vector<std::string>, std::string) {});
      ASSERT_TRUE(si.ok() && *si);
      first = std::move(*si);
    }
    MakeApp(std::move(o));
    if (!hand_over) app_->Quit();
    std::atomic<bool> ran{false};
    auto [released, answer] = ask(ran, [&] { ASSERT_TRUE(app_->Run().ok()); });
    EXPECT_TRUE(released);
    EXPECT_FALSE(answer.ok());
    EXPECT_FALSE(ran);
    // Later calls are refused at once.
    auto [at_once, later] = ask(ran, [] {});
    EXPECT_TRUE(at_once);
    EXPECT_FALSE(later.ok());
    EXPECT_FALSE(ran);
    app_.reset();
  }
}

// Work queued for the UI thread that never ran goes with the application: nothing of
// it stays in the main context to run on a freed application later.
TEST_F(Lifecycle, QueuedWorkGoesWithTheApplication) {
  MakeApp();
  bool ran = false;
  app_->PostToUi([&] { ran = true; });
  app_.reset();
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  EXPECT_FALSE(ran);
}

TEST_F(Lifecycle, SecondInstanceHandsOverItsArguments) {
  std::string key = "cvl-test-" + std::to_string(getpid());
  Mutex mu;
  CondVar cv;
  std::vector<std::string> got_args;
  std::string got_cwd;
  int calls = 0;
  auto first =
      SingleInstance::Acquire(key, {}, "/", [&](std::vector<std::string> a, std::string c) {
        MutexLock l(mu);
        got_args = std::move(a);
        got_cwd = std::move(c);
        ++calls;
        cv.NotifyAll();
      });
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(*first);
  auto path = SingleInstance::SocketPath(key);
  ASSERT_TRUE(path.ok());
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto second = SingleInstance::Acquire(key, {"--autostart", "参数 two"}, "/home/someone",
                                        [](std::vector<std::string>, std::string) {});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(*second);  // not the running instance
  {
    MutexLock l(mu);
    ASSERT_TRUE(cv.WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                             [&]() NO_THREAD_SAFETY_ANALYSIS { return calls == 1; }));
    EXPECT_EQ(got_args, (std::vector<std::string>{"--autostart", "参数 two"}));
    EXPECT_EQ(got_cwd, "/home/someone");
  }

  // The application of a later start returns from Run at once, with no window.
  AppOptions o;
  o.single_instance_key = key;
  MakeApp(std::move(o));
  bool started = false;
  app_->OnStarted([&] { started = true; });
  ASSERT_TRUE(app_->Run().ok());
  EXPECT_FALSE(started);
  {
    MutexLock l(mu);
    ASSERT_TRUE(cv.WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                             [&]() NO_THREAD_SAFETY_ANALYSIS { return calls == 2; }));
  }
  first->reset();
  EXPECT_NE(stat(path->c_str(), &st), 0);  // the socket goes with its instance
}

TEST_F(Lifecycle, StaleSocketOfACrashedInstanceIsReplaced) {
  std::string key = "cvl-stale-" + std::to_string(getpid());
  auto path = SingleInstance::SocketPath(key);
  ASSERT_TRUE(path.ok());
  // A socket file nobody listens on, as a crash leaves it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  auto si = SingleInstance::Acquire(key, {}, "/", [](std::vector<std::string>, std::string) {});
  ASSERT_TRUE(si.ok()) << si.error().text();
  EXPECT_TRUE(*si);
}

TEST_F(Lifecycle, LaterStartGivesUpOnAFirstInstanceThatNeverAnswers) {
  std::string key = "cvl-hung-" + std::to_string(getpid());
  auto path = SingleInstance::SocketPath(key);
  ASSERT_TRUE(path.ok());
  // A first instance that holds the lock and takes connections, but never reads.
  int lock_fd = open((*path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  unlink(path->c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);

  auto second = SingleInstance::Acquire(
      key, {"--autostart"}, "/", [](std::vector<std::string>, std::string) {},
      std::chrono::milliseconds(300));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("没有收下启动参数"), std::string::npos)
      << second.error().text();
  close(fd);
  unlink(path->c_str());
  close(lock_fd);
}

TEST_F(Lifecycle, StoreKeepsValuesPerPlaceInFilesOfItsOwn) {
  char tmpl[] = "/tmp/cvl-store-XXXXXX";
  std::string dir = std::string(mkdtemp(tmpl)) + "/app";
  auto store = NewFileStore(dir);
  std::string place = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  auto none = store->Get(place, "Corvella");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store->Set(place, "Corvella", "\"/opt/corvella\" --autostart").ok());
  ASSERT_TRUE(store->Set("../../escape", "k", "v").ok());
  auto again = NewFileStore(dir)->Get(place, "Corvella");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->value_or(""), "\"/opt/corvella\" --autostart");
  ASSERT_TRUE(store->Delete(place, "Corvella").ok());
  EXPECT_FALSE(store->Get(place, "Corvella")->has_value());
  // Every file stays inside the folder, and no temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/..%2F..%2Fescape.json"));
  EXPECT_EQ(xdg::ConfigFolder("corvella"), std::string(getenv("XDG_CONFIG_HOME")) + "/corvella");
}

}  // namespace
}  // namespace cvl::host::gtk::testing
