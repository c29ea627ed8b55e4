/*
 * Runs a GET as a chain of single requests, following redirects itself so that each new address is
 * checked before it is asked. Each hop gets a fresh curl handle and a fresh Transfer, through
 * which the callbacks see the clock and the sink and leave word of why they stopped. The overall
 * deadline is measured from the first hop, while the wait for headers starts anew with each. After
 * a transfer, the callbacks' own reasons are looked at before curl's error code.
 */
#include "host/selfupdate/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace cvl::host::selfupdate {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What one request's callbacks share.
struct Transfer {
  Clock* clock = nullptr;
  MonoTime started{};
  Duration header_timeout{};
  bool got_header = false;
  bool headers_late = false;
  bool sink_stopped = false;
  long status = 0;
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::size_t discarded = 0;  // body bytes of an answer that is not the final one
};

// Any header line ends the header wait that OnProgress watches. Returning the full length tells
// curl to go on.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->got_header = true;
  (void)data;
  return size * n;
}

// Only the body of a 200 reaches the sink. Returning 0 for a chunk makes curl end with
// CURLE_WRITE_ERROR; sink_stopped tells Fetch that the sink asked for it.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // The body of a redirect or an error answer is read only a little way, then dropped.
    t->discarded += len;
    return t->discarded > 64 * 1024 ? 0 : len;
  }
  if (!(*t->sink)(std::string_view(data, len))) {
    t->sink_stopped = true;
    return 0;
  }
  return len;
}

// Curl calls this from time to time even when no data moves, so a silent server is noticed. A
// non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->got_header && t->clock->Monotonic() - t->started > t->header_timeout) {
    t->headers_late = true;
    return 1;
  }
  return 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Curl takes 0 as "no limit of yours" for its timeouts, so a remainder below a millisecond, say
// 400 µs, is rounded up to 1.
long Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

}  // namespace

Status Fetch(const CheckedUrl& first, std::string_view origin, const FetchLimits& limits,
             Clock& clock, const BodySink& sink, const std::string* refused) {
  GlobalInit();
  const MonoTime begun = clock.Monotonic();
  CheckedUrl url = first;
  for (int hop = 0;; ++hop) {
    if (url.origin != origin) return Error("更新地址不在更新源上");
    CVL_TRY_STATUS(CheckScheme(url, limits.allow_loopback_http));
    // What is left of the whole fetch: with an hour allowed and 50 minutes spent on earlier hops,
    // this request gets 10.
    Duration left = limits.deadline - (clock.Monotonic() - begun);
    if (left <= Duration::zero()) return Error("下载超时");

    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return Error("网络库初始化失败");
    CURL* c = curl.get();
    Transfer t;
    t.clock = &clock;
    t.started = clock.Monotonic();
    t.header_timeout = limits.header_timeout;
    t.curl = c;
    t.sink = &sink;
    const char* protocols = limits.allow_loopback_http ? "http,https" : "https";
    // Every option must hold: a request made with one refused would run on defaults.
    CURLcode set = CURLE_OK;
    // Keeps the first failure and skips the options after it. curl_easy_setopt is variadic, so
    // numbers must be passed as long, hence the 0L and the casts.
    auto option = [&set, c](CURLoption o, auto value) {
      if (set == CURLE_OK) set = curl_easy_setopt(c, o, value);
    };
    option(CURLOPT_URL, url.text.c_str());
    option(CURLOPT_PROTOCOLS_STR, protocols);
    option(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    option(CURLOPT_FOLLOWLOCATION, 0L);
    // Certificate and host name are checked whatever the library's defaults are.
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_NOPROXY, limits.allow_loopback_http ? "127.0.0.1,localhost" : "");
    // Null asks for no compression and no decoding, so the sink gets the bytes as the server sent
    // them.
    option(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    option(CURLOPT_USERAGENT, "corvella-desktop-updater");
    option(CURLOPT_CONNECTTIMEOUT_MS, Millis(limits.header_timeout));
    option(CURLOPT_TIMEOUT_MS, Millis(left));
    option(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes));
    option(
        CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(limits.low_speed_time).count())));
    option(CURLOPT_HEADERFUNCTION, OnHeader);
    option(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    option(CURLOPT_WRITEFUNCTION, OnBody);
    option(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    option(CURLOPT_XFERINFOFUNCTION, OnProgress);
    option(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    // Without this curl never calls OnProgress, and the header timeout would not work.
    option(CURLOPT_NOPROGRESS, 0L);
    if (set != CURLE_OK) {
      return Error(std::string("网络库不接受更新下载的设置：") + curl_easy_strerror(set));
    }

    CURLcode rc = curl_easy_perform(c);
    if (t.sink_stopped) return Error(refused ? *refused : std::string("下载被中止"));
    if (t.headers_late) return Error("更新服务器迟迟不答");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Both the overall deadline and the low-speed abort end here.
      return Error(std::string("下载超时或太慢：") + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // On a redirect a write error is OnBody cutting off a long body, not a failed transfer.
    if (rc != CURLE_OK && !(redirect && rc == CURLE_WRITE_ERROR)) {
      return Error(std::string("下载失败：") + curl_easy_strerror(rc));
    }
    if (status == 200) return Ok();
    if (!redirect) return Error("更新服务器答 " + std::to_string(status));
    // With max_redirects 5, hops 0 to 4 may redirect and hop 5 may not: six requests at most.
    if (hop >= limits.max_redirects) return Error("更新地址转向太多次");
    // Curl makes the address absolute, so a relative Location works too. The text belongs to this
    // hop's handle, which is freed when the loop goes round.
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return Error("更新服务器的转向没有去处");
    auto next = CheckUrl(location);
    if (!next.ok()) return Error("更新服务器转向了格式不对的网址");
    if (next->origin != origin) return Error("更新服务器转向了别的源");
    url = std::move(*next);
  }
}

}  // namespace cvl::host::selfupdate
