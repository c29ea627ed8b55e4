#pragma once
// System-wide shortcuts through the desktop's global-shortcut portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus), for Wayland sessions:
// there the shell runs through XWayland, and an X key grab sees keys only while one
// of its own windows has the focus. Each registered accelerator is one portal session
// with one shortcut whose preferred trigger is the accelerator; the desktop's answer
// decides whether it counts as registered. Without the portal, Available() says so and
// nothing is ever reported registered.
//
// The portal's requests are answered by a Response signal, which the GLib main loop of
// the UI thread delivers: Register and Unregister wait for it and must not be called
// on the UI thread.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "host/global_shortcuts.h"

namespace cvl::host::gtk {

class PortalShortcuts final : public GlobalShortcuts {
 public:
  // How long a request may wait for the desktop's answer (a desktop may ask the
  // person to confirm the binding first).
  static constexpr Duration kAnswerLimit = std::chrono::seconds(30);

  // `app_id` is announced to the portal's host registry (a program outside a sandbox
  // has no id the portal could find by itself); `description` names the shortcut in
  // the desktop's settings. Presses run on tasks of `tasks`.
  PortalShortcuts(Executor& tasks, Clock& clock, Logger* log, std::string app_id,
                  std::string description);
  ~PortalShortcuts() override;

  Status Available() override EXCLUDES(mu_);
  Status Register(std::string_view accelerator,
                  std::function<void(const ShortcutPress&)> on_press) override EXCLUDES(mu_);
  Status Unregister(std::string_view accelerator) override EXCLUDES(mu_);

 private:
  struct Binding {
    std::string session;  // the portal session's object path
    unsigned activated = 0;
  };
  Status connectLocked() REQUIRES(mu_);
  // Calls a portal method that answers through a request object and waits for its
  // Response: the results, or why there are none.
  Result<GVariant*> requestLocked(const char* method, const std::string& token,
                                  std::function<GVariant*(GVariantBuilder* options)> args)
      REQUIRES(mu_);
  void closeLocked(const Binding& b) REQUIRES(mu_);
  std::string nextToken() REQUIRES(mu_);

  Executor& tasks_;
  Clock& clock_;
  Logger* const log_;
  const std::string app_id_;
  const std::string description_;

  // Held across the portal's round trips: requests go one at a time.
  Mutex mu_;
  GDBusConnection* conn_ GUARDED_BY(mu_) = nullptr;
  bool announced_ GUARDED_BY(mu_) = false;
  bool present_ GUARDED_BY(mu_) = false;
  unsigned serial_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Binding, std::less<>> bindings_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::gtk
