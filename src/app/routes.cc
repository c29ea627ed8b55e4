/*
 * Hands a page message to the receiver registered under its window's name, or to the default one
 * if there is none or it returns false.
 */
#include "app/routes.h"

namespace cvl::app {

void Routes::Add(std::string window, Receiver receiver) {
  routes_[std::move(window)] = std::move(receiver);
}

void Routes::Deliver(const std::shared_ptr<host::Window>& window, std::string_view message,
                     const std::optional<host::OriginInfo>& origin) const {
  if (auto it = routes_.find(window->name()); it != routes_.end()) {
    if (it->second(window, message, origin)) return;
  }
  default_(window, message, origin);
}

}  // namespace cvl::app
