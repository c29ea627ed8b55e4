#pragma once
// shell.log with one previous generation, shell.1.log. The file is opened and closed
// for every record, so nothing stays open between records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"

namespace cvl::logfile {

// shell.log is moved aside before a record would take it past this size.
inline constexpr std::int64_t kRotateBytes = 1048576;

struct Written {
  std::size_t bytes = 0;
  Status status;
};

class File {
 public:
  // Creates `folder` (and its parents) for the owner alone; opens nothing yet.
  static Result<std::shared_ptr<File>> New(const std::string& folder,
                                           std::int64_t rotate_bytes = kRotateBytes);

  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Appends one record, rotating first when it would not fit. Safe from any thread:
  // the size test, the rotation and the append are one step under the lock.
  Written Write(std::string_view record) EXCLUDES(mu_);

  const std::string& current() const { return current_; }
  const std::string& previous() const { return previous_; }

 private:
  File(std::string current, std::string previous, std::int64_t rotate_bytes)
      : current_(std::move(current)), previous_(std::move(previous)), rotate_bytes_(rotate_bytes) {}

  Mutex mu_;
  const std::string current_;   // shell.log
  const std::string previous_;  // shell.1.log
  const std::int64_t rotate_bytes_;
};

// The logger's sink: writes go to the file and a failed write is dropped, since
// there is nowhere left to report it.
class FileSink final : public LogSink {
 public:
  explicit FileSink(std::shared_ptr<File> file) : file_(std::move(file)) {}
  void Write(std::string_view record) override { (void)file_->Write(record); }

 private:
  std::shared_ptr<File> file_;
};

}  // namespace cvl::logfile
