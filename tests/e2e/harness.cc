/*
 * Runs programs as child processes and inspects them from outside, through their output files,
 * their log, /proc and the X server. Process does the forking, signalling and reaping; DemoSite,
 * Shell and the screenshot code run their programs through it. A Shell gives its program a private
 * set of folders through environment variables, so settings must be written and variables added
 * before it starts. Its process id then leads to its windows, which are matched by the id they
 * publish. Waits are polling loops built on one helper.
 */
#include "harness.h"

// Before X11, whose macros (None, Bool) break its declarations.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace cvl::e2e {
namespace fs = std::filesystem;

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. A call can therefore outlast the timeout by about 50 ms plus the
// time the condition itself takes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers can
// poll for files that do not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Process ---

Process::~Process() {
  if (pid_ > 0 && !status_) {
    Stop();
    // Only a child not yet reaped is ours to kill: a reaped id may belong to anyone.
    if (Running()) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
}

// True means only that the fork worked. If the program cannot be executed, the child ends with
// code 127, which shows up later through Wait or Describe. argv must not be empty, and its first
// entry must be a path, since execve does not search PATH. The argument and environment arrays are
// built before the fork because allocating memory in the child of a threaded process can deadlock.
bool Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& output_path) {
  // Maps each variable's name to its whole "KEY=value" text, so a later entry replaces an earlier
  // one: an inherited GDK_BACKEND=wayland gives way to GDK_BACKEND=x11 and the child sees one
  // value.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(v);

  // These arrays point into argv and env_strings, so neither may change before execve has read
  // them. Both end with a null pointer, as execve requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Appending keeps what an earlier run wrote to the same path. Close-on-exec drops this
  // descriptor in the new program, while the copies made by dup2 stay open as its stdout and
  // stderr.
  int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return false;
  }
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The test program's signal mask and dispositions must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  pid_ = pid;
  // Forgets the status of an earlier run; otherwise Running would report the new child as ended.
  status_.reset();
  return true;
}

// Also reaps the child once it has ended. The system hands out the status a single time, so it is
// kept in status_ for Wait, Stop, Describe and the destructor.
bool Process::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  // Zero means the child has not ended. An error from waitpid counts as not running and leaves
  // status_ empty.
  return r == 0;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // Running does the reaping, so status_ is filled as soon as the poll succeeds. After a timeout
  // the child is left alone and Wait may be called again.
  WaitUntil([this] { return !Running(); }, timeout);
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

std::optional<int> Process::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // Running comes first so that no signal goes to an id that was already reaped and may have been
  // reused.
  if (Running()) ::kill(pid_, SIGTERM);
  return Wait(timeout);
}

std::string Process::Describe() {
  if (Running()) return "running";
  if (!status_) return "not started";
  if (WIFEXITED(*status_)) return "exit code " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
  return "ended";
}

// --- DemoSite ---

namespace {

constexpr int kDemoPort = CVL_E2E_DEMO_PORT;

bool Accepts(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The port is probed before the launch, because a listener left from elsewhere would satisfy the
// check after it and the tests would talk to the wrong site.
std::string DemoSite::Start(const std::string& work_dir, const std::vector<std::string>& args) {
  if (Accepts("127.0.0.1", kDemoPort)) {
    return "something already listens on 127.0.0.1:" + std::to_string(kDemoPort) +
           " (a demo site started by scripts/run?); the demo build of the shell talks to that port";
  }
  std::string out = work_dir + "/demo-site.out";
  std::vector<std::string> argv{CVL_E2E_DEMO_SITE, "--port", std::to_string(kDemoPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!process_.Start(argv, {}, out)) {
    return "cannot start " + std::string(CVL_E2E_DEMO_SITE);
  }
  // Both addresses must accept, since the second one serves as the site's other origin.
  bool up = WaitUntil(
      [] { return Accepts("127.0.0.1", kDemoPort) && Accepts("127.0.0.2", kDemoPort); }, 10s);
  if (!up) return "the demo site did not come up: " + ReadFile(out);
  return "";
}

std::string DemoSite::Origin() const {
  return "http://127.0.0.1:" + std::to_string(kDemoPort);
}

// --- Shell ---

Shell::Shell() {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer; root_ then takes
  // its own copy of the result.
  std::string tmpl = (fs::temp_directory_path() / "cvl-e2e-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  root_ = made != nullptr ? made : "";
  for (const char* sub : {"cache", "config", "run"}) fs::create_directories(fs::path(root_) / sub);
  // A runtime folder must be accessible to its owner alone under the XDG rules, whatever the umask
  // left.
  fs::permissions(fs::path(root_) / "run", fs::perms::owner_all, fs::perm_options::replace);
}

Shell::~Shell() {
  // Stopped here rather than by the member's destructor, which runs after this body: the shell
  // could otherwise still be writing into the folder while it is removed.
  process_.Stop();
  // The folder stays when the test failed, for its shell.log; a passing run cleans up.
  // A shell of one test goes with that test's result; one shared by a suite with the run's.
  auto* unit = ::testing::UnitTest::GetInstance();
  bool failed = unit->current_test_info() != nullptr ? ::testing::Test::HasFailure()
                                                     : unit->failed_test_count() > 0;
  if (failed) {
    std::fprintf(stderr, "shell folders kept for a look: %s\n", root_.c_str());
  } else {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::vector<std::string> Shell::Env() const {
  std::vector<std::string> env{"XDG_CACHE_HOME=" + root_ + "/cache",
                               "XDG_CONFIG_HOME=" + root_ + "/config",
                               "XDG_DATA_HOME=" + root_ + "/data",
                               "XDG_RUNTIME_DIR=" + root_ + "/run",
                               "GDK_BACKEND=x11",
                               "NO_AT_BRIDGE=1"};
  // Added entries come last, and Process::Start keeps the last entry for a name, so AddEnv can
  // override the defaults above.
  env.insert(env.end(), env_.begin(), env_.end());
  return env;
}

std::string Shell::DataFolder() const {
  return root_ + "/cache/com.corvella.life";
}

// Both strings go into the JSON unescaped, so they must hold no quotes or backslashes. The
// temporary stream closes at the end of its statement, so the file is complete on return.
void Shell::PlanMainPath(const std::string& main_path, const std::string& intent) {
  fs::create_directories(DataFolder());
  std::ofstream(DataFolder() + "/settings.json")
      << R"({"release_notes_shown_version":"1.2.6","icon_refreshed_version":"1.2.6",)"
      << R"("relaunch":{"intent":")" << intent << R"(","main_path":")" << main_path << R"("}})";
}

bool Shell::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args.begin(), args.end());
  return process_.Start(argv, Env(), root_ + "/shell.out");
}

// The caller owns the second process and its lifetime; this shell's destructor stops only its own.
// The output goes to a separate file, so the two do not mix.
bool Shell::StartSecond(Process& second, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args.begin(), args.end());
  return second.Start(argv, Env(), root_ + "/second.out");
}

std::string Shell::Log() const {
  return ReadFile(DataFolder() + "/shell.log");
}

std::vector<std::string> Shell::LogRecords(const std::string& msg) const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  std::string needle = " msg=" + msg;
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(needle);
    if (at == std::string::npos) continue;
    size_t end = at + needle.size();
    // The message must end where the needle ends: asking for "start" does not return a record with
    // msg=started.
    if (end == line.size() || line[end] == ' ') out.push_back(line);
  }
  return out;
}

std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<std::pair<unsigned long long, pid_t>> found;  // start time, pid
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ..."; the name may hold spaces and parentheses.
    std::string stat = ReadFile(entry.path().string() + "/stat");
    // The first opening and the last closing parenthesis bound the name: "42 (a) b) S 7" gives "a)
    // b". A process that vanished during the scan reads as empty and is skipped here.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, field;
    long ppid = 0;
    rest >> state >> ppid;
    // A zombie has ended and only awaits reaping, so it does not count as running.
    if (ppid != parent || state == "Z") continue;
    // Field 22 of stat, the start time; fields 3 and 4 were read above.
    for (int i = 5; i < 22 && rest >> field; ++i) {
    }
    unsigned long long start = 0;
    rest >> start;
    found.emplace_back(start, static_cast<pid_t>(std::stoll(pid)));
  }
  // Pairs compare by start time first; children started in the same clock tick fall back to the
  // order of their ids.
  std::sort(found.begin(), found.end());
  std::vector<pid_t> out;
  for (auto& [start, pid] : found) out.push_back(pid);
  return out;
}

std::optional<std::string> LogValue(const std::string& record, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one: "id" does not find
  // "pid=". A key at the very start of a record is therefore not found.
  std::string needle = " " + key + "=";
  auto at = record.find(needle);
  if (at == std::string::npos) return std::nullopt;
  size_t p = at + needle.size();
  if (p < record.size() && record[p] == '"') {
    std::string v;
    for (++p; p < record.size() && record[p] != '"'; ++p) {
      // A backslash is dropped and the next character taken as it is, so an escaped quote does not
      // end the value, and \n yields the letter n.
      if (record[p] == '\\' && p + 1 < record.size()) ++p;
      v += record[p];
    }
    return v;
  }
  auto end = record.find(' ', p);
  return record.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

// --- XDisplay ---

namespace {

Display* D(void* d) {
  return static_cast<Display*>(d);
}

std::optional<std::string> TextProperty(Display* d, Window w, const char* name, const char* type) {
  Atom prop = XInternAtom(d, name, False);
  Atom want = XInternAtom(d, type, False);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 16384 bytes are read and a longer text is cut.
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, want, &actual, &format, &n, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string v(reinterpret_cast<char*>(data), n);
  XFree(data);
  if (actual != want) return std::nullopt;
  return v;
}

std::optional<long> CardinalProperty(Display* d, Window w, const char* name) {
  Atom prop = XInternAtom(d, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &actual, &format, &n, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  // Xlib delivers 32-bit items as an array of long, even where long has 64 bits. Without exactly
  // one item the result is -1, which matches no process id.
  long v = n == 1 ? *reinterpret_cast<long*>(data) : -1;
  XFree(data);
  return v;
}

// The shell creates and destroys windows while the tests look at the window tree, so
// a window can vanish between listing it and reading its properties. Xlib's default
// handler ends the process on such an error; a failed read is simply no answer here.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  // The handler is global to the process and stays in place after this object is gone.
  XSetErrorHandler(IgnoreXError);
}

XDisplay::~XDisplay() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

// Looks only at direct children of the root window and keeps those whose _NET_WM_PID equals the
// given id. The order is the stacking order, bottom first.
std::vector<XWindow> XDisplay::WindowsOf(pid_t pid) {
  std::vector<XWindow> out;
  if (display_ == nullptr) return out;
  Display* d = D(display_);
  XSync(d, False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    Window w = children[i];
    auto owner = CardinalProperty(d, w, "_NET_WM_PID");
    if (!owner || *owner != pid) continue;
    XWindow x;
    x.id = w;
    x.role = TextProperty(d, w, "WM_WINDOW_ROLE", "STRING").value_or("");
    x.title = TextProperty(d, w, "_NET_WM_NAME", "UTF8_STRING")
                  .value_or(TextProperty(d, w, "WM_NAME", "STRING").value_or(""));
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs)) x.viewable = attrs.map_state == IsViewable;
    out.push_back(std::move(x));
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::optional<XWindow> XDisplay::Find(pid_t pid, const std::string& role) {
  for (auto& w : WindowsOf(pid)) {
    if (w.role == role) return w;
  }
  return std::nullopt;
}

bool XDisplay::RequestClose(unsigned long window) {
  if (display_ == nullptr) return false;
  Display* d = D(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window. Success means the
  // request was sent, not that the window closed; the program decides that.
  bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XSync(d, False);
  return sent;
}

XDisplay::Image XDisplay::Pixels(unsigned long window) {
  Image out;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(D(display_), window, &a) || a.map_state != IsViewable) return out;
  XImage* img = XGetImage(D(display_), window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  // Each channel's place in a pixel, from the visual's masks.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    // An empty mask has no set bit, so the shift loop below would never end. Otherwise the value
    // is scaled to 0–255: with mask 0xf800 the maximum is 31, and 16 becomes 16 * 255 / 31 = 131.
    if (mask == 0) return 0ul;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    unsigned long v = (pixel & mask) >> shift, max = mask >> shift;
    return v * 255 / max;
  };
  out.width = a.width;
  out.height = a.height;
  out.rgb.reserve(static_cast<size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // Red, green and blue are packed as 0xRRGGBB: 26, 22, 19 becomes 0x1a1613.
      out.rgb.push_back(channel(p, img->red_mask) << 16 | channel(p, img->green_mask) << 8 |
                        channel(p, img->blue_mask));
    }
  }
  XDestroyImage(img);
  return out;
}

std::string XDisplay::Screenshot(unsigned long window, const std::string& png_path) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", window);
  Process import;
  if (!import.Start({"/usr/bin/import", "-window", id, png_path}, {}, png_path + ".out")) {
    return "cannot run /usr/bin/import (ImageMagick)";
  }
  // If the tool outlasts this wait, the destructor of the local Process ends it. Its output file
  // is removed only on success.
  auto code = import.Wait(30s);
  if (!code || *code != 0) return "import failed: " + ReadFile(png_path + ".out");
  std::error_code ec;
  fs::remove(png_path + ".out", ec);
  return "";
}

}  // namespace cvl::e2e
