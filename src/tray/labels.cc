/*
 * Builds the tray's texts from the snapshot's update state and the ball's report, with an empty
 * progress line telling callers that there is nothing to show.
 */
#include "tray/labels.h"

namespace cvl::tray {

std::string updateProgressLabel(std::string_view phase, std::string_view version,
                                std::optional<std::int64_t> progress, std::string_view message) {
  (void)message;
  // The space comes with the version, so an unknown version leaves just 新版 with no gap.
  std::string name = "新版";
  if (!version.empty()) name += " " + std::string(version);
  if (phase == "verifying") return "正在校验" + name + "…";
  if (phase != "downloading") return {};
  // This tests for an absent value, not for zero: a progress of 0 shows as （0%）.
  if (!progress) return "正在下载" + name + "…";
  return "正在下载" + name + "（" + std::to_string(*progress) + "%）";
}

bool modeHasCounts(std::string_view mode) {
  return mode == "ready" || mode == "readonly";
}

std::string trayTooltip(std::string_view appName, const bridge::Snapshot& snapshot,
                        const bridge::protocol::BallStatusArgs& report) {
  std::string out(appName);
  if (!snapshot.shell_version.empty()) out += " " + snapshot.shell_version;
  if (modeHasCounts(report.mode)) {
    // A count missing from the report shows as 0.
    out += "\n今天待办 " + std::to_string(report.due_tasks.value_or(0)) + " · 快到期 " +
           std::to_string(report.due_soon.value_or(0));
  }
  const bridge::UpdateState& u = snapshot.update;
  std::string progress = updateProgressLabel(u.phase, u.version, u.progress, u.message);
  if (!progress.empty()) out += "\n" + progress;
  return out;
}

}  // namespace cvl::tray
