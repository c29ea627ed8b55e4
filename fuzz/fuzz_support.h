#pragma once
// Shared pieces of the fuzz targets: handlers that accept every command, and a check
// that a fuzz invariant holds (abort on failure, so the fuzzer reports it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/protocol/commands.h"

namespace cvl::fuzz {

#define CVL_FUZZ_CHECK(cond)                                                        \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

template <class A>
bridge::protocol::Handler<A> Accept() {
  return [](const std::string&, const A&) -> Result<bridge::protocol::Body> {
    return bridge::protocol::Body::Null();
  };
}

inline bridge::protocol::Handlers AcceptAll() {
  using namespace bridge::protocol;
  Handlers h;
  h.hello = Accept<HelloArgs>();
  h.bye = Accept<NoArgs>();
  h.title_set = Accept<TitleSetArgs>();
  h.page_state = Accept<PageStateArgs>();
  h.window_open = Accept<WindowOpenArgs>();
  h.browser_open = Accept<BrowserOpenArgs>();
  h.main_open = Accept<MainOpenArgs>();
  h.quick_show = Accept<QuickShowArgs>();
  h.quick_hide = Accept<QuickHideArgs>();
  h.quick_held = Accept<QuickHeldArgs>();
  h.quick_resize = Accept<QuickResizeArgs>();
  h.bubble_show = Accept<BubbleShowArgs>();
  h.ball_status = Accept<BallStatusArgs>();
  h.ball_surface = Accept<BallSurfaceArgs>();
  h.ball_menu = Accept<BallMenuArgs>();
  h.ball_pet = Accept<BallPetArgs>();
  h.notify_show = Accept<NotifyShowArgs>();
  h.tip_dismiss = Accept<TipDismissArgs>();
  h.settings_change = Accept<SettingsChangeArgs>();
  h.update_check = Accept<NoArgs>();
  h.update_install = Accept<NoArgs>();
  h.window_minimise = Accept<NoArgs>();
  h.window_toggle_maximise = Accept<NoArgs>();
  h.window_close = Accept<NoArgs>();
  return h;
}

}  // namespace cvl::fuzz
