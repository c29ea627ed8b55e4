/*
 * Turns logind's PrepareForSleep signal into calls of one callback, subscribing once the bus is
 * ready and unsubscribing in the destructor.
 */
#include "host/gtk/sleep_watch.h"

namespace cvl::host::gtk {

SleepWatch::SleepWatch(Bus& system, Logger* log, std::function<void(bool sleeping)> changed)
    : bus_(system) {
  // Bus callbacks hold only this weak reference, so one that runs after the destructor reset
  // `alive_` returns before it touches `this`.
  std::weak_ptr<bool> alive = alive_;
  bus_.WhenReady(
      [this, alive, changed = std::move(changed)] {
        if (alive.expired()) return;
        subscription_ = bus_.Subscribe(
            "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, [changed](const Variant& params) {
              // g_variant_get needs the exact type, so any other payload is dropped first.
              if (!g_variant_is_of_type(params.get(), G_VARIANT_TYPE("(b)"))) return;
              gboolean sleeping = FALSE;
              g_variant_get(params.get(), "(b)", &sleeping);
              changed(sleeping != FALSE);
            });
      },
      [alive, log](const Error& e) {
        if (alive.expired() || log == nullptr) return;
        log->Warn("连不上系统总线，收不到睡眠和唤醒", {{"error", e}});
      });
}

SleepWatch::~SleepWatch() {
  alive_.reset();
  if (subscription_ != 0) bus_.Unsubscribe(subscription_);
}

}  // namespace cvl::host::gtk
