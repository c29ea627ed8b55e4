/*
 * Checks a log kept in two generations, shell.log and the older shell.1.log. File::New makes the
 * folder, and Write appends one record, first moving the full file aside when the record would not
 * fit. FileSink puts a Logger on top of this and swallows write errors. The tests cover modes, the
 * exact size limit, failures at each step, and many threads writing to one File.
 */
#include "logfile/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/scratch_dir.h"

namespace cvl::logfile {
namespace {

using cvl::testing::ModeOf;
using cvl::testing::ReadFileText;
using cvl::testing::ScratchDir;
using cvl::testing::WriteFileText;

// Gives -1 for a file that cannot be measured, so a missing file differs from an empty one.
std::int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

TEST(LogFileNew, MakesPrivateFolderAndOpensNothing) {
  ScratchDir dir;
  auto file = File::New(dir / "a/b");
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(ModeOf(dir / "a"), 0700);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a/b"));
  EXPECT_EQ((*file)->current(), dir / "a/b/shell.log");
  EXPECT_EQ((*file)->previous(), dir / "a/b/shell.1.log");
}

TEST(LogFileNew, FailsWhenFolderCannotBeMade) {
  ScratchDir dir;
  WriteFileText(dir / "plain", "x");
  auto file = File::New(dir / "plain/logs");
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().text().find("plain"), std::string::npos) << file.error().text();
}

TEST(LogFileWrite, FirstRecordCreatesPrivateFileWithoutRotating) {
  ScratchDir dir;
  auto file = *File::New(dir.path());
  Written w = file->Write("time=x level=INFO msg=一\n");
  ASSERT_TRUE(w.status.ok()) << w.status.error().text();
  EXPECT_EQ(w.bytes, std::string("time=x level=INFO msg=一\n").size());
  EXPECT_EQ(ReadFileText(file->current()), "time=x level=INFO msg=一\n");
  EXPECT_EQ(ModeOf(file->current()), 0600);
  // ModeOf yields -1 for a missing file: the first record must not leave an older generation
  // behind.
  EXPECT_EQ(ModeOf(file->previous()), -1);
  ASSERT_TRUE(file->Write("second\n").status.ok());
  EXPECT_EQ(ReadFileText(file->current()), "time=x level=INFO msg=一\nsecond\n");
}

struct RotateCase {
  const char* name;
  // With -1 the test does not create shell.log, with 0 it creates an empty one.
  std::int64_t existing;  // size of shell.log before the record; -1: no file
  std::size_t record;
  bool rotates;
};

class LogFileRotation : public ::testing::TestWithParam<RotateCase> {};

TEST_P(LogFileRotation, MovesTheFileAsideOnlyWhenTheRecordWouldNotFit) {
  const RotateCase& c = GetParam();
  ScratchDir dir;
  auto file = *File::New(dir.path());
  // This older generation shows whether a rotation took place: it is replaced by one and stays as
  // it is otherwise.
  WriteFileText(file->previous(), "older generation\n");
  std::string old_text;
  if (c.existing >= 0) {
    old_text.assign(static_cast<size_t>(c.existing), 'o');
    WriteFileText(file->current(), old_text);
  }
  // One byte is left for the newline, so the record has exactly c.record bytes and must have at
  // least one.
  std::string record(c.record - 1, 'r');
  record += '\n';
  Written w = file->Write(record);
  ASSERT_TRUE(w.status.ok()) << w.status.error().text();
  EXPECT_EQ(w.bytes, c.record);
  if (c.rotates) {
    EXPECT_EQ(ReadFileText(file->previous()), old_text);
    EXPECT_EQ(ReadFileText(file->current()), record);
  } else {
    EXPECT_EQ(ReadFileText(file->previous()), "older generation\n");
    // max turns the -1 of a missing file into 0 bytes before the record is added.
    EXPECT_EQ(SizeOf(file->current()),
              std::max<std::int64_t>(c.existing, 0) + static_cast<std::int64_t>(c.record));
  }
}

// The default limit is 1048576 bytes, and a file may fill it exactly: 1048000 + 576 fits, 1048000
// + 577 rotates. A record larger than the limit is still written whole, after a rotation if
// shell.log holds anything.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LogFileRotation,
    ::testing::Values(RotateCase{"Fits", 1048000, 500, false},
                      RotateCase{"ExactlyFull", 1048000, 576, false},
                      RotateCase{"OneByteOver", 1048000, 577, true},
                      RotateCase{"DoesNotFit", 1048000, 600, true},
                      RotateCase{"MissingFile", -1, 2 * 1048576, false},
                      // An empty shell.log is not rotated over the older generation.
                      RotateCase{"EmptyFileHugeRecord", 0, 1048577, false},
                      RotateCase{"HugeRecord", 10, 1048577, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFileWrite, FailedRotationWritesNothing) {
  ScratchDir dir;
  auto file = *File::New(dir.path(), 100);
  WriteFileText(file->current(), std::string(90, 'o'));
  // A folder with something in it stands where the old file should go, so the rename fails. The
  // rotation is needed because 90 + 20 bytes exceed the limit of 100.
  std::filesystem::create_directories(file->previous() + "/keep");
  Written w = file->Write(std::string(20, 'r'));
  ASSERT_FALSE(w.status.ok());
  EXPECT_EQ(w.bytes, 0u);
  EXPECT_EQ(w.status.error().text().rfind("rename ", 0), 0u) << w.status.error().text();
  // After a failed rotation the record is not appended to the full file either, so the limit
  // holds.
  EXPECT_EQ(SizeOf(file->current()), 90);
}

TEST(LogFileWrite, FailedOpenIsReported) {
  ScratchDir dir;
  auto file = *File::New(dir / "logs");
  // remove takes only an empty folder, which works because New has not opened a file yet.
  std::filesystem::remove(dir / "logs");
  WriteFileText(dir / "logs", "not a folder");
  Written w = file->Write("record\n");
  ASSERT_FALSE(w.status.ok());
  EXPECT_EQ(w.bytes, 0u);
  EXPECT_EQ(w.status.error().text().rfind("open ", 0), 0u) << w.status.error().text();
}

TEST(LogFileSink, LoggerRecordsReachTheFileAndFailuresAreDropped) {
  ScratchDir dir;
  auto file = *File::New(dir / "logs");
  ManualClock clock;
  Logger log(std::make_shared<FileSink>(file), &clock);
  log.Info("启动", {Attr{"version", "1.2.6"}});
  // Debug lies below the level the logger lets through here, so this record never reaches the
  // file.
  log.Debug("不写");
  std::string text = ReadFileText(file->current());
  EXPECT_NE(text.find(" level=INFO msg=启动 version=1.2.6\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("不写"), std::string::npos);

  std::filesystem::remove_all(dir / "logs");
  WriteFileText(dir / "logs", "not a folder");
  log.Error("丢了");  // nothing to check but that it returns
}

TEST(LogFileWrite, ConcurrentRecordsStayWholeAndNoneIsLostByRotation) {
  ScratchDir dir;
  // Small limit, and a total that fits in two generations, so every record must
  // still be in one of the files.
  constexpr std::int64_t kLimit = 60000;
  auto file = *File::New(dir.path(), kLimit);
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  std::int64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Record lengths run from 12 to 51 bytes, about 75,000 in all: more than one file holds, so a
    // rotation must happen, and less than two hold. The 100 bytes of slack below cover the end of
    // the first file, where a record that does not fit leaves a gap.
    for (int i = 0; i < kEach; ++i) total += 12 + (i * 7 + t) % 40;
  }
  ASSERT_GT(total, kLimit);
  ASSERT_LT(total, 2 * kLimit - 100);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%d %03d ", t, i);
        std::string rec = head;  // 6 bytes
        // Pads to the length that the reading loop works out again from t and i. For t = 2 and i =
        // 5 that is 12 + 37 = 49 bytes: 6 of head, 42 times the letter c, and the newline.
        rec.append(static_cast<size_t>(12 + (i * 7 + t) % 40) - rec.size() - 1, 'a' + t);
        rec += '\n';
        Written w = file->Write(rec);
        EXPECT_TRUE(w.status.ok());
        EXPECT_EQ(w.bytes, rec.size());
      }
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_NE(SizeOf(file->previous()), -1) << "the test must cross one rotation";
  EXPECT_LE(SizeOf(file->previous()), kLimit);
  EXPECT_LE(SizeOf(file->current()), kLimit);
  std::map<int, int> next;  // per thread: the record expected next, in order
  // The older generation is read first, so the lines come in the order they were written. A second
  // rotation would have dropped the first records, and the check against next would fail.
  std::istringstream in(ReadFileText(file->previous()) + ReadFileText(file->current()));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    int t = line[0] - '0', i = std::stoi(line.substr(2, 3));
    ASSERT_EQ(line.size() + 1, static_cast<size_t>(12 + (i * 7 + t) % 40)) << line;
    // Each thread fills with its own letter, so a foreign byte after the head means two records
    // ran into each other.
    ASSERT_EQ(line.find_first_not_of(static_cast<char>('a' + t), 6), std::string::npos) << line;
    // A missing key in next starts at 0, the first record of each thread.
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
    next[t] = i + 1;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
}  // namespace cvl::logfile
