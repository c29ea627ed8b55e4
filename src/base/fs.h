#pragma once
// Small file-system helpers whose errors name the operation and the path.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl::fs {

// "op path: strerror", keeping the error number.
Error SysError(std::string_view op, const std::string& path, int err);

// Creates `dir` and any missing parents with `mode`; an existing folder is fine.
Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace cvl::fs
