// settings.json: its exact text and its one-step replacement.
#include <cmath>
#include <string_view>

#include "base/fs.h"
#include "base/json/write.h"
#include "settings/store.h"

namespace cvl::settings {

namespace {

// Indented JSON in the layout of the settings file: two blanks per level, ": "
// after a key, one member per line.
class Indented {
 public:
  // Keeps a reference, so the string must outlive the writer.
  explicit Indented(std::string& out) : out_(out) {}

  void Begin() {
    out_ += '{';
    ++depth_;
    // The first member of the new record gets no comma before it.
    first_ = true;
  }
  void End() {
    // Depth drops before the line break so that the brace lines up with the record's own key. An
    // empty record skips the break and reads "{}".
    --depth_;
    if (!first_) Line();
    out_ += '}';
    // One flag serves all levels: the closed record is itself a member of the outer one, so the
    // next key there needs a comma.
    first_ = false;
  }
  void Key(std::string_view k) {
    // The comma is written ahead of the next member, so none trails the last one.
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
      // JSON has no NaN or infinity. The null only keeps the text well formed while writing goes
      // on; `FileText` checks the flag at the end and returns an error instead of the text.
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
    // At depth 2, inside a nested record, this is four blanks.
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
  bool failed_ = false;
};

}  // namespace

// Writes the keys in a fixed order. An absent optional record is written as null rather than left
// out, so the same top-level keys appear in every file.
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
  // The text is complete before the disk is touched, so a value that cannot be written leaves the
  // folder and the old file as they were.
  auto text = FileText(s);
  if (!text.ok()) return text.error().Wrap("写设置文件");

  // The folder must exist before the temporary file can be created; 0700 gives access to its owner
  // alone.
  if (Status st = fs::MkdirAll(fs::FolderOf(path), 0700); !st.ok())
    return st.error().Wrap("建设置目录");

  fs::AtomicWriteOptions options;
  options.temp_prefix = "settings-";
  fs::WriteStep failed_at{};
  Status st = fs::WriteFileAtomically(path, *text, options, &failed_at);
  if (!st.ok()) {
    // The step reported by the write picks the message, telling a failure to create the temporary
    // file from a later one.
    return st.error().Wrap(failed_at == fs::WriteStep::CreateTemp ? "建设置临时文件"
                                                                  : "写设置文件");
  }
  return Ok();
}

}  // namespace cvl::settings
