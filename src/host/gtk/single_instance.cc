// One running instance per user and key. The lock file decides who runs; the socket
// carries a later start's arguments to it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/json/json.h"
#include "base/json/write.h"
#include "base/thread_hints.h"
#include "host/gtk/gtk_host.h"

namespace cvl::host::gtk {

namespace {

constexpr size_t kMaxHandOver = 256 * 1024;

std::string SafeName(std::string_view key) {
  std::string out;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    out += ok ? c : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(0, "k");
  // Socket paths are short (108 bytes); a long key keeps a prefix and a hash.
  if (out.size() > 48) {
    std::size_t h = std::hash<std::string_view>{}(key);
    char buf[20];
    snprintf(buf, sizeof buf, "%016zx", h);
    out = out.substr(0, 30) + "-" + buf;
  }
  return out;
}

// A folder only this user can enter: the runtime folder, or /tmp/cvl-<uid>.
Result<std::string> PrivateFolder() {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/') {
    struct stat st {};
    if (stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
      return std::string(run);
  }
  std::string dir = "/tmp/cvl-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::FromErrno("建单实例目录失败", errno);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Error::FromErrno("查单实例目录失败", errno);
  // Someone else's folder (or a link planted there) must not receive our socket.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return Error("单实例目录不归本用户或权限过宽：" + dir);
  }
  return dir;
}

// Waits until `fd` is ready for `events`; false when `timeout` passes first or the
// wait fails.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

enum class HandOver { Done, Failed, NoAnswer };

// Hands `payload` to the running instance and waits until it has read everything (it
// closes then). Each wait for the other side is bounded: an instance that accepted the
// connection but hangs must not hold this start forever.
HandOver SendAndWait(int fd, std::string_view payload, std::chrono::milliseconds timeout) {
  while (!payload.empty()) {
    if (!WaitReady(fd, POLLOUT, timeout)) return HandOver::NoAnswer;
    ssize_t n = send(fd, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return HandOver::Failed;
    payload.remove_prefix(static_cast<size_t>(n));
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    if (!WaitReady(fd, POLLIN, timeout)) return HandOver::NoAnswer;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return HandOver::Done;  // closed (or reset) by the running instance
  }
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Encode(const std::vector<std::string>& args, const std::string& cwd) {
  json::Writer w;
  w.BeginObject().Key("args").BeginArray();
  for (const auto& a : args) w.String(a);
  w.EndArray().Key("cwd").String(cwd).EndObject();
  return w.str();
}

}  // namespace

Result<std::string> SingleInstance::SocketPath(std::string_view key) {
  std::string dir = CVL_TRY(PrivateFolder());
  return dir + "/corvella-" + SafeName(key) + ".sock";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(
    std::string_view key, const std::vector<std::string>& args, const std::string& cwd,
    Handler on_second, std::chrono::milliseconds answer_timeout) {
  std::string path = CVL_TRY(SocketPath(key));
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Error("单实例套接字路径太长：" + path);
  std::string lock_path = path + ".lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Error::FromErrno("打开单实例锁失败", errno);
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close(lock_fd);
    // Another instance holds the lock; it binds its socket right after taking it, so
    // a short wait covers the moment between the two.
    std::string payload = Encode(args, cwd);
    for (int attempt = 0; attempt < 50; ++attempt) {
      int fd = Connect(path);
      if (fd >= 0) {
        HandOver done = SendAndWait(fd, payload, answer_timeout);
        close(fd);
        if (done == HandOver::NoAnswer) {
          return Error(
              "已有实例在运行，但它 " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(answer_timeout).count()) +
              " 秒内没有收下启动参数，可能卡住了");
        }
        if (done == HandOver::Failed) return Error("把启动参数交给已运行的实例失败");
        return std::unique_ptr<SingleInstance>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return Error("已有实例在运行，但连不上它的套接字：" + path);
  }
  // We hold the lock: whatever socket file is there was left by a crashed instance.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    close(lock_fd);
    return Error::FromErrno("建单实例套接字失败", errno);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    int e = rc != 0 ? bind_errno : errno;
    close(fd);
    close(lock_fd);
    return Error::FromErrno("单实例套接字监听失败", e);
  }
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->listen_fd_ = fd;
  si->lock_fd_ = lock_fd;
  si->path_ = path;
  si->on_second_ = std::move(on_second);
  if (pipe2(si->wake_, O_CLOEXEC) != 0) return Error::FromErrno("建唤醒管道失败", errno);
  si->thread_ = std::thread([p = si.get()] {
    NameThisThread("cvl-instance");
    p->Serve();
  });
  return si;
}

SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) {
    char c = 'q';
    (void)!write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    unlink(path_.c_str());
    close(listen_fd_);
  }
  for (int f : wake_) {
    if (f >= 0) close(f);
  }
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock last, after the socket is gone
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only this user's processes may hand over arguments.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(c);
      continue;
    }
    std::string data;
    char buf[4096];
    bool ok = true;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) {  // a peer that stalls is dropped
        ok = false;
        break;
      }
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxHandOver) {
        ok = false;
        break;
      }
    }
    close(c);
    if (!ok) continue;
    auto doc = json::Doc::Parse(data);
    if (!doc.ok() || doc->root().kind != json::Kind::Object) continue;
    std::vector<std::string> args;
    std::string cwd;
    doc->ForEachChild(doc->root(), [&](const json::Node& n) {
      if (doc->key(n) == "cwd" && n.kind == json::Kind::String) cwd = std::string(doc->str(n));
      if (doc->key(n) == "args" && n.kind == json::Kind::Array) {
        doc->ForEachChild(n, [&](const json::Node& a) {
          if (a.kind == json::Kind::String) args.emplace_back(doc->str(a));
        });
      }
    });
    if (on_second_) on_second_(std::move(args), std::move(cwd));
  }
}

}  // namespace cvl::host::gtk
