// Start at login through the XDG autostart folders, against temporary configuration
// folders: what counts as on, what switching writes, and files someone else wrote.
#include "host/xdg/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/xdg/desktop_entry.h"
#include "host/xdg/folders.h"
#include "host/xdg/install_record.h"
#include "support/scratch_dir.h"

namespace cvl::host::xdg {
namespace {

namespace fsys = std::filesystem;

// Holds an environment variable at a value for one scope. Nested guards on the same variable
// unwind correctly because destructors run in reverse order: each puts back what it found.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, since the pointer from getenv may stop being valid
    // once the variable changes. had_ keeps "was unset" apart from "was empty", so the destructor
    // knows whether to set or unset.
    if (const char* v = std::getenv(name)) {
      had_ = true;
      old_ = v;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The validator's verdict on a file: empty when it passes (or is not installed, which
// the packaging test reports), else its complaints.
std::string Validate(const std::string& path) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return "";
  // The single quotes keep blanks in the path from splitting it, so the path itself must hold no
  // single quote. Joining stderr to stdout lets the complaints be read from the one pipe.
  FILE* p = popen(("desktop-file-validate '" + path + "' 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // pclose gives a wait status, not a plain exit code: on Linux an exit code of 1 shows up as
  // rc=256.
  int rc = pclose(p);
  // Both conditions must hold to pass, so a warning printed with exit code 0 still fails the test
  // and is shown.
  return rc == 0 && text.empty() ? "" : "rc=" + std::to_string(rc) + " " + text;
}

// Each test gets its own folders and its own log. Member order matters: dir comes first because
// home_ and dirs_ build their values from it, and the variables are restored before dir is
// destroyed.
class AutostartTest : public ::testing::Test {
 protected:
  // The slash binds tighter than the plus, so this joins two absolute folders with a relative one
  // between them. An entry found in sys2 shows that the relative item neither counts nor ends the
  // search.
  AutostartTest()
      : home_("XDG_CONFIG_HOME", dir / "home"),
        dirs_("XDG_CONFIG_DIRS", dir / "sys1" + ":relative/ignored:" + dir / "sys2") {}

  // The callback owns a copy of the path, so objects made for different programs do not affect
  // each other. The object is given a pointer to log, which outlives it as long as it is a local
  // of the test body.
  XdgAutostart Make(std::string program) {
    return XdgAutostart({"com.corvella.life", "青柚盒", "com.corvella.life",
                         [program] { return Result<std::string>(program); }, &log});
  }
  std::string UserEntry() { return dir / "home/autostart/com.corvella.life.desktop"; }
  std::string SystemEntry(const char* sys = "sys2") {
    return dir / (std::string(sys) + "/autostart/com.corvella.life.desktop");
  }
  void Write(const std::string& path, const std::string& text) {
    fsys::create_directories(fsys::path(path).parent_path());
    cvl::testing::WriteFileText(path, text);
  }
  // The extra text lands after Exec, still inside the [Desktop Entry] group unless it opens
  // another one. The Exec path must stay equal to program below, or the tests that find entries by
  // their program would no longer match.
  static std::string Entry(const std::string& extra) {
    return "[Desktop Entry]\nType=Application\nName=青柚盒\nExec=/opt/corvella/corvella-desktop "
           "--autostart\n" +
           extra;
  }

  cvl::testing::ScratchDir dir;
  ScopedEnv home_, dirs_;
  // Shared with log, so a test can search the messages written during its calls.
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, nullptr};
  std::string program = "/opt/corvella/corvella-desktop";
};

// Each row checks one combination of user and system file. A user file replaces the system file of
// the same name as a whole, in both directions. In the last row Hidden=true follows a broken group
// header and still counts, so such a header must not end the group.
TEST_F(AutostartTest, WhatCountsAsOn) {
  struct Case {
    const char* what;
    std::string user;    // empty: no file
    std::string system;  // in the second system folder; empty: none
    bool on;
  } cases[] = {
      {"no entry anywhere", "", "", false},
      {"the user's entry", Entry(""), "", true},
      {"Hidden=true", Entry("Hidden=true\n"), "", false},
      {"X-GNOME-Autostart-enabled=false", Entry("X-GNOME-Autostart-enabled=false\n"), "", false},
      {"X-GNOME-Autostart-enabled=true", Entry("X-GNOME-Autostart-enabled=true\n"), "", true},
      {"Hidden=false", Entry("Hidden=false\n"), "", true},
      {"a system entry alone", "", Entry(""), true},
      {"a system entry hidden by the user's", Entry("Hidden=true\n"), Entry(""), false},
      {"a system entry switched off, the user's on", Entry(""), Entry("Hidden=true\n"), true},
      {"keys of another group do not count", Entry("[Desktop Action x]\nHidden=true\n"), "", true},
      {"no entry group at all", "Hidden=false\nExec=/x\n", "", false},
      {"malformed lines are skipped", Entry("this is not a key\n[broken\nHidden=true\n"), "",
       false},
  };
  for (const auto& c : cases) {
    // Both folders are cleared so that no row sees the files of the one before; sys1 is never
    // filled in this test.
    fsys::remove_all(dir / "home");
    fsys::remove_all(dir / "sys2");
    if (!c.user.empty()) Write(UserEntry(), c.user);
    if (!c.system.empty()) Write(SystemEntry(), c.system);
    auto on = Make(program).IsEnabled();
    ASSERT_TRUE(on.ok()) << c.what << ": " << on.error().text();
    EXPECT_EQ(*on, c.on) << c.what;
  }
}

TEST_F(AutostartTest, EnableWritesAValidEntryThatStartsThisProgramWithItsArguments) {
  // A path with blanks, a percent sign, quotes, a dollar and a backslash.
  std::string odd = dir / "my apps/100% \"new\" $HOME\\corvella";
  // The second pass writes over the entry of the first, so one file must be left after the loop.
  for (const std::string& p : {program, odd}) {
    SCOPED_TRACE(p);
    XdgAutostart a = Make(p);
    ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
    EXPECT_TRUE(*a.IsEnabled());
    std::string text = cvl::testing::ReadFileText(UserEntry());
    EXPECT_EQ(Validate(UserEntry()), "") << text;
    auto entry = DesktopEntry::Parse(text);
    EXPECT_TRUE(entry.understood());
    EXPECT_EQ(entry.GetString("Name"), "青柚盒");
    EXPECT_EQ(entry.Get("Type"), "Application");
    // SplitExec takes the raw value and undoes both layers, the string escaping and the argument
    // quoting. Comparing the whole list shows that the odd path stays one argument and that
    // nothing is added.
    auto argv = SplitExec(*entry.Get("Exec"));
    ASSERT_TRUE(argv.has_value()) << text;
    EXPECT_EQ(*argv, (std::vector<std::string>{p, "--autostart"})) << text;
    struct stat st {};
    ASSERT_EQ(stat(UserEntry().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Nothing but the entry is left in the folder (no temporary file).
  int files = 0;
  // Adds one for each regular file, so a leftover temporary file would make the count 2.
  for (auto& e : fsys::directory_iterator(dir / "home/autostart")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(Make(program).Enable("com corvella", {"--autostart"}).ok()) << "not a valid name";
}

// A percent sign is doubled but needs no quotes, a semicolon needs quotes but no backslash, and an
// empty argument must become a pair of quotes or it would vanish from the command.
TEST_F(AutostartTest, ExecQuotingFollowsTheDesktopEntryRules) {
  struct Case {
    std::string arg;
    std::string quoted;  // the Exec text before string escaping
  } cases[] = {
      {"/usr/bin/corvella", "/usr/bin/corvella"},
      {"/opt/my apps/x", "\"/opt/my apps/x\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/$x`y`", "\"/opt/\\$x\\`y\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\slash\""},
      {"/opt/semi;colon", "\"/opt/semi;colon\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteExecArg(c.arg), c.quoted) << c.arg;
    // The round trip goes through both layers, while the check above sees only the quoting. The
    // second argument shows that the first one ends where it should.
    auto back = SplitExec(ExecValue({c.arg, "--autostart"}));
    ASSERT_TRUE(back.has_value()) << c.arg;
    EXPECT_EQ(*back, (std::vector<std::string>{c.arg, "--autostart"})) << c.arg;
  }
  // A backslash inside quotes is written four times in the file.
  EXPECT_EQ(ExecValue({"/a\\b c"}), "\"/a\\\\\\\\b c\"");
  // An unclosed quote gives no list at all rather than a guess at the arguments.
  EXPECT_FALSE(SplitExec("\"/unclosed").has_value());
}

// Entries are matched by the program that Exec starts, not by file name. So old-name.desktop goes,
// while other.desktop stays although this program's path appears among its arguments.
TEST_F(AutostartTest, EnableReplacesAnOlderEntryOfThisProgramAndClearsTheUsersOffSwitch) {
  Write(UserEntry(), Entry("X-GNOME-Autostart-enabled=false\n"));
  Write(dir / "home/autostart/old-name.desktop", Entry(""));
  std::string other = dir / "home/autostart/other.desktop";
  Write(other,
        "[Desktop Entry]\nType=Application\nName=别的\nExec=/usr/bin/other "
        "/opt/corvella/corvella-desktop\n");
  XdgAutostart a = Make(program);
  EXPECT_FALSE(*a.IsEnabled());
  ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  EXPECT_TRUE(*a.IsEnabled());
  EXPECT_FALSE(fsys::exists(dir / "home/autostart/old-name.desktop"));
  EXPECT_TRUE(fsys::exists(other)) << "it starts another program";
}

TEST_F(AutostartTest, DisableRemovesTheEntryOrHidesASystemOne) {
  XdgAutostart a = Make(program);
  EXPECT_TRUE(a.Disable().ok()) << "nothing to remove is no error";

  ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  // Written after Enable, which would itself have removed another entry for this program.
  Write(dir / "home/autostart/renamed.desktop", Entry(""));
  ASSERT_TRUE(a.Disable().ok());
  EXPECT_FALSE(fsys::exists(UserEntry()));
  EXPECT_FALSE(fsys::exists(dir / "home/autostart/renamed.desktop")) << "whatever its name";
  EXPECT_FALSE(*a.IsEnabled());

  // With a system entry, deleting would start it again: a Hidden=true override.
  Write(SystemEntry("sys1"), Entry(""));
  // The user's file is gone by now, so this answer comes from the system entry alone.
  EXPECT_TRUE(*a.IsEnabled());
  ASSERT_TRUE(a.Disable().ok());
  EXPECT_FALSE(*a.IsEnabled());
  // The override is a file in the user's folder with the same name as the system entry, which is
  // how it takes precedence without touching the system folder.
  EXPECT_TRUE(DesktopEntry::Parse(cvl::testing::ReadFileText(UserEntry())).GetBool("Hidden"));
  EXPECT_EQ(Validate(UserEntry()), "") << cvl::testing::ReadFileText(UserEntry());
  // Enabling again replaces the override.
  ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  EXPECT_TRUE(*a.IsEnabled());
}

TEST_F(AutostartTest, FilesSomeoneElseWroteNeverCrashAndAreRewrittenOnlyWithAWord) {
  XdgAutostart a = Make(program);
  // Huge: not read, an error with the answer off; enabling rewrites it and says so.
  Write(UserEntry(), Entry(std::string(200 * 1024, '#') + "\n"));
  auto huge = a.IsEnabled();
  ASSERT_FALSE(huge.ok());
  // rfind with position 0 looks only at the start, so this checks that the message begins with the
  // prefix.
  EXPECT_EQ(huge.error().text().rfind("读开机自启：", 0), 0u) << huge.error().text();
  ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  EXPECT_TRUE(*a.IsEnabled());
  EXPECT_EQ(sink->Find("开机自启文件读不了，重写了它").size(), 1u);

  // Binary junk and a file without its group: read as what can be read.
  Write(UserEntry(), std::string("\0\xff\xfe[Desktop Entry]\n\x80=\x81\n", 20));
  // Only the absence of an error is required here; whether junk counts as on or off is left open.
  EXPECT_TRUE(a.IsEnabled().ok());
  ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  EXPECT_EQ(sink->Find("开机自启文件看不懂，重写了它").size(), 1u);

  // A folder or a pipe where the file should be: an error, never a hang.
  fsys::remove(UserEntry());
  fsys::create_directories(UserEntry());
  EXPECT_FALSE(a.IsEnabled().ok());
  EXPECT_FALSE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  // This remove works only on an empty folder, so it also relies on the failed Enable having left
  // nothing inside.
  fsys::remove(UserEntry());
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // open would block the test for good.
  ASSERT_EQ(mkfifo(UserEntry().c_str(), 0600), 0);
  EXPECT_FALSE(a.IsEnabled().ok());

  // Other people's unreadable entries in the folder are left alone.
  fsys::remove(UserEntry());
  Write(dir / "home/autostart/junk.desktop", std::string(100 * 1024, 'x'));
  // Enable and Disable both look through the folder for entries of this program. One they cannot
  // make out must neither be deleted nor make the call fail.
  ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  ASSERT_TRUE(a.Disable().ok());
  EXPECT_TRUE(fsys::exists(dir / "home/autostart/junk.desktop"));
}

TEST_F(AutostartTest, WithoutAnAbsoluteConfigHomeTheHomeFolderIsUsed) {
  // Covers the fixture's value for this test only. A relative path counts as not set, so the
  // folder comes from HOME plus .config.
  ScopedEnv rel("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv home("HOME", dir / "user");
  XdgAutostart a = Make(program);
  ASSERT_TRUE(a.Enable("com.corvella.life", {"--autostart"}).ok());
  EXPECT_TRUE(fsys::exists(dir / "user/.config/autostart/com.corvella.life.desktop"));
}

TEST(FoldersTest, AnAbsoluteXdgFolderWinsElseTheHomeFolder) {
  {
    ScopedEnv cache("XDG_CACHE_HOME", "/var/cache/u");
    ScopedEnv config("XDG_CONFIG_HOME", "/etc/u");
    auto folder = UserCacheFolder();
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, "/var/cache/u");
    EXPECT_EQ(ConfigFolder("corvella"), "/etc/u/corvella");
  }
  ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
  ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv home("HOME", "/home/u");
  auto folder = UserCacheFolder();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, "/home/u/.cache");
  // A name that is no plain file name never leads out of the folder.
  for (const char* name : {"corvella", "", ".", "..", "../x"}) {
    // Each unusable name falls back to "corvella", so the result is always a direct child of the
    // configuration folder.
    EXPECT_EQ(ConfigFolder(name), "/home/u/.config/corvella") << name;
  }
}

TEST(InstallRecordTest, TheApplicationsDesktopEntryWhereItExists) {
  cvl::testing::ScratchDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path());
  XdgInstallRecord record("com.corvella.life");
  // A missing file is a success holding no record, which callers must tell apart from a failed
  // read.
  auto none = record.Read();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "no record is not created";
  EXPECT_FALSE(record.Write({"青柚盒", "1.2.6"}).ok());
  EXPECT_FALSE(fsys::exists(dir / "applications/com.corvella.life.desktop"));

  std::string path = dir / "applications/com.corvella.life.desktop";
  fsys::create_directories(dir / "applications");
  cvl::testing::WriteFileText(
      path,
      "# installed by hand\n[Desktop Entry]\nType=Application\n"
      "Name=旧名字\nName[en]=Corvella\nExec=/opt/corvella/corvella-desktop\n"
      "Version=1.0\nActions=new;\n\n[Desktop Action new]\nName=新建\nExec=/x\n");
  auto before = record.Read();
  ASSERT_TRUE(before.ok() && before->has_value());
  // The first star opens the result, the second the optional. The version is empty although the
  // file says Version=1.0, because that key is not the program's version.
  EXPECT_EQ(**before, (InstalledRecord{"旧名字", ""}));
  ASSERT_TRUE(record.Write({"青柚盒", "1.2.6"}).ok());
  EXPECT_EQ(**record.Read(), (InstalledRecord{"青柚盒", "1.2.6"}));
  std::string text = cvl::testing::ReadFileText(path);
  EXPECT_NE(text.find("# installed by hand\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name[en]=Corvella\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Version=1.0\n"), std::string::npos) << "the format's version stays";
  // The new key goes at the end of its own group, before the blank line. Appended to the end of
  // the file it would belong to [Desktop Action new].
  EXPECT_NE(text.find("X-Corvella-Version=1.2.6\n\n[Desktop Action new]"), std::string::npos)
      << text;
  EXPECT_EQ(Validate(path), "") << text;

  // One it does not understand is not rewritten.
  cvl::testing::WriteFileText(path, "[Desktop Entry]\nName=x\nnot a line\n");
  // Unlike the autostart entry, which Enable rewrites, this file is refused over a single line
  // that is no key, and it must stay byte for byte as it was.
  EXPECT_FALSE(record.Write({"青柚盒", "1.2.6"}).ok());
  EXPECT_EQ(cvl::testing::ReadFileText(path), "[Desktop Entry]\nName=x\nnot a line\n");
}

}  // namespace
}  // namespace cvl::host::xdg
