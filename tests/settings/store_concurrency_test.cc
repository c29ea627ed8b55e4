// Changes from several threads at once: each is written whole, one after another.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/store.h"
#include "support/scratch_dir.h"

namespace cvl::settings {
namespace {

using cvl::testing::ScratchDir;

// Four threads make 20 changes each to one store, and each change appends a token such as "2.7,"
// to the same string. A change that started from an outdated copy would drop another thread's
// token, so finding all 80 on disk shows that reading, editing and writing happen as one step.
TEST(SettingsStore, ConcurrentChangesAllReachTheFile) {
  ScratchDir dir;
  auto store = SettingsStore::Load(dir / "settings.json").store;
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Status st = store->Change([&](Settings& s) {
          s.icon_refreshed_version += std::to_string(t) + "." + std::to_string(i) + ",";
          if (t == 0) s.has_seen_close_tip = true;
          if (t == 1) s.quick_position = QuickPosition{"q", i, i};
        });
        EXPECT_TRUE(st.ok());
      }
    });
  }
  for (auto& th : threads) th.join();

  Settings onDisk = SettingsStore::Load(dir / "settings.json").store->Snapshot();
  EXPECT_EQ(onDisk, store->Snapshot());
  EXPECT_TRUE(onDisk.has_seen_close_tip);
  // Only thread 1 sets this field and it makes its changes in order, so i = 19 is the last value
  // however the threads interleave.
  EXPECT_EQ(onDisk.quick_position, (QuickPosition{"q", kEach - 1, kEach - 1}));
  // A multiset keeps repeats, so a token written twice would show in the size and in its count.
  std::multiset<std::string> tokens;
  std::string all = onDisk.icon_refreshed_version;
  for (size_t p = 0, q; (q = all.find(',', p)) != std::string::npos; p = q + 1) {
    tokens.insert(all.substr(p, q - p));
  }
  EXPECT_EQ(tokens.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(tokens.count(std::to_string(t) + "." + std::to_string(i)), 1u);
}

}  // namespace
}  // namespace cvl::settings
