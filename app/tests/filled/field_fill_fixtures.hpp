#pragma once
// Masks and distance fields for the tests of the v5 placement stages: discs, rings, strokes, islands
// and mirror-symmetric shapes on small rasters, with fields computed by brute force.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "common/physical_fixture.hpp"
#include "filled/field_fill_exact.hpp"
#include "filled/field_fill_model.hpp"

namespace corv::v5_test {

struct Raster {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    double width = 0;  // mm
    double height = 0;
    std::vector<std::uint8_t> mask;
    double sx() const { return width / static_cast<double>(w); }
    double sy() const { return height / static_cast<double>(h); }
    std::uint8_t& at(std::uint64_t x, std::uint64_t y) { return mask[y * w + x]; }
};

inline Raster blank(std::uint64_t w, std::uint64_t h, double width, double height) {
    return Raster{w, h, width, height, std::vector<std::uint8_t>(w * h, 0)};
}

// Sets (or clears) the pixels whose centres lie within [r_in, r_out] mm of (cx, cy).
inline void paint_annulus(Raster& m, double cx, double cy, double r_in, double r_out, std::uint8_t value = 1) {
    for (std::uint64_t y = 0; y < m.h; ++y) {
        for (std::uint64_t x = 0; x < m.w; ++x) {
            const double px = (static_cast<double>(x) + 0.5) * m.sx() - cx;
            const double py = (static_cast<double>(y) + 0.5) * m.sy() - cy;
            const double d = std::sqrt(px * px + py * py);
            if (d >= r_in && d <= r_out) m.at(x, y) = value;
        }
    }
}

inline void paint_disc(Raster& m, double cx, double cy, double radius, std::uint8_t value = 1) {
    paint_annulus(m, cx, cy, -1.0, radius, value);
}

// Pixel rectangle [x0, x1) x [y0, y1).
inline void paint_rect(Raster& m, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
                       std::uint8_t value = 1) {
    for (std::uint64_t y = y0; y < y1; ++y) {
        for (std::uint64_t x = x0; x < x1; ++x) m.at(x, y) = value;
    }
}

// Per pixel, the distance in mm from its centre to the nearest centre of a pixel outside the mask
// (or beyond the raster border, which counts as outside); 0 outside the mask.
inline std::vector<float> edge_field(const Raster& m) {
    std::vector<float> field(m.w * m.h, 0.0f);
    std::vector<std::pair<double, double>> outside;
    for (std::int64_t y = -1; y <= static_cast<std::int64_t>(m.h); ++y) {
        for (std::int64_t x = -1; x <= static_cast<std::int64_t>(m.w); ++x) {
            const bool off = x < 0 || y < 0 || x >= static_cast<std::int64_t>(m.w) ||
                             y >= static_cast<std::int64_t>(m.h) ||
                             m.mask[static_cast<std::uint64_t>(y) * m.w + static_cast<std::uint64_t>(x)] == 0;
            if (off) outside.emplace_back((static_cast<double>(x) + 0.5) * m.sx(), (static_cast<double>(y) + 0.5) * m.sy());
        }
    }
    for (std::uint64_t y = 0; y < m.h; ++y) {
        for (std::uint64_t x = 0; x < m.w; ++x) {
            if (m.mask[y * m.w + x] == 0) continue;
            const double px = (static_cast<double>(x) + 0.5) * m.sx();
            const double py = (static_cast<double>(y) + 0.5) * m.sy();
            double best = std::numeric_limits<double>::infinity();
            for (const auto& [ox, oy] : outside) best = std::min(best, (px - ox) * (px - ox) + (py - oy) * (py - oy));
            field[y * m.w + x] = static_cast<float>(std::sqrt(best));
        }
    }
    return field;
}

// Random points over the frame.
inline std::vector<SeedPoint> random_points(std::uint32_t seed, std::size_t n, double width, double height) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0.0, width), uy(0.0, height);
    std::vector<SeedPoint> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = ux(rng);
        out.push_back({x, uy(rng)});
    }
    return out;
}

using test::physical;

// A placement over a raster with hand-made fields: the mask, a fill field (uniform unless changed),
// the optional hole fields, the parameters and the exact quantities.
struct Placement {
    Raster raster;
    std::vector<float> fill;
    std::vector<float> edge;
    std::optional<FieldF32> hole;
    std::optional<FieldF32> wide;
    PlacementParams params;
    PlacementFields fields;
    ExactAcceptance acceptance;
    double density = 100;

    Placement(Raster r, const PhysicalSettings& physical, double detail = 65)
        : raster(std::move(r)), density(physical.density) {
        params = placement_params(physical, raster.w, raster.h, detail);
        fill.assign(raster.mask.size(), 1000.0f);
        edge.assign(raster.mask.size(), 1000.0f);
        refresh();
    }
    // Points the views at the current vectors; call after changing any of them.
    ExactAcceptance& refresh() {
        fields.mask = raster.mask;
        fields.fill = fill;
        fields.edge = edge;
        fields.hole = hole ? &*hole : nullptr;
        fields.wide = wide ? &*wide : nullptr;
        acceptance.params = &params;
        acceptance.fields = &fields;
        acceptance.q = exact_quantities(params, density);
        return acceptance;
    }
};

// step() with the acceptance's steps handing their bands and ranges to one kept team of its workers
// (as the placement core runs them) when `kept_team`, else to workers of their own.
template <class Step>
void on_acceptance_workers(ExactAcceptance& a, bool kept_team, Step step) {
    if (!kept_team) {
        step();
        return;
    }
    run_on_kept_team(a.workers, [&](const ParallelRun& team) {
        a.run = team;
        step();
        a.run = {};
    });
}

// The stones listed in a cell, in list order.
inline std::vector<std::uint64_t> listed(const StoneStore& store, ExactCell cell) {
    const std::span<const std::uint64_t> list = store.cells.find(cell);
    return {list.begin(), list.end()};
}

// Every pair of the store at least the exact pitch apart (brute force, 128-bit).
inline bool all_pairs_clear(const StoneStore& store, const ExactQuantities& q) {
    for (std::size_t i = 0; i < store.size(); ++i) {
        for (std::size_t j = i + 1; j < store.size(); ++j) {
            const i128 dx = store.exact[i].x_u - store.exact[j].x_u;
            const i128 dy = store.exact[i].y_u - store.exact[j].y_u;
            if ((dx * dx + dy * dy) * q.density_u < q.S) return false;
        }
    }
    return true;
}

// The three containers agree: points are the exact stones in mm, every stone is listed once, in the
// list of its own cell.
inline bool store_consistent(const StoneStore& store, const ExactQuantities& q) {
    if (store.points.size() != store.exact.size()) return false;
    std::vector<int> listed(store.size(), 0);
    bool filed = true;
    store.cells.for_each([&](ExactCell cell, std::span<const std::uint64_t> list) {
        for (const std::uint64_t i : list) {
            if (i >= store.size()) {
                filed = false;
                return;
            }
            ++listed[i];
            if (!(exact_cell_of(store.exact[i].x_u, store.exact[i].y_u, q.cell_u) == cell)) filed = false;
        }
    });
    if (!filed) return false;
    for (std::size_t i = 0; i < store.size(); ++i) {
        if (listed[i] != 1) return false;
        if (store.points[i].x != units_to_mm(store.exact[i].x_u) || store.points[i].y != units_to_mm(store.exact[i].y_u)) {
            return false;
        }
    }
    return true;
}

}  // namespace corv::v5_test
