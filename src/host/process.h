#pragma once
// Facts about the running program and starting another process: what the updater and
// the install records need without reading the platform themselves.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cvl::host {

struct ProcessStart {
  std::string program;            // a full path
  std::vector<std::string> args;  // without the program itself
  // Added to (or replacing in) the environment this process passes on.
  std::vector<std::pair<std::string, std::string>> env;
};

class Process {
 public:
  virtual ~Process() = default;
  // The running program's file, symbolic links resolved.
  virtual Result<std::string> ProgramPath() = 0;
  // Starts a process that outlives this one if it must: it inherits no open files of
  // this process, and nobody needs to wait for it. Returns its process id.
  virtual Result<std::int64_t> Start(const ProcessStart& start) = 0;
};

}  // namespace cvl::host
