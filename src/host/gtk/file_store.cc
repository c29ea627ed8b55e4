// The per-user key-value store: one JSON object per place, in a file of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/json/json.h"
#include "base/json/write.h"
#include "base/mutex.h"
#include "host/gtk/gtk_host.h"

namespace cvl::host::gtk {

namespace {

// Places look like registry paths ("Software\\...\\Run"); every byte outside a small
// safe set is escaped, so a place can never name a file outside the folder.
std::string FileName(std::string_view place) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : place) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (ok) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + ".json";
}

Status MakeFolders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::FromErrno("建配置目录失败", errno);
      }
    }
  }
  return Ok();
}

class FileStore final : public KeyValueStore {
 public:
  explicit FileStore(std::string folder) : folder_(std::move(folder)) {}

  Result<std::optional<std::string>> Get(std::string_view place, std::string_view key) override {
    MutexLock l(mu_);
    auto values = CVL_TRY(ReadLocked(place));
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Status Set(std::string_view place, std::string_view key, std::string_view value) override {
    MutexLock l(mu_);
    auto values = CVL_TRY(ReadLocked(place));
    values[std::string(key)] = std::string(value);
    return WriteLocked(place, values);
  }

  Status Delete(std::string_view place, std::string_view key) override {
    MutexLock l(mu_);
    auto values = CVL_TRY(ReadLocked(place));
    if (values.erase(std::string(key)) == 0) return Ok();
    return WriteLocked(place, values);
  }

 private:
  using Values = std::map<std::string, std::string>;

  Result<Values> ReadLocked(std::string_view place) REQUIRES(mu_) {
    std::string path = folder_ + "/" + FileName(place);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Values{};
      return Error::FromErrno("读配置值失败", errno);
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        return Error::FromErrno("读配置值失败", e);
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    auto doc = json::Doc::Parse(text);
    if (!doc.ok()) return doc.error().Wrap("配置值文件坏了");
    Values out;
    if (doc->root().kind != json::Kind::Object) return Error("配置值文件坏了：不是对象");
    doc->ForEachChild(doc->root(), [&](const json::Node& n) {
      if (n.kind == json::Kind::String) out[std::string(doc->key(n))] = std::string(doc->str(n));
    });
    return out;
  }

  Status WriteLocked(std::string_view place, const Values& values) REQUIRES(mu_) {
    CVL_TRY_STATUS(MakeFolders(folder_));
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : values) w.Key(k).String(v);
    w.EndObject();
    std::string path = folder_ + "/" + FileName(place);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::FromErrno("写配置值失败", errno);
    std::string_view data = w.str();
    while (!data.empty()) {
      ssize_t n = write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        return Error::FromErrno("写配置值失败", e);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      return Error::FromErrno("写配置值失败", e);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      return Error::FromErrno("写配置值失败", e);
    }
    return Ok();
  }

  const std::string folder_;
  Mutex mu_;
};

}  // namespace

std::unique_ptr<KeyValueStore> NewFileStore(std::string folder) {
  return std::make_unique<FileStore>(std::move(folder));
}

std::string ConfigFolder(std::string_view app_name) {
  std::string base;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home != nullptr ? home : "/tmp") + "/.config";
  }
  std::string name(app_name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "corvella";
  return base + "/" + name;
}

}  // namespace cvl::host::gtk
