/*
 * Loads the settings, then hands them out and changes them under one mutex. Load tells apart a
 * missing file, a usable one, and one that fails at reading, parsing, decoding or the value check.
 * The last case sets isUnreadable_, which makes the next Change put the old file aside before it
 * writes. Change edits a copy, and current_ follows only once the write has succeeded.
 */
#include "settings/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/json/decode.h"
#include "base/json/json.h"

namespace cvl::settings {
namespace {

// NaN is refused too, since both comparisons are false for it.
bool IsUnitInterval(double v) {
  return v >= 0 && v <= 1;
}

}  // namespace

// Stops at the first fault found. The views returned point at string literals, so they outlive
// `s`.
std::string_view InvalidMember(const Settings& s) {
  if (s.close_main_action != "tray" && s.close_main_action != "quit") return "close_main_action";
  if (const auto& b = s.ball_position) {
    if (b->screen_id.empty()) return "ball_position.screen_id";
    if (!b->side.empty() && b->side != "left" && b->side != "right") return "ball_position.side";
    if (!IsUnitInterval(b->ratio)) return "ball_position.ratio";
    if (!IsUnitInterval(b->x_ratio)) return "ball_position.x_ratio";
  }
  if (s.quick_position && s.quick_position->screen_id.empty()) return "quick_position.screen_id";
  if (const auto& m = s.main_window) {
    if (m->width <= 0) return "main_window.width";
    if (m->height <= 0) return "main_window.height";
  }
  if (const auto& r = s.relaunch) {
    if (r->intent != "background" && r->intent != "foreground" && r->intent != "quit")
      return "relaunch.intent";
  }
  return {};
}

bool IsValid(const Settings& s) {
  return InvalidMember(s).empty();
}

std::string UnreadableCopyOf(const std::string& path) {
  return path + ".unreadable";
}

namespace {

// The settings in the file, or why they cannot be used.
Result<Settings> ReadSettings(const std::string& text) {
  auto doc = json::Doc::Parse(text);
  if (!doc.ok()) return doc.error().Wrap("不是合格的 JSON");
  Settings parsed;
  std::string field;
  // Unknown members are allowed, so a file with fields that this record lacks can still load.
  if (json::Decode(*doc, parsed, &field, /*allow_unknown=*/true) != json::DecodeFault::None) {
    return Error(field.empty() ? std::string("不是设置记录") : "成员类型不对：" + field);
  }
  if (auto bad = InvalidMember(parsed); !bad.empty()) return Error("值不合规：" + std::string(bad));
  return parsed;
}

}  // namespace

Loaded SettingsStore::Load(std::string path, Logger* log) {
  std::unique_ptr<SettingsStore> store(new SettingsStore(std::move(path), log));
  auto text = fs::ReadFile(store->path_);
  // Only ENOENT counts as a first run; after any other read error the file is treated as present
  // but unusable.
  if (!text.ok() && text.error().sys_errno() == ENOENT) return {std::move(store), false};
  Result<Settings> read = text.ok() ? ReadSettings(*text) : Result<Settings>(text.error());
  MutexLock l(store->mu_);
  if (read.ok()) {
    store->current_ = std::move(*read);
  } else {
    store->isUnreadable_ = true;
    if (log)
      log->Warn("设置文件用不了，这次按默认设置", {{"error", read.error().Wrap("读设置文件")}});
  }
  return {std::move(store), true};
}

void SettingsStore::keepUnreadableLocked() {
  // Cleared before any attempt, so keeping the old file is tried once per store, whatever comes of
  // it.
  isUnreadable_ = false;
  // Only a file holds the user's settings; a folder in its place is no loss.
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string copy = UnreadableCopyOf(path_);
  // A hard link keeps the file in its place until the new one replaces it, so a write
  // that fails leaves everything as it was; where no link can be made, it moves.
  (void)::unlink(copy.c_str());
  Status kept = Ok();
  // link() refuses a target that exists, which is why the older copy is removed first.
  if (::link(path_.c_str(), copy.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return;  // gone meanwhile: nothing left to keep
    if (::rename(path_.c_str(), copy.c_str()) != 0)
      kept = fs::SysError("rename", path_ + " " + copy, errno);
  }
  if (!log_) return;
  if (kept.ok()) {
    log_->Info("用不了的设置文件已另存，新设置写进新文件", {{"file", copy}});
  } else {
    log_->Warn("用不了的设置文件没能另存，它被新设置替换", {{"error", kept.error()}});
  }
}

Settings SettingsStore::Snapshot() {
  MutexLock l(mu_);
  return current_;
}

Status SettingsStore::Change(const std::function<void(Settings&)>& change) {
  Listener listener;
  Settings after;
  {
    MutexLock l(mu_);
    Settings next = current_;
    change(next);
    // Has to come before the write, which replaces the very file to be kept.
    if (isUnreadable_) keepUnreadableLocked();
    CVL_TRY_STATUS(WriteAtomically(path_, next));
    current_ = next;
    // Copied under the lock, as SetOnChange may replace it; called after the lock is released, so
    // the listener may use the store.
    listener = on_change_;
    after = std::move(next);
  }
  if (listener) listener(after);
  return Ok();
}

void SettingsStore::SetOnChange(Listener listener) {
  MutexLock l(mu_);
  on_change_ = std::move(listener);
}

}  // namespace cvl::settings
