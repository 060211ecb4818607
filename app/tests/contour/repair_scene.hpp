#pragma once
// Scenes for the repair pass tests: a disc-shaped region on 100-unit pixels with traced rows given as
// circles, and rows of stones laid by hand along them (pitch 1000, disc radius 300).

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <vector>

#include "contour/disc_tests.hpp"
#include "contour/repair_frame.hpp"
#include "ring_scene.hpp"

namespace corv::test {

struct RepairScene {
    TestMask mask;
    LatticeDistanceField field;
    std::vector<std::vector<ContourPath>> rows;
    std::vector<RegionView> views;
    std::uint8_t region = 1;
    std::int64_t pitch = 1000;
    std::int64_t radius = 300;

    std::int64_t frame_w() const { return 100 * static_cast<std::int64_t>(mask.w); }
    std::int64_t frame_h() const { return 100 * static_cast<std::int64_t>(mask.h); }
    void refresh() {
        field = compute_distance_field_serial(mask.bytes, mask.w, mask.h);
        views = {RegionView{mask.bytes, field.values, rows, region}};
    }
    RepairInputs inputs(CancelSignal cancel = nullptr) const {
        return RepairInputs{{mask.w, mask.h, frame_w(), frame_h(), radius, pitch}, views, cancel};
    }
    RegionRaster raster() const { return RegionRaster{mask.bytes, field.values, mask.w, mask.h, frame_w(), frame_h()}; }
    bool fits(UnitPoint p) const {
        return disc_fits_distance_field(mask.bytes, field.values, mask.w, mask.h, frame_w(), frame_h(), p.x, p.y, radius);
    }
};

// A disc of radius 45 pixels around the centre of a 100 x 100 raster; row 0 is the circle of radius
// 3600 units, row 1 that of radius 2500.
inline RepairScene disc_repair_scene() {
    RepairScene s;
    s.mask = empty_mask(100, 100);
    paint_disc(s.mask, 50, 50, 45);
    s.rows = {{circle_path(5000, 5000, 3600)}, {circle_path(5000, 5000, 2500)}};
    s.refresh();
    return s;
}

inline UnitPoint on_circle(double radius, double angle) {
    return {round_to_units(5000 + radius * std::cos(angle)), round_to_units(5000 + radius * std::sin(angle))};
}

// n stones evenly round the circle (the first at angle 0, clockwise on screen), the listed slots left out.
inline std::vector<ResearchStone> circle_row(double radius, int n, std::int32_t row, std::uint64_t ring,
                                             std::vector<int> skip = {}, std::uint8_t region = 1) {
    std::vector<ResearchStone> out;
    for (int i = 0; i < n; ++i) {
        bool skipped = false;
        for (const int k : skip) skipped = skipped || k == i;
        if (skipped) continue;
        const UnitPoint p = on_circle(radius, 2 * std::numbers::pi * i / n);
        ResearchStone s;
        s.x = p.x;
        s.y = p.y;
        s.ring = ring;
        s.row = row;
        s.label = 1;
        s.region = region;
        out.push_back(s);
    }
    return out;
}

struct ChainCounts {
    std::uint64_t leaving = 0;
    std::uint64_t long_links = 0;
    std::size_t stones = 0;
};

// Closed-chain counts per chain key.
inline std::map<ChainKey, ChainCounts> chain_counts(const std::vector<ResearchStone>& stones, const RepairScene& s) {
    std::map<ChainKey, ChainCounts> out;
    for (const auto& [key, members] : group_chains(stones, false)) {
        ChainCounts c;
        c.stones = members.size();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const ResearchStone& a = stones[members[i]];
            const ResearchStone& b = stones[members[(i + 1) % members.size()]];
            if (!segment_in_mask(s.mask.bytes, s.mask.w, s.mask.h, s.frame_w(), s.frame_h(), a.x, a.y, b.x, b.y)) {
                ++c.leaving;
            }
            const i128 d = squared_distance({a.x, a.y}, {b.x, b.y});
            if (4 * d > 9 * static_cast<i128>(s.pitch) * s.pitch) ++c.long_links;
        }
        out[key] = c;
    }
    return out;
}

}  // namespace corv::test
