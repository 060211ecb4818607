#include "host/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace corv {

namespace {

bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

std::optional<MonitorWorkArea> monitor_to_fit(const DisplayMonitors& monitors) {
    if (monitors.primary) return monitors.primary;
    if (monitors.all.empty()) return std::nullopt;
    return monitors.all.front();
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
