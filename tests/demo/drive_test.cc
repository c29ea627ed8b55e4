// The end-to-end driver hands one step at a time to the page that confirms it: a page
// that went away with its request still open never holds a step for good, and no step
// is performed twice.
#include "e2e_drive.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/clock.h"

namespace cvl::demo {
namespace {

std::string Field(const std::string& body, const std::string& name) {
  auto at = body.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return body.substr(at, body.find_first_of(",}", at) - at);
}

TEST(DriverTest, AStepNotConfirmedGoesToTheNextPageAndALateConfirmationIsRefused) {
  ManualClock clock;
  Driver driver(clock);
  auto run = std::async(std::launch::async,
                        [&] { return driver.Run(R"({"do":"action"})", std::chrono::seconds(30)); });

  // The page that is gone takes the step and says nothing more.
  Driver::Answer first = driver.Next(std::chrono::seconds(20));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = Field(first.body, "id");
  const std::string gone = Field(first.body, "hand");

  // Not confirmed in time: offered again, to the page that lives.
  clock.Advance(Driver::kTakeWithin);
  Driver::Answer second = driver.Next(std::chrono::seconds(20));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Field(second.body, "id"), id);
  const std::string live = Field(second.body, "hand");
  EXPECT_NE(live, gone);

  EXPECT_FALSE(driver.Take(std::stoll(id), std::stoll(gone)));
  EXPECT_TRUE(driver.Take(std::stoll(id), std::stoll(live)));
  EXPECT_FALSE(driver.Take(std::stoll(id), std::stoll(live)));  // once
  // Confirmed, it is no longer offered.
  clock.Advance(Driver::kTakeWithin);
  auto none = std::async(std::launch::async, [&] { return driver.Next(std::chrono::seconds(1)); });
  ASSERT_TRUE(clock.AwaitPending(2));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(none.get().status, 204);

  EXPECT_TRUE(driver.Done(std::stoll(id), R"({"ok":true})"));
  Driver::Answer answer = run.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
}

}  // namespace
}  // namespace cvl::demo
