#include "settings/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/decode.h"
#include "base/json/json.h"

namespace cvl::settings {
namespace {

enum class ReadOutcome { Ok, Missing, Failed };

ReadOutcome ReadWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

bool IsUnitInterval(double v) { return v >= 0 && v <= 1; }

}  // namespace

bool IsValid(const Settings& s) {
  if (s.close_main_action != "tray" && s.close_main_action != "quit") return false;
  if (const auto& b = s.ball_position) {
    if (b->screen_id.empty()) return false;
    if (!b->side.empty() && b->side != "left" && b->side != "right") return false;
    if (!IsUnitInterval(b->ratio) || !IsUnitInterval(b->x_ratio)) return false;
  }
  if (s.quick_position && s.quick_position->screen_id.empty()) return false;
  if (const auto& m = s.main_window) {
    if (m->width <= 0 || m->height <= 0) return false;
  }
  if (const auto& r = s.relaunch) {
    if (r->intent != "background" && r->intent != "foreground" && r->intent != "quit") return false;
  }
  return true;
}

Loaded SettingsStore::Load(std::string path) {
  std::unique_ptr<SettingsStore> store(new SettingsStore(std::move(path)));
  std::string text;
  switch (ReadWhole(store->path_, text)) {
    case ReadOutcome::Missing:
      return {std::move(store), false};
    case ReadOutcome::Failed:
      return {std::move(store), true};
    case ReadOutcome::Ok:
      break;
  }
  auto doc = json::Doc::Parse(text);
  if (!doc.ok()) return {std::move(store), true};
  Settings parsed;
  if (json::Decode(*doc, parsed, nullptr, /*allow_unknown=*/true) != json::DecodeFault::None) {
    return {std::move(store), true};
  }
  if (IsValid(parsed)) {
    MutexLock l(store->mu_);
    store->current_ = std::move(parsed);
  }
  return {std::move(store), true};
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
    CVL_TRY_STATUS(WriteAtomically(path_, next));
    current_ = next;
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
