#include "studio_preview/layer_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/stone_protection.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {

namespace {

using nlohmann::json;

constexpr double kMinArea = 10;
constexpr double kMaxArea = 600;
constexpr std::uint64_t kMinFieldCells = 48;
constexpr std::uint64_t kMaxFieldCells = 1024;

std::uint64_t artwork_field_cells(double length) {
    const double cells = std::ceil(2 * length);
    if (!(cells >= 0)) return kMinFieldCells;
    return std::clamp(static_cast<std::uint64_t>(std::clamp(cells, 0.0, double(kMaxFieldCells))), kMinFieldCells,
                      kMaxFieldCells);
}

// hypot(dx, dy) <= r, for the cells of one stone. The squared distance settles every cell but those
// within a hair of the circle, and only those pay for hypot: a field of 40,000 artwork stones tests
// millions of cells. The squares carry at most a few ulps of error, far inside the margin, so the
// answer is hypot's. What depends only on the stone or on the row is worked out once.
class HoleTest {
public:
    explicit HoleTest(double r)
        : r_(r), squares_(r > 1e-100 && r < kSquaredLimit), inner_(r * r * (1 - kMargin)), outer_(r * r * (1 + kMargin)) {}

    // Whether every offset from a centre at `x` to a cell of a row `width` long stays below the
    // squares' limit, so that no cell of the stone needs to check its own.
    static bool offsets_bounded(double x, double width) { return std::abs(x) + width < kSquaredLimit / 2; }

    // The row at `dy` from the centre: cover() marks the cells of it the hole covers. `bounded` is
    // offsets_bounded of the stone's centre.
    class Row {
    public:
        Row(const HoleTest& hole, double dy, bool bounded)
            : hole_(hole), dy_(dy), dy2_(dy * dy),
              squares_(hole.squares_ && std::abs(dy) < kSquaredLimit && bounded) {}

        // Sets cells[i] for i0 <= i < i1 where the cell whose centre is at offset[i] - x lies in the
        // hole; a cell another hole has covered stays covered.
        void cover(std::uint8_t* cells, const double* offset, double x, std::uint64_t i0, std::uint64_t i1) const {
            for (std::uint64_t i = i0; i < i1; ++i) {
                if (cells[i] == 0 && test(offset[i] - x)) cells[i] = 1;
            }
        }

        // cover() of the cells the squares settle inside the hole; answers whether any cell of the
        // row was left to hypot (within a hair of the circle, or a row the squares do not serve),
        // and then cover() must run on the row too. The loop calls nothing, so the row's numbers
        // stay in registers, and every cell ORs in its answer (a covered cell stays covered).
        bool cover_settled(std::uint8_t* cells, const double* offset, double x, std::uint64_t i0,
                           std::uint64_t i1) const {
            if (!squares_) return i0 < i1;
            const double dy2 = dy2_;
            const double inner = hole_.inner_;
            const double outer = hole_.outer_;
            bool unsettled = false;
            for (std::uint64_t i = i0; i < i1; ++i) {
                const double dx = offset[i] - x;
                const double d2 = dx * dx + dy2;
                const bool inside = d2 < inner;
                if (!inside && !(d2 > outer)) [[unlikely]] unsettled = true;
                cells[i] |= static_cast<std::uint8_t>(inside);
            }
            return unsettled;
        }

    private:
        bool test(double dx) const {
            if (squares_) {
                const double d2 = dx * dx + dy2_;
                if (d2 < hole_.inner_) return true;
                if (d2 > hole_.outer_) return false;
            }
            return std::hypot(dx, dy_) <= hole_.r_;
        }

        const HoleTest& hole_;
        double dy_;
        double dy2_;
        bool squares_;
    };

private:
    static constexpr double kMargin = 1e-9;
    static constexpr double kSquaredLimit = 1e150;  // squares below overflow and far above underflow
    double r_;
    bool squares_;
    double inner_;
    double outer_;
};

// Nearest whole 0.0001 mm, as the studio positions every stone.
double on_grid(double v) { return round_product_to_units(v) / 10000.0; }

}  // namespace

std::expected<double, std::string> read_option_number(const json& options, std::string_view key) {
    const json* v = options.is_object() ? member(options, key) : nullptr;
    if (!is_finite_number(v)) {
        return fail("Invalid project " + std::string(key) + ".");
    }
    return v->get<double>();
}

std::expected<std::pair<double, double>, std::string> check_design_area(double width, double height) {
    if (!within_range(width, kMinArea, kMaxArea) || !within_range(height, kMinArea, kMaxArea)) {
        return fail(kChooseDesignArea);
    }
    return std::pair{width, height};
}

std::optional<StoneBounds> stone_bounds(std::span<const ScatterStone> records) {
    std::optional<StoneBounds> box;
    for (const ScatterStone& s : records) {
        if (std::isnan(s.x) || std::isnan(s.y) || std::isnan(s.r)) continue;
        const StoneBounds b{s.x - s.r, s.y - s.r, s.x + s.r, s.y + s.r};
        if (!box) {
            box = b;
            continue;
        }
        box->min_x = std::min(box->min_x, b.min_x);
        box->min_y = std::min(box->min_y, b.min_y);
        box->max_x = std::max(box->max_x, b.max_x);
        box->max_y = std::max(box->max_y, b.max_y);
    }
    return box;
}

std::optional<StoneBounds> visible_reference_bounds(std::span<const ScatterStone> records, const json& stones,
                                                    const json& rows) {
    std::vector<ScatterStone> visible;
    const std::size_t n = std::min(records.size(), stones.is_array() ? stones.size() : 0);
    for (std::size_t i = 0; i < n; ++i) {
        const json* row = nullptr;
        if (const auto index = unsigned_value(member(stones[i], "color")); index && rows.is_array() && *index < rows.size()) {
            row = &rows[*index];
        }
        if (row != nullptr && layer_is_hidden(*row)) continue;
        visible.push_back(records[i]);
    }
    return stone_bounds(visible);
}

void translate_stones_rounded(std::vector<ScatterStone>& records, double dx, double dy) {
    for (ScatterStone& s : records) {
        s.x = on_grid(s.x + dx);
        s.y = on_grid(s.y + dy);
    }
}

std::pair<double, double> text_position_offsets(TextPosition position, const StoneBounds& b, const StoneBounds& r,
                                                double d, double width, double height) {
    const double centre_x = (r.min_x + r.max_x - b.min_x - b.max_x) / 2;
    const double centre_y = (r.min_y + r.max_y - b.min_y - b.max_y) / 2;
    double x = 0;
    double y = 0;
    switch (position) {
        case TextPosition::above: x = centre_x, y = r.min_y - b.max_y - d; break;
        case TextPosition::below: x = centre_x, y = r.max_y + d - b.min_y; break;
        case TextPosition::left: x = r.min_x - b.max_x - d, y = centre_y; break;
        case TextPosition::right: x = r.max_x + d - b.min_x, y = centre_y; break;
        case TextPosition::center:
            x = (width - b.min_x - b.max_x) / 2;
            y = (height - b.min_y - b.max_y) / 2;
            break;
    }
    return {on_grid(x), on_grid(y)};
}

namespace {

// Whether a layer made the stone (the look-up ends at the first name past the layer member's, so
// "owner70a", "x" and "y" of an artwork stone are never read).
bool made_by_layer(const json& stone) { return member(stone, "layerRR06") != nullptr; }

}  // namespace

std::span<const ScatterStone> artwork_records(const json& stones, std::span<const ScatterStone> records,
                                              std::vector<ScatterStone>& kept) {
    const std::size_t n = std::min(records.size(), stones.is_array() ? stones.size() : 0);
    std::size_t i = 0;
    while (i < n && !made_by_layer(stones[i])) ++i;
    if (i == n) return records.first(n);
    kept.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(i));
    for (++i; i < n; ++i) {
        if (!made_by_layer(stones[i])) kept.push_back(records[i]);
    }
    return kept;
}

std::expected<ScatterField, std::string> build_artwork_field(std::span<const ScatterStone> artwork, double width,
                                                             double height) {
    const std::uint64_t gw = artwork_field_cells(width);
    const std::uint64_t gh = artwork_field_cells(height);
    const double cw = width / static_cast<double>(gw);
    const double ch = height / static_cast<double>(gh);
    std::vector<std::uint8_t> mask(gw * gh, 0);
    // A cell range clipped to 0..cells, from a bound that may lie far outside the area.
    const auto first = [](double v, double cell) { return static_cast<std::uint64_t>(std::max(0.0, std::floor(v / cell))); };
    const auto last = [](double v, double cell, std::uint64_t cells) {
        return static_cast<std::uint64_t>(std::clamp(std::ceil(v / cell), 0.0, static_cast<double>(cells)));
    };
    // Each cell's centre, ((i + 0.5) x cw, (j + 0.5) x ch), worked out once a column and once a row.
    std::vector<double> centre_x(gw);
    std::vector<double> centre_y(gh);
    for (std::uint64_t i = 0; i < gw; ++i) centre_x[i] = (static_cast<double>(i) + 0.5) * cw;
    for (std::uint64_t j = 0; j < gh; ++j) centre_y[j] = (static_cast<double>(j) + 0.5) * ch;
    for (const ScatterStone& s : artwork) {
        if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.r)) continue;
        const std::uint64_t i0 = first(s.x - s.r, cw);
        const std::uint64_t i1 = last(s.x + s.r, cw, gw);
        const std::uint64_t j1 = last(s.y + s.r, ch, gh);
        const std::uint64_t j0 = first(s.y - s.r, ch);
        const HoleTest hole(s.r);
        const bool bounded = HoleTest::offsets_bounded(s.x, width);
        // The squares settle nearly every cell; a stone with a cell they leave open has all its rows
        // covered again cell by cell, which adds that cell's answer and repeats the others'. The
        // call stays out of the rows' loop.
        bool unsettled = false;
        for (std::uint64_t j = j0; j < j1; ++j) {
            const HoleTest::Row row(hole, centre_y[j] - s.y, bounded);
            unsettled |= row.cover_settled(mask.data() + j * gw, centre_x.data(), s.x, i0, i1);
        }
        if (unsettled) [[unlikely]] {
            for (std::uint64_t j = j0; j < j1; ++j) {
                const HoleTest::Row row(hole, centre_y[j] - s.y, bounded);
                row.cover(mask.data() + j * gw, centre_x.data(), s.x, i0, i1);
            }
        }
    }
    return build_field(mask, gw, gh, width, height);
}

}  // namespace corv
