#pragma once
// An input region's shapes as whole-pixel rectangles, the form window systems take.
#include <vector>

#include "base/geometry.h"
#include "host/host.h"

namespace cvl::host {

// Every pixel that a shape covers even in part belongs to the region: a click on the
// rim of a shape is never lost. Circles become one rectangle per run of equal rows.
// Shapes with no area add nothing. Units are those of the shapes.
std::vector<Rect> InputRegionRects(const std::vector<InputShape>& shapes);

}  // namespace cvl::host
