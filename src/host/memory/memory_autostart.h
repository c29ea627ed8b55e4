#pragma once
// Autostart in memory: one entry, which the user can switch off from the desktop.
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/autostart.h"

namespace cvl::host::memory {

class MemoryAutostart final : public Autostart {
 public:
  struct Entry {
    std::string id;
    std::vector<std::string> args;
    bool operator==(const Entry&) const = default;
  };

  Status Available() override;
  Result<bool> IsEnabled() override;
  Status Enable(std::string_view id, const std::vector<std::string>& args) override;
  Status Disable() override;

  // --- scripting ---
  void SetUnavailable(std::string reason);  // empty: available again
  void FailWith(std::string error);         // every call fails while set; empty clears
  // The user switches the entry off (or on again) in the desktop's start-up settings.
  void SetUserDisabled(bool off);
  std::optional<Entry> Current();

  // The names Enable accepts.
  static bool IsValidId(std::string_view id);

 private:
  Status CheckLocked() REQUIRES(mu_);
  Mutex mu_;
  std::string unavailable_ GUARDED_BY(mu_);
  std::string error_ GUARDED_BY(mu_);
  std::optional<Entry> entry_ GUARDED_BY(mu_);
  bool user_disabled_ GUARDED_BY(mu_) = false;
};

}  // namespace cvl::host::memory
