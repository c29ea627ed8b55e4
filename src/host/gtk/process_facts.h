#pragma once
// The running program and new processes, on Linux.
#include "host/process.h"

namespace cvl::host::gtk {

class LinuxProcess final : public Process {
 public:
  // /proc/self/exe.
  Result<std::string> ProgramPath() override;
  // Spawned through an intermediate process, so the new one is nobody's child to wait
  // for; it inherits only standard input, output and error.
  Result<std::int64_t> Start(const ProcessStart& start) override;
};

}  // namespace cvl::host::gtk
