#pragma once
// One HTTP GET for the updater, with the limits that keep a hostile or broken server
// from holding it: redirects only within the origin, a time limit for the answer's
// headers, a low-speed abort and an overall deadline.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "host/selfupdate/statement.h"

namespace cvl::host::selfupdate {

struct FetchLimits {
  Duration header_timeout = 30s;        // from each request's start to its first header line
  std::int64_t low_speed_bytes = 1024;  // abort when slower than this many bytes a second...
  Duration low_speed_time = 60s;        // ...for this long
  Duration deadline = 1h;               // the whole fetch, redirects included
  bool allow_loopback_http = false;
  int max_redirects = 5;
};

// Takes each chunk of the body of the final answer; false stops the transfer (and the
// fetch fails with `Refused`'s text, when set).
using BodySink = std::function<bool(std::string_view chunk)>;

// GETs `url`, which must be on `origin` (and so must every redirect), passing the body
// of a 200 answer to `sink`. `refused` is the sink's reason when it stops.
Status Fetch(const CheckedUrl& url, std::string_view origin, const FetchLimits& limits,
             Clock& clock, const BodySink& sink, const std::string* refused);

}  // namespace cvl::host::selfupdate
