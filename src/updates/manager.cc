#include "updates/manager.h"

#include <algorithm>

#include "bridge/protocol/message.h"

namespace cvl::updates {

namespace {

constexpr std::string_view kIdle = "idle";
constexpr std::string_view kChecking = "checking";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kVerifying = "verifying";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kRestarting = "restarting";

constexpr size_t kMaxVersionParts = 4;
constexpr size_t kMaxVersionDigits = 9;

Error swapping() {
  return bridge::protocol::MakeFailure(bridge::protocol::kCodeInstalling, kMsgSwapping);
}

// The numbers of a well-formed version; nothing for anything else.
std::optional<std::vector<std::int64_t>> versionParts(std::string_view v) {
  std::vector<std::int64_t> parts;
  std::int64_t n = 0;
  size_t digits = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      if (digits == 0) return std::nullopt;
      parts.push_back(n);
      if (parts.size() > kMaxVersionParts) return std::nullopt;
      n = 0;
      digits = 0;
      continue;
    }
    if (v[i] < '0' || v[i] > '9' || ++digits > kMaxVersionDigits) return std::nullopt;
    n = n * 10 + (v[i] - '0');
  }
  return parts;
}

}  // namespace

std::string FellBackMessage(std::string_view version) {
  return "新版 " + std::string(version) + " 没能正常启动，已换回旧版";
}

bool IsWellFormedVersion(std::string_view version) {
  return versionParts(version).has_value();
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a).value_or(std::vector<std::int64_t>{});
  auto pb = versionParts(b).value_or(std::vector<std::int64_t>{});
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::int64_t x = i < pa.size() ? pa[i] : 0;
    std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::shared_ptr<UpdateManager> UpdateManager::New(UpdateManagerDeps deps) {
  return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(deps)));
}

UpdateManager::UpdateManager(UpdateManagerDeps deps)
    : deps_(std::move(deps)), log_(*deps_.log), schedule_(*deps_.clock) {}

UpdateManager::~UpdateManager() {
  schedule_.Stop();
}

bridge::UpdateState UpdateManager::State() {
  MutexLock l(mu_);
  return state_;
}

void UpdateManager::publishLocked() {
  ++state_.generation;
  if (deps_.status == nullptr) return;
  deps_.status->Publish([copy = state_](bridge::Status& s) { s.update = copy; });
}

void UpdateManager::update(const std::function<bool(bridge::UpdateState&)>& change) {
  MutexLock l(mu_);
  if (change(state_)) publishLocked();
}

void UpdateManager::set(bridge::UpdateState next) {
  update([&](bridge::UpdateState& s) {
    next.generation = s.generation;
    s = std::move(next);
    return true;
  });
}

std::string UpdateManager::phase() {
  MutexLock l(mu_);
  return state_.phase;
}

Status UpdateManager::Start() {
  if (deps_.updater->IsSystemManaged()) {
    // Off by design: said as such to the log, the snapshot, the tray and the dialog,
    // never as a failure that a retry could mend.
    log_.Info("程序由系统的软件包管理安装，新版由它送来，这里不自己更新");
    MutexLock l(mu_);
    isOff_ = true;
    state_.is_system_managed = true;
    publishLocked();
    return Ok();
  }
  Status started = [&]() -> Status {
    if (Status available = deps_.updater->Available(); !available.ok()) {
      return available.error().Wrap("这里不能自己更新");
    }
    std::weak_ptr<UpdateManager> weak = weak_from_this();
    host::UpdaterConfig config;
    config.current_version = deps_.version;
    if (deps_.profile != nullptr) {
      config.manifest_url = deps_.profile->update_manifest_url;
      for (const auto& k : deps_.profile->update_keys) config.keys.push_back({k.id, k.pem});
      config.app_id = deps_.profile->app_id;
    }
    config.on_progress = [weak](const host::UpdateProgress& p) {
      if (auto self = weak.lock()) self->onProgress(p);
    };
    config.on_verifying = [weak] {
      if (auto self = weak.lock()) self->onVerifying();
    };
    if (Status init = deps_.updater->Init(std::move(config)); !init.ok()) {
      return init.error().Wrap("更新器没能初始化");
    }
    return Ok();
  }();
  // This version was started again in place of one that did not start: said in the log
  // and, until the next check begins, in the state.
  if (std::optional<host::SwapFallback> fell = deps_.updater->FellBack()) {
    std::string version = IsWellFormedVersion(fell->version) ? fell->version : "";
    // The new version ran and died, or the swap never put it in place.
    const bool died = fell->reason.starts_with("exit=") || fell->reason.starts_with("signal=");
    log_.Warn(died ? "新版没能启动，已换回旧版" : "没换上新版，旧版照用",
              {{"version", version}, {"reason", fell->reason}, {"running", deps_.version}});
    MutexLock l(mu_);
    if (!died) {
      state_.message = std::string(kMsgNotSwapped);
    } else {
      state_.message = version.empty() ? std::string(kMsgKeptOld) : FellBackMessage(version);
    }
    publishLocked();
  }
  if (!started.ok()) {
    // Said where users look too: without this the dialog would claim the version is
    // current, and an install asked for would seem to be on its way.
    MutexLock l(mu_);
    isOff_ = true;
    state_.message = std::string(kMsgStartFailed);
    publishLocked();
    return started;
  }
  scheduleCheck(kFirstCheckAfter);
  return Ok();
}

void UpdateManager::scheduleCheck(Duration delay) {
  std::weak_ptr<UpdateManager> weak = weak_from_this();
  schedule_.Start(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->begin();
    // Checks come every 6 h from here, whatever their outcome.
    self->scheduleCheck(kCheckEvery);
  });
}

void UpdateManager::begin() {
  {
    MutexLock l(mu_);
    if (state_.phase != kIdle || isOff_) return;
    lastCheck_ = deps_.clock->Monotonic();
    state_ = bridge::UpdateState{std::string(kChecking), "", std::nullopt, "", state_.generation};
    publishLocked();
  }
  deps_.tasks->Post([self = shared_from_this()] { self->run(); });
}

void UpdateManager::run() {
  auto found = deps_.updater->Check(kCheckDeadline);
  if (!found.ok()) {
    log_.Warn("检查更新失败", {{"error", found.error()}});
    finish(std::string(kIdle), "", std::string(kMsgCheckFailed));
    return;
  }
  if (!found->has_value()) {
    finish(std::string(kIdle), "", "");
    return;
  }
  const std::string version = (*found)->version;
  // The version came over the network: it is shown and logged only once it has the
  // form of a version, and it must be newer than the one running.
  if (!IsWellFormedVersion(version)) {
    log_.Warn("检查更新失败", {{"error", "更新清单里的版本号格式不对"}});
    finish(std::string(kIdle), "", std::string(kMsgCheckFailed));
    return;
  }
  if (CompareVersions(version, deps_.version) <= 0) {
    log_.Warn("检查更新失败", {{"error", "更新清单给的版本不比正在用的新"}, {"version", version}});
    finish(std::string(kIdle), "", std::string(kMsgCheckFailed));
    return;
  }
  set(bridge::UpdateState{std::string(kDownloading), version, 0, ""});
  if (Status done = deps_.updater->DownloadAndInstall(kDownloadDeadline); !done.ok()) {
    log_.Warn("下载或校验新版失败", {{"version", version}, {"error", done.error()}});
    finish(std::string(kIdle), "", std::string(kMsgDownloadFailed));
    return;
  }
  finish(std::string(kReady), version, "");
}

void UpdateManager::finish(std::string phase, std::string version, std::string message) {
  bool requested = false;
  const bool ready = phase == kReady;
  {
    // The request is taken and the state set in one step: an install asked for in
    // between would otherwise find the old phase, be noted, and never be carried out.
    MutexLock l(mu_);
    requested = isInstallRequested_;
    isInstallRequested_ = false;
    state_ = bridge::UpdateState{std::move(phase), std::move(version), std::nullopt,
                                 std::move(message), state_.generation};
    publishLocked();
  }
  if (requested && ready) {
    if (Status installed = InstallNow("foreground"); !installed.ok()) {
      log_.Warn("下好后接着换上新版没成", {{"error", installed.error()}});
    }
  }
}

void UpdateManager::onProgress(const host::UpdateProgress& p) {
  if (p.total <= 0) return;
  std::int64_t percent = 100;
  if (p.written < p.total) {
    percent = static_cast<std::int64_t>(
        static_cast<__int128>(std::max<std::int64_t>(p.written, 0)) * 100 / p.total);
  }
  update([&](bridge::UpdateState& s) {
    if (s.phase != kDownloading || s.progress == percent) return false;
    s.progress = percent;
    return true;
  });
}

void UpdateManager::onVerifying() {
  update([](bridge::UpdateState& s) {
    if (s.phase != kDownloading) return false;
    s = bridge::UpdateState{std::string(kVerifying), s.version, std::nullopt, "", s.generation};
    return true;
  });
}

Result<bridge::UpdateState> UpdateManager::CheckNow() {
  {
    MutexLock l(mu_);
    if (state_.phase == kRestarting) return swapping();
    // Pages may ask as often as they like; the update origin hears at most one check a
    // minute from them. The answer is the state as it is.
    if (lastCheck_ && deps_.clock->Monotonic() - *lastCheck_ < kCheckNowEvery) return state_;
  }
  begin();
  return State();
}

Status UpdateManager::InstallNow(std::string_view intent) {
  std::string phase;
  bool off = false;
  {
    MutexLock l(mu_);
    phase = state_.phase;
    off = isOff_;
    if (intent == "foreground" && phase != kReady && phase != kRestarting && !off) {
      isInstallRequested_ = true;
    }
  }
  if (phase == kRestarting) return swapping();
  if (phase == kReady) {
    deps_.tasks->Post(
        [self = shared_from_this(), intent = std::string(intent)] { self->installReady(intent); });
    return Ok();
  }
  if (intent == "quit") {
    deps_.endApplication();
    return Ok();
  }
  if (intent == "foreground") {
    // Refused rather than noted: without a working updater no check runs that could
    // carry the request out.
    if (off) {
      MutexLock l(mu_);
      return Error(std::string(state_.is_system_managed ? kMsgSystemManaged : kMsgStartFailed));
    }
    begin();
  }
  return Ok();
}

void UpdateManager::ApplyWhenIdle() {
  if (Status s = InstallNow("background"); !s.ok()) {
    log_.Info("离开电脑时没换新版", {{"error", s.error()}});
  }
}

void UpdateManager::installReady(std::string intent) {
  if (intent == "quit") {
    restart(intent);
    return;
  }
  if (intent != "foreground" && intent != "background") return;
  deps_.windows->Probe();
  awaitProbes(std::move(intent), deps_.clock->Monotonic() + kProbeWait);
}

// The pages answer through the bridge; the decision comes once every page probed has
// answered, or at the deadline for a page that never does. The waits are on the clock
// rather than a held task.
void UpdateManager::awaitProbes(std::string intent, MonoTime deadline) {
  std::weak_ptr<UpdateManager> weak = weak_from_this();
  deps_.clock->Schedule(kProbePoll, [weak, intent = std::move(intent), deadline] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->deps_.windows->AreProbesAnswered() &&
        self->deps_.clock->Monotonic() < deadline) {
      self->awaitProbes(intent, deadline);
      return;
    }
    self->deps_.tasks->Post([self, intent] { self->decide(intent); });
  });
}

void UpdateManager::decide(const std::string& intent) {
  InstallWindows& w = *deps_.windows;
  const bool unsaved = w.IsMainUnsaved() || w.IsExtraUnsaved() || w.IsQuickHeld();
  if (intent == "background") {
    auto idle = deps_.idleFor ? deps_.idleFor() : Result<Duration>(Error("读不到离开多久"));
    const bool away = idle.ok() && *idle >= kAwayBeforeInstall;
    if (away && w.IsMainTucked() && !unsaved) restart(intent);
    return;
  }
  if (unsaved) {
    showUnsaved();
    return;
  }
  restart(intent);
}

void UpdateManager::showUnsaved() {
  InstallWindows& w = *deps_.windows;
  if (w.IsMainUnsaved()) {
    w.ShowMain();
  } else if (w.IsExtraUnsaved()) {
    w.ShowExtraUnsaved();
  } else if (w.IsQuickHeld()) {
    w.SummonQuick();
  }
}

void UpdateManager::restart(const std::string& intent) {
  std::optional<bridge::UpdateState> before;
  update([&](bridge::UpdateState& s) {
    if (s.phase != kReady) return false;
    before = s;
    s = bridge::UpdateState{std::string(kRestarting), s.version, std::nullopt, "", s.generation};
    return true;
  });
  if (!before) return;
  const std::string path = deps_.windows->MainPath();
  Status written = deps_.store->Change([&](settings::Settings& s) {
    s.relaunch = settings::Relaunch{intent, path};
  });
  if (!written.ok()) {
    log_.Warn("重开意图没写进设置，这次不换新版", {{"error", written.error()}});
    set(*before);
    if (intent == "quit") deps_.endApplication();
    return;
  }
  Status restarted = deps_.updater->Restart();
  if (restarted.ok()) return;  // the updater ends the application
  log_.Warn("换新版没成，旧版照用", {{"error", restarted.error()}});
  if (Status cleared = deps_.store->Change([](settings::Settings& s) { s.relaunch.reset(); });
      !cleared.ok()) {
    log_.Warn("清重开意图失败，下次打开会照它办", {{"error", cleared.error()}});
  }
  if (!deps_.updater->HasStaged()) {
    // The staged program went or changed after it was verified, and the updater has
    // dropped it: nothing is ready any more, and the next check may begin.
    finish(std::string(kIdle), "", std::string(kMsgDownloadFailed));
  } else {
    set(*before);
  }
  if (intent == "quit") deps_.endApplication();
}

void UpdateManager::MainPageSaidHello() {
  {
    MutexLock l(mu_);
    if (saidHello_) return;
    saidHello_ = true;
  }
  // Files are written and the previous program removed: never on the page's hello.
  deps_.tasks->Post([self = shared_from_this()] {
    if (Status confirmed = self->deps_.updater->Confirm(); !confirmed.ok()) {
      self->log_.Warn("没能记下这个版本已正常启动",
                      {{"version", self->deps_.version}, {"error", confirmed.error()}});
    }
  });
}

}  // namespace cvl::updates
