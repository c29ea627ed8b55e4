/*
 * Keeps the shell's changing state behind one lock and joins it with the stored settings and a
 * fresh autostart reading to make the JSON that pages receive. Publish edits the state and arms a
 * timer; when it fires, publishNow tells the bridge and hands the listener a snapshot. Launch kind
 * and computer name are set in the constructor alone, so they are read without the lock.
 */
#include "bridge/status.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/utf8.h"
#include "profile/profile.h"

namespace cvl::bridge {

namespace {

Result<std::string> OsHostname() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so even a cut name
  // ends in a zero.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return Error::FromErrno("gethostname", errno);
  return std::string(buf);
}

// Counts characters, not bytes, so valid UTF-8 is not cut inside one: two of "aéb" give "aé",
// three bytes.
std::string FirstRunes(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += static_cast<unsigned char>(s[i]) < 0x80
             ? 1
             : utf8::Decode(std::string_view(s).substr(i)).second;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

void WriteSnapshotSettings(json::Writer& w, const SnapshotSettings& s) {
  w.BeginObject()
      .Key("is_ball_visible")
      .Bool(s.is_ball_visible)
      .Key("is_edge_autohide")
      .Bool(s.is_edge_autohide)
      .Key("hotkey")
      .String(s.hotkey)
      .Key("close_main_action")
      .String(s.close_main_action)
      .Key("has_seen_first_run_tip")
      .Bool(s.has_seen_first_run_tip)
      .Key("is_autostart")
      .Bool(s.is_autostart)
      .EndObject();
}

void WriteUpdateState(json::Writer& w, const UpdateState& u) {
  w.BeginObject().Key("phase").String(u.phase);
  if (!u.version.empty()) w.Key("version").String(u.version);
  // Presence decides, not the value: a progress of 0 is written.
  if (u.progress) w.Key("progress").Int(*u.progress);
  if (!u.message.empty()) w.Key("message").String(u.message);
  if (u.is_system_managed) w.Key("is_system_managed").Bool(true);
  w.EndObject();
}

Body ToBody(const Snapshot& s) {
  std::string out;
  out.reserve(384);
  json::Writer w(out);
  w.BeginObject()
      .Key("shell_version")
      .String(s.shell_version)
      .Key("window")
      .String(s.window)
      .Key("launch")
      .String(s.launch)
      .Key("computer_name")
      .String(s.computer_name)
      .Key("settings");
  WriteSnapshotSettings(w, s.settings);
  w.Key("hotkey_status").String(s.hotkey_status);
  w.Key("ball")
      .BeginObject()
      .Key("side")
      .String(s.ball.side)
      .Key("is_edge_hidden")
      .Bool(s.ball.is_edge_hidden);
  if (!s.ball.mode.empty()) w.Key("mode").String(s.ball.mode);
  w.EndObject();
  w.Key("update");
  WriteUpdateState(w, s.update);
  w.EndObject();
  return Body::From(w);
}

ShellStatus::ShellStatus(settings::SettingsStore* store, bool is_autostart_launch,
                         const std::optional<settings::Relaunch>& relaunch,
                         AutostartReader is_autostart, Clock& clock, Logger* log,
                         HostnameReader hostname)
    : store_(store), isAutostart_(std::move(is_autostart)), log_(log), timer_(clock) {
  // A relaunch outranks the autostart flag when both are given.
  launch_ = relaunch ? "relaunch" : is_autostart_launch ? "autostart" : "manual";
  auto name = hostname ? hostname() : OsHostname();
  if (name.ok()) {
    computerName_ = FirstRunes(name.value(), 64);
  } else if (log_) {
    log_->Warn("读电脑名失败，登录设备里只写「桌面版」", {{"error", name.error()}});
  }
}

ShellStatus::~ShellStatus() {
  Stop();
}

void ShellStatus::Stop() {
  {
    // The flag goes up first, so no later Publish can arm the timer again. The lock is released
    // before the timer is stopped, because that waits for a running publishNow, which needs mu_
    // itself.
    MutexLock l(mu_);
    isStopped_ = true;
  }
  timer_.Stop();
}

bridge::Snapshot ShellStatus::SnapshotFor(std::string_view window_kind) {
  settings::Settings s = store_ ? store_->Snapshot() : settings::Settings{};
  bool autostart = false;
  if (isAutostart_) {
    auto r = isAutostart_();
    if (r.ok()) {
      autostart = r.value();
    } else if (log_) {
      log_->Warn("读开机自启状态失败，快照里按没开", {{"error", r.error()}});
    }
  }
  Status st;
  {
    MutexLock l(mu_);
    st = status_;
  }
  bridge::Snapshot snap;
  snap.shell_version = std::string(profile::kShellVersion);
  snap.window = std::string(window_kind);
  snap.launch = launch_;
  snap.computer_name = computerName_;
  // Filled by position: the order must match SnapshotSettings, or two bools swap without a compile
  // error.
  snap.settings = {s.is_ball_visible,   s.is_edge_autohide,       s.hotkey,
                   s.close_main_action, s.has_seen_first_run_tip, autostart};
  snap.hotkey_status = std::move(st.hotkey_status);
  snap.ball = std::move(st.ball);
  snap.update = std::move(st.update);
  return snap;
}

void ShellStatus::Publish(const std::function<void(Status&)>& change) {
  MutexLock l(mu_);
  if (change) change(status_);
  // Changes at 0, 40 and 90 ms share the timer armed by the first and go out together at about 100
  // ms.
  if (isQueued_ || isStopped_) return;
  isQueued_ = true;
  // Armed under the lock, so that Stop cannot slip in between; arming never waits.
  timer_.Start(std::chrono::milliseconds(100), [this] { publishNow(); });
}

void ShellStatus::publishNow() {
  Bridge* bridge;
  std::function<void(const bridge::Snapshot&)> listener;
  {
    MutexLock l(mu_);
    // Cleared before anything is sent, so a change made during the broadcast queues another
    // publication. The targets are copied out because SnapshotFor takes mu_ again.
    isQueued_ = false;
    bridge = bridge_;
    listener = onPublish_;
  }
  if (bridge) bridge->broadcastState();
  if (listener) listener(SnapshotFor(""));
}

void ShellStatus::SetOnPublish(std::function<void(const bridge::Snapshot&)> listener) {
  // A publication that has already copied the old listener still calls it after this returns.
  MutexLock l(mu_);
  onPublish_ = std::move(listener);
}

void ShellStatus::AttachBridge(Bridge* bridge) {
  MutexLock l(mu_);
  bridge_ = bridge;
}

}  // namespace cvl::bridge
