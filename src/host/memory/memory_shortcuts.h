#pragma once
// Global shortcuts in memory: tests press them and let another program hold one.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "host/global_shortcuts.h"

namespace cvl::host::memory {

class MemoryShortcuts final : public GlobalShortcuts {
 public:
  // Registration waits for the UI thread through `run_on_ui` (as a real desktop's
  // does); presses run on tasks of `tasks`.
  MemoryShortcuts(Executor& tasks, std::function<void(Task)> run_on_ui)
      : tasks_(tasks), run_on_ui_(std::move(run_on_ui)) {}

  Status Available() override;
  Status Register(std::string_view accelerator,
                  std::function<void(const ShortcutPress&)> on_press) override;
  Status Unregister(std::string_view accelerator) override;

  // --- scripting ---
  void SetUnavailable(std::string reason);  // empty: available again
  // Another program holds (or lets go of) the combination.
  void Take(const std::string& accelerator);
  void Release(const std::string& accelerator);
  std::vector<std::string> Registered();  // sorted
  // The user presses the combination; false when this program has not registered it.
  bool Press(const std::string& accelerator, std::uint64_t user_time = 0);
  int Calls();  // Register and Unregister calls so far

  // Whether `text` is an accelerator: modifiers among Ctrl, Alt, Shift, Super in that
  // order, each at most once, then a key.
  static bool IsAccelerator(std::string_view text);

 private:
  Executor& tasks_;
  const std::function<void(Task)> run_on_ui_;
  Mutex mu_;
  std::string unavailable_ GUARDED_BY(mu_);
  std::set<std::string> taken_ GUARDED_BY(mu_);
  std::map<std::string, std::function<void(const ShortcutPress&)>> registered_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace cvl::host::memory
