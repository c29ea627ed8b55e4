// The ball's decisions from its state records alone, without a window.
#include "windows/ball/state.h"

#include <gtest/gtest.h>

namespace cvl::windows {
namespace {

// Baseline for the tests below: the page is verified and "ready", and the one conceal reason
// present is switched off. Keeping that entry as false, not leaving it out, makes each test
// starting here also check that a listed reason hides nothing unless it is on.
Visibility Ready() {
  Visibility v;
  v.isVerified = true;
  v.report.mode = "ready";
  v.concealed["setting"] = false;
  return v;
}

TEST(BallVisibility, DecideShowsHidesOrLeavesTheWindow) {
  struct Case {
    const char* name;
    Visibility v;
    bool isPlaced;
    VisibilityStep want;
  };
  // Each call changes a fresh baseline, so no case inherits another's edits.
  auto with = [](auto change) {
    Visibility v = Ready();
    change(v);
    return v;
  };
  // The expected value is a step, not a state: a window already as it should be gives Nothing, so
  // the same concealment means Hide for a shown ball and Nothing for a hidden one.
  const Case cases[] = {
      {"ready and placed", Ready(), true, VisibilityStep::Show},
      {"signed out shows", with([](Visibility& v) { v.report.mode = "signed_out"; }), true,
       VisibilityStep::Show},
      {"needs update shows", with([](Visibility& v) { v.report.mode = "needs_update"; }), true,
       VisibilityStep::Show},
      {"nowhere to show it yet", Ready(), false, VisibilityStep::Nothing},
      {"already shown", with([](Visibility& v) { v.isShown = true; }), true,
       VisibilityStep::Nothing},
      {"page gone", with([](Visibility& v) {
         v.isShown = true;
         // The mode is still "ready" here, so losing verification is enough to hide the ball.
         v.isVerified = false;
       }),
       true, VisibilityStep::Hide},
      {"page loading", with([](Visibility& v) {
         v.isShown = true;
         v.report.mode = "loading";
       }),
       true, VisibilityStep::Hide},
      {"one reason on is enough", with([](Visibility& v) {
         v.isShown = true;
         v.concealed["temporary"] = true;
       }),
       true, VisibilityStep::Hide},
      {"hidden stays hidden", with([](Visibility& v) { v.concealed["fullscreen"] = true; }), true,
       VisibilityStep::Nothing},
      {"a bubble ends into showing", with([](Visibility& v) { v.isBubbleOnly = true; }), true,
       VisibilityStep::Show},
      {"a bubble ends into hiding", with([](Visibility& v) {
         // isShown is left alone, as in "hidden stays hidden"; the bubble flag is what turns
         // Nothing into Hide.
         v.isBubbleOnly = true;
         v.concealed["setting"] = true;
       }),
       true, VisibilityStep::Hide},
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(c.v, c.isPlaced), c.want) << c.name;
}

TEST(BallVisibility, ConcealReasonsAndTheFrozenPet) {
  Visibility v = Ready();
  EXPECT_FALSE(IsConcealed(v, "setting")) << "a reason that is off";
  EXPECT_FALSE(IsConcealed(v, "temporary")) << "a reason never given";
  EXPECT_EQ(FrozenReason(v), "");
  // Inserted in the reverse of the expected order, so the text below proves the sorting.
  v.concealed["temporary"] = true;
  v.concealed["fullscreen"] = true;
  EXPECT_TRUE(IsConcealed(v, "temporary"));
  EXPECT_EQ(FrozenReason(v), "藏起：fullscreen、temporary") << "sorted, off reasons left out";
  // Earlier changes are not undone, which tests precedence: a missing page outranks a wrong mode,
  // and that outranks the conceal reasons.
  v.report.mode = "signed_out";
  EXPECT_EQ(FrozenReason(v), "页面不是 ready：signed_out");
  v.isVerified = false;
  EXPECT_EQ(FrozenReason(v), "页面不在");

  PetView pet;
  Visibility shown = Ready();
  shown.isShown = true;
  EXPECT_FALSE(IsPetRunning(pet, shown)) << "no pet report yet";
  pet.report = bridge::protocol::BallPetArgs{true, false, false};
  EXPECT_TRUE(IsPetRunning(pet, shown));
  shown.report.mode = "needs_update";
  EXPECT_FALSE(IsPetRunning(pet, shown)) << "the ball shows, but the page is not ready";
  // The mode is restored first, so the last check fails on visibility alone.
  shown.report.mode = "ready";
  shown.isShown = false;
  EXPECT_FALSE(IsPetRunning(pet, shown));
}

TEST(BallVisibility, YieldsToExclusiveProgramsAndToItsOwnFilledScreen) {
  Placement at;
  at.screen.bounds = Rect{0, 0, 1920, 1080};
  system::FullscreenReport none;
  system::FullscreenReport exclusive;
  exclusive.is_exclusive = true;
  system::FullscreenReport here;
  here.is_screen_filled = true;
  here.filled_screen = Rect{0, 0, 1920, 1080};
  // The copy is still marked as filled, so only the rectangle can decide the last check. It starts
  // at x = 1920, where the ball's screen ends: touching is not matching.
  system::FullscreenReport there = here;
  there.filled_screen = Rect{1920, 0, 2560, 1440};

  EXPECT_FALSE(ShouldYield(none, at, true));
  EXPECT_TRUE(ShouldYield(exclusive, at, false)) << "wherever the ball is";
  EXPECT_TRUE(ShouldYield(here, at, true));
  EXPECT_FALSE(ShouldYield(here, at, false)) << "never placed: not on that screen";
  EXPECT_FALSE(ShouldYield(there, at, true)) << "another monitor's program";
}

}  // namespace
}  // namespace cvl::windows
