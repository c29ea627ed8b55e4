// The demo site as the update source: a folder published with tools/release/ and
// served by the site updates a program end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace cvl::testing {
namespace {

// Starts `argv` with standard output on a pipe; returns its id and the pipe's end.
pid_t Start(std::vector<std::string> argv, const std::vector<std::string>& env, int* out) {
  // A failed pipe or fork gives -1, and after a failed pipe `out` is left untouched.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // putenv keeps the pointer instead of copying, which works because `env` stays alive in the
    // child until execv takes over.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  *out = fds[0];
  return pid;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
// or an error returns what has arrived so far.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(DemoUpdateTest, TheDemoSiteServesAPublishedUpdateThatInstallsEndToEnd) {
  // The updater's descendants outlive it; as their subreaper, this process adopts them, so the
  // waitpid loop below can see them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ScratchDir dir;
  ScratchDir install;
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + (dir / "key.pem") +
                         " && openssl pkey -in " + (dir / "key.pem") + " -pubout -out " +
                         (dir / "key.pub"))
                            .c_str()),
            0);
  ASSERT_EQ(::mkdir((dir / "updates").c_str(), 0755), 0);
  int site_out = -1;
  // The site has to run before anything is published: with port 0 its address is known only from
  // the line it prints, and the publishing tool needs that origin.
  pid_t site = Start({CVL_DEMO_SITE, "--port", "0", "--updates", dir / "updates"}, {}, &site_out);
  std::string origin = ReadLine(site_out);  // "http://127.0.0.1:PORT/"
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
  // Drops the final slash, since the paths appended below begin with one.
  origin.pop_back();

  std::string publish = std::string(CVL_PUBLISH_DEMO_UPDATE) + " --key " + (dir / "key.pem") +
                        " --key-id demo-9 --program " + CVL_TINY_V2 + " --version 2.0.0 --folder " +
                        (dir / "updates") + " --origin " + origin + " > /dev/null";
  ASSERT_EQ(std::system(publish.c_str()), 0);

  std::string program = install / "app";
  // Works on a copy, because the update replaces the file at this path.
  ASSERT_EQ(std::system(("cp " + std::string(CVL_TINY_UPDATER) + " " + program).c_str()), 0);
  std::string said = dir / "said.txt";
  int ignored = -1;
  pid_t updater = Start({program, "update"},
                        {"TINY_MANIFEST=" + origin + "/download/desktop/update/linux-amd64.json",
                         "TINY_KEY=" + (dir / "key.pub"), "TINY_KEY_ID=demo-9", "TINY_OUT=" + said},
                        &ignored);
  // Every process but the site ends: the updater, its swap process, the new program.
  int updater_status = -1;
  bool swapped = false;  // the swap process ended, as the program it started
  // Runs until the updater has ended and, if it exited with 0, one more process has too. An
  // updater that failed leaves no swap to wait for, so its status alone ends the loop.
  while (updater_status == -1 ||
         (!swapped && WIFEXITED(updater_status) && WEXITSTATUS(updater_status) == 0)) {
    int status = 0;
    pid_t got = ::waitpid(-1, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == site) {
      ADD_FAILURE() << "the demo site ended";
      break;
    }
    if (got == updater) {
      updater_status = status;
    } else {
      // An id that is neither the site nor the updater belongs to an adopted descendant. It may be
      // reaped before the updater, which is why the two results are kept apart.
      swapped = true;
    }
  }
  ::kill(site, SIGTERM);
  ::waitpid(site, nullptr, 0);
  ::close(site_out);
  ::close(ignored);
  // If the loop broke off early, the initial -1 is still here; WIFEXITED is false for it, so the
  // test fails.
  EXPECT_TRUE(WIFEXITED(updater_status) && WEXITSTATUS(updater_status) == 0) << updater_status;
  EXPECT_EQ(ReadFileText(said), "2.0.0 " + program + " clean\n");
  EXPECT_EQ(ReadFileText(program), ReadFileText(CVL_TINY_V2));
}

}  // namespace
}  // namespace cvl::testing
