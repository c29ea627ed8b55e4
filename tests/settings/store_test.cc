/*
 * The tests drive the settings store through real files: loading good, missing and unusable ones,
 * the exact text written, failed writes, the copy kept of an unusable file, and a writer process
 * killed at random moments. The usual path is Load, then Change, then a comparison of Snapshot
 * with a second Load or with the raw bytes, so that memory and disk are checked apart. The load
 * cases and the write failures run from tables. Expected, Known and Version build the settings to
 * compare with, starting from the defaults.
 */
#include "settings/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <vector>

#include "support/scratch_dir.h"

namespace cvl::settings {
namespace {

using cvl::testing::ModeOf;
using cvl::testing::ReadFileText;
using cvl::testing::ScratchDir;
using cvl::testing::WriteFileText;

// The load table looks for the warning by this text, so a rewording in the store has to be made
// here too.
constexpr const char* kUnusableWarning = "设置文件用不了，这次按默认设置";

// Directory iteration gives entries in no set order, so the names are sorted to let callers
// compare them with a fixed list.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsLoad, MissingFileGivesDefaultsAndFirstRun) {
  ScratchDir dir;
  auto loaded = SettingsStore::Load(dir / "settings.json");
  EXPECT_FALSE(loaded.existed);
  EXPECT_EQ(loaded.store->Snapshot(), Settings{});
  EXPECT_EQ(ModeOf(dir / "settings.json"), -1) << "loading must not create the file";
}

TEST(SettingsLoad, UnreadableFileGivesDefaultsButCountsAsExisting) {
  ScratchDir dir;
  // A folder at the settings path exists but cannot be read as a file. Unlike a file with its read
  // permission removed, it also fails for a test run as root.
  std::filesystem::create_directory(dir / "settings.json");
  auto loaded = SettingsStore::Load(dir / "settings.json");
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.store->Snapshot(), Settings{});
}

// One row of the load table: `text` is the file's whole content. `name` becomes part of the test's
// name, so it must be unique in the table and hold only letters and digits.
struct LoadCase {
  const char* name;
  std::string text;
  std::function<void(Settings&)> expect;  // applied to the defaults; null: the defaults
  bool unusable = false;                  // the defaults because the file is no good
};

// The null `expect` and the set flag go together: such a row must load as the defaults and log the
// warning.
LoadCase Unusable(const char* name, std::string text) {
  return {name, std::move(text), nullptr, true};
}

// Starting from the defaults means a row states only what its file changes, and anything the load
// altered besides that makes the comparison fail.
Settings Expected(const LoadCase& c) {
  Settings s;
  if (c.expect) c.expect(s);
  return s;
}

class SettingsLoadTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoadTable, Loads) {
  ScratchDir dir;
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, nullptr);
  WriteFileText(dir / "settings.json", GetParam().text);
  auto loaded = SettingsStore::Load(dir / "settings.json", &log);
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.store->Snapshot(), Expected(GetParam()));
  auto warned = sink->Find(kUnusableWarning);
  // The settings alone cannot tell a refused file from a good one that changes nothing:
  // NullKeepsDefault and Truncated both end at the defaults, but only the second may warn.
  EXPECT_EQ(warned.size(), GetParam().unusable ? 1u : 0u);
  for (const auto& line : warned) {
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    // The reason, quoted when it holds a blank.
    EXPECT_TRUE(line.find(" error=读设置文件：") != std::string::npos ||
                line.find(" error=\"读设置文件：") != std::string::npos)
        << line;
  }
  EXPECT_EQ(ReadFileText(dir / "settings.json"), GetParam().text)
      << "loading leaves the file alone";
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsLoadTable,
    ::testing::Values(
        LoadCase{"OnlyHotkey", R"({"hotkey":"Ctrl+Shift+K"})",
                 [](Settings& s) { s.hotkey = "Ctrl+Shift+K"; }},
        LoadCase{"HotkeyNotCheckedHere", R"({"hotkey":"Nope++"})",
                 [](Settings& s) { s.hotkey = "Nope++"; }},
        LoadCase{"UnknownMemberIgnored", R"({"future":{"a":[1,2]},"close_main_action":"quit"})",
                 [](Settings& s) { s.close_main_action = "quit"; }},
        LoadCase{"LaterDuplicateWins", R"({"hotkey":"A","hotkey":"B"})",
                 [](Settings& s) { s.hotkey = "B"; }},
        LoadCase{"NamesMatchWithoutCase", R"({"HotKey":"X","IS_BALL_VISIBLE":false})",
                 [](Settings& s) {
                   s.hotkey = "X";
                   s.is_ball_visible = false;
                 }},
        LoadCase{"InvalidUtf8Replaced",
                 "{\"hotkey\":\"a\xff"
                 "b\"}",
                 [](Settings& s) {
                   // The byte FF never occurs in valid UTF-8 and is read as U+FFFD, whose three
                   // bytes are EF BF BD. The literals are split before "b" because a hex escape
                   // takes in every hex digit that follows, and b is one.
                   s.hotkey =
                       "a\xEF\xBF\xBD"
                       "b";
                 }},
        LoadCase{"NullKeepsDefault", R"({"hotkey":null,"relaunch":null})", nullptr},
        LoadCase{
            "NestedRecords",
            R"({"ball_position":{"screen_id":"s","side":"","ratio":0,"x_ratio":1,"is_on_ground":true},
                     "quick_position":{"screen_id":"q","x":-3,"y":4},
                     "main_window":{"screen_id":"m","x":1,"y":2,"width":800,"height":600,"is_maximized":true},
                     "relaunch":{"intent":"foreground","main_path":"/notes"}})",
            [](Settings& s) {
              // This row also holds the allowed edges: an empty side, and the ratios 0 and 1,
              // which BallRatioAboveOne and BallXRatioNegative step past.
              s.ball_position = BallPosition{"s", "", 0, 1, true};
              s.quick_position = QuickPosition{"q", -3, 4};
              s.main_window = MainWindowBounds{"m", 1, 2, 800, 600, true};
              s.relaunch = Relaunch{"foreground", "/notes"};
            }},
        // Not valid: every member falls back, not only the bad one.
        Unusable("CloseActionMinimise", R"({"hotkey":"X","close_main_action":"minimise"})"),
        Unusable("BallSideTop", R"({"ball_position":{"screen_id":"s","side":"top"}})"),
        Unusable("BallRatioAboveOne", R"({"ball_position":{"screen_id":"s","ratio":1.5}})"),
        Unusable("BallXRatioNegative", R"({"ball_position":{"screen_id":"s","x_ratio":-0.1}})"),
        Unusable("BallWithoutScreen", R"({"ball_position":{"side":"left"}})"),
        Unusable("QuickWithoutScreen", R"({"quick_position":{"x":1,"y":2}})"),
        Unusable("MainWidthZero", R"({"main_window":{"screen_id":"m","width":0,"height":600}})"),
        Unusable("MainHeightNegative",
                 R"({"main_window":{"screen_id":"m","width":10,"height":-1}})"),
        Unusable("RelaunchLater", R"({"relaunch":{"intent":"later"}})"),
        // Wrong types and broken text.
        Unusable("HotkeyNumber", R"({"hotkey":5})"),
        Unusable("VisibleString", R"({"hotkey":"X","is_ball_visible":"yes"})"),
        Unusable("IntegerWithFraction", R"({"quick_position":{"screen_id":"q","x":1.5,"y":0}})"),
        Unusable("RecordAsString", R"({"relaunch":"quit"})"), Unusable("TopLevelArray", R"([1])"),
        Unusable("Truncated", R"({"hotkey":"X")"),
        Unusable("TrailingGarbage", R"({"hotkey":"X"} x)"), Unusable("Empty", "")),
    [](const auto& info) { return std::string(info.param.name); });

// Values picked to reach the awkward parts of the format: <, > and &, a fraction with no exact
// decimal form, a negative number, text beyond ASCII, and main_window left unset so that a null is
// written.
Settings Known() {
  Settings s;
  s.hotkey = "Ctrl+<Alt>&J";
  s.ball_position = BallPosition{"screen-1", "right", 2.0 / 3.0, 0.5, true};
  s.quick_position = QuickPosition{"q", -5, 12};
  s.has_seen_close_tip = true;
  s.relaunch = Relaunch{"foreground", "/notes"};
  s.icon_refreshed_version = "1.2.6";
  s.release_notes_shown_version = "青柚";
  return s;
}

TEST(SettingsFile, ExactText) {
  ScratchDir dir;
  auto store = SettingsStore::Load(dir / "settings.json").store;
  ASSERT_TRUE(store->Change([](Settings& s) { s = Known(); }).ok());
  EXPECT_EQ(ReadFileText(dir / "settings.json"),
            "{\n"
            "  \"is_ball_visible\": true,\n"
            "  \"is_edge_autohide\": true,\n"
            "  \"hotkey\": \"Ctrl+\\u003cAlt\\u003e\\u0026J\",\n"
            "  \"close_main_action\": \"tray\",\n"
            "  \"ball_position\": {\n"
            "    \"screen_id\": \"screen-1\",\n"
            "    \"side\": \"right\",\n"
            "    \"ratio\": 0.6666666666666666,\n"
            "    \"x_ratio\": 0.5,\n"
            "    \"is_on_ground\": true\n"
            "  },\n"
            "  \"quick_position\": {\n"
            "    \"screen_id\": \"q\",\n"
            "    \"x\": -5,\n"
            "    \"y\": 12\n"
            "  },\n"
            "  \"main_window\": null,\n"
            "  \"has_seen_first_run_tip\": false,\n"
            "  \"has_seen_close_tip\": true,\n"
            "  \"relaunch\": {\n"
            "    \"intent\": \"foreground\",\n"
            "    \"main_path\": \"/notes\"\n"
            "  },\n"
            "  \"icon_refreshed_version\": \"1.2.6\",\n"
            "  \"release_notes_shown_version\": \"青柚\"\n"
            "}");
  // What was written reads back as the same settings.
  EXPECT_EQ(SettingsStore::Load(dir / "settings.json").store->Snapshot(), Known());
}

TEST(SettingsFile, WholeNumbersAndBoundsWrittenShortest) {
  Settings s;
  s.ball_position = BallPosition{"s", "left", 1, 0, false};
  s.main_window = MainWindowBounds{"m", -1920, 0, 1280, 720, false};
  auto text = FileText(s);
  ASSERT_TRUE(text.ok());
  // The comma and line end belong to the search: without them "ratio": 1 would also match 1.0 or
  // 1.5. The quote before ratio keeps x_ratio from matching.
  EXPECT_NE(text->find("\"ratio\": 1,\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"x_ratio\": 0,\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"x\": -1920,\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"width\": 1280,\n"), std::string::npos) << *text;
}

TEST(SettingsChange, ReplacesWholeFileAndCreatesPrivateFolder) {
  ScratchDir dir;
  std::string path = dir / "a/b/settings.json";
  std::filesystem::create_directories(dir / "a/b");
  // The store knows hotkey but not future. A change writes the file anew from the settings held in
  // memory, so hotkey survives and future is gone afterwards.
  WriteFileText(path, R"({"future":1,"hotkey":"Ctrl+Shift+K"})");
  auto store = SettingsStore::Load(path).store;
  ASSERT_TRUE(store->Change([](Settings& s) { s.has_seen_first_run_tip = true; }).ok());
  Settings want;
  want.hotkey = "Ctrl+Shift+K";
  want.has_seen_first_run_tip = true;
  EXPECT_EQ(ReadFileText(path), *FileText(want));
  // The mode of the replaced file, which came from the umask, is not carried over: the new file is
  // for the owner alone.
  EXPECT_EQ(ModeOf(path), 0600);
  // The listing also shows that a successful change leaves no temporary file behind.
  EXPECT_EQ(FolderEntries(dir / "a/b"), std::vector<std::string>{"settings.json"});

  // A missing folder is made, with its parents, for the owner alone.
  std::string deep = dir / "x/y/settings.json";
  auto fresh = SettingsStore::Load(deep).store;
  ASSERT_TRUE(fresh->Change([](Settings& s) { s.hotkey = "Alt+Q"; }).ok());
  EXPECT_EQ(ModeOf(dir / "x"), 0700);
  EXPECT_EQ(ModeOf(dir / "x/y"), 0700);
  EXPECT_EQ(SettingsStore::Load(deep).store->Snapshot().hotkey, "Alt+Q");
}

// The user's settings in a file the store cannot use are not lost at the next change:
// the first change keeps that file beside the new one, under one name only.
TEST(SettingsChange, KeepsAnUnusableFileBesideTheNewOneUnderOneName) {
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  const std::string copy = UnreadableCopyOf(path);
  EXPECT_EQ(copy, dir / "settings.json.unreadable");
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, nullptr);

  // Cut off inside `false`, so the whole file is refused although its hotkey is complete.
  const std::string broken = "{\"hotkey\":\"Ctrl+Alt+K\",\"is_ball_visible\":fals";
  WriteFileText(path, broken);
  auto store = SettingsStore::Load(path, &log).store;
  ASSERT_TRUE(store->Change([](Settings& s) { s.hotkey = "Alt+1"; }).ok());
  EXPECT_EQ(ReadFileText(copy), broken);
  EXPECT_EQ(SettingsStore::Load(path).store->Snapshot().hotkey, "Alt+1");
  EXPECT_EQ(sink->Find("用不了的设置文件已另存，新设置写进新文件").size(), 1u);
  // Later changes write over the new file and leave the copy alone.
  ASSERT_TRUE(store->Change([](Settings& s) { s.hotkey = "Alt+2"; }).ok());
  EXPECT_EQ(ReadFileText(copy), broken);

  // A file broken again on a later run takes the same name: one copy, the newest.
  const std::string brokenAgain = "{\"close_main_action\":\"minimise\"}";
  // Unlike the first broken text this is well-formed JSON with a refused value, so both kinds of
  // unusable file are seen to be kept. The new Load stands for the next run of the program.
  WriteFileText(path, brokenAgain);
  auto again = SettingsStore::Load(path, &log).store;
  ASSERT_TRUE(again->Change([](Settings& s) { s.hotkey = "Alt+3"; }).ok());
  EXPECT_EQ(ReadFileText(copy), brokenAgain);
  EXPECT_EQ(FolderEntries(dir.path()),
            (std::vector<std::string>{"settings.json", "settings.json.unreadable"}));

  // A good file is never copied.
  sink->Clear();
  // The file is now one the store wrote itself, with Alt+3. Neither loading nor changing it may
  // log anything, and the older copy must not be replaced by it.
  auto good = SettingsStore::Load(path, &log).store;
  ASSERT_TRUE(good->Change([](Settings& s) { s.hotkey = "Alt+4"; }).ok());
  EXPECT_EQ(ReadFileText(copy), brokenAgain);
  EXPECT_TRUE(sink->Lines().empty());
}

// A change whose write fails keeps the unusable file in its place too.
TEST(SettingsChange, FailedWriteAfterAnUnusableLoadLeavesTheFileInPlace) {
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  WriteFileText(path, "not json");
  auto store = SettingsStore::Load(path).store;
  Status st = store->Change([](Settings& s) {
    s.ball_position = BallPosition{"s", "left", std::nan(""), 0, false};  // cannot be written
  });
  ASSERT_FALSE(st.ok());
  // The old bytes must still be under the settings name itself. Had the file been moved aside
  // before the new text was known to be writable, the next run would find no settings file here.
  EXPECT_EQ(ReadFileText(path), "not json");
}

// One way for a write to fail: `setup` arranges the obstacle, and `prefix` is the start of the
// error text for the step that should stop there.
struct FailCase {
  const char* name;
  std::function<std::string(const ScratchDir&)> setup;  // returns the settings path
  std::string prefix;
};

class SettingsWriteFailure : public ::testing::TestWithParam<FailCase> {};

// A failed change must have no effect: the settings in memory stay equal to those before it, the
// listener is not called and no temporary file remains in the scratch folder.
TEST_P(SettingsWriteFailure, LeavesEverythingAsItWas) {
  ScratchDir dir;
  std::string path = GetParam().setup(dir);
  auto store = SettingsStore::Load(path).store;
  int calls = 0;
  store->SetOnChange([&](const Settings&) { ++calls; });
  Settings before = store->Snapshot();

  Status st = store->Change([](Settings& s) { s.hotkey = "Alt+Z"; });
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with the prefix. The full-width colon takes three bytes in UTF-8, hence the 3
  // on the next line: anything longer has a cause after the colon.
  EXPECT_EQ(st.error().text().rfind(GetParam().prefix + "：", 0), 0u) << st.error().text();
  EXPECT_GT(st.error().text().size(), GetParam().prefix.size() + 3) << "the cause is kept";
  EXPECT_EQ(store->Snapshot(), before);
  EXPECT_EQ(calls, 0);
  for (auto& name : FolderEntries(dir.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "stray temporary file " << name;
  }
}

// The rows stop the write at its steps in turn: making the folder, making the temporary file, and
// putting it in place. None relies on permission bits, which would not hold back a test run as
// root; /proc/self exists but takes no new files from anyone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsWriteFailure,
    ::testing::Values(FailCase{"FolderBlockedByFile",
                               [](const ScratchDir& d) {
                                 // A plain file stands where a parent folder is needed, so
                                 // "plain/sub" cannot be made.
                                 WriteFileText(d / "plain", "x");
                                 return d / "plain/sub/settings.json";
                               },
                               "建设置目录"},
                      FailCase{
                          "FolderRefusesNewFiles",
                          [](const ScratchDir&) { return std::string("/proc/self/settings.json"); },
                          "建设置临时文件"},
                      FailCase{"RenameOntoFolder",
                               [](const ScratchDir& d) {
                                 // A file cannot be renamed onto a folder, so only the last step
                                 // fails.
                                 std::filesystem::create_directories(d / "settings.json/keep");
                                 return d / "settings.json";
                               },
                               "写设置文件"}),
    [](const auto& info) { return std::string(info.param.name); });

// JSON has no form for NaN, so the text cannot be made. With no earlier file, the change must
// leave none behind, and the edit must not stay in memory either, or memory and disk would differ.
TEST(SettingsChange, UnwritableNumberFailsWithoutTouchingFile) {
  ScratchDir dir;
  auto store = SettingsStore::Load(dir / "settings.json").store;
  Status st = store->Change([](Settings& s) {
    s.ball_position = BallPosition{"s", "left", std::nan(""), 0, false};
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("写设置文件：", 0), 0u) << st.error().text();
  EXPECT_EQ(ModeOf(dir / "settings.json"), -1);
  EXPECT_FALSE(store->Snapshot().ball_position.has_value());
}

TEST(SettingsStore, CopiesShareNothingWithTheStore) {
  ScratchDir dir;
  auto store = SettingsStore::Load(dir / "settings.json").store;
  ASSERT_TRUE(store->Change([](Settings& s) { s = Known(); }).ok());

  Settings copy = store->Snapshot();
  // The edits go into the nested records on purpose: if a snapshot shared them with the store,
  // these lines would change the store's settings as well.
  copy.ball_position->ratio = 0.1;
  copy.relaunch->intent = "quit";
  copy.quick_position.reset();
  EXPECT_EQ(store->Snapshot(), Known());

  store->SetOnChange([](const Settings& s) {
    // The cast lets the listener edit the very object it is handed. The store must still hold
    // "/notes" afterwards, so that object cannot be the store's own.
    Settings& mutable_copy = const_cast<Settings&>(s);
    mutable_copy.relaunch->main_path = "/changed";
  });
  ASSERT_TRUE(store->Change([](Settings& s) { s.has_seen_first_run_tip = true; }).ok());
  EXPECT_EQ(store->Snapshot().relaunch->main_path, "/notes");
}

TEST(SettingsStore, ListenerRunsAfterTheLockIsReleased) {
  ScratchDir dir;
  auto store = SettingsStore::Load(dir / "settings.json").store;
  std::vector<std::string> seen;
  store->SetOnChange([&](const Settings& s) {
    // With the lock still held this would deadlock.
    seen.push_back(store->Snapshot().hotkey);
    EXPECT_EQ(s.hotkey, seen.back());
  });
  ASSERT_TRUE(store->Change([](Settings& s) { s.hotkey = "Alt+1"; }).ok());
  ASSERT_TRUE(store->Change([](Settings& s) { s.hotkey = "Alt+2"; }).ok());
  // Nothing here waits for the listener, so it must have run, once for each change and in order,
  // before Change returned.
  EXPECT_EQ(seen, (std::vector<std::string>{"Alt+1", "Alt+2"}));
}

// One of the settings versions the crash test writes; lengths differ so that a torn
// file could not pass for a whole one.
Settings Version(int k) {
  Settings s;
  s.hotkey = "V" + std::to_string(k);
  // The length goes from 0 to 4200 bytes in steps of 700. For example, k = 9 gives 1400 times 'j',
  // a ball position with ratio 0.1 and a relaunch path "/p/9". The same k always gives the same
  // settings, so the number in the hotkey is enough to rebuild the whole record for comparison.
  s.icon_refreshed_version.assign(static_cast<size_t>(k % 7) * 700,
                                  static_cast<char>('a' + k % 26));
  if (k % 2) s.ball_position = BallPosition{"screen", "left", 1.0 / (k + 1), 0.25, true};
  if (k % 3 == 0) s.relaunch = Relaunch{"background", "/p/" + std::to_string(k)};
  return s;
}

// A child process rewrites the file without pause until it is killed, and the file must then be
// one whole version. Version 0 is written first, so a kill before the child's first change is done
// still leaves a file to check.
TEST(SettingsStore, KilledWriterLeavesOldOrNewFile) {
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_TRUE(SettingsStore::Load(path).store->Change([](Settings& s) { s = Version(0); }).ok());

  // The fixed seed repeats the same spin lengths on each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  constexpr int kRounds = 200;
  int torn_writes = 0;  // rounds whose kill landed between temp file and rename
  for (int round = 0; round < kRounds; ++round) {
    // The pipe carries one byte from the child once its store is loaded, so the random delay is
    // spent on writes and not on starting up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto store = SettingsStore::Load(path).store;
      char one = 1;
      // The child leaves only through _exit: returning from the test body would make it carry on
      // with the parent's test run, and a normal exit would run the parent's exit handlers a
      // second time.
      if (::write(ready[1], &one, 1) != 1) ::_exit(2);
      // Round 0 counts from 1 and round 3 from 3001. The loop has no end of its own: only the kill
      // or a failed change stops it.
      for (int k = 1 + round * 1000;; ++k) {
        if (!store->Change([k](Settings& s) { s = Version(k); }).ok()) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char got = 0;
    // The parent has closed its own write end, so if the child dies before sending its byte, this
    // read returns 0 and the test fails instead of blocking for good.
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    // Let the writer run for a random share of a few writes, then kill it.
    volatile std::uint64_t spin = 0;
    // The spin allows much finer delays than a sleep, and the volatile counter keeps the compiler
    // from removing the loop.
    const std::uint64_t until = std::uniform_int_distribution<std::uint64_t>(0, 3'000'000)(rng);
    while (spin < until) spin = spin + 1;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Waiting does more than collect the child: once it returns, the process is gone and can no
    // longer change the file checked below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False when the child left through _exit, with code 2 for a failed ready byte or 3 for a
    // failed change.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;

    const std::string text = ReadFileText(path);
    Settings loaded = SettingsStore::Load(path).store->Snapshot();
    // This check comes before stoi, which throws when no number follows.
    ASSERT_EQ(loaded.hotkey.rfind("V", 0), 0u) << "round " << round << " left:\n" << text;
    int k = std::stoi(loaded.hotkey.substr(1));
    ASSERT_EQ(loaded, Version(k)) << "round " << round;
    // The bytes are compared as well because Load is more lenient: it ignores unknown members, for
    // instance, which would show only here.
    ASSERT_EQ(text, *FileText(Version(k))) << "round " << round;

    for (auto& name : FolderEntries(dir.path())) {
      if (name == "settings.json") continue;
      // A kill before the rename can leave the temporary file behind, which is allowed, but only
      // under this pattern. "settings-" has 9 characters and ".tmp" has 4, so a size above 13
      // means at least one character between them.
      ASSERT_TRUE(name.rfind("settings-", 0) == 0 && name.size() > 13 &&
                  name.substr(name.size() - 4) == ".tmp")
          << name;
      ++torn_writes;
      // Removed so that the next round counts only its own leftover.
      std::filesystem::remove(dir / name);
    }
  }
  // Recorded and not asserted, since it is chance whether any kill falls in that gap.
  RecordProperty("kills_during_write", torn_writes);
}

}  // namespace
}  // namespace cvl::settings
