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

}  // namespace

CardPlacement TipRect(Point at, std::int64_t width, std::int64_t height,
                      const std::vector<Screen>& screens) {
  const CardSize c = cardSize(at, width, height, screens);
  const Rect& wa = c.screen->work_area;
  return {{wa.x + wa.width - c.w, wa.y + wa.height - c.h, c.w, c.h}, {kPopupMargin, kPopupMargin}};
}

CardPlacement DialogRect(Point at, std::int64_t width, std::int64_t height,
                         const std::vector<Screen>& screens) {
  const CardSize c = cardSize(at, width, height, screens);
  const Rect& wa = c.screen->work_area;
  return {{wa.x + (wa.width - c.w) / 2, wa.y + (wa.height - c.h) / 2, c.w, c.h},
          {kPopupMargin, kPopupMargin}};
}

}  // namespace cvl::placement
