// Release notes and the tidying after an update: the notes files as built in, and the
// stale staging folders removed without following links out of the program's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/memory/memory_process.h"
#include "support/scratch_dir.h"
#include "updates/install_records.h"
#include "updates/release_notes.h"

namespace cvl::updates {
namespace {

namespace fsys = std::filesystem;

TEST(ReleaseNotesTest, ParsingKeepsTheTrimmedNonEmptyLinesInOrder) {
  struct Case {
    const char* what;
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"blank lines and windows line ends",
       "\r\n第一条\r\n\r\n  第二条\t\r\n\n",
       {"第一条", "第二条"}},
      {"a last line without a line feed", "一\n二", {"一", "二"}},
      {"indented with full-width spaces", "\u3000\u3000缩进的一条\u3000\n", {"缩进的一条"}},
      {"only white space", " \t\r\n\v\f\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseReleaseNotes(c.text), c.want) << c.what;
}

TEST(ReleaseNotesTest, EveryReleasedVersionHasItsNotesAndNoneOther) {
  const char* versions[] = {"1.0.15", "1.1.2", "1.1.3", "1.1.4", "1.1.5", "1.1.6", "1.1.7", "1.1.8",
                            "1.1.9",  "1.2.0", "1.2.1", "1.2.2", "1.2.3", "1.2.4", "1.2.6"};
  for (const char* v : versions) {
    auto notes = ReleaseNotes(v);
    EXPECT_GE(notes.size(), 1u) << v;
    EXPECT_LE(notes.size(), 8u) << v;
  }
  EXPECT_EQ(ReleaseNotes("1.1.3"), ReleaseNotes("1.1.2"));
  // What the update dialog shows without scrolling.
  EXPECT_EQ(ReleaseNotes("1.2.6").size(), 7u);
  EXPECT_TRUE(ReleaseNotes("1.2.5").empty());
  EXPECT_TRUE(ReleaseNotes("../menu/menu").empty());
  EXPECT_TRUE(ReleaseNotes("").empty());
}

class StagingTest : public ::testing::Test {
 protected:
  std::string Program() { return dir / "app/corvella-desktop"; }
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, nullptr};
  cvl::testing::ScratchDir dir;
};

TEST_F(StagingTest, StaleFoldersGoLinksAreNotFollowedAndOthersStay) {
  std::string app = dir / "app";
  fsys::create_directories(app + "/.cvl-update-a1b2/nested/deeper");
  cvl::testing::WriteFileText(app + "/.cvl-update-a1b2/nested/deeper/corvella-desktop", "new");
  cvl::testing::WriteFileText(app + "/.cvl-update-file", "half a download");
  // A folder outside the program's, holding a file that must survive, reached through a
  // staging-named link and through a link inside a staging folder.
  std::string outside = dir / "precious";
  fsys::create_directories(outside);
  cvl::testing::WriteFileText(outside + "/keep.txt", "keep");
  fsys::create_directory_symlink(outside, app + "/.cvl-update-link");
  fsys::create_directories(app + "/.cvl-update-c3");
  fsys::create_directory_symlink(outside, app + "/.cvl-update-c3/inner-link");
  // Entries without the prefix are never touched.
  cvl::testing::WriteFileText(Program(), "program");
  fsys::create_directories(app + "/cvl-update-no-dot");
  fsys::create_directories(app + "/data/.cvl-update-deeper");
  // The previous program of a swap whose new version has not said hello yet.
  fsys::create_directories(app + "/.cvl-update-swapped");
  cvl::testing::WriteFileText(app + "/.cvl-update-swapped/previous", "old program");

  host::memory::MemoryProcess process;
  process.SetProgramPath(Program());
  removeStaleStaging(process, log);

  EXPECT_FALSE(fsys::exists(app + "/.cvl-update-a1b2"));
  EXPECT_FALSE(fsys::exists(app + "/.cvl-update-file"));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(app + "/.cvl-update-link")));
  EXPECT_FALSE(fsys::exists(app + "/.cvl-update-c3"));
  EXPECT_EQ(cvl::testing::ReadFileText(outside + "/keep.txt"), "keep");
  EXPECT_TRUE(fsys::exists(Program()));
  EXPECT_TRUE(fsys::exists(app + "/cvl-update-no-dot"));
  EXPECT_TRUE(fsys::exists(app + "/data/.cvl-update-deeper"));
  EXPECT_EQ(cvl::testing::ReadFileText(app + "/.cvl-update-swapped/previous"), "old program");
  EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(StagingTest, OneThatCannotBeRemovedIsLoggedWithItsPathAndTheOthersGo) {
  // Nesting deeper than any download makes is refused (the tests run as root, whom
  // permissions would not stop).
  std::string app = dir / "app";
  std::string deep = app + "/.cvl-update-deep";
  for (int i = 0; i < 80; ++i) deep += "/d";
  fsys::create_directories(deep);
  fsys::create_directories(app + "/.cvl-update-free/inside");
  removeStaleStagingIn(app, log);
  EXPECT_FALSE(fsys::exists(app + "/.cvl-update-free"));
  EXPECT_TRUE(fsys::exists(app + "/.cvl-update-deep"));
  auto warned = sink->Find("清上次的更新暂存失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("dir=" + app + "/.cvl-update-deep "), std::string::npos) << warned[0];
}

TEST_F(StagingTest, NoProgramPathIsLogged) {
  host::memory::MemoryProcess process;
  process.FailProgramPath("读不出 /proc/self/exe");
  removeStaleStaging(process, log);
  EXPECT_EQ(sink->Find("找不到程序目录，上次的更新暂存没清").size(), 1u);
}

}  // namespace
}  // namespace cvl::updates
