/*
 * Pins the exact output and timing of the small base types: error text, duration and log
 * formatting, URL parsing and origins, timers, and the hand-driven clock and executor. Expected
 * strings are compared whole, so a change of wording, quoting or rounding shows up here. The timer
 * tests do not sleep: a ManualClock is handed to the Timer and callbacks run inside Advance, which
 * makes each step's time exact.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/duration_text.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/url.h"

namespace cvl {
namespace {

// Each Wrap puts its text in front, so the last one applied is read first. The failure and the
// errno survive wrapping, while an error made from plain text has a null failure, wrapped or not.
TEST(ErrorChain, WrapKeepsFailureAndText) {
  Error f = Error::FromFailure(Failure{70105, "正在换新版", {}});
  Error outer = f.Wrap("装新版").Wrap("退出");
  EXPECT_EQ(outer.text(), "退出：装新版：70105 正在换新版 []");
  ASSERT_NE(outer.failure(), nullptr);
  EXPECT_EQ(outer.failure()->code, 70105);
  EXPECT_EQ(Error("x").Wrap("写设置文件").failure(), nullptr);
  EXPECT_EQ(Error::FromErrno("open x", ENOENT).Wrap("读").sys_errno(), ENOENT);
}

// Frame times, waits and back-offs all print this way in the log.
TEST(DurationText, EveryUnit) {
  EXPECT_EQ(DurationText(Duration::zero()), "0s");
  EXPECT_EQ(DurationText(Duration(16'666'666)), "16.666666ms");
  EXPECT_EQ(DurationText(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationText(std::chrono::microseconds(250)), "250µs");
  EXPECT_EQ(DurationText(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(DurationText(std::chrono::seconds(60)), "1m0s");
  EXPECT_EQ(DurationText(std::chrono::seconds(600)), "10m0s");
  // 3725 s is 3600 + 120 + 5. From a minute up the seconds stay even at zero (1m0s); below that a
  // single unit is chosen and a fraction carries the rest, as in 1.5s.
  EXPECT_EQ(DurationText(std::chrono::seconds(3725)), "1h2m5s");
  EXPECT_EQ(DurationText(Duration(-420)), "-420ns");
}

TEST(LogFormat, QuotingRules) {
  SysTime t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{10} +
              std::chrono::milliseconds{123};
  // Pins the zone so that the expected time does not depend on the machine. tzset makes the C
  // library reread TZ, so it follows setenv and precedes Format. The setting stays in force for
  // the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string rec = Logger::Format(t, Level::Warn, "桥接丢弃消息",
                                   {{"reason", "来源不符"},
                                    {"empty", ""},
                                    {"blank", "a b"},
                                    {"eq", "a=b"},
                                    {"q", "say \"hi\""},
                                    {"ctl", "a\nb\x01"},
                                    {"n", 42},
                                    {"ok", true},
                                    {"err", Error("坏了")}});
  // Quotes go around an empty value and around one holding a blank, an equals sign, a quote or a
  // control character. Chinese text, numbers and booleans stay bare.
  EXPECT_EQ(
      rec,
      "time=2026-12-15T10:00:00.123Z level=WARN msg=桥接丢弃消息 reason=来源不符 empty=\"\" "
      "blank=\"a b\" eq=\"a=b\" q=\"say \\\"hi\\\"\" ctl=\"a\\nb\\x01\" n=42 ok=true err=坏了\n");
}

TEST(LogLevel, DebugIsDropped) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, nullptr);
  log.Debug("hidden");
  log.Info("shown");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("level=INFO msg=shown\n"), std::string::npos);
}

// The scheme comes out in lower case while the host keeps its case and its port. An @ alone sets
// has_user, even with no name before it.
TEST(Url, Parse) {
  struct Case {
    const char* raw;
    bool ok;
    const char* scheme;
    const char* host;
    bool user;
    bool opaque;
  } cases[] = {
      {"https://Life.Example.com:8443/a?b#c", true, "https", "Life.Example.com:8443", false, false},
      {"HTTPS://x.com", true, "https", "x.com", false, false},
      {"https://user:pw@x.com/", true, "https", "x.com", true, false},
      {"https://@x.com", true, "https", "x.com", true, false},
      {"mailto:a@b.c", true, "mailto", "", false, true},
      {"https:///path", true, "https", "", false, false},
      {"/relative", true, "", "", false, false},
      {"https://x.com:abc", false, "", "", false, false},
      {"https://x .com", false, "", "", false, false},
      {"https://x.com/%zz", false, "", "", false, false},
      {"https://x.com/\n", false, "", "", false, false},
      {":nope", false, "", "", false, false},
      {"https://[::1]:80/", true, "https", "[::1]:80", false, false},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.raw);
    EXPECT_EQ(u.ok(), c.ok) << c.raw;
    // A failed parse has no fields to read, and a row that expects failure holds only
    // placeholders.
    if (!u.ok() || !c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->has_user, c.user) << c.raw;
    EXPECT_EQ(u->IsOpaque(), c.opaque) << c.raw;
  }
}

// Here the host is lowered too, unlike in the parsed URL. An opaque address and one without a host
// both give an empty origin.
TEST(Url, OriginAsEnginesWriteIt) {
  struct Case {
    const char* raw;
    const char* origin;
  } cases[] = {
      {"https://Life.Example.com/a?b#c", "https://life.example.com"},
      {"https://x.com:443/", "https://x.com"},
      {"http://x.com:80", "http://x.com"},
      // Only the scheme's own default port goes.
      {"http://x.com:443", "http://x.com:443"},
      {"https://x.com:8443", "https://x.com:8443"},
      {"cvl-asset://app/menu.html", "cvl-asset://app"},
      {"mailto:a@b.c", ""},
      {"https:///path", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw;
    EXPECT_EQ(u->Origin(), c.origin) << c.raw;
  }
}

TEST(Timer, SupersededAndStoppedNeverFire) {
  ManualClock clock;
  Timer timer(clock);
  std::vector<int> fired;
  timer.Start(100ms, [&] { fired.push_back(1); });
  clock.Advance(50ms);
  timer.Start(100ms, [&] { fired.push_back(2); });  // supersedes
  // Time is now 110ms: past the first action's due time of 100ms, short of the second's 50 + 100 =
  // 150ms, which the next step reaches.
  clock.Advance(60ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(40ms);
  EXPECT_EQ(fired, std::vector<int>{2});
  EXPECT_FALSE(timer.IsPending());
  timer.Start(10ms, [&] { fired.push_back(3); });
  timer.Stop();
  clock.Advance(1s);
  EXPECT_EQ(fired, std::vector<int>{2});
}

TEST(ManualClock, RunsTasksInDueOrderAtTheirTime) {
  ManualClock clock;
  MonoTime start = clock.Monotonic();
  std::vector<std::pair<int, Duration>> seen;
  clock.Schedule(30ms, [&] { seen.emplace_back(3, clock.Monotonic() - start); });
  clock.Schedule(10ms, [&] {
    seen.emplace_back(1, clock.Monotonic() - start);
    // Scheduled at 10ms for 5ms later, so due at 15ms, ahead of the 30ms task and within the same
    // Advance. While a task runs the clock reads that task's due time, not the 100ms it ends on.
    clock.Schedule(5ms, [&] { seen.emplace_back(2, clock.Monotonic() - start); });
  });
  TimerId cancelled = clock.Schedule(20ms, [&] { seen.emplace_back(9, 0ms); });
  clock.Cancel(cancelled);
  clock.Advance(100ms);
  EXPECT_EQ(seen, (std::vector<std::pair<int, Duration>>{{1, 10ms}, {2, 15ms}, {3, 30ms}}));
  EXPECT_EQ(clock.Monotonic() - start, 100ms);
}

TEST(ManualExecutor, DrainsWhatTasksPost) {
  ManualExecutor ex;
  int n = 0;
  ex.Post([&] {
    ++n;
    ex.Post([&] { ++n; });
  });
  // Drain goes on until the queue is empty and counts the task posted from inside the first: 1 + 1
  // = 2.
  EXPECT_EQ(ex.Drain(), 2u);
  EXPECT_EQ(n, 2);
}

TEST(Timer, AnActionMayStopOrRestartItsOwnTimer) {
  ManualClock clock;
  Timer timer(clock);
  int runs = 0;
  // The action replaces itself while it runs, so the timer is pending again after 10ms; the second
  // run comes at 20ms and leaves nothing behind.
  timer.Start(10ms, [&] {
    ++runs;
    timer.Stop();  // from inside: returns at once instead of waiting for itself
    timer.Start(10ms, [&] { ++runs; });
  });
  clock.Advance(10ms);
  EXPECT_TRUE(timer.IsPending());
  clock.Advance(10ms);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(timer.IsPending());
}

}  // namespace
}  // namespace cvl
