/*
 * Answers requests for the local asset origin from files built into the program. Serve normalises
 * the path, turns away reserved paths and methods other than GET and HEAD, then either renders the
 * offline page or looks the path up in the static routes and reads the file behind it. The offline
 * template is parsed once in New and rendered per request, so the field order in New and the value
 * order in serveOfflinePage must stay the same. The page checks at the end of the path helpers
 * compare full addresses and take no part in serving.
 */
#include "assets/assets.h"

#include "assets/embedded.h"
#include "base/json/json.h"
#include "base/url.h"
#include "bridge/protocol/rules.h"

namespace cvl::assets {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

host::AssetResponse PlainError(int status, std::string_view text) {
  host::AssetResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kTextPlain);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(text);
  return r;
}

// Keeps the headers already set and replaces status and body with a plain-text error.
void FailInto(host::AssetResponse& r, int status, std::string_view text) {
  r.status = status;
  r.headers.emplace_back("Content-Type", kTextPlain);
  r.body = std::string(text);
}

// Matches whole segments: with root "/a", both "/a" and "/a/b" are under it but "/ab" is not. A
// path shorter than the root fails the first comparison, so the index in the second is in range.
bool IsUnder(std::string_view path, std::string_view root) {
  if (path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

// Routes must be written in small letters, because NormalisePath lowers the request path before
// the comparison in Serve. "/offline.html" is absent since it is rendered per request rather than
// copied from a file.
const std::vector<StaticRoute>& StaticRoutes() {
  static const std::vector<StaticRoute> routes = {
      {"/offline.css", "offline/offline.css", "text/css; charset=utf-8"},
      {"/offline.js", "offline/offline.js", "text/javascript; charset=utf-8"},
      {"/menu.html", "menu/menu.html", "text/html; charset=utf-8"},
      {"/menu.css", "menu/menu.css", "text/css; charset=utf-8"},
      {"/menu.js", "menu/menu.js", "text/javascript; charset=utf-8"},
      {"/tip.html", "tip/tip.html", "text/html; charset=utf-8"},
      {"/tip.css", "tip/tip.css", "text/css; charset=utf-8"},
      {"/tip.js", "tip/tip.js", "text/javascript; charset=utf-8"},
      {"/update.html", "update/update.html", "text/html; charset=utf-8"},
      {"/update.css", "update/update.css", "text/css; charset=utf-8"},
      {"/update.js", "update/update.js", "text/javascript; charset=utf-8"},
      {"/update-icon.png", "update/icon.png", "image/png"},
      {"/theme.css", "theme/theme.css", "text/css; charset=utf-8"},
      {"/shell.js", "theme/shell.js", "text/javascript; charset=utf-8"},
  };
  return routes;
}

// ---------------------------------------------------------------- template

Result<PageTemplate> PageTemplate::Parse(std::string_view text, std::vector<std::string> fields) {
  PageTemplate t;
  // Kept so that Render can insist on one value per field, which keeps every stored index within
  // its values.
  t.fields_ = fields.size();
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({std::string(text.substr(at)), -1});
      break;
    }
    if (open > at) t.pieces_.push_back({std::string(text.substr(at, open - at)), -1});
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Error("模板没有闭合的 {{");
    std::string_view name = text.substr(open + 2, close - open - 2);
    int index = -1;
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == name) index = static_cast<int>(i);
    if (index < 0) return Error("模板用了未知的字段：" + std::string(name));
    t.pieces_.push_back({std::string(), index});
    at = close + 2;
  }
  return t;
}

// Literal pieces are copied as they are; the values alone are escaped. A field used twice in the
// template is filled in twice.
Result<std::string> PageTemplate::Render(const std::vector<std::string>& values) const {
  if (values.size() != fields_) return Error("模板字段数不对");
  std::string out;
  for (const Piece& p : pieces_) {
    if (p.field < 0) {
      out += p.text;
    } else {
      out += EscapeAttribute(values[static_cast<size_t>(p.field)]);
    }
  }
  return out;
}

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b" becomes "a&lt;b". Bytes of multi-byte characters fall through to the default
// unchanged.
std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;  // NUL has no place in a document
      default:
        out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- paths

std::string NormalisePath(std::string_view raw) {
  std::string path;
  // A broken escape stays as written; no route contains "%", so it finds nothing.
  if (!PercentDecode(raw, path)) path.assign(raw);
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored, so the result cannot climb above
      // "/".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at the first "=", so "to=/a?b=c" gives "/a?b=c" for "to". An absent key and a key without
// a value both return an empty string.
std::string QueryValue(std::string_view rawQuery, std::string_view key) {
  std::string k, v;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!PercentDecode(rawKey, k, true) || k != key) continue;
    // A value that cannot be decoded is passed over, and a later pair with the same key may still
    // supply the result.
    if (!PercentDecode(rawValue, v, true)) continue;
    return v;
  }
  return std::string();
}

// The host is compared without regard to case, but the path must match exactly; it is not put
// through NormalisePath. Addresses that do not parse, are opaque or carry a user part are not the
// page.
bool isPage(std::string_view address, std::string_view path) {
  auto u = ParseUrl(address);
  if (!u.ok() || u->IsOpaque()) return false;
  return u->scheme == host::kAssetScheme && json::EqualFold(u->host, host::kAssetHost) &&
         !u->has_user && u->path == path;
}

// Checking both addresses means that a shell page framed inside another site's document does not
// pass.
bool IsShellPage(std::string_view origin, std::string_view topOrigin, std::string_view path) {
  return isPage(origin, path) && isPage(topOrigin, path);
}

// ---------------------------------------------------------------- handler

Result<FallbackAssets> FallbackAssets::New(std::string startOrigin, Duration probeInterval) {
  auto text = ReadBuiltIn("offline/offline.html");
  if (!text) return Error("读内置离线页：找不到 offline/offline.html");
  auto page = PageTemplate::Parse(*text, {"StartOrigin", "Target", "ProbeInterval"});
  if (!page.ok()) return page.error().Wrap("解析离线页模板");
  // The cast drops fractions of a millisecond: the default of 5 s becomes "5000", and anything
  // under 1 ms becomes "0".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(probeInterval).count();
  return FallbackAssets(std::move(startOrigin), std::to_string(ms), std::move(page).value());
}

host::AssetHandler FallbackAssets::Middleware(host::AssetHandler next) const {
  (void)next;  // every request to the local origin is answered here
  // The handler holds its own copy of the object, so it stays usable after the original is gone.
  return [self = *this](const host::AssetRequest& request) { return self.Serve(request); };
}

host::AssetResponse FallbackAssets::Serve(const host::AssetRequest& request) const {
  std::string path = NormalisePath(request.path);
  // Checked ahead of the method, so a reserved path answers 403 even to a POST.
  if (IsUnder(path, host::kReservedRuntimePath)) return PlainError(403, "forbidden");
  bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) return PlainError(405, "method not allowed");

  host::AssetResponse r;
  // These headers are set before the outcome is known, so 404 and 500 replies carry them too. The
  // policy starts from 'none' and lets the page's script connect to the start origin alone, which
  // its probing of the site depends on.
  r.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self'; connect-src " +
           startOrigin_ + "; base-uri 'none'; form-action 'none'"},
  };
  if (path == "/offline.html") {
    serveOfflinePage(r, request);
  } else {
    // Points into the static route table, which lives until the program ends.
    const StaticRoute* route = nullptr;
    for (const StaticRoute& s : StaticRoutes())
      if (s.route == path) route = &s;
    if (route == nullptr) {
      FailInto(r, 404, "404 page not found");
    } else if (auto file = ReadBuiltIn(route->file); !file) {
      FailInto(r, 500, "internal error");
    } else {
      r.headers.emplace_back("Content-Type", std::string(route->content_type));
      r.body.assign(*file);
    }
  }
  // HEAD takes the same steps as GET, so its status and headers agree with those of the GET reply,
  // and the body is dropped last.
  if (head) r.body.clear();
  return r;
}

void FallbackAssets::serveOfflinePage(host::AssetResponse& response,
                                      const host::AssetRequest& request) const {
  std::string target = QueryValue(request.query, "to");
  // The target comes from the request's query, so one that IsSitePath rejects is replaced by the
  // site's root instead of failing the page.
  if (!bridge::protocol::IsSitePath(target)) target = "/";
  // The order follows the field list in New: StartOrigin, Target, ProbeInterval.
  auto page = offline_.Render({startOrigin_, target, probeMs_});
  if (!page.ok()) {
    FailInto(response, 500, "internal error");
    return;
  }
  response.headers.emplace_back("Content-Type", std::string(kTextHtml));
  response.body = std::move(page).value();
}

}  // namespace cvl::assets
