/*
 * Turns the ball's records into decisions without changing them. `Decide` compares what
 * `ShouldShow` wants with the recorded `isShown`, so it must run before the window overwrites that
 * flag. `IsPetRunning` reads the same flag, and so follows the last recorded decision.
 */
#include "windows/ball/state.h"

#include <algorithm>

namespace cvl::windows {

bool IsShowingMode(std::string_view mode) {
  return mode == "ready" || mode == "signed_out" || mode == "needs_update";
}

bool IsConcealed(const Visibility& v, std::string_view reason) {
  // A reason missing from the map counts as off, like one stored as false.
  auto it = v.concealed.find(reason);
  return it != v.concealed.end() && it->second;
}

bool ShouldShow(const Visibility& v, bool isPlaced) {
  bool concealed = std::any_of(v.concealed.begin(), v.concealed.end(),
                               [](const auto& entry) { return entry.second; });
  return v.isVerified && IsShowingMode(v.report.mode) && isPlaced && !concealed;
}

VisibilityStep Decide(const Visibility& v, bool isPlaced) {
  bool show = ShouldShow(v, isPlaced);
  // During a bubble `isShown` is false though the window is up: false == false alone would give
  // Nothing and leave it showing, so the bubble flag forces Hide.
  if (show == v.isShown && !v.isBubbleOnly) return VisibilityStep::Nothing;
  return show ? VisibilityStep::Show : VisibilityStep::Hide;
}

bool IsPetRunning(const PetView& pet, const Visibility& v) {
  return pet.report && pet.report->is_on && v.isShown && v.report.mode == "ready";
}

std::string FrozenReason(const Visibility& v) {
  if (!v.isVerified) return "页面不在";
  if (v.report.mode != "ready") return "页面不是 ready：" + v.report.mode;
  std::string out;
  for (const auto& [reason, on] : v.concealed) {  // the map keeps them sorted
    if (!on) continue;
    // With "fullscreen" and "setting" on, this gives "藏起：fullscreen、setting".
    out += out.empty() ? "藏起：" : "、";
    out += reason;
  }
  return out;
}

bool ShouldYield(const system::FullscreenReport& report, const Placement& at, bool isPlaced) {
  return report.is_exclusive ||
         (report.is_screen_filled && isPlaced && report.filled_screen == at.screen.bounds);
}

}  // namespace cvl::windows
