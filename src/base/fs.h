#pragma once
// Small file-system helpers whose errors name the operation and the path, and the one
// way files are read whole and replaced.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl::fs {

// "op path: strerror", keeping the error number.
Error SysError(std::string_view op, const std::string& path, int err);

// Creates `dir` and any missing parents with `mode`; an existing folder is fine.
Status MkdirAll(const std::string& dir, mode_t mode);

// The folder part of `path`: "." for a bare name, "/" for a file in the root.
std::string FolderOf(const std::string& path);

// The whole content of a file. A missing file fails with sys_errno() ENOENT.
Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to `fd`, through short writes and interruptions. `written`,
// when given, receives how many bytes made it, also on failure. `path` names the file
// in the error.
Status WriteAll(int fd, std::string_view data, const std::string& path,
                std::size_t* written = nullptr);

// Which step of WriteFileAtomically failed, for callers that word them differently.
enum class WriteStep { CreateTemp, Write };

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary file is `temp_prefix` + random digits + ".tmp" in the file's folder;
  // empty: the file's name up to its first dot, and "-".
  std::string temp_prefix;
};

// Replaces the file at `path` with `data` in one step: a fresh temporary file in the
// same folder is written, flushed to disk and renamed over `path`, and then the folder
// is flushed so that the rename itself survives a crash. A reader, or a crash at any
// moment, sees the old file or the new one, never a mix; at worst a temporary file
// stays behind. The folder must exist. On failure the temporary file is removed and
// `failed_at` (when given) tells the step.
Status WriteFileAtomically(const std::string& path, std::string_view data,
                           const AtomicWriteOptions& options = {}, WriteStep* failed_at = nullptr);

}  // namespace cvl::fs
