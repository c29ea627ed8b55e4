#pragma once
// The swap process: this program started again with a marker in its environment. It
// checks the staged program, tells the old process it is ready, waits for the old
// process to end, renames the staged program over the program in one step and starts
// it. Whatever fails, the program path keeps one complete version, and the old one is
// started when the new one cannot be.
#include <sys/types.h>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace cvl::host::selfupdate {

// The marker; every variable the swap process reads starts with it, and none of them
// reaches the program it starts.
inline constexpr char kSwapMarker[] = "CVL_UPDATE_SWAP";

// The staged program as it was verified.
struct StagedProgram {
  std::string folder;  // the staging folder
  std::string file;    // the program inside it
  std::int64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  dev_t dev = 0;
  ino_t ino = 0;
};

struct SwapRequest {
  std::string program;  // the program path: what runs now, and where the new one goes
  StagedProgram staged;
  Duration ready_timeout = 30s;     // how long the old process waits for "ready"
  Duration old_exit_timeout = 30s;  // how long the swap process waits for the old one to end
};

// Whether the staged file is still the regular file that was verified, with no other
// name: a file replaced, linked or turned into a symbolic link since is refused.
Status CheckStaged(const StagedProgram& staged);

// Starts the swap process from `request.program` with no open files but the standard
// streams and its ready pipe, and waits until it reports ready. Returns its process id.
// An error when it ended or timed out before that; nothing has been changed then.
Result<pid_t> StartSwap(const SwapRequest& request, Clock& clock);

// Called first thing in main: when this process is a swap process, does the swap and
// never returns unless even the old program cannot be started (then the exit code).
// Otherwise returns at once with no value.
std::optional<int> RunSwapIfAsked();

}  // namespace cvl::host::selfupdate
