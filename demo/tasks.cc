/*
 * Answers the task requests as JSON from an in-memory list. `Handle` takes the lock once, charges
 * a token, checks host and origin, then lets `route` pick the operation, so the private methods
 * run with the lock already held and must not take it again. Bodies pass through `ParseBody` and
 * then the title checks, and the list changes only after the last check has passed. A refusal is
 * built as an ordinary response and handed back up, not thrown. `Add` fills the same list
 * directly, under the same title and size limits but without the token, host and origin checks.
 */
#include "tasks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/json/json.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace cvl::demo {
namespace {

ApiResponse Refuse(int status, std::string_view code, std::string_view message) {
  ApiResponse r;
  r.status = status;
  json::Writer w(r.body);
  w.BeginObject().Key("error").BeginObject();
  w.Key("code").String(code).Key("message").String(message);
  w.EndObject().EndObject();
  return r;
}

void WriteTask(json::Writer& w, const Task& t) {
  w.BeginObject();
  w.Key("id").Int(t.id).Key("title").String(t.title).Key("done").Bool(t.done);
  w.Key("created_at").Int(t.created_at);
  w.EndObject();
}

// HEAD gets the same answer as GET, body included.
bool IsGet(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// Covers the ASCII controls, DEL and U+0080 to U+009F. Tab and line breaks count here as well as
// in `IsBlank`, so they are trimmed at the ends of a title but refused inside it.
bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool IsBlank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000;
}

// Changes ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "application/json", with or without parameters such as a charset.
bool IsJsonType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  return Lower(media) == "application/json";
}

// A positive decimal id in its plain form; nullopt for anything else.
std::optional<std::int64_t> ParseId(std::string_view s) {
  // Eighteen digits always fit in 64 bits, so the parse below cannot overflow. Refusing a leading
  // zero leaves one spelling per id: "7" is accepted, "007" and "0" are not.
  if (s.empty() || s.size() > 18 || s[0] == '0') return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "12a" parses as 12 but stops at the "a".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The members a request body may carry; every other member is refused by name.
struct Body {
  // An unset optional means the member was absent, which lets a PATCH tell "leave as is" from a
  // new value.
  std::optional<std::string> title;
  std::optional<bool> done;
  bool title_garbled = false;  // the title's bytes were not valid UTF-8
};

// Parses a body that passed the size and type checks. On refusal, `refusal` is set.
std::optional<Body> ParseBody(std::string_view text, bool allow_done, ApiResponse& refusal) {
  auto doc = json::Doc::Parse(text);
  if (!doc.ok() || doc->root().kind != json::Kind::Object) {
    refusal = Refuse(400, "bad_json", "请求体要是一个 JSON 对象");
    return std::nullopt;
  }
  Body body;
  std::string unknown;
  std::string wrong;
  // A return inside the callback skips only that member, so the first fault of each sort is noted
  // and judged after the walk. If a member appears twice, the later valid value wins.
  doc->ForEachChild(doc->root(), [&](const json::Node& n) {
    std::string_view key = doc->key(n);
    if (key == "title") {
      if (n.kind != json::Kind::String) {
        if (wrong.empty()) wrong = "title";
        return;
      }
      body.title = std::string(doc->str(n));
      body.title_garbled = n.str_sanitized;
    } else if (key == "done" && allow_done) {
      if (n.kind != json::Kind::Bool) {
        if (wrong.empty()) wrong = "done";
        return;
      }
      body.done = n.boolean;
    } else if (unknown.empty()) {
      // Also reached by "done" when `allow_done` is false, so a POST that carries it is refused as
      // an unknown member.
      unknown = std::string(key);
    }
  });
  // Unknown members are reported ahead of wrong types: {"title":5,"x":1} is refused for "x".
  if (!unknown.empty()) {
    refusal = Refuse(400, "unknown_member", "不认识的字段：" + unknown);
    return std::nullopt;
  }
  if (!wrong.empty()) {
    refusal =
        Refuse(400, "bad_member", wrong == "title" ? "title 要是文字" : "done 要是 true 或 false");
    return std::nullopt;
  }
  return body;
}

// Both views point at string literals, so a fault may outlive the title it describes.
struct TitleFault {
  std::string_view code;
  std::string_view message;
};

// Returns the first fault, or nullopt for a good title. Validity comes first because trimming and
// counting both decode the text. The length is judged after the loop, so a control character
// anywhere is reported before excess length.
std::optional<TitleFault> CheckTitle(std::string_view title) {
  if (!utf8::IsValid(title)) return TitleFault{"bad_title", "标题里有无效的文字编码"};
  std::string_view t = TrimTitle(title);
  if (t.empty()) return TitleFault{"empty_title", "标题不能是空的"};
  size_t count = 0;
  for (size_t i = 0; i < t.size();) {
    auto [c, n] = utf8::Decode(t.substr(i));
    if (IsControl(c)) return TitleFault{"bad_title", "标题里不能有换行或控制字符"};
    i += n;
    // Counts code points, not bytes: 200 Chinese characters of three bytes each make 600 bytes and
    // still pass.
    ++count;
  }
  if (count > TaskList::kMaxTitle) return TitleFault{"title_too_long", "标题最多 200 个字"};
  return std::nullopt;
}

// Checks a new title; on success `out` holds it trimmed.
bool AcceptTitle(const Body& body, std::string& out, ApiResponse& refusal) {
  // The parser has already put U+FFFD where the bytes were not UTF-8.
  if (body.title_garbled) {
    refusal = Refuse(400, "bad_title", "标题里有无效的文字编码");
    return false;
  }
  // The caller must have made sure the title is present, since the optional is dereferenced here.
  if (auto fault = CheckTitle(*body.title)) {
    refusal = Refuse(400, fault->code, fault->message);
    return false;
  }
  out = std::string(TrimTitle(*body.title));
  return true;
}

}  // namespace

// Returns a view into the caller's text, valid only as long as that text is. A title of nothing
// but blanks gives an empty view.
std::string_view TrimTitle(std::string_view title) {
  auto blank_at_front = [](std::string_view s) -> size_t {
    auto [c, n] = utf8::Decode(s);
    return c != utf8::kInvalid && IsBlank(c) ? n : 0;
  };
  while (!title.empty()) {
    size_t n = blank_at_front(title);
    if (n == 0) break;
    title.remove_prefix(n);
  }
  while (!title.empty()) {
    char last = title.back();
    if (last == ' ' || last == '\t' || last == '\n' || last == '\r') {
      // The back is matched by bytes because UTF-8 decodes forwards. E3 is a lead byte, so in
      // valid text the three bytes of U+3000 cannot be the tail of another character.
      title.remove_suffix(1);
    } else if (title.size() >= 3 && title.substr(title.size() - 3) == "\xE3\x80\x80") {
      title.remove_suffix(3);
    } else {
      break;
    }
  }
  return title;
}

std::string TitleProblem(std::string_view title) {
  auto fault = CheckTitle(title);
  return fault ? std::string(fault->message) : std::string();
}

TaskList::TaskList(Clock& clock, std::string site_origin)
    : clock_(clock), site_origin_(std::move(site_origin)) {
  size_t scheme = site_origin_.find("://");
  host_ = scheme == std::string::npos ? site_origin_ : site_origin_.substr(scheme + 3);
  size_t colon = host_.rfind(':');
  localhost_ = "localhost" + (colon == std::string::npos ? std::string() : host_.substr(colon));
  MutexLock lock(mu_);
  refilled_at_ = clock_.Monotonic();
}

// Takes the lock itself, so it must not be called with the lock held. A refused title or a full
// list uses up no id.
bool TaskList::Add(const std::string& title, bool done) {
  if (!TitleProblem(title).empty()) return false;
  MutexLock lock(mu_);
  if (tasks_.size() >= kMaxTasks) return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch());
  tasks_.push_back(Task{next_id_++, std::string(TrimTitle(title)), done, ms.count()});
  return true;
}

// Returns a copy, so the caller can read it without the lock while requests go on changing the
// list.
std::vector<Task> TaskList::Tasks() {
  MutexLock lock(mu_);
  return tasks_;
}

// The lock is held from the token to the finished answer, so no other request can come between a
// check and the change it permits. The token is charged first, which means requests refused below
// also count against the rate.
ApiResponse TaskList::Handle(const ApiRequest& request) {
  MutexLock lock(mu_);
  if (!takeTokenLocked()) {
    ApiResponse r = Refuse(429, "too_many_requests", "请求太频繁，请稍后再试");
    r.retry_after = 1;
    return r;
  }
  // Another site's page, even under a name made to point here, must not reach the list.
  std::string host = Lower(request.host);
  if (host != host_ && host != localhost_) {
    return Refuse(403, "foreign_host", "只接受发给本站的请求");
  }
  // A browser names the page's origin on every request that could change something.
  if (!request.origin.empty() && request.origin != site_origin_ &&
      request.origin != "http://" + localhost_) {
    return Refuse(403, "foreign_origin", "只接受本站页面的请求");
  }
  return route(request);
}

// A token bucket: it starts with 60 and gains 20 a second, up to 60 again. From empty, 50 ms earns
// 0.05 * 20 = 1 token, enough for one request.
bool TaskList::takeTokenLocked() {
  MonoTime now = clock_.Monotonic();
  double seconds = std::chrono::duration<double>(now - refilled_at_).count();
  // When the clock has not advanced, the time mark stays and nothing is added.
  if (seconds > 0) {
    tokens_ = std::min(kBurst, tokens_ + seconds * kRefillPerSecond);
    refilled_at_ = now;
  }
  // A fraction below one is refused but kept, so it adds to the next refill.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

ApiResponse TaskList::route(const ApiRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  auto not_allowed = [&](std::string allow) {
    // The method is the client's text, so at most 16 bytes of it are echoed.
    ApiResponse r = Refuse(405, "method_not_allowed", "这个接口不支持 " + method.substr(0, 16));
    r.allow = std::move(allow);
    return r;
  };
  if (path == "/api/tasks") {
    if (IsGet(method)) return list();
    if (method == "POST") return add(request);
    return not_allowed("GET, POST");
  }
  if (path == "/api/tasks/summary") {
    if (IsGet(method)) return summary();
    return not_allowed("GET");
  }
  // Must precede the id prefix below, where "done" would fail to parse as an id and give 404.
  if (path == "/api/tasks/done") {
    if (method == "DELETE") return clearDone();
    return not_allowed("DELETE");
  }
  constexpr std::string_view kPrefix = "/api/tasks/";
  if (path.rfind(kPrefix, 0) == 0) {
    std::string_view rest = std::string_view(path).substr(kPrefix.size());
    if (rest.find('/') == std::string_view::npos) {
      auto id = ParseId(rest);
      // The id is judged before the method: a malformed id gives 404 whatever the method, while a
      // well-formed one with POST gives 405 even if no such task exists.
      if (!id) return Refuse(404, "no_such_task", "没有这条任务");
      if (!IsGet(method) && method != "PATCH" && method != "DELETE") {
        return not_allowed("GET, PATCH, DELETE");
      }
      return one(request, *id);
    }
  }
  return Refuse(404, "no_such_route", "没有这个接口");
}

ApiResponse TaskList::list() {
  ApiResponse r;
  json::Writer w(r.body);
  w.BeginObject().Key("tasks").BeginArray();
  for (const Task& t : tasks_) WriteTask(w, t);
  std::int64_t due = dueLocked();
  w.EndArray();
  w.Key("due").Int(due).Key("done").Int(static_cast<std::int64_t>(tasks_.size()) - due);
  w.Key("limit").Int(kMaxTasks).EndObject();
  return r;
}

ApiResponse TaskList::summary() {
  ApiResponse r;
  std::int64_t due = dueLocked();
  auto total = static_cast<std::int64_t>(tasks_.size());
  json::Writer w(r.body);
  w.BeginObject()
      .Key("due")
      .Int(due)
      .Key("done")
      .Int(total - due)
      .Key("total")
      .Int(total)
      .EndObject();
  return r;
}

ApiResponse TaskList::add(const ApiRequest& request) {
  // Size and type are checked before parsing, so an oversized body is never parsed.
  if (request.body.size() > kMaxBody) {
    return Refuse(413, "body_too_large", "请求体超过 4096 字节");
  }
  if (!IsJsonType(request.content_type)) {
    return Refuse(415, "not_json", "请求体要用 application/json");
  }
  ApiResponse refusal;
  auto body = ParseBody(request.body, /*allow_done=*/false, refusal);
  if (!body) return refusal;
  if (!body->title) return Refuse(400, "missing_title", "缺少标题 title");
  std::string title;
  if (!AcceptTitle(*body, title, refusal)) return refusal;
  if (tasks_.size() >= kMaxTasks) {
    return Refuse(409, "too_many_tasks", "今天的任务已经有 300 件了，先完成或删掉一些");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch());
  // The id is drawn only after every check, and ids are not reused after a removal.
  tasks_.push_back(Task{next_id_++, std::move(title), false, ms.count()});
  ApiResponse r;
  r.status = 201;
  json::Writer w(r.body);
  w.BeginObject().Key("task");
  WriteTask(w, tasks_.back());
  w.Key("due").Int(dueLocked()).EndObject();
  return r;
}

ApiResponse TaskList::one(const ApiRequest& request, std::int64_t id) {
  Task* task = findLocked(id);
  if (task == nullptr) return Refuse(404, "no_such_task", "没有这条任务");
  ApiResponse r;
  json::Writer w(r.body);
  if (IsGet(request.method)) {
    w.BeginObject().Key("task");
    WriteTask(w, *task);
    w.EndObject();
    return r;
  }
  if (request.method == "DELETE") {
    // The pointer's offset from the start of the vector is its index. After the erase `task` no
    // longer points at this task, so the answer uses `id`.
    tasks_.erase(tasks_.begin() + (task - tasks_.data()));
    w.BeginObject().Key("removed").Int(id).Key("due").Int(dueLocked()).EndObject();
    return r;
  }
  // PATCH
  if (request.body.size() > kMaxBody) {
    return Refuse(413, "body_too_large", "请求体超过 4096 字节");
  }
  if (!IsJsonType(request.content_type)) {
    return Refuse(415, "not_json", "请求体要用 application/json");
  }
  ApiResponse refusal;
  auto body = ParseBody(request.body, /*allow_done=*/true, refusal);
  if (!body) return refusal;
  if (!body->title && !body->done)
    return Refuse(400, "empty_change", "要改标题 title 或完成状态 done");
  std::string title;
  if (body->title && !AcceptTitle(*body, title, refusal)) return refusal;
  // Checked in full before anything changes: a refused request leaves the task as it was.
  if (body->title) task->title = std::move(title);
  if (body->done) task->done = *body->done;
  w.BeginObject().Key("task");
  WriteTask(w, *task);
  w.Key("due").Int(dueLocked()).EndObject();
  return r;
}

ApiResponse TaskList::clearDone() {
  // With nothing done this removes 0 and still answers 200.
  auto removed = std::erase_if(tasks_, [](const Task& t) { return t.done; });
  ApiResponse r;
  json::Writer w(r.body);
  w.BeginObject()
      .Key("removed")
      .Int(static_cast<std::int64_t>(removed))
      .Key("due")
      .Int(dueLocked())
      .EndObject();
  return r;
}

// The pointer goes stale once the vector grows or erases, so use it before either and under the
// same lock.
Task* TaskList::findLocked(std::int64_t id) {
  for (Task& t : tasks_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Counted afresh on each call, so there is no stored total to keep in step; callers that change
// the list must call it afterwards.
std::int64_t TaskList::dueLocked() const {
  return std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done; });
}

}  // namespace cvl::demo
