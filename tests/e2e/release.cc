#include "release.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

bool RunCommand(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

std::string CopyProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy " + from + ": " + ec.message();
  ::chmod(to.c_str(), 0755);
  return "";
}

}  // namespace

std::string MakeRelease(const std::string& work) {
  // Both builds trust the key made when the build was configured.
  const std::string key = CVL_E2E_UPDATE_KEY;
  if (std::string e = CopyProgram(CVL_E2E_SHELL, work + "/old"); !e.empty()) return e;
  if (std::string e = CopyProgram(CVL_E2E_NEXT_SHELL, work + "/next"); !e.empty()) return e;
  if (!RunCommand(std::string(CVL_E2E_PUBLISH) + " --key " + key + " --key-id e2e-test --program " +
                  work + "/next --version " + CVL_E2E_NEXT_VERSION + " --folder " + work +
                  "/updates > /dev/null")) {
    return "publish-demo-update failed";
  }
  // A next build that the kernel starts and that ends at once, signed all the same.
  std::ofstream(work + "/broken", std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 1\n";
  ::chmod((work + "/broken").c_str(), 0755);
  if (!RunCommand(std::string(CVL_E2E_PUBLISH) + " --key " + key + " --key-id e2e-test --program " +
                  work + "/broken --version " + CVL_E2E_NEXT_VERSION + " --folder " + work +
                  "/broken-updates > /dev/null")) {
    return "publish-demo-update failed for the broken build";
  }
  return "";
}

std::vector<pid_t> ShellChildren(pid_t except, const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != kProcessName) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    pid_t id = static_cast<pid_t>(std::stol(pid));
    if (ppid != ::getpid() || id == except) continue;
    std::error_code ec;
    if (!program.empty() && fs::read_symlink(entry.path() / "exe", ec).string() != program)
      continue;
    out.push_back(id);
  }
  return out;
}

std::optional<int> Reap(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitUntil(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid && WIFEXITED(st)) code = WEXITSTATUS(st);
        return r != 0;
      },
      timeout);
  return code;
}

}  // namespace cvl::e2e
