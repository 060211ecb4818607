#include "host/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace corv {

namespace {

bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

std::optional<MonitorWorkArea> monitor_to_fit(const DisplayMonitors& monitors) {
    if (monitors.primary) return monitors.primary;
    // Without a primary the compositor opens the window on whichever monitor it chooses, so the
    // window is fitted to all of them at once: to the least logical width and the least logical
    // height among those large enough to fit to, placed on the first of them.
    std::optional<MonitorWorkArea> fit;
    std::size_t usable = 0;
    for (const MonitorWorkArea& monitor : monitors.all) {
        const double s = monitor.scale;
        if (!positive_finite(s)) continue;
        const double logical_w = std::floor(static_cast<double>(monitor.width) / s);
        const double logical_h = std::floor(static_cast<double>(monitor.height) / s);
        if (logical_w < 240 || logical_h < 240) continue;
        if (++usable == 1) {
            fit = monitor;
            continue;
        }
        if (usable == 2) {
            // From here on the area is one no monitor has alone: it is kept in logical pixels.
            const double first_s = fit->scale;
            fit = MonitorWorkArea{1.0, static_cast<std::int32_t>(std::floor(fit->x / first_s)),
                                  static_cast<std::int32_t>(std::floor(fit->y / first_s)),
                                  static_cast<std::uint32_t>(std::floor(fit->width / first_s)),
                                  static_cast<std::uint32_t>(std::floor(fit->height / first_s))};
        }
        fit->width = std::min(fit->width, static_cast<std::uint32_t>(logical_w));
        fit->height = std::min(fit->height, static_cast<std::uint32_t>(logical_h));
    }
    return fit;
}

void fit_main_window(WindowConfig& entry, const std::optional<MonitorWorkArea>& monitor) {
    const double w = entry.width;
    const double h = entry.height;
    const double min_w = entry.min_width.value_or(1);
    const double min_h = entry.min_height.value_or(1);
    if (!monitor) return;
    const double s = monitor->scale;
    if (!positive_finite(s) || !positive_finite(w) || !positive_finite(h) || !positive_finite(min_w) ||
        !positive_finite(min_h)) {
        return;
    }
    const double logical_w = static_cast<double>(monitor->width) / s;
    const double logical_h = static_cast<double>(monitor->height) / s;
    if (logical_w < 240 || logical_h < 240) return;
    const double logical_x = static_cast<double>(monitor->x) / s;
    const double logical_y = static_cast<double>(monitor->y) / s;

    const double new_w = std::min(w, std::floor(logical_w - 48));
    const double new_h = std::min(h, std::floor(logical_h - 80));
    entry.width = new_w;
    entry.height = new_h;
    entry.min_width = std::min(min_w, new_w);
    entry.min_height = std::min(min_h, new_h);
    entry.x = std::floor((logical_w - new_w - 16) / 2 + logical_x);
    entry.y = std::floor((logical_h - new_h - 48) / 2 + logical_y);
    entry.center = false;
}

}  // namespace corv
