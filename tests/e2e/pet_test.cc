// The desktop pet in the real shell under a window manager (openbox): the home page's
// switch turns the ball into the cat, which stands on the bottom of the work area,
// walks along it and sleeps; lifted and dropped it falls back down; a fall the machine
// freezes for a second and a half ends where it is and the cat is put on the ground.
// The demo build's cat rests and naps briefly, so all of it happens within a minute.
//
// PetOnDesktop.DISABLED_PacingOfTenWalksAndTenFalls is the frame-pacing measurement
// (bench/pet-frames), not a test.
//
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cvl::e2e {
namespace {

constexpr auto kPageTimeout = 45s;
// The virtual display is 1280×800 and openbox keeps no panel: the work area is the
// whole screen, its bottom is the ground. The window is 80×120 and stands 2 px past it.
constexpr int kScreenHeight = 800;
constexpr int kWindowBottom = kScreenHeight + 2;

httplib::Client Site() {
  httplib::Client c("127.0.0.1", CVL_E2E_DEMO_PORT);
  c.set_connection_timeout(5s);
  c.set_read_timeout(45s);
  return c;
}

// Hands one step to the home page's driver; the page's answer, or why there is none.
std::string Drive(const std::string& step) {
  auto res = Site().Post("/e2e/drive", step, "application/json");
  if (!res) return "no answer";
  return res->status == 200 ? res->body : "status " + std::to_string(res->status) + res->body;
}

// The poses the ball page drew since the log was last cleared, in order ("sit", ...).
std::vector<std::string> Poses() {
  auto res = Site().Get("/e2e/poses");
  if (!res || res->status != 200) return {};
  std::vector<std::pair<long, std::string>> numbered;
  const std::string& b = res->body;
  for (size_t at = b.find("{\"n\":"); at != std::string::npos; at = b.find("{\"n\":", at + 1)) {
    long n = std::strtol(b.c_str() + at + 5, nullptr, 10);
    size_t p = b.find("\"pose\":\"", at);
    if (p == std::string::npos) break;
    p += 8;
    numbered.emplace_back(n, b.substr(p, b.find('"', p) - p));
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> out;
  for (auto& [n, pose] : numbered) out.push_back(pose);
  return out;
}

void ClearPoses() {
  Site().Delete("/e2e/poses");
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Whether `want` appears in `got` in this order (other poses may come between).
bool InOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& g : got) {
    if (i < want.size() && g == want[i]) ++i;
  }
  return i == want.size();
}

bool Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p;
  if (!p.Start(argv, {}, "/dev/null")) return false;
  auto code = p.Wait(20s);
  return code && *code == 0;
}

long LogInt(const std::string& record, const std::string& key) {
  auto v = LogValue(record, key);
  return v ? std::strtol(v->c_str(), nullptr, 10) : -1;
}

// One shell for the suite: its start, with a web engine, is the slow part.
class PetOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DesktopError().empty()) return;
    shell_ = new Shell;
    shell_->PlanMainPath("/?e2e=drive");
    shell_->Start();
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
    petOn_ = false;
  }
  void SetUp() override {
    ASSERT_EQ(DesktopError(), "");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display";
    XSetErrorHandler(IgnoreXError);
    ASSERT_TRUE(shell_->process().Running()) << ReadFile(shell_->root() + "/shell.out");
    PointerAt(20, 20);  // far from the cat: it neither looks up nor wakes
    ASSERT_TRUE(WaitUntil(
        [&] {
          ball_ = FindClient(d_, DefaultRootWindow(d_), shell_->process().pid(), "ball");
          return ball_ != 0 && Where(d_, ball_).viewable;
        },
        kPageTimeout))
        << "the ball never showed:\n"
        << shell_->Log();
    if (petOn_) return;
    // The home page takes a step only once it is loaded and greeted.
    std::string ready;
    WaitUntil(
        [&] {
          ready = Drive(R"({"do":"ready"})");
          return ready.find(R"("shell":)") != std::string::npos;
        },
        kPageTimeout);
    ASSERT_NE(ready.find(R"("shell":"ready")"), std::string::npos) << ready;
    ClearPoses();
    std::string on = Drive(R"({"do":"pet","value":true})");
    ASSERT_NE(on.find(R"("value":true)"), std::string::npos) << on;
    // The ball turns into the cat and comes down onto the ground.
    ASSERT_TRUE(WaitUntil([&] { return OnGround() && Last() == "sit"; }, 20s))
        << "at " << Where(d_, ball_).x << "," << Where(d_, ball_).y << " poses " << Joined(Poses())
        << "\n"
        << shell_->Log();
    petOn_ = true;
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  void PointerAt(int x, int y) { MovePointer(d_, x, y); }
  Placed Now() { return Where(d_, ball_); }
  bool OnGround() {
    Placed p = Now();
    return p.viewable && p.width == 80 && p.height == 120 && p.bottom() == kWindowBottom;
  }
  std::string Last() {
    auto p = Poses();
    return p.empty() ? "" : p.back();
  }
  // Lifts the cat by its middle and lets go with the window's top at `top`.
  bool DragTo(int top) {
    Placed p = Now();
    // The cat's square is 12 px in from either side and 2 px above the bottom.
    int cx = p.x + 40, cy = p.y + p.height - 2 - 28;
    int ty = top + p.height - 2 - 28;
    return Xdotool({"mousemove",
                    std::to_string(cx),
                    std::to_string(cy),
                    "sleep",
                    "0.2",
                    "mousedown",
                    "1",
                    "sleep",
                    "0.3",
                    "mousemove",
                    std::to_string(cx),
                    std::to_string((cy + ty) / 2),
                    "sleep",
                    "0.1",
                    "mousemove",
                    std::to_string(cx),
                    std::to_string(ty),
                    "sleep",
                    "0.3",
                    "mouseup",
                    "1"});
  }
  size_t Records(const std::string& msg) { return shell_->LogRecords(msg).size(); }

  static Shell* shell_;
  static bool petOn_;
  Display* d_ = nullptr;
  Window ball_ = 0;
};
Shell* PetOnDesktop::shell_ = nullptr;
bool PetOnDesktop::petOn_ = false;

TEST_F(PetOnDesktop, StandsOnTheGroundWalksAlongItAndSleeps) {
  // Walks come after a few seconds' rest: the window moves sideways and only
  // sideways, its bottom on the ground at every look.
  std::set<int> xs;
  bool offGround = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Placed p = Now();
        xs.insert(p.x);
        if (p.bottom() != kWindowBottom) offGround = true;
        return Records("猫走了一段") >= 1;
      },
      40s))
      << shell_->Log();
  EXPECT_FALSE(offGround);
  EXPECT_GE(xs.size(), 3u) << "the window did not move along the ground";
  std::string walk = shell_->LogRecords("猫走了一段").front();
  EXPECT_EQ(LogValue(walk, "reason"), "arrived") << walk;
  EXPECT_EQ(LogValue(walk, "frame_rate"), "60") << walk;
  EXPECT_GT(LogInt(walk, "frames"), 60) << walk;
  EXPECT_TRUE(OnGround());
  // The page reports what it drew on its own time: the last sit may still be on its way.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return InOrder(Poses(), {"sit", "walk", "sit"});
      },
      10s))
      << Joined(Poses());

  // Awake long enough (the demo's 15 s), it goes home and sleeps.
  ASSERT_TRUE(WaitUntil([&] { return Records("猫睡了") >= 1; }, 60s)) << shell_->Log();
  EXPECT_TRUE(WaitUntil([&] { return Last() == "sleep"; }, 5s)) << Joined(Poses());
  EXPECT_TRUE(OnGround());
}

TEST_F(PetOnDesktop, LiftedAndDroppedItFallsBackOntoTheGround) {
  ClearPoses();
  const size_t falls = Records("猫落了一次");
  ASSERT_TRUE(DragTo(300));
  ASSERT_TRUE(WaitUntil([&] { return Records("猫落了一次") > falls; }, 15s)) << shell_->Log();
  ASSERT_TRUE(WaitUntil([&] { return Last() == "sit" && OnGround(); }, 10s))
      << Joined(Poses()) << " at " << Now().y;
  EXPECT_TRUE(InOrder(Poses(), {"held", "fall", "land", "sit"})) << Joined(Poses());
  std::string fall = shell_->LogRecords("猫落了一次").back();
  EXPECT_EQ(LogValue(fall, "reason"), "arrived") << fall;
  // Let go with the window's top at 300: the cat's top 300 + 120 − 2 − 56 = 362, the
  // ground at 800 − 56 (a window manager may shift the drop by a pixel or two).
  EXPECT_NEAR(LogInt(fall, "drop"), 744 - 362, 8) << fall;
  EXPECT_EQ(LogInt(fall, "ground_y"), 744) << fall;
  std::string dropped = shell_->LogRecords("猫被拎起又放下").back();
  EXPECT_EQ(LogValue(dropped, "is_fall"), "true") << dropped;
}

TEST_F(PetOnDesktop, AFallFrozenForASecondAndAHalfStopsAndThePetIsPutOnTheGround) {
  const size_t falls = Records("猫落了一次");
  ASSERT_TRUE(DragTo(40));
  // The moment the window starts down, the whole shell stops for 1.5 s.
  const int dropTop = Now().y;
  ASSERT_TRUE(WaitUntil([&] { return Now().y > dropTop + 4; }, 15s)) << shell_->Log();
  const pid_t pid = shell_->process().pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);  // the frozen machine the test stands for
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(WaitUntil([&] { return Records("猫落了一次") > falls; }, 15s)) << shell_->Log();
  std::string fall = shell_->LogRecords("猫落了一次").back();
  EXPECT_EQ(LogValue(fall, "reason"), "stopped") << fall;
  EXPECT_TRUE(WaitUntil([&] { return OnGround(); }, 10s)) << "at " << Now().y;
}

// The frame-pacing measurement: the shell's own reports of 10 walks and 10 falls, and
// the shell process's processor time while the cat walks.
// Each thread of a process: its name, processor time (clock ticks) and the times it
// went to sleep of its own accord (each one a wakeup later).
struct ThreadTime {
  std::string name;
  long ticks = 0;
  long sleeps = 0;
};

std::map<long, ThreadTime> ThreadTimes(pid_t pid) {
  std::map<long, ThreadTime> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(t.path() / "stat"), status(t.path() / "status");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ThreadTime tt;
    tt.name = all.substr(open + 1, close - open - 1);
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) tt.ticks += std::stol(field);
    }
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) tt.sleeps = std::stol(line.substr(24));
    }
    out[std::strtol(t.path().filename().c_str(), nullptr, 10)] = tt;
  }
  return out;
}

TEST_F(PetOnDesktop, DISABLED_PacingOfTenWalksAndTenFalls) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  auto cpu = [&]() -> long {
    std::ifstream in("/proc/" + std::to_string(shell_->process().pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  };
  auto seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  // At rest first, for comparison: the cat sits for at least 4 s after it came out.
  {
    double t0 = seconds();
    long c0 = cpu();
    std::this_thread::sleep_for(2s);
    std::printf("rest cpu %.2f %%\n", 100.0 * static_cast<double>(cpu() - c0) /
                                          static_cast<double>(ticks) / (seconds() - t0));
  }
  // Walks: sampled every 100 ms; a stretch in which the window moves sideways is a
  // walk, and the processor time over it is the walk's.
  std::vector<double> walkCpu;
  double moveStart = 0;
  long cpuStart = 0;
  // Where the walks' processor time goes, thread by thread (named threads summed). A
  // thread that ends with its walk (the frame thread) counts as last seen.
  std::map<long, ThreadTime> threadsAtStart, threadsLastSeen;
  std::map<std::string, ThreadTime> walkThreads;
  double walkSeconds = 0;
  int lastX = Now().x;
  size_t sleeps = 0;
  const auto deadline = std::chrono::steady_clock::now() + 6min;
  while (Records("猫走了一段") < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    Placed p = Now();
    double t = seconds();
    long c = cpu();
    if (p.x != lastX && moveStart == 0) {
      moveStart = t;
      cpuStart = c;
      threadsAtStart = ThreadTimes(shell_->process().pid());
      threadsLastSeen = threadsAtStart;
    } else if (p.x != lastX) {
      for (auto& [tid, now] : ThreadTimes(shell_->process().pid())) threadsLastSeen[tid] = now;
    } else if (p.x == lastX && moveStart != 0) {
      if (t - moveStart > 2) {
        walkCpu.push_back(100.0 * static_cast<double>(c - cpuStart) / static_cast<double>(ticks) /
                          (t - moveStart));
        walkSeconds += t - moveStart;
        for (auto& [tid, now] : ThreadTimes(shell_->process().pid())) threadsLastSeen[tid] = now;
        for (const auto& [tid, now] : threadsLastSeen) {
          ThreadTime before;
          if (auto it = threadsAtStart.find(tid); it != threadsAtStart.end()) before = it->second;
          ThreadTime& sum = walkThreads[now.name];
          sum.ticks += now.ticks - before.ticks;
          sum.sleeps += now.sleeps - before.sleeps;
        }
      }
      moveStart = 0;
    }
    lastX = p.x;
    // A sleeping cat is woken by pointing at it, so that the walks go on.
    if (Records("猫睡了") > sleeps) {
      sleeps = Records("猫睡了");
      PointerAt(p.x + 40, p.y + p.height - 30);
      std::this_thread::sleep_for(1s);
      PointerAt(20, 20);
    }
  }
  ASSERT_GE(Records("猫走了一段"), 10u) << shell_->Log();
  for (int i = 0; i < 10; ++i) {
    size_t falls = Records("猫落了一次");
    ASSERT_TRUE(DragTo(100 + 30 * i));
    ASSERT_TRUE(WaitUntil([&] { return Records("猫落了一次") > falls; }, 15s)) << shell_->Log();
    WaitUntil([&] { return Last() == "sit"; }, 5s);
  }
  std::printf("motion reports:\n");
  for (const char* msg : {"猫走了一段", "猫落了一次"}) {
    for (const std::string& r : shell_->LogRecords(msg)) {
      std::printf("%s %s %s %s %s %s %s %s\n", msg == std::string("猫走了一段") ? "walk" : "fall",
                  LogValue(r, "reason").value_or("?").c_str(),
                  LogValue(r, "frames").value_or("?").c_str(),
                  LogValue(r, "missed").value_or("?").c_str(),
                  LogValue(r, "late_p95").value_or("?").c_str(),
                  LogValue(r, "late_max").value_or("?").c_str(),
                  LogValue(r, "step_p95").value_or("?").c_str(),
                  LogValue(r, "step_max").value_or("?").c_str());
    }
  }
  for (double c : walkCpu) std::printf("walk cpu %.2f %%\n", c);
  for (const auto& [name, sum] : walkThreads) {
    if (sum.ticks == 0 && sum.sleeps < walkSeconds) continue;
    std::printf("walk thread %.2f %% %.1f %s\n",
                100.0 * static_cast<double>(sum.ticks) / static_cast<double>(ticks) / walkSeconds,
                static_cast<double>(sum.sleeps) / walkSeconds, name.c_str());
  }
}

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cvl::e2e::Desktop("pet", true));
  return RUN_ALL_TESTS();
}
