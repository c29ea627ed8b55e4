#pragma once
// The end-to-end harness: the demo site and the demo build of the shell as real
// processes on the test's X display, each shell with its own cache, config and
// runtime folders, and the X11 view of the shell's windows.
//
// Every wait is bounded by real time: these processes run real web engines.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvl::e2e {

using namespace std::chrono_literals;

// Polls `done` every 50 ms until it holds or `timeout` passed; returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);

// A child process with its output in files. The destructor ends it (SIGTERM, then
// SIGKILL after 10 s) if it still runs.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // `env` entries ("KEY=value") are added to, or replace, this process's environment.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& output_path);
  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the end; the exit code, or nullopt when it did not end in time or was
  // killed by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then the exit code as Wait gives it.
  std::optional<int> Stop(std::chrono::milliseconds timeout = 10s);
  // "running", "exit code N" or "killed by signal N", for failure messages.
  std::string Describe();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // raw wait status once reaped
};

// The demo site on 127.0.0.1 at the demo profile's port, with its second origin on
// 127.0.0.2.
class DemoSite {
 public:
  // Empty on success, else why the site did not come up. `args` go to the site after
  // its port.
  std::string Start(const std::string& work_dir, const std::vector<std::string>& args = {});
  std::string Origin() const;
  void Stop() { process_.Stop(); }

 private:
  Process process_;
};

// One shell: its own folders under a fresh temporary folder, so neither the user's
// data nor another test's running instance is touched.
class Shell {
 public:
  Shell();
  ~Shell();
  // Writes settings.json before the start: `main_path` as a one-time relaunch intent
  // (so the main window opens that page), release notes already seen.
  void PlanMainPath(const std::string& main_path, const std::string& intent = "foreground");
  // The program started, by default the demo build.
  void SetProgram(std::string path) { program_ = std::move(path); }
  // One more "KEY=value" for the program's environment (GDK_SCALE, for one).
  void AddEnv(std::string entry) { env_.push_back(std::move(entry)); }
  bool Start(const std::vector<std::string>& args = {});
  // Starts another process of the program with this shell's folders.
  bool StartSecond(Process& second, const std::vector<std::string>& args = {});
  Process& process() { return process_; }
  std::string DataFolder() const;
  std::string Log() const;
  // The shell.log records with this message, in order.
  std::vector<std::string> LogRecords(const std::string& msg) const;
  const std::string& root() const { return root_; }

 private:
  std::vector<std::string> Env() const;
  std::string program_ = CVL_E2E_SHELL;
  std::vector<std::string> env_;
  std::string root_;
  Process process_;
};

// The running children of `parent` whose process name (as /proc shows it, at most 15
// characters) is `name`, oldest first.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name);

// The value of `key=` in a log record (quoted values unquoted), or nullopt.
std::optional<std::string> LogValue(const std::string& record, const std::string& key);

// A top-level X11 window of a process.
struct XWindow {
  unsigned long id = 0;
  std::string role;   // WM_WINDOW_ROLE: the shell's window name
  std::string title;  // _NET_WM_NAME, else WM_NAME
  bool viewable = false;
};

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  bool ok() const { return display_ != nullptr; }
  std::vector<XWindow> WindowsOf(pid_t pid);
  std::optional<XWindow> Find(pid_t pid, const std::string& role);
  // Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
  bool RequestClose(unsigned long window);
  // Saves the window's pixels as PNG; empty on success, else why not.
  std::string Screenshot(unsigned long window, const std::string& png_path);
  // The window's pixels as the X server holds them, row by row, 0xRRGGBB each; empty
  // when they cannot be read.
  struct Image {
    int width = 0, height = 0;
    std::vector<unsigned long> rgb;
    unsigned long At(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
  };
  Image Pixels(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace cvl::e2e
