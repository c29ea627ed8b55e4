// settings.json: its exact text and its one-step replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"

#include <cerrno>
#include <cmath>
#include <random>
#include <string_view>

#include "base/json/write.h"
#include "settings/store.h"

namespace cvl::settings {

using fs::MkdirAll;
using fs::SysError;

namespace {

// Indented JSON in the layout of the settings file: two blanks per level, ": "
// after a key, one member per line.
class Indented {
 public:
  explicit Indented(std::string& out) : out_(out) {}

  void Begin() {
    out_ += '{';
    ++depth_;
    first_ = true;
  }
  void End() {
    --depth_;
    if (!first_) Line();
    out_ += '}';
    first_ = false;
  }
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    Line();
    json::AppendString(out_, k);
    out_ += ": ";
  }
  void String(std::string_view k, std::string_view v) {
    Key(k);
    json::AppendString(out_, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  void Int(std::string_view k, std::int64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void Double(std::string_view k, double v) {
    Key(k);
    if (!std::isfinite(v)) {
      failed_ = true;
      out_ += "null";
      return;
    }
    json::AppendDouble(out_, v);
  }
  void Null(std::string_view k) {
    Key(k);
    out_ += "null";
  }
  // Opens a nested record as the value of `k`.
  void BeginRecord(std::string_view k) {
    Key(k);
    Begin();
  }
  bool failed() const { return failed_; }

 private:
  void Line() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
  bool failed_ = false;
};

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::uint64_t RandomNumber() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

struct TempFile {
  int fd = -1;
  std::string path;
};

// A fresh file "settings-<digits>.tmp" in `dir`, readable by the owner alone.
Result<TempFile> CreateTemp(const std::string& dir) {
  int err = EEXIST;
  std::string name;
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    name = dir + "/settings-" + std::to_string(RandomNumber() % 10000000000ULL) + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    err = errno;
  }
  return SysError("open", name, err);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Fills the temporary file, flushes it to disk and closes it; the first failure counts.
Status FillAndClose(TempFile& tmp, std::string_view text) {
  Status st = WriteAll(tmp.fd, text, tmp.path);
  if (st.ok() && ::fsync(tmp.fd) != 0) st = SysError("sync", tmp.path, errno);
  int closed = ::close(tmp.fd);
  int close_err = errno;
  tmp.fd = -1;
  if (st.ok() && closed != 0) st = SysError("close", tmp.path, close_err);
  return st;
}

}  // namespace

Result<std::string> FileText(const Settings& s) {
  std::string out;
  Indented w(out);
  w.Begin();
  w.Bool("is_ball_visible", s.is_ball_visible);
  w.Bool("is_edge_autohide", s.is_edge_autohide);
  w.String("hotkey", s.hotkey);
  w.String("close_main_action", s.close_main_action);
  if (const auto& b = s.ball_position) {
    w.BeginRecord("ball_position");
    w.String("screen_id", b->screen_id);
    w.String("side", b->side);
    w.Double("ratio", b->ratio);
    w.Double("x_ratio", b->x_ratio);
    w.Bool("is_on_ground", b->is_on_ground);
    w.End();
  } else {
    w.Null("ball_position");
  }
  if (const auto& q = s.quick_position) {
    w.BeginRecord("quick_position");
    w.String("screen_id", q->screen_id);
    w.Int("x", q->x);
    w.Int("y", q->y);
    w.End();
  } else {
    w.Null("quick_position");
  }
  if (const auto& m = s.main_window) {
    w.BeginRecord("main_window");
    w.String("screen_id", m->screen_id);
    w.Int("x", m->x);
    w.Int("y", m->y);
    w.Int("width", m->width);
    w.Int("height", m->height);
    w.Bool("is_maximized", m->is_maximized);
    w.End();
  } else {
    w.Null("main_window");
  }
  w.Bool("has_seen_first_run_tip", s.has_seen_first_run_tip);
  w.Bool("has_seen_close_tip", s.has_seen_close_tip);
  if (const auto& r = s.relaunch) {
    w.BeginRecord("relaunch");
    w.String("intent", r->intent);
    w.String("main_path", r->main_path);
    w.End();
  } else {
    w.Null("relaunch");
  }
  w.String("icon_refreshed_version", s.icon_refreshed_version);
  w.String("release_notes_shown_version", s.release_notes_shown_version);
  w.End();
  if (w.failed()) return Error("json: unsupported value: NaN or infinity");
  return out;
}

Status WriteAtomically(const std::string& path, const Settings& s) {
  auto text = FileText(s);
  if (!text.ok()) return text.error().Wrap("写设置文件");

  const std::string dir = FolderOf(path);
  if (Status st = MkdirAll(dir, 0700); !st.ok()) return st.error().Wrap("建设置目录");

  auto tmp = CreateTemp(dir);
  if (!tmp.ok()) return tmp.error().Wrap("建设置临时文件");

  Status st = FillAndClose(*tmp, *text);
  if (st.ok() && ::rename(tmp->path.c_str(), path.c_str()) != 0) {
    st = SysError("rename", tmp->path + " " + path, errno);
  }
  if (!st.ok()) {
    ::unlink(tmp->path.c_str());
    return st.error().Wrap("写设置文件");
  }

  // The rename is only durable once the folder's entry is on disk. The new file is
  // already in place, so a failure here is not the caller's to handle.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace cvl::settings
