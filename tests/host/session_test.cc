/*
 * Checks how a session is read from environment variables and what is said when no X display can
 * be reached. Read hands ReadSession a lookup over a map instead of the real environment, and the
 * resulting SessionFacts go on to MissingXDisplay, which answers with a text or with nothing.
 */
#include "host/session.h"

#include <gtest/gtest.h>

#include <map>

namespace cvl::host {
namespace {

// The lookup follows getenv: nullptr for an unset name, so an empty value stays a case of its own.
// The pointers lead into vars, which lives until Read returns.
SessionFacts Read(std::map<std::string, std::string> vars) {
  return ReadSession([&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(SessionTest, WaylandIsToldByEitherVariable) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool wayland;
  };
  // An empty WAYLAND_DISPLAY counts as unset, as the last row shows. Each row has a DISPLAY, so
  // MissingXDisplay has nothing to report even under Wayland.
  const Case cases[] = {
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"DISPLAY", ":0"}}, false},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      // A session manager that sets the type but not the socket (yet).
      {{{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "tty"}}, false},
  };
  for (const Case& c : cases) {
    SessionFacts s = Read(c.vars);
    EXPECT_EQ(s.is_wayland, c.wayland) << testing::PrintToString(c.vars);
    EXPECT_FALSE(MissingXDisplay(s).has_value());
  }
}

TEST(SessionTest, MissingXDisplaySaysWhatIsMissing) {
  std::optional<std::string> wayland = MissingXDisplay(Read({{"WAYLAND_DISPLAY", "wayland-0"}}));
  ASSERT_TRUE(wayland.has_value());
  EXPECT_NE(wayland->find("XWayland"), std::string::npos) << *wayland;
  EXPECT_NE(wayland->find("DISPLAY"), std::string::npos) << *wayland;

  // An empty DISPLAY is reported just like an unset one.
  std::optional<std::string> none = MissingXDisplay(Read({{"DISPLAY", ""}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->find("DISPLAY 没有设置"), std::string::npos) << *none;
}

}  // namespace
}  // namespace cvl::host
