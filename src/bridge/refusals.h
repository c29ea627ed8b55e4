#pragma once
// The log records of refused page messages, bounded: a page that keeps sending what
// the bridge refuses must not fill the log and rotate away everything before it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace cvl::bridge {

// Per window and kind of refusal, the first kRefusalBurst refusals of a minute get a
// record each; the rest of the minute is counted and written as one record when the
// minute ends. A minute that follows a counted one writes only its count, so a steady
// flood costs one record a minute; after a quiet minute a refusal is written again.
inline constexpr int kRefusalBurst = 10;
inline constexpr Duration kRefusalMinute = std::chrono::seconds(60);
// Addresses are the page's to choose and can be very long; a record keeps their start.
inline constexpr std::size_t kLoggedAddressBytes = 256;

// The start of `text` up to `max` bytes, cut at a character boundary, with "…" when
// something was cut.
std::string Shortened(std::string_view text, std::size_t max);

class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
 public:
  // Without a clock every refusal gets its record.
  static std::shared_ptr<RefusalLog> New(Logger* log, Clock* clock);

  // Whether this refusal gets a record of its own; if not, it is counted. `kind` is
  // the refusal's reason without its details.
  bool Admit(const std::string& window, const std::string& kind) EXCLUDES(mu_);
  // A window that is gone: its tallies go with it.
  void Forget(const std::string& window) EXCLUDES(mu_);

 private:
  RefusalLog(Logger* log, Clock* clock) : log_(log), clock_(clock) {}
  using Key = std::pair<std::string, std::string>;  // window, kind
  struct Tally {
    MonoTime minuteEnd{};
    int written = 0;
    int allowance = kRefusalBurst;
    std::int64_t counted = 0;
    std::unique_ptr<Timer> closing;
  };
  void closeMinute(const Key& key) EXCLUDES(mu_);

  Logger* const log_;
  Clock* const clock_;
  Mutex mu_;
  std::map<Key, Tally> tallies_ GUARDED_BY(mu_);
};

}  // namespace cvl::bridge
