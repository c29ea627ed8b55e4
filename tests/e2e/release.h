#pragma once
// A signed release of the next demo build for the self-update through the real shell,
// and the processes an update leaves behind.
//
// The update key is made when the build is configured, and both demo builds are built
// to trust it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cvl::e2e {

// The program's file name, and the process name /proc shows for it (its first 15 bytes).
inline constexpr char kProgramName[] = "corvella-desktop";
inline constexpr char kProcessName[] = "corvella-deskto";

// In `work`: "old" and "next" (both demo builds trusting the tests' update key)
// and "updates", the folder `corvella-demo-site --updates` serves with the next build
// signed; "broken-updates" serves, as the next version, a program that exits 1. The
// statements a build must refuse, each naming a program of its folder as the next
// version: "far-updates" expires further ahead than a statement may, "unknown-key-updates"
// is signed by a key the builds do not trust (under an id they do not know), and
// "other-id-updates" by the trusted key under another id. Empty on success, else what
// failed.
std::string MakeRelease(const std::string& work);

// The path under which the demo site serves the program of a release of `version`.
std::string ProgramPath(const std::string& version);

// The children of this process (a subreaper adopts orphans) named as the shell is,
// zombies too, other than `except`; with `program`, only those running that file. The
// swap process runs the old build, whose name has gone: the next build it starts is
// adopted once the swap leaves, after the next build said hello.
std::vector<pid_t> ShellChildren(pid_t except, const std::string& program = "");

// The next build an update started from `program`, once the swap process that started it
// left and this process adopted it; 0 when none came within `timeout`. Asked only after
// the next build's page said hello: until the swap has moved the next build into place,
// the swap itself runs from the program's path, and this process adopts it as soon as
// the old build ends.
pid_t NextBuild(const std::string& program,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The exit code of child `pid` once it ended within `timeout`.
std::optional<int> Reap(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace cvl::e2e
