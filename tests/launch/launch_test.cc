/*
 * Checks how the arguments of a start and the stored settings become one launch request.
 * ParseLaunch looks for the autostart argument and takes a pending relaunch intent out of the
 * SettingsStore, writing the settings back so that the next start does not find it again. It
 * returns the request together with a status, which fails when the intent could not be cleared.
 * Each test loads its store from a scratch folder of its own.
 */
#include "launch/launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_dir.h"

namespace cvl::launch {
namespace {

using cvl::testing::ReadFileText;
using cvl::testing::ScratchDir;
using cvl::testing::WriteFileText;

struct ArgsCase {
  std::vector<std::string> args;
  bool autostart;
};

class AutostartArgs : public ::testing::TestWithParam<ArgsCase> {};

// The argument may stand at any place in the list but has to match whole: another case, a value
// after it, a single dash or a leading space all make it a different argument.
TEST_P(AutostartArgs, OnlyTheExactArgumentCounts) {
  ScratchDir dir;
  auto store = settings::SettingsStore::Load(dir / "settings.json").store;
  auto [req, st] = ParseLaunch(GetParam().args, *store);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(req.is_autostart, GetParam().autostart);
  EXPECT_FALSE(req.relaunch.has_value());
}

INSTANTIATE_TEST_SUITE_P(Args, AutostartArgs,
                         ::testing::Values(ArgsCase{{}, false}, ArgsCase{{"--autostart"}, true},
                                           ArgsCase{{"a", "--autostart", "b"}, true},
                                           ArgsCase{{"x", "--autostart"}, true},
                                           ArgsCase{{"--Autostart"}, false},
                                           ArgsCase{{"--autostart=1"}, false},
                                           ArgsCase{{"-autostart"}, false},
                                           ArgsCase{{" --autostart"}, false}));

TEST(ParseLaunch, NoIntentLeavesSettingsFileAlone) {
  ScratchDir dir;
  auto store = settings::SettingsStore::Load(dir / "settings.json").store;
  auto [req, st] = ParseLaunch({}, *store);
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(req.relaunch.has_value());
  // Loading and parsing must not create the file when there is nothing to clear.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(ParseLaunch, IntentIsTakenOutOfTheSettings) {
  ScratchDir dir;
  WriteFileText(dir / "settings.json",
                R"({"hotkey":"Alt+K","relaunch":{"intent":"foreground","main_path":"/notes"}})");
  auto store = settings::SettingsStore::Load(dir / "settings.json").store;
  auto [req, st] = ParseLaunch({"--autostart"}, *store);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(req.is_autostart);
  EXPECT_EQ(req.relaunch, (settings::Relaunch{"foreground", "/notes"}));
  EXPECT_FALSE(store->Snapshot().relaunch.has_value());
  std::string file = ReadFileText(dir / "settings.json");
  // The cleared intent is written as null rather than left out, and the hotkey beside it has to
  // survive the rewrite. The space after the colon is absent from the text written above, so a
  // match also proves that the file was rewritten.
  EXPECT_NE(file.find("\"relaunch\": null"), std::string::npos) << file;
  EXPECT_NE(file.find("\"hotkey\": \"Alt+K\""), std::string::npos) << file;

  // The next start finds nothing to do.
  auto again = settings::SettingsStore::Load(dir / "settings.json").store;
  EXPECT_FALSE(ParseLaunch({}, *again).first.relaunch.has_value());
}

// An intent that cannot be cleared must not be acted on, or each later start would act on it
// again. So the request comes without it, while the store and the file both keep it.
TEST(ParseLaunch, IntentKeptWhenItCannotBeCleared) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "data");
  const std::string content = R"({"relaunch":{"intent":"quit","main_path":""}})";
  WriteFileText(dir / "data/settings.json", content);
  auto store = settings::SettingsStore::Load(dir / "data/settings.json").store;
  // Take the folder away and block its place with a file, so no write can succeed.
  std::filesystem::rename(dir / "data", dir / "kept");
  // With a plain file at this path the settings folder cannot be made again, which is the step the
  // expected error names.
  WriteFileText(dir / "data", "blocked");

  auto [req, st] = ParseLaunch({"--autostart"}, *store);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix; what follows it is left open.
  EXPECT_EQ(st.error().text().rfind("清重开意图：建设置目录：", 0), 0u) << st.error().text();
  // The failed status does not empty the request: the autostart flag is still filled in.
  EXPECT_TRUE(req.is_autostart);
  EXPECT_FALSE(req.relaunch.has_value());
  EXPECT_EQ(store->Snapshot().relaunch, (settings::Relaunch{"quit", ""}));
  EXPECT_EQ(ReadFileText(dir / "kept/settings.json"), content);

  // The next start gets the intent.
  std::filesystem::remove(dir / "data");
  // Puts the untouched file back at its old path; a fresh Load then finds the intent and can clear
  // it.
  std::filesystem::rename(dir / "kept", dir / "data");
  auto next = settings::SettingsStore::Load(dir / "data/settings.json").store;
  auto [req2, st2] = ParseLaunch({}, *next);
  EXPECT_TRUE(st2.ok());
  EXPECT_EQ(req2.relaunch, (settings::Relaunch{"quit", ""}));
}

}  // namespace
}  // namespace cvl::launch
