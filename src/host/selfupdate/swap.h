#pragma once
// The swap process: this program started again with a marker in its environment. It
// checks the staged program, tells the old process it is ready, waits for the old
// process to end, renames the staged program over the program in one step and starts
// it. Then it watches the new program until the new version says that its main page
// said hello: a new program that dies first is replaced by the previous one, kept in
// the staging folder until then, which is put back by one rename and started.
// Whatever fails, the program path keeps one complete version, and the old one is
// started when the new one cannot be.
#include <sys/types.h>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "host/updater.h"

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
  std::string version;  // the staged program's version, for the fallback's report
  StagedProgram staged;
  Duration ready_timeout = 30s;     // how long the old process waits for "ready"
  Duration old_exit_timeout = 30s;  // how long the swap process waits for the old one to end
  Duration hello_timeout = 60s;     // how long the swap process watches the new one
};

inline constexpr char kPreviousName[] = "previous";
static_assert(std::string_view(kPreviousName) == kUpdateStagingPrevious);

// What the swap process hands to the program it starts; taken out of the environment
// by RunSwapIfAsked, so that nothing the program starts inherits it.
struct SwapHandOver {
  // The new version: the socket on which it says hello, -1 when nobody watches.
  int hello_fd = -1;
  // The old version started again: the version that died before saying hello, and how
  // ("exit=1", "signal=9"); or why the swap was given up ("old-slow", "no-link").
  std::string fell_back_from;
  std::string fell_back_reason;
};

// What RunSwapIfAsked took out of this process's environment; each call after the
// first answers an empty hand-over.
SwapHandOver TakeHandOver();

// Tells the swap process watching this program that it runs: one byte on the hello
// socket, which is then closed. Nothing when nobody watches or the watcher is gone.
void SayHello(SwapHandOver& hand_over);

// How the watch of a new program ended.
enum class Watched {
  kHello,          // it said hello
  kEndedByItself,  // it ended with exit code 0 before saying hello (asked to quit)
  kDied,           // it ended otherwise before saying hello: put the previous one back
  kStillStarting,  // the time ran out while it still runs: it stays, unconfirmed
};
struct WatchResult {
  Watched what = Watched::kStillStarting;
  int status = 0;  // as waitpid reports it, for kEndedByItself and kDied
};
// Watches the child `pid` that holds the other end of `hello_fd` for `timeout`.
WatchResult WatchNewProgram(pid_t pid, int hello_fd, Duration timeout);
// "exit=N" or "signal=N" for a waitpid status.
std::string DescribeEnd(int status);

// Whether the staged file is still the regular file that was verified, with no other
// name: a file replaced, linked or turned into a symbolic link since is refused.
Status CheckStaged(const StagedProgram& staged);
// CheckStaged, and the file's bytes are still the verified ones.
bool StagedIsIntact(const StagedProgram& staged);

// Starts the swap process from `request.program` with no open files but the standard
// streams and its ready pipe, and waits until it reports ready. Returns its process id.
// An error when it ended or timed out before that; nothing has been changed then.
Result<pid_t> StartSwap(const SwapRequest& request, Clock& clock);

// Called first thing in main, before any thread starts: when this process is a swap
// process, does the swap and returns its exit code (it never returns while a program
// it started needs it). Otherwise takes the swap's hand-over (TakeHandOver) out of the
// environment and returns at once with no value.
std::optional<int> RunSwapIfAsked();

}  // namespace cvl::host::selfupdate
