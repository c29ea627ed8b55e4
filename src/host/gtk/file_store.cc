// The per-user key-value store: one JSON object per place, in a file of its own.
#include <cerrno>
#include <map>

#include "base/fs.h"
#include "base/json/json.h"
#include "base/json/write.h"
#include "base/mutex.h"
#include "base/url.h"
#include "host/gtk/gtk_host.h"

namespace cvl::host::gtk {

namespace {

// Places look like registry paths ("Software\\...\\Run"); every byte outside a small
// safe set is escaped, so a place can never name a file outside the folder.
std::string FileName(std::string_view place) {
  // The suffix is added after the encoding, so its dot and letters stay as they are whatever the
  // place holds.
  return PercentEncode(place) + ".json";
}

// Nothing is cached: each call reads the place's whole file again. mu_ is held across the read,
// the change and the write, so two threads sharing this object cannot undo each other's Set or
// Delete.
class FileStore final : public KeyValueStore {
 public:
  explicit FileStore(std::string folder) : folder_(std::move(folder)) {}

  Result<std::optional<std::string>> Get(std::string_view place, std::string_view key) override {
    MutexLock l(mu_);
    auto values = CVL_TRY(ReadLocked(place));
    auto it = values.find(std::string(key));
    // A key that is not there is a successful, empty result; errors are kept for a file that
    // cannot be read or parsed.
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
    // Deleting a key that is not there succeeds without a write, so it creates neither folder nor
    // file.
    if (values.erase(std::string(key)) == 0) return Ok();
    return WriteLocked(place, values);
  }

 private:
  using Values = std::map<std::string, std::string>;

  Result<Values> ReadLocked(std::string_view place) REQUIRES(mu_) {
    auto text = fs::ReadFile(folder_ + "/" + FileName(place));
    if (!text.ok()) {
      // Only a file that does not exist counts as empty. Any other read error goes back to the
      // caller, which keeps Set from replacing an unreadable file with one holding just the new
      // key.
      if (text.error().sys_errno() == ENOENT) return Values{};
      return text.error().Wrap("读配置值失败");
    }
    auto doc = json::Doc::Parse(*text);
    if (!doc.ok()) return doc.error().Wrap("配置值文件坏了");
    Values out;
    if (doc->root().kind != json::Kind::Object) return Error("配置值文件坏了：不是对象");
    doc->ForEachChild(doc->root(), [&](const json::Node& n) {
      // Members that are not strings are skipped, so the next write of this place leaves them out
      // of the file.
      if (n.kind == json::Kind::String) out[std::string(doc->key(n))] = std::string(doc->str(n));
    });
    return out;
  }

  Status WriteLocked(std::string_view place, const Values& values) REQUIRES(mu_) {
    // Only writing makes the folder, open to the owner alone; a read of a new place leaves the
    // disk untouched.
    if (Status made = fs::MkdirAll(folder_, 0700); !made.ok())
      return made.error().Wrap("建配置目录失败");
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : values) w.Key(k).String(v);
    w.EndObject();
    Status written = fs::WriteFileAtomically(folder_ + "/" + FileName(place), w.str());
    if (!written.ok()) return written.error().Wrap("写配置值失败");
    return Ok();
  }

  const std::string folder_;
  Mutex mu_;
};

}  // namespace

std::unique_ptr<KeyValueStore> NewFileStore(std::string folder) {
  return std::make_unique<FileStore>(std::move(folder));
}

}  // namespace cvl::host::gtk
