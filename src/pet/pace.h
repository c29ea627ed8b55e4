#pragma once
// The cat's tuning, its random walks and the curves of its walks and falls.
//
// Positions are physical pixels; a motion's point is the top-left corner of the cat's
// square. Logical lengths are scaled with the screen's scale by the px rule.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/geometry.h"
#include "placement/placement.h"

namespace cvl::pet {

// What one motion does: a walk at constant speed along the ground, or a fall straight
// down at constant gravity.
struct PetMotion {
  std::string Kind;  // "walk" or "fall"
  Point From;
  Point To;
  double Speed = 0;    // physical px per second (walks)
  double Gravity = 0;  // physical px per second squared (falls)
  bool operator==(const PetMotion&) const = default;

  // Where the cat is `elapsed` after the motion began, and whether it has arrived.
  std::pair<Point, bool> At(Duration elapsed) const;
  // "left" when the motion goes left, else "right".
  std::string_view Facing() const;
  // How long the motion takes from start to end.
  Duration Length() const;
};

// A planned walk; `planned` is false when the ground gives no room for one.
struct PlannedWalk {
  PetMotion motion;
  bool planned = false;
};

// All durations, speeds and sizes of the pet. One constant record.
struct PetPace {
  Duration RestMin = std::chrono::seconds(60);
  Duration RestMax = std::chrono::seconds(180);
  Duration WalkMin = std::chrono::seconds(6);
  Duration WalkMax = std::chrono::seconds(12);
  double WalkSpeed = 40.0;                 // logical px per second
  double StepLength = 2.6608695652173915;  // logical px per eighth of the walk cycle
  std::int64_t MinWalk = 8;                // logical px; shorter walks are not made
  Duration SleepAfter = std::chrono::seconds(600);
  Duration SleepMin = std::chrono::seconds(1200);
  Duration SleepMax = std::chrono::seconds(2400);
  Duration LookLinger = std::chrono::milliseconds(1500);
  double Gravity = 2400.0;  // logical px per second squared
  std::int64_t FrameRate = 60;
  Duration LandFor = std::chrono::milliseconds(420);
  Duration WakeFor = std::chrono::milliseconds(450);

  // One cycle of the walk animation (eight steps): 532 ms with the values above.
  Duration WalkCycle() const;
  // A walk along the ground from `rect`, its length and direction drawn from `r1` and
  // `r2` (uniform in [0, 1)), turned round when the room ahead is short.
  PlannedWalk PlanWalk(Rect rect, const placement::Screen& screen, double r1, double r2) const;
  PetMotion FallMotion(Point from, Point to, double scale) const;
  // The time between frames, in whole nanoseconds (16 666 666 ns at 60 frames a second).
  Duration FramePeriod() const;
};

// The pace the shell runs with.
inline constexpr PetPace kPetPace{};

// The demo build's pace: the same cat with short rests and naps, so that whoever tries
// the demo (and the end-to-end tests and the frame-pacing script, which use the demo
// build) sees it walk and sleep within a minute.
inline constexpr PetPace kDemoPetPace{
    .RestMin = std::chrono::seconds(4),
    .RestMax = std::chrono::seconds(10),
    .SleepAfter = std::chrono::seconds(15),
    .SleepMin = std::chrono::seconds(15),
    .SleepMax = std::chrono::seconds(30),
};

// The 95th percentile (the ceiling of 95 % of the count) and the largest of `list`;
// (0, 0) when it is empty. Sorts `list` in place.
std::pair<Duration, Duration> p95AndMax(std::vector<Duration>& list);

}  // namespace cvl::pet
