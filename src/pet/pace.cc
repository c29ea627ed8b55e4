/*
 * Computes walks and falls without keeping state: time and random draws come in as arguments.
 * PlanWalk and FallMotion scale the logical tuning to physical pixels and build a PetMotion, which
 * At evaluates for an elapsed time and Length measures as a whole.
 */
#include "pet/pace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cvl::pet {

using placement::Px;

std::pair<Point, bool> PetMotion::At(Duration elapsed) const {
  double t = std::chrono::duration<double>(elapsed).count();
  if (Kind == "fall") {
    double d = 0.5 * Gravity * t * t;
    if (d < static_cast<double>(To.y - From.y)) {
      return {Point{To.x, From.y + static_cast<std::int64_t>(std::llround(d))}, false};
    }
  } else if (Kind == "walk") {
    double d = Speed * t;
    std::int64_t span = To.x - From.x;
    if (d < static_cast<double>(std::llabs(span))) {
      std::int64_t step = std::llround(d);
      return {Point{span < 0 ? From.x - step : From.x + step, From.y}, false};
    }
  }
  // Reached when the distance is covered, and at once when there is none to cover, such as a fall
  // whose target is not below its start.
  return {To, true};
}

std::string_view PetMotion::Facing() const {
  return To.x < From.x ? "left" : "right";
}

Duration PetMotion::Length() const {
  double seconds = 0;
  if (Kind == "fall" && Gravity > 0 && To.y > From.y) {
    seconds = std::sqrt(2.0 * static_cast<double>(To.y - From.y) / Gravity);
  } else if (Kind == "walk" && Speed > 0) {
    seconds = static_cast<double>(std::llabs(To.x - From.x)) / Speed;
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

Duration PetPace::WalkCycle() const {
  double ms = std::round(8.0 * StepLength / WalkSpeed * 1000.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Duration PetPace::FramePeriod() const {
  // A rate of zero or less counts as 1, which avoids a division by zero.
  std::int64_t rate = FrameRate > 0 ? FrameRate : 1;
  return Duration(std::chrono::nanoseconds(std::chrono::seconds(1)).count() / rate);
}

PlannedWalk PetPace::PlanWalk(Rect rect, const placement::Screen& screen, double r1,
                              double r2) const {
  double scale = screen.scale;
  placement::Range range = placement::horizontalRange(screen);
  auto span = static_cast<double>((WalkMax - WalkMin).count());
  // With the default pace, r1 = 0.5 gives 9 s, which is 360 px at scale 1.
  Duration duration = WalkMin + Duration(static_cast<std::int64_t>(r1 * span));
  double seconds = std::chrono::duration<double>(duration).count();
  auto distance = static_cast<std::int64_t>(std::llround(seconds * WalkSpeed * scale));
  std::int64_t direction = r2 < 0.5 ? -1 : 1;
  std::int64_t x = placement::Clamp(rect.x, range.min, range.max);
  std::int64_t ahead = direction < 0 ? x - range.min : range.max - x;
  std::int64_t behind = direction < 0 ? range.max - x : x - range.min;
  // Turns only if under half the distance fits ahead and there is more room behind. For 360 px,
  // 100 px ahead and 500 behind turns the cat; 200 ahead does not, and the walk is cut to 200.
  if (ahead < distance / 2 && ahead < behind) direction = -direction;
  std::int64_t target = placement::Clamp(x + direction * distance, range.min, range.max);
  if (std::llabs(target - x) < Px(static_cast<double>(MinWalk), scale)) return {};
  return {PetMotion{"walk", Point{x, rect.y}, Point{target, rect.y}, WalkSpeed * scale, 0}, true};
}

PetMotion PetPace::FallMotion(Point from, Point to, double scale) const {
  return PetMotion{"fall", from, to, 0, scale * Gravity};
}

std::pair<Duration, Duration> p95AndMax(std::vector<Duration>& list) {
  if (list.empty()) return {Duration::zero(), Duration::zero()};
  std::sort(list.begin(), list.end());
  // Integer ceiling, as a rank counted from 1: 20 entries give 19, so index 18; a single entry
  // gives 1, so index 0.
  size_t i = (list.size() * 95 + 99) / 100;
  return {list[i - 1], list.back()};
}

}  // namespace cvl::pet
