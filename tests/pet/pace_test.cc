/*
 * Checks the pure arithmetic of the pet's pace: planning a walk from two random draws, following a
 * motion over time, summing up frame lateness and writing a pose as JSON. No clock, thread or
 * window is involved. The planning table changes the screen width and scale to reach each edge of
 * the walking range, and the expected points follow from speed times time, limited to that range.
 */
#include "pet/pace.h"

#include <gtest/gtest.h>

#include "pet/body.h"
#include "pet/frames.h"

namespace cvl::pet {
namespace {

placement::Screen screenOf(std::int64_t workWidth, double scale) {
  // Only width and scale vary; the work area starts at x 0, so the range begins at the scaled
  // margin.
  return placement::Screen{"s", Rect{0, 0, workWidth, 1080}, Rect{0, 0, workWidth, 1040}, scale,
                           true};
}

TEST(PetPaceTest, WalkCycleAndFramePeriod) {
  EXPECT_EQ(kPetPace.WalkCycle(), std::chrono::milliseconds(532));
  EXPECT_EQ(kPetPace.FramePeriod(), Duration(16'666'666));
}

TEST(PetPaceTest, PlanWalkTable) {
  // r1 sets the length, from 6 s at 0.0 to nearly 12 s just below 1 (480 px at 40 px/s). r2 sets
  // the side: 0.2 goes left, 0.7 and 0.9 go right. `from` is x after clamping, and `from` and `to`
  // are not read when no walk is planned.
  struct Case {
    const char* name;
    std::int64_t workWidth;
    double scale;
    std::int64_t x;
    double r1, r2;
    bool planned;
    std::int64_t from, to;
  };
  // The right end is width - ball - margin: 1920 - 56 - 8 = 1856. A walk turns round when the room
  // ahead is under half its length and there is more room behind. From 121 on a 300 px screen
  // there are 115 px ahead and 113 behind, so it keeps its direction; from 150 there are 86 and
  // 142, so it turns.
  const Case cases[] = {
      // 6 s at 40 px/s is 240 px at scale 1; the range is [8, 1856] on 1920.
      {"right with room", 1920, 1.0, 900, 0.0, 0.7, true, 900, 1140},
      {"left with room", 1920, 1.0, 900, 0.0, 0.2, true, 900, 660},
      {"longest walk", 1920, 1.0, 900, 0.999999, 0.7, true, 900, 1380},
      {"short room ahead reverses", 1920, 1.0, 1800, 0.0, 0.7, true, 1800, 1560},
      {"x clamped into the range first", 1920, 1.0, 1900, 0.0, 0.2, true, 1856, 1616},
      // Range [12, 612] at 1.5 (ball 84, margin 12): 100 px ahead, 500 behind, 360 px.
      {"reverses at scale 1.5", 708, 1.5, 512, 0.0, 0.9, true, 512, 152},
      // Range [8, 236]: 136 px ahead is more than half of 240: no turn, clamped.
      {"enough room ahead keeps direction", 300, 1.0, 100, 0.0, 0.7, true, 100, 236},
      {"short ahead, less behind keeps direction", 300, 1.0, 121, 0.0, 0.7, true, 121, 236},
      {"short ahead, more behind reverses", 300, 1.0, 150, 0.0, 0.7, true, 150, 8},
      // Range [8, 16]: exactly 8 px is a walk, [8, 15] gives 7 px: none.
      {"exactly the minimum walk", 80, 1.0, 8, 0.0, 0.7, true, 8, 16},
      {"clamped under 8 px", 79, 1.0, 8, 0.0, 0.7, false, 0, 0},
      // Range [12, 23] at 1.5: 11 px is under px(8) = 12.
      {"clamped under 12 px at 1.5", 119, 1.5, 12, 0.0, 0.7, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    placement::Screen s = screenOf(c.workWidth, c.scale);
    // The rect stays 56 px wide even at scale 1.5, while the expected ranges use 84: the plan
    // takes the cat's size from the scale.
    PlannedWalk w = kPetPace.PlanWalk(Rect{c.x, 900, 56, 56}, s, c.r1, c.r2);
    ASSERT_EQ(w.planned, c.planned);
    if (!c.planned) continue;
    EXPECT_EQ(w.motion.Kind, "walk");
    EXPECT_EQ(w.motion.From, (Point{c.from, 900}));
    EXPECT_EQ(w.motion.To, (Point{c.to, 900}));
    EXPECT_DOUBLE_EQ(w.motion.Speed, 40.0 * c.scale);
    EXPECT_EQ(w.motion.Facing(), c.to < c.from ? "left" : "right");
  }
}

TEST(PetPaceTest, AtFollowsWalksAndFalls) {
  PetMotion walk{"walk", Point{100, 50}, Point{40, 50}, 40, 0};
  EXPECT_EQ(walk.At(std::chrono::milliseconds(500)), (std::pair{Point{80, 50}, false}));
  // 59.96 of 60 px are covered, which rounds to the end point, yet the motion has not arrived.
  // Arrival goes by time and not by the rounded position.
  EXPECT_EQ(walk.At(std::chrono::milliseconds(1499)), (std::pair{Point{40, 50}, false}));
  EXPECT_EQ(walk.At(std::chrono::milliseconds(1500)), (std::pair{Point{40, 50}, true}));
  EXPECT_EQ(walk.Facing(), "left");

  PetMotion fall = kPetPace.FallMotion(Point{300, 0}, Point{310, 480}, 1.0);
  EXPECT_DOUBLE_EQ(fall.Gravity, 2400.0);
  // Straight down at the landing column: 1200 t².
  EXPECT_EQ(fall.At(std::chrono::milliseconds(500)), (std::pair{Point{310, 300}, false}));
  // 1200 * 0.633² is 480.8, past the ground, so the point is held at 480 and the fall is over.
  EXPECT_EQ(fall.At(std::chrono::milliseconds(633)), (std::pair{Point{310, 480}, true}));
  EXPECT_EQ(kPetPace.FallMotion(Point{}, Point{}, 1.5).Gravity, 3600.0);

  // A kind that is neither walk nor fall is at its end from the first moment, so it cannot keep a
  // frame loop running.
  PetMotion other{"hop", Point{1, 2}, Point{3, 4}, 1, 1};
  EXPECT_EQ(other.At(Duration::zero()), (std::pair{Point{3, 4}, true}));
}

TEST(PetPaceTest, P95AndMax) {
  std::vector<Duration> none;
  EXPECT_EQ(p95AndMax(none), (std::pair{Duration::zero(), Duration::zero()}));
  std::vector<Duration> one{Duration(7)};
  EXPECT_EQ(p95AndMax(one), (std::pair{Duration(7), Duration(7)}));
  std::vector<Duration> twenty;
  // Filled from high to low, so a right answer needs sorting. Of 20 values the 19th smallest is
  // P95: 190.
  for (int i = 20; i >= 1; --i) twenty.push_back(Duration(i * 10));
  EXPECT_EQ(p95AndMax(twenty), (std::pair{Duration(190), Duration(200)}));
}

TEST(PetPaceTest, PoseBodyLeavesOutWhatAPoseDoesNotHave) {
  // An empty facing and a zero cycle are left out of the JSON instead of being written as empty
  // values.
  EXPECT_EQ(PoseBody(BallPose{"sit", "", 0}).json, R"({"pose":"sit"})");
  EXPECT_EQ(PoseBody(BallPose{"walk", "left", 532}).json,
            R"({"pose":"walk","facing":"left","cycle_ms":532})");
}

}  // namespace
}  // namespace cvl::pet
