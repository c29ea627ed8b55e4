/*
 * Turns a requested popup place into rectangles that stay on one screen's work area. `MenuRect`
 * picks the screen, scales the page's CSS sizes to physical pixels, places the main panel and then
 * the submenu beside it, joins the two into one window and converts the panel offsets back to CSS
 * pixels. Panels go through `fitInWorkArea`, which moves them; the window around them goes through
 * `clipToWorkArea`, which only cuts.
 */
#include "placement/menu.h"

#include <algorithm>

namespace cvl::placement {

Rect fitInWorkArea(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                   const Screen& screen) {
  const Rect& wa = screen.work_area;
  const std::int64_t m = Px(kWorkAreaMargin, screen.scale);
  width = std::min(width, wa.width - 2 * m);
  height = std::min(height, wa.height - 2 * m);
  // The upper limit is applied first and the margin last, so the left and top margins win when
  // both cannot hold. With a work area 0 to 1920 at scale 1, x 1800 and width 300 give min(1800,
  // 1608) = 1608.
  x = std::max(wa.x + m, std::min(x, wa.x + wa.width - m - width));
  y = std::max(wa.y + m, std::min(y, wa.y + wa.height - m - height));
  return {x, y, width, height};
}

Rect clipToWorkArea(Rect window, const Screen& screen) {
  const Rect& wa = screen.work_area;
  const std::int64_t left = std::max(window.x, wa.x);
  const std::int64_t top = std::max(window.y, wa.y);
  const std::int64_t right = std::min(window.x + window.width, wa.x + wa.width);
  const std::int64_t bottom = std::min(window.y + window.height, wa.y + wa.height);
  // A window wholly outside the work area would give a negative size here; it comes out as zero.
  return {left, top, std::max<std::int64_t>(right - left, 0),
          std::max<std::int64_t>(bottom - top, 0)};
}

MenuPlacement MenuRect(Point at, std::int64_t mainWidth, std::int64_t mainHeight,
                       std::int64_t subWidth, std::int64_t subHeight, std::int64_t subTop,
                       const std::vector<Screen>& screens) {
  const Screen& screen = screenAt(at, screens);
  const double s = screen.scale;
  const Rect& wa = screen.work_area;

  const std::int64_t mw = Px(static_cast<double>(mainWidth), s);
  const std::int64_t mh = Px(static_cast<double>(mainHeight), s);
  // The flip tests the bare edge, not the margin; the fit below adds that. In a work area 0 to
  // 1920, a 200 px panel at 1800 flips to 1600, while one at 1715 stays right and is pulled back
  // to 1708.
  const std::int64_t x = at.x + mw > wa.x + wa.width ? at.x - mw : at.x;
  const std::int64_t y = at.y + mh > wa.y + wa.height ? at.y - mh : at.y;
  const Rect main = fitInWorkArea(x, y, mw, mh, screen);

  std::int64_t left = main.x, top = main.y, width = main.width, height = main.height;
  const bool has_sub = subWidth >= 1 && subHeight >= 1;
  Rect sub;
  if (has_sub) {
    const std::int64_t sw = Px(static_cast<double>(subWidth), s);
    const std::int64_t sh = Px(static_cast<double>(subHeight), s);
    const std::int64_t st = Px(static_cast<double>(subTop), s);
    const std::int64_t right = main.x + main.width;
    // Starts from the fitted main panel, so the submenu follows it if it was moved or cut.
    const std::int64_t sx = right + sw > wa.x + wa.width ? main.x - sw : right;
    sub = fitInWorkArea(sx, main.y + st, sw, sh, screen);
    left = std::min(sub.x, main.x);
    top = std::min(sub.y, main.y);
    // Needs the new `left`: the size is the far edge of both panels less the joined near edge.
    width = std::max(right, sub.x + sub.width) - left;
    height = std::max(main.y + main.height, sub.y + sub.height) - top;
  }

  const std::int64_t p = Px(kPopupMargin, s);
  MenuPlacement out;
  out.window = clipToWorkArea({left - p, top - p, width + 2 * p, height + 2 * p}, screen);
  // Offsets count from the cut window. With main.x 12 at scale 1 the window would start at -8 but
  // is cut to 0, so main_x is 12, not 20.
  left = out.window.x;
  top = out.window.y;
  out.main_x = ToCss(static_cast<double>(main.x - left), s);
  out.main_y = ToCss(static_cast<double>(main.y - top), s);
  if (has_sub) {
    out.sub_x = ToCss(static_cast<double>(sub.x - left), s);
    out.sub_y = ToCss(static_cast<double>(sub.y - top), s);
  }
  return out;
}

}  // namespace cvl::placement
