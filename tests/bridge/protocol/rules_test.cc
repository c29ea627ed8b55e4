/*
 * Checks the small predicates behind the argument rules, mostly with values just inside and just
 * outside each limit. They cover window names, paths within the site, text length and whether a
 * clickable shape lies within its window.
 */
#include "bridge/protocol/rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace cvl::bridge::protocol {
namespace {

// The match is exact and case-sensitive. The number after "extra-" starts at 1 and allows no
// leading zero, sign or trailing space, so one window cannot go by two names.
TEST(WindowOf, Names) {
  struct Case {
    const char* name;
    std::optional<Window> kind;
  } cases[] = {
      {"main", Window::Main},     {"ball", Window::Ball},      {"quick", Window::Quick},
      {"extra-1", Window::Extra}, {"extra-12", Window::Extra}, {"extra-7", Window::Extra},
      {"extra-0", std::nullopt},  {"extra-01", std::nullopt},  {"extra-07", std::nullopt},
      {"extra-+1", std::nullopt}, {"extra-", std::nullopt},    {"extra-1 ", std::nullopt},
      {"menu", std::nullopt},     {"tip", std::nullopt},       {"update", std::nullopt},
      {"Main", std::nullopt},     {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowOf(c.name), c.kind) << c.name;
}

// The limit is 512 bytes with the leading slash included. A ".." segment is refused also when its
// dots are percent-encoded in either case, while a single "." may stay.
TEST(IsSitePath, Paths) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", true},
      {"/a/./b", true},
      {"/x?y=1#top", true},
      {"/life/settings#settings-desktop", true},
      {"/a?b=../c", true},  // the query is not a path
      {"/" + std::string(511, 'a'), true},
      {"/" + std::string(512, 'a'), false},
      {"", false},
      {"a/b", false},
      {"//evil.com", false},
      {"/a//b", false},
      {"/a/../b", false},
      {"/a/%2E%2e/b", false},
      {"/a/.%2e", false},
      {"/..", false},
      {"/a b", false},
      {"/\xe4\xb8\xad", false},
      {"/a\\b", false},
      {"/a:b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSitePath(c.path), c.ok) << c.path;
}

TEST(IsRuneLenWithin, CountsCodePoints) {
  // Two code points in six bytes; counting bytes would fail this range.
  EXPECT_TRUE(isRuneLenWithin("中文", 2, 2));
  EXPECT_FALSE(isRuneLenWithin("中文", 3, 5));
  EXPECT_TRUE(isRuneLenWithin("", 0, 0));
  // Invalid UTF-8 is refused even though its length would fit.
  EXPECT_FALSE(isRuneLenWithin("a\xff", 0, 10));
}

TEST(IsHitInside, Geometry) {
  auto rect = [](double x, double y, double w, double h, double r = 0) {
    // Hit takes the radius before width and height, so the arguments are reordered here.
    return Hit{"rect", x, y, r, w, h};
  };
  auto circle = [](double x, double y, double r, double w = 0) {
    return Hit{"circle", x, y, r, w, 0};
  };
  // 10 + 20 reaches 30 exactly: touching the edge counts as inside.
  EXPECT_TRUE(isHitInside(rect(10, 0, 20, 5), 30, 30));
  EXPECT_FALSE(isHitInside(rect(10, 0, 21, 5), 30, 30));
  EXPECT_FALSE(isHitInside(rect(-1, 0, 5, 5), 30, 30));
  EXPECT_FALSE(isHitInside(rect(0, 0, 0, 5), 30, 30));
  EXPECT_FALSE(isHitInside(rect(0, 0, 5, 5, 1), 30, 30));
  EXPECT_TRUE(isHitInside(circle(5, 5, 5), 10, 10));
  EXPECT_FALSE(isHitInside(circle(5, 5, 6), 10, 10));
  EXPECT_FALSE(isHitInside(circle(5, 5, 1, 2), 10, 10));
  // Comparisons with NaN are false, so a check that merely looked for values outside the window
  // would let this one through.
  EXPECT_FALSE(isHitInside(circle(NAN, 5, 1), 10, 10));
  EXPECT_FALSE(isHitInside(Hit{"oval", 1, 1, 1, 0, 0}, 10, 10));
}

}  // namespace
}  // namespace cvl::bridge::protocol
