/*
 * Places the quick-entry window and converts its place to and from the stored form. `QuickRect`
 * computes a fresh place from an anchor; `QuickPositionOf` and `RememberedQuickRect` are a pair,
 * the second undoing the first. Both ways of placing end in `fitInWorkArea`, so the window keeps
 * the work area margin whatever the anchor or stored place asks for.
 */
#include "placement/quick.h"

#include "placement/menu.h"

namespace cvl::placement {

Result<Rect> QuickRect(const Anchor& anchor, Rect ref, Size size,
                       const std::vector<Screen>& screens) {
  const Point c{ref.x + ref.width / 2, ref.y + ref.height / 2};
  const bool cursor = anchor == "cursor";
  // The pointer is the top left of `ref`, so its width and height must not shift the choice of
  // screen.
  const Screen& screen = screenAt(cursor ? Point{ref.x, ref.y} : c, screens);
  const double s = screen.scale;
  const Rect& wa = screen.work_area;
  const std::int64_t w = Px(static_cast<double>(size.width), s);
  const std::int64_t h = Px(static_cast<double>(size.height), s);
  std::int64_t x = 0, y = 0;
  if (cursor) {
    x = wa.x + (wa.width - w) / 2;
    y = wa.y + wa.height / 4;
  } else if (anchor == "ball") {
    const std::int64_t gap = Px(kQuickGap, s);
    // Opens toward the middle of the work area. For a ball at x 1856, 56 wide, on a 1920 px work
    // area at scale 1, a 400 px window goes to 1856 - 14 - 400 = 1442.
    x = c.x < wa.x + wa.width / 2 ? ref.x + ref.width + gap : ref.x - gap - w;
    y = c.y - h / 2;
  } else if (anchor == "last") {
    // `ref` is already in physical pixels, so only the size was scaled.
    x = ref.x;
    y = ref.y;
  } else {
    return Error("placement: 不认识的快捷框锚点 " + anchor);
  }
  return fitInWorkArea(x, y, w, h, screen);
}

settings::QuickPosition QuickPositionOf(Rect rect, const std::vector<Screen>& screens) {
  const Screen& screen = screenAt({rect.x + rect.width / 2, rect.y + rect.height / 2}, screens);
  return {screen.id, ToCss(static_cast<double>(rect.x - screen.work_area.x), screen.scale),
          ToCss(static_cast<double>(rect.y - screen.work_area.y), screen.scale)};
}

std::optional<Rect> RememberedQuickRect(const std::optional<settings::QuickPosition>& position,
                                        Size size, const std::vector<Screen>& screens) {
  if (!position) return std::nullopt;
  for (const Screen& screen : screens) {
    if (screen.id != position->screen_id) continue;
    const double s = screen.scale;
    const Rect& wa = screen.work_area;
    // Uses the screen's present work area and scale: a stored x of 100 is 150 px from the left at
    // scale 1.5.
    return fitInWorkArea(wa.x + Px(static_cast<double>(position->x), s),
                         wa.y + Px(static_cast<double>(position->y), s),
                         Px(static_cast<double>(size.width), s),
                         Px(static_cast<double>(size.height), s), screen);
  }
  return std::nullopt;
}

}  // namespace cvl::placement
