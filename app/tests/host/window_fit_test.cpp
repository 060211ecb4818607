/*
 * Checks how the main window's configured size, minimum size and position are fitted to a
 * monitor's work area. Each check starts from the same configured entry, passes it to
 * fit_main_window, which changes it in place, and compares the fields afterwards. With several
 * monitors, monitor_to_fit first reduces them to the one optional area that fit_main_window takes.
 * An area or entry that cannot be used must leave the configured geometry as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "host/window_fit.hpp"

namespace corv {
namespace {

// Position is left unset, so a test can tell from x and y whether a fit took place. The height of
// 1000 is more than a 1040 high work area allows, so even the large monitor trims it to 960.
WindowConfig configured() {
    WindowConfig entry;
    entry.label = "main";
    entry.width = 1440;
    entry.height = 1000;
    entry.min_width = 1100;
    entry.min_height = 760;
    return entry;
}

TEST(FitMainWindow, WorkAreaExamples) {
    struct Case {
        // The initializers give scale, x, y, width and height, the size in physical pixels; the
        // expected values are logical. At scale 1.5, 2560 by 1400 becomes 1706 by 933 whole
        // pixels, which leaves 933 - 80 = 853 for the height and (1706 - 1440 - 16) / 2 = 125 for
        // x.
        MonitorWorkArea monitor;
        double width, height, min_width, min_height, x, y;
    };
    const std::vector<Case> cases{
        {{1.0, 0, 0, 1920, 1040}, 1440, 960, 1100, 760, 232, 16},
        {{1.0, 0, 0, 1366, 728}, 1318, 648, 1100, 648, 16, 16},
        {{1.5, 0, 0, 2560, 1400}, 1440, 853, 1100, 760, 125, 16},
        {{1.25, 0, 0, 1280, 680}, 976, 464, 976, 464, 16, 16},
        {{1.0, 0, 40, 1920, 1040}, 1440, 960, 1100, 760, 232, 56},
        // A second monitor left of the origin: positions may be negative.
        {{1.0, -1920, 0, 1920, 1040}, 1440, 960, 1100, 760, -1688, 16},
    };
    for (const Case& c : cases) {
        WindowConfig entry = configured();
        // Set so that the check below proves the fit clears it once it has written an explicit
        // position.
        entry.center = true;
        fit_main_window(entry, c.monitor);
        EXPECT_EQ(entry.width, c.width) << c.monitor.width << "x" << c.monitor.height;
        EXPECT_EQ(entry.height, c.height) << c.monitor.width << "x" << c.monitor.height;
        // A minimum above the fitted size comes down with it: on the 1366 by 728 monitor, 760
        // becomes 728 - 80 = 648, while 1100 stays because it is below 1318.
        EXPECT_EQ(entry.min_width, c.min_width);
        EXPECT_EQ(entry.min_height, c.min_height);
        EXPECT_EQ(entry.x, c.x);
        EXPECT_EQ(entry.y, c.y);
        EXPECT_FALSE(entry.center);
    }
}

TEST(FitMainWindow, LeavesTheEntryAloneWhenItCannotFit) {
    // NaN compares false with everything, so a plain test for scale <= 0 would let it through;
    // infinity is positive and would pass that test too.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::optional<MonitorWorkArea>> monitors{
        std::nullopt,
        MonitorWorkArea{0.0, 0, 0, 1920, 1040},
        MonitorWorkArea{-1.0, 0, 0, 1920, 1040},
        MonitorWorkArea{nan, 0, 0, 1920, 1040},
        MonitorWorkArea{inf, 0, 0, 1920, 1040},
        MonitorWorkArea{1.0, 0, 0, 239, 1040},
        MonitorWorkArea{1.0, 0, 0, 1920, 239},
        MonitorWorkArea{2.0, 0, 0, 478, 1040},
    };
    // The last three areas miss the smallest usable side of 240 logical pixels by one; 478 at
    // scale 2 is 239.
    for (const auto& monitor : monitors) {
        WindowConfig entry = configured();
        fit_main_window(entry, monitor);
        EXPECT_EQ(entry.width, 1440);
        EXPECT_EQ(entry.height, 1000);
        EXPECT_EQ(entry.min_width, 1100);
        EXPECT_EQ(entry.min_height, 760);
        EXPECT_FALSE(entry.x.has_value());
        EXPECT_FALSE(entry.y.has_value());
    }
    // Here the monitor is usable and the entry is not: a zero width must also stop the fit before
    // a position is written.
    WindowConfig bad_size = configured();
    bad_size.width = 0;
    fit_main_window(bad_size, MonitorWorkArea{1.0, 0, 0, 1920, 1040});
    EXPECT_FALSE(bad_size.x.has_value());
}

TEST(FitMainWindow, AbsentMinimumCountsAsOneAndBecomesPresent) {
    WindowConfig entry = configured();
    entry.min_width.reset();
    entry.min_height.reset();
    // 240 is the smallest side accepted, leaving 240 - 48 = 192 by 240 - 80 = 160.
    fit_main_window(entry, MonitorWorkArea{1.0, 0, 0, 240, 240});
    EXPECT_EQ(entry.width, 192);
    EXPECT_EQ(entry.height, 160);
    EXPECT_EQ(entry.min_width, 1);
    EXPECT_EQ(entry.min_height, 1);
    EXPECT_EQ(entry.x, 16);
    EXPECT_EQ(entry.y, 16);
}

// A laptop in a Wayland session: the display names no primary monitor, and the window must still
// fit the screen it opens on rather than keep a size and minimum taller than that screen.
TEST(FitMainWindow, FitsEveryMonitorWhenTheDisplayNamesNoPrimary) {
    const MonitorWorkArea laptop{1.0, 0, 0, 1366, 728};
    const MonitorWorkArea external{1.0, 1366, 0, 1920, 1040};
    struct Case {
        const char* what;
        DisplayMonitors monitors;
        std::optional<double> width;  // none: the configured geometry stays
    };
    const std::vector<Case> cases{
        {"no primary named", {std::nullopt, {laptop, external}}, 1318},
        // The compositor places the window on whichever monitor it likes, the first one or not.
        {"no primary named, the larger monitor first", {std::nullopt, {external, laptop}}, 1318},
        {"primary named", {external, {laptop, external}}, 1440},
        {"no monitor at all", {std::nullopt, {}}, std::nullopt},
    };
    for (const Case& c : cases) {
        WindowConfig entry = configured();
        fit_main_window(entry, monitor_to_fit(c.monitors));
        if (!c.width) {
            EXPECT_EQ(entry.width, 1440) << c.what;
            EXPECT_FALSE(entry.x.has_value()) << c.what;
            // The remaining checks need a position, which an entry left alone does not have.
            continue;
        }
        EXPECT_EQ(entry.width, *c.width) << c.what;
        ASSERT_TRUE(entry.x.has_value()) << c.what;
    }
    WindowConfig entry = configured();
    fit_main_window(entry, monitor_to_fit({std::nullopt, {laptop, external}}));
    EXPECT_EQ(entry.height, 648);
    EXPECT_EQ(entry.min_height, 648);
    EXPECT_EQ(entry.x, 16);
    EXPECT_EQ(entry.y, 16);

    // Without a primary the window fits every monitor at once: the narrowest and the lowest, each
    // in its own scale; one too small to fit anything to leaves the others to decide.
    const MonitorWorkArea portrait{1.0, 1920, 0, 1080, 1880};
    const MonitorWorkArea dense{2.0, 0, 0, 2880, 1680};  // 1440 by 840 logical pixels
    const MonitorWorkArea tiny{1.0, 0, 0, 200, 100};
    const struct {
        const char* what;
        std::vector<MonitorWorkArea> all;
        double width, height;
    } mixed[] = {
        {"a portrait monitor and a laptop", {external, portrait, laptop}, 1032, 648},
        {"a dense monitor and a wide one", {external, dense}, 1392, 760},
        {"a monitor too small to count", {tiny, laptop}, 1318, 648},
    };
    // In the portrait case the two limits come from different monitors: width 1080 - 48 = 1032 and
    // height 728 - 80 = 648.
    for (const auto& c : mixed) {
        WindowConfig fitted = configured();
        fit_main_window(fitted, monitor_to_fit({std::nullopt, c.all}));
        EXPECT_EQ(fitted.width, c.width) << c.what;
        EXPECT_EQ(fitted.height, c.height) << c.what;
        // The portrait case is the one that lowers the minimum width, from 1100 to at most 1032.
        EXPECT_LE(fitted.min_width.value_or(0), fitted.width) << c.what;
        EXPECT_LE(fitted.min_height.value_or(0), fitted.height) << c.what;
    }
}

}  // namespace
}  // namespace corv
