#pragma once
// Fitting the main window's configured geometry to the primary monitor's work area, or to every
// monitor's where the display names no primary.

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/app_context.hpp"

namespace corv {

struct MonitorWorkArea {
    double scale = 1;  // the monitor's dots per inch divided by 96
    std::int32_t x = 0, y = 0;          // physical pixels
    std::uint32_t width = 0, height = 0;  // physical pixels
};

// What a display reports of its monitors: the work area of the one it names as primary, when it
// names one, and every monitor's work area in the display's own order.
struct DisplayMonitors {
    std::optional<MonitorWorkArea> primary;
    std::vector<MonitorWorkArea> all;
};

// The work area the main window is fitted to: the primary monitor's; on a display that names no
// primary (a Wayland session never names one, and places the window itself), one that fits every
// monitor of at least 240 by 240 logical pixels: their least logical width and height, at the first
// one's place; none without such a monitor.
std::optional<MonitorWorkArea> monitor_to_fit(const DisplayMonitors& monitors);

// Shrinks the window to the work area (1440 by 1000 at most, the minimum size never above the new
// size), places it, and clears `center`. Without a monitor, with a scale or a size that is not a
// positive finite number, or with a work area under 240 logical pixels either way, the entry is
// left as it is.
void fit_main_window(WindowConfig& entry, const std::optional<MonitorWorkArea>& monitor);

}  // namespace corv
