// The notifier on the in-memory notification service and a manual clock: the sliding
// window, the errors pages get, and which clicks open a page.
#include "notify/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/protocol/message.h"
#include "host/memory/memory_notifications.h"

namespace cvl::notify {
namespace {

using namespace std::chrono_literals;

// The manual clock with a wall clock of its own that a test sets anywhere, as the
// user or time synchronisation can.
class SteppedClock final : public Clock {
 public:
  SysTime Now() override { return wall; }
  MonoTime Monotonic() override { return inner.Monotonic(); }
  TimerId Schedule(Duration d, Task t) override { return inner.Schedule(d, std::move(t)); }
  void Cancel(TimerId id) override { inner.Cancel(id); }
  ManualClock inner;
  SysTime wall = SysTime(std::chrono::seconds(1'800'000'000));
};

class NotifierTest : public ::testing::Test {
 protected:
  Status Show(const std::string& key, const std::string& path = "/life/tasks") {
    return notifier.Show(key, "到点了", "交周报", path);
  }
  static std::int64_t Code(const Status& s) {
    auto f = s.error().failure();
    return f ? f->code : -1;
  }

  SteppedClock clock;
  InlineExecutor tasks;
  host::memory::MemoryNotifications service{tasks};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  std::vector<std::pair<std::string, std::string>> clicks;
  Notifier notifier{service, clock, &log,
                    [this](std::string path, std::string key) { clicks.emplace_back(path, key); }};
};

TEST_F(NotifierTest, SixWithinAMinuteThenTheSlidingWindowOnTheMonotonicClock) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(Show("k" + std::to_string(i)).ok()) << i;
    clock.inner.Advance(1s);
  }
  // The seventh, 6 s after the first: refused with the page's code, nothing shown.
  Status seventh = Show("k6");
  ASSERT_FALSE(seventh.ok());
  EXPECT_EQ(Code(seventh), bridge::protocol::kCodeTooManyNotifications);
  ASSERT_NE(seventh.error().failure(), nullptr);
  EXPECT_EQ(seventh.error().failure()->msg, "通知太频繁，稍后再弹");
  EXPECT_EQ(service.Sent().size(), 6u);

  // Refusals do not push the wait back: at 59.999 s after the first still refused,
  // at exactly 60 s the first no longer counts.
  clock.inner.Advance(60s - 6s - 1ms);
  EXPECT_FALSE(Show("k7").ok());
  clock.inner.Advance(1ms);
  EXPECT_TRUE(Show("k8").ok());
  EXPECT_FALSE(Show("k9").ok()) << "only one slot came free";

  // A wall clock set back an hour (or forward a day) changes nothing: the window is
  // measured on the monotonic clock.
  clock.wall -= std::chrono::hours(1);
  EXPECT_FALSE(Show("k10").ok());
  clock.inner.Advance(1s);
  EXPECT_TRUE(Show("k11").ok()) << "the second one of the first six is 60 s old now";
  clock.wall += std::chrono::hours(24);
  EXPECT_FALSE(Show("k12").ok());
}

TEST_F(NotifierTest, WhatTheServiceGetsAndAFailingServiceStillUsesTheSlot) {
  ASSERT_TRUE(notifier.Show("task:1", "到点了", "", "/life/tasks?id=1").ok());
  auto sent = service.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, "task:1");
  EXPECT_EQ(sent[0].title, "到点了");
  EXPECT_EQ(sent[0].body, "") << "title only";
  EXPECT_EQ(sent[0].data,
            (std::map<std::string, std::string>{{"key", "task:1"}, {"path", "/life/tasks?id=1"}}));

  service.FailSend("服务挂了");
  for (int i = 0; i < 5; ++i) {
    Status s = Show("f" + std::to_string(i));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "弹系统通知：服务挂了");
    EXPECT_EQ(Code(s), -1) << "a plain error: the page gets 70103 with this text";
  }
  service.FailSend("");
  EXPECT_EQ(Code(Show("late")), bridge::protocol::kCodeTooManyNotifications)
      << "failed sends counted";
}

TEST_F(NotifierTest, ClicksOpenSitePathsOnlyAndAFailedClickIsLogged) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> data;
    bool opens;
  } cases[] = {
      {"a site path and a key", {{"key", "k"}, {"path", "/life/notes#top"}}, true},
      {"no key", {{"path", "/life/"}}, true},
      {"a relative path", {{"key", "k"}, {"path", "life/notes"}}, false},
      {"a dot-dot segment", {{"key", "k"}, {"path", "/life/../admin"}}, false},
      {"another origin", {{"key", "k"}, {"path", "//evil.example/x"}}, false},
      {"no path", {{"key", "k"}}, false},
  };
  for (const auto& c : cases) {
    clicks.clear();
    host::NotificationClick click;
    click.data = c.data;
    notifier.handleClick(click);
    EXPECT_EQ(clicks.size(), c.opens ? 1u : 0u) << c.what;
    if (c.opens && !clicks.empty()) {
      EXPECT_EQ(clicks[0].first, c.data.at("path"));
      EXPECT_EQ(clicks[0].second, c.data.count("key") ? c.data.at("key") : "");
    }
  }

  clicks.clear();
  host::NotificationClick broken;
  broken.data = {{"key", "k"}, {"path", "/life/"}};
  broken.error = Error("读不出点了哪条");
  notifier.handleClick(broken);
  EXPECT_TRUE(clicks.empty());
  auto warned = sink->Find("通知点击回调出错");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("error=读不出点了哪条"), std::string::npos) << warned[0];
}

TEST_F(NotifierTest, AFloodFromManyThreadsReachesTheDesktopSixTimes) {
  std::vector<std::thread> threads;
  std::atomic<int> shown{0}, refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Status s = Show("t" + std::to_string(t) + "-" + std::to_string(i));
        (s.ok() ? shown : refused)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shown.load(), 6);
  EXPECT_EQ(refused.load(), 8 * 50 - 6);
  EXPECT_EQ(service.Sent().size(), 6u);
}

}  // namespace
}  // namespace cvl::notify
