#pragma once
// The texts the tray shows: its tooltip and the line about a download in progress,
// which the menu shows too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/protocol/commands.h"
#include "bridge/status.h"

namespace cvl::tray {

// "正在下载新版 1.2.7（42%）", "正在下载新版…", "正在校验新版 1.2.7…"; empty in
// every phase but "downloading" and "verifying". `message` is not shown.
std::string updateProgressLabel(std::string_view phase, std::string_view version,
                                std::optional<std::int64_t> progress, std::string_view message);

// The name and version, today's task counts while the ball page reports them, and
// the download line, one per line.
std::string trayTooltip(std::string_view appName, const bridge::Snapshot& snapshot,
                        const bridge::protocol::BallStatusArgs& report);

// Only these modes carry the day's task counts.
bool modeHasCounts(std::string_view mode);

}  // namespace cvl::tray
