/*
 * Prepares the signed update folders that the end-to-end tests serve, and finds the processes an
 * update leaves behind by reading /proc. The preparing steps report failure as text, with an empty
 * string for success, and the first failure skips the steps after it. Order matters there: the
 * programs are written into the work folder before the publishing tool or the hand-made signing
 * reads them. On the process side, polling repeats a scan of this process's own children until one
 * matches, and a separate wait collects a child's exit code.
 */
#include "release.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

// The string goes through the shell, so redirections, pipes and && work. Paths are pasted in
// unquoted and must hold no spaces or shell characters.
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

#if defined(__aarch64__)
// Used twice for a hand-made release: inside the signed statement and as the name of the JSON file
// that carries it.
constexpr char kPlatform[] = "linux-arm64";
#else
constexpr char kPlatform[] = "linux-amd64";
#endif

// Key and id are separate arguments so that a caller can pair the trusted key with an id that is
// not its own.
std::string Publish(const std::string& key, const std::string& key_id, const std::string& program,
                    const std::string& folder) {
  if (!RunCommand(std::string(CVL_E2E_PUBLISH) + " --key " + key + " --key-id " + key_id +
                  " --program " + program + " --version " + CVL_E2E_NEXT_VERSION + " --folder " +
                  folder + " > /dev/null")) {
    return "publish-demo-update failed for " + folder;
  }
  return "";
}

// What the release tools never sign: a statement valid for a year, signed with the
// trusted key, written into `folder` beside its program as the tools would.
std::string PublishFarAhead(const std::string& key, const std::string& program,
                            const std::string& folder) {
  namespace chrono = std::chrono;
  // Must equal the last part of ProgramPath for this version, since the statement's url ends with
  // it.
  const std::string name = std::string("corvella-desktop-") + CVL_E2E_NEXT_VERSION;
  fs::create_directories(folder);
  if (std::string e = CopyProgram(program, folder + "/" + name); !e.empty()) return e;
  const std::string digest = folder + "/.sha256";
  // With -r the digest comes first on the line; cut keeps its 64 hex digits, and tr drops the
  // newline, which would break the JSON string.
  if (!RunCommand("openssl dgst -sha256 -r " + folder + "/" + name +
                  " | cut -c1-64 | tr -d '\\n' > " + digest)) {
    return "no digest of " + program;
  }
  const auto now =
      chrono::duration_cast<chrono::seconds>(chrono::system_clock::now().time_since_epoch())
          .count();
  std::ostringstream statement;
  // The expiry is the current Unix time plus 365 × 24 × 3600 = 31,536,000 seconds.
  statement << R"({"app_id":"com.corvella.life","platform":")" << kPlatform << R"(","version":")"
            << CVL_E2E_NEXT_VERSION << R"(","size":)" << fs::file_size(folder + "/" + name)
            << R"(,"sha256":")" << ReadFile(digest) << R"(","url":"http://127.0.0.1:)"
            << CVL_E2E_DEMO_PORT << ProgramPath(CVL_E2E_NEXT_VERSION) << R"(","expires":)"
            << now + 365LL * 24 * 3600 << R"(,"key_id":"e2e-test"})";
  const std::string tmp = folder + "/.far";
  // The temporary stream closes at the end of this line, so the bytes are on file before openssl
  // reads them.
  std::ofstream(tmp + ".statement", std::ios::binary | std::ios::trunc) << statement.str();
  // Ed25519 signs the message itself, hence -rawin. Without -w0, base64 would wrap its output and
  // put line breaks into the JSON strings.
  if (!RunCommand("openssl pkeyutl -sign -inkey " + key + " -rawin -in " + tmp +
                  ".statement -out " + tmp + ".signature && base64 -w0 < " + tmp + ".statement > " +
                  tmp + ".statement.b64 && base64 -w0 < " + tmp + ".signature > " + tmp +
                  ".signature.b64")) {
    return "cannot sign the far statement";
  }
  // The statement travels as base64 so that the exact signed bytes survive; writing the JSON out
  // again could change them and void the signature.
  std::ofstream(folder + "/" + kPlatform + ".json", std::ios::binary | std::ios::trunc)
      << R"({"statement":")" << ReadFile(tmp + ".statement.b64") << R"(","signature":")"
      << ReadFile(tmp + ".signature.b64") << "\"}\n";
  return "";
}

}  // namespace

std::string ProgramPath(const std::string& version) {
  return "/download/desktop/update/corvella-desktop-" + version;
}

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
  // The refused statements name the small program: none of them may lead to a download.
  const std::string broken = work + "/broken";
  if (!RunCommand("openssl genpkey -algorithm ed25519 -out " + work + "/unknown-key.pem")) {
    return "openssl could not make the unknown key";
  }
  // Key and id both differ from the trusted pair here, while the next call changes the id alone.
  if (std::string e =
          Publish(work + "/unknown-key.pem", "e2e-retired", broken, work + "/unknown-key-updates");
      !e.empty()) {
    return e;
  }
  if (std::string e = Publish(key, "e2e-other", broken, work + "/other-id-updates"); !e.empty()) {
    return e;
  }
  return PublishFarAhead(key, broken, work + "/far-updates");
}

std::vector<pid_t> ShellChildren(pid_t except, const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    // A process name may itself hold parentheses, so the last ")" ends it: "7 (a) b) S 1" gives
    // "a) b".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != kProcessName) continue;
    // After the name come the state and the parent: " S 4000 ..." gives S and 4000.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    pid_t id = static_cast<pid_t>(std::stol(pid));
    if (ppid != ::getpid() || id == except) continue;
    std::error_code ec;
    // A failed read gives an empty path, which never equals a non-empty `program`; a zombie, whose
    // link can't be read, therefore drops out when `program` is given.
    if (!program.empty() && fs::read_symlink(entry.path() / "exe", ec).string() != program)
      continue;
    out.push_back(id);
  }
  return out;
}

pid_t NextBuild(const std::string& program, std::chrono::milliseconds timeout) {
  pid_t next = 0;
  WaitUntil(
      [&] {
        auto found = ShellChildren(0, program);
        // Passing 0 above excludes nobody, as no listed process has that id. With several matches,
        // the directory's order decides.
        if (!found.empty()) next = found.front();
        return next != 0;
      },
      timeout);
  return next;
}

std::optional<int> Reap(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitUntil(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid && WIFEXITED(st)) code = WEXITSTATUS(st);
        // waitpid gives 0 while the child runs, so polling goes on; -1, as for a pid that is no
        // child, ends it. The result is empty after a timeout, an error or a death by signal.
        return r != 0;
      },
      timeout);
  return code;
}

}  // namespace cvl::e2e
