#pragma once
// A duration as the log writes it, one form for every delay and measurement.
#include <string>

#include "base/clock.h"

namespace cvl {

// "16.666666ms", "1.5s", "250µs", "2m0s", "1h0m0s", "0s", "-420ns": the largest unit
// up to seconds, then minutes and hours in front, decimals without trailing zeros.
std::string DurationText(Duration d);

}  // namespace cvl
