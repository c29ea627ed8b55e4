/*
 * Succeeds makes a handler for one argument type that ignores its input, and AllBound puts one in
 * each slot it names. The record is returned by value, so a test can replace single slots in its
 * own copy without affecting other tests.
 */
#pragma once
// A handler record with every slot bound to a handler that succeeds with no body.
#include "bridge/protocol/commands.h"

namespace cvl::test_support {

template <class A>
bridge::protocol::Handler<A> Succeeds() {
  // The lambda captures nothing, so the handler stays valid after this call returns.
  return [](const std::string&, const A&) -> Result<bridge::protocol::Body> {
    return bridge::protocol::Body::Null();
  };
}

inline bridge::protocol::Handlers AllBound() {
  using namespace bridge::protocol;
  // The argument type has to match the slot, with NoArgs for commands that take none. A slot added
  // to the record needs its own line here to be bound.
  Handlers h;
  h.hello = Succeeds<HelloArgs>();
  h.bye = Succeeds<NoArgs>();
  h.title_set = Succeeds<TitleSetArgs>();
  h.page_state = Succeeds<PageStateArgs>();
  h.window_open = Succeeds<WindowOpenArgs>();
  h.browser_open = Succeeds<BrowserOpenArgs>();
  h.main_open = Succeeds<MainOpenArgs>();
  h.quick_show = Succeeds<QuickShowArgs>();
  h.quick_hide = Succeeds<QuickHideArgs>();
  h.quick_held = Succeeds<QuickHeldArgs>();
  h.quick_resize = Succeeds<QuickResizeArgs>();
  h.bubble_show = Succeeds<BubbleShowArgs>();
  h.ball_status = Succeeds<BallStatusArgs>();
  h.ball_surface = Succeeds<BallSurfaceArgs>();
  h.ball_menu = Succeeds<BallMenuArgs>();
  h.ball_pet = Succeeds<BallPetArgs>();
  h.notify_show = Succeeds<NotifyShowArgs>();
  h.tip_dismiss = Succeeds<TipDismissArgs>();
  h.settings_change = Succeeds<SettingsChangeArgs>();
  h.update_check = Succeeds<NoArgs>();
  h.update_install = Succeeds<NoArgs>();
  h.window_minimise = Succeeds<NoArgs>();
  h.window_toggle_maximise = Succeeds<NoArgs>();
  h.window_close = Succeeds<NoArgs>();
  return h;
}

}  // namespace cvl::test_support
