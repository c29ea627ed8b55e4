#pragma once
// The local asset origin: the shell's own pages, styles, scripts and artwork, and the
// offline page filled in per request. Everything else there is refused; nothing is
// read from the file system.
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "host/host.h"

namespace cvl::assets {

struct StaticRoute {
  std::string_view route;  // as requested, after normalisation
  std::string_view file;   // the built-in file
  std::string_view content_type;
};

// Routes served straight from built-in files.
const std::vector<StaticRoute>& StaticRoutes();

// A small template: "{{Name}}" stands for a field, everything else is kept as it is.
class PageTemplate {
 public:
  // Fails on an unclosed "{{" or a field not in `fields`.
  static Result<PageTemplate> Parse(std::string_view text, std::vector<std::string> fields);
  // Each field's value, in the order of the fields given to Parse, HTML-attribute escaped.
  Result<std::string> Render(const std::vector<std::string>& values) const;

 private:
  struct Piece {
    std::string text;
    int field = -1;  // index into the fields, or -1 for literal text
  };
  std::vector<Piece> pieces_;
  size_t fields_ = 0;
};

// How often the offline page asks whether the site answers again.
inline constexpr Duration kOfflineProbeInterval = std::chrono::seconds(5);

class FallbackAssets {
 public:
  // Parses the offline page's template; a failure is a build fault and must stop the
  // program at start. The probe interval is the page's; tests shorten it.
  static Result<FallbackAssets> New(std::string startOrigin,
                                    Duration probeInterval = kOfflineProbeInterval);

  // The handler for the window host's local asset origin. It answers every request
  // itself; `next` is never called.
  host::AssetHandler Middleware(host::AssetHandler next) const;
  host::AssetResponse Serve(const host::AssetRequest& request) const;

 private:
  FallbackAssets(std::string startOrigin, std::string probeMs, PageTemplate offline)
      : startOrigin_(std::move(startOrigin)),
        probeMs_(std::move(probeMs)),
        offline_(std::move(offline)) {}
  void serveOfflinePage(host::AssetResponse& response, const host::AssetRequest& request) const;

  std::string startOrigin_;
  std::string probeMs_;  // the probe interval in milliseconds, as the page reads it
  PageTemplate offline_;
};

// The request path as the routes see it: unescaped, rooted, cleaned of "." and "..",
// without repeated or trailing slashes, in small letters.
std::string NormalisePath(std::string_view raw);

// The first value of `key` in a raw query, unescaped; empty when absent.
std::string QueryValue(std::string_view rawQuery, std::string_view key);

// Escapes a text for use inside a quoted HTML attribute.
std::string EscapeAttribute(std::string_view text);

// `address` is the page at `path` on the local asset origin (query and fragment aside).
bool isPage(std::string_view address, std::string_view path);
// Both the frame's and the top-level document's address are that page.
bool IsShellPage(std::string_view origin, std::string_view topOrigin, std::string_view path);

}  // namespace cvl::assets
