#pragma once
// Where a page's raw messages go. The controller of a window that speaks a protocol of
// its own registers the window's name when it is made; every other message is the
// bridge's. The application never looks at which window speaks which protocol.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace cvl::app {

class Routes {
 public:
  // Takes a message of its window, or declines it (false), and the default gets it.
  using Receiver = std::function<bool(const std::shared_ptr<host::Window>& window,
                                      std::string_view message,
                                      const std::optional<host::OriginInfo>& origin)>;
  using Default = std::function<void(const std::shared_ptr<host::Window>& window,
                                     std::string_view message,
                                     const std::optional<host::OriginInfo>& origin)>;

  explicit Routes(Default fallback) : default_(std::move(fallback)) {}

  // The messages of the window named `window` go to `receiver` first. Registered
  // before messages flow (start, before its gate opens) and never changed after.
  void Add(std::string window, Receiver receiver);
  void Deliver(const std::shared_ptr<host::Window>& window, std::string_view message,
               const std::optional<host::OriginInfo>& origin) const;

 private:
  const Default default_;
  std::map<std::string, Receiver, std::less<>> routes_;
};

}  // namespace cvl::app
