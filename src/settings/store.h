#pragma once
// The settings store: the one owner of settings.json and of the settings in memory.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "settings/settings.h"

namespace cvl::settings {

class SettingsStore;

struct Loaded {
  std::unique_ptr<SettingsStore> store;
  bool existed = false;  // false only when there was no settings file: the first run
};

// Holds the current settings, hands out copies and writes every change to the file
// before it takes effect. Safe for concurrent use.
class SettingsStore {
 public:
  using Listener = std::function<void(const Settings&)>;

  // Starts from the defaults; a readable, well-formed and valid file replaces them.
  // Never fails: a file that cannot be used yields the defaults, with a warning and
  // its reason in `log` (may be null). It stays as it is until the first change, which
  // keeps it beside the new file under the name UnreadableCopyOf(path), replacing an
  // older copy there, so that the user's settings are not lost without a trace.
  static Loaded Load(std::string path, Logger* log = nullptr);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A copy of the current settings; a write in progress finishes first.
  Settings Snapshot() EXCLUDES(mu_);

  // Runs `read` on the current settings under the lock, without copying them: for a
  // member or two read many times a second. `read` must not call the store.
  template <class F>
  auto Read(F&& read) EXCLUDES(mu_) {
    MutexLock l(mu_);
    return read(static_cast<const Settings&>(current_));
  }

  // Applies `change` to a copy, writes the copy to the file and only then makes it
  // current. The lock is held throughout, so changes are written one at a time; the
  // change function must not call the store. On failure nothing changes and the
  // listener is not called.
  Status Change(const std::function<void(Settings&)>& change) EXCLUDES(mu_);

  // Called with a copy of the new settings after each successful change, on the
  // changing thread, after the lock is released.
  void SetOnChange(Listener listener) EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  SettingsStore(std::string path, Logger* log) : path_(std::move(path)), log_(log) {}
  // Keeps the file that Load could not use under its copy's name; the file itself
  // stays until the write replaces it.
  void keepUnreadableLocked() REQUIRES(mu_);

  const std::string path_;
  Logger* const log_;
  Mutex mu_;
  bool isUnreadable_ GUARDED_BY(mu_) = false;
  Settings current_ GUARDED_BY(mu_);
  Listener on_change_ GUARDED_BY(mu_);
};

// Where the first change keeps a settings file that could not be used.
std::string UnreadableCopyOf(const std::string& path);

// Whether loaded settings may be used. The hotkey is checked where it is registered.
bool IsValid(const Settings& s);
// The first member that makes `s` unusable ("ball_position.side"), or empty.
std::string_view InvalidMember(const Settings& s);

// The exact text of settings.json for `s`; fails only for numbers JSON cannot hold.
Result<std::string> FileText(const Settings& s);

// Replaces the file at `path` with `s` in one step: a reader or a crash sees the old
// file or the new one, never a mix.
Status WriteAtomically(const std::string& path, const Settings& s);

}  // namespace cvl::settings
