/*
 * Places fixed-size cards on the screen of a given point. `cardSize` picks the screen and works
 * out the window size, `TipRect` and `DialogRect` differ only in the corner they compute from it,
 * and `clipped` cuts the window and finds the card's offset.
 */
#include "placement/tip.h"

#include "placement/menu.h"

namespace cvl::placement {

namespace {

struct CardSize {
  const Screen* screen;
  std::int64_t w, h;
};

CardSize cardSize(Point at, std::int64_t width, std::int64_t height,
                  const std::vector<Screen>& screens) {
  const Screen& screen = screenAt(at, screens);
  const std::int64_t p = Px(kPopupMargin, screen.scale);
  return {&screen, Px(static_cast<double>(width), screen.scale) + 2 * p,
          Px(static_cast<double>(height), screen.scale) + 2 * p};
}

// The card's window cut to the work area, with the card's offset inside what is left.
CardPlacement clipped(const CardSize& c, std::int64_t x, std::int64_t y) {
  const double s = c.screen->scale;
  const std::int64_t p = Px(kPopupMargin, s);
  const Rect window = clipToWorkArea({x, y, c.w, c.h}, *c.screen);
  // An uncut window gives the plain margin; one starting 5 px left of the work area at scale 1
  // gives 15 instead of 20.
  return {window, {ToCss(static_cast<double>(x + p - window.x), s),
                   ToCss(static_cast<double>(y + p - window.y), s)}};
}

}  // namespace

CardPlacement TipRect(Point at, std::int64_t width, std::int64_t height,
                      const std::vector<Screen>& screens) {
  const CardSize c = cardSize(at, width, height, screens);
  const Rect& wa = c.screen->work_area;
  // The window meets the corner, so the card itself stays one popup margin away from both edges.
  return clipped(c, wa.x + wa.width - c.w, wa.y + wa.height - c.h);
}

CardPlacement DialogRect(Point at, std::int64_t width, std::int64_t height,
                         const std::vector<Screen>& screens) {
  const CardSize c = cardSize(at, width, height, screens);
  const Rect& wa = c.screen->work_area;
  return clipped(c, wa.x + (wa.width - c.w) / 2, wa.y + (wa.height - c.h) / 2);
}

}  // namespace cvl::placement
