/*
 * Checks that the cutting holes of a layout keep the required gap and stay inside the frame, and
 * derives stone sizes, material counts and an SVG cutting sheet from the same size catalog.
 * Requests pass a contract check and are then dispatched by operation name. A layout whose
 * coordinates all sit on the 0.0001 mm grid is compared in 64-bit units; a single finer coordinate
 * sends the whole layout through exact decimals. Both paths file stones into a grid of cells and
 * compare each stone only with earlier ones nearby. The SVG operation draws only after the check
 * has passed.
 */
#include "spacing/mixed_size_validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glib.h>
#include <gmpxx.h>
#include "common/json.hpp"

#include "common/exact_decimal.hpp"
#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/safe_hypot.hpp"
#include "common/stone_sizes.hpp"
#include "common/word_finalizer.hpp"
#include "common/stone_protection.hpp"
#include "spacing/xml_escape.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kCancelled = "Native mixed-size validation cancelled";
constexpr std::string_view kWorkBudget = "Native mixed-size work budget exceeded";
constexpr std::string_view kOutsideText = "A cutting hole extends outside the design frame.";

// Multiplying only the row's half keeps the hash from being symmetric. With a plain xor, cells (1,
// 2) and (2, 1) would collide, and every cell on the diagonal would hash to zero.
struct SpacingCellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        return static_cast<std::size_t>(finalize_word_33(static_cast<std::uint64_t>(k.column)) ^
                                        (finalize_word_33(static_cast<std::uint64_t>(k.row)) * 0x9e3779b97f4a7c15ULL));
    }
};
using CellGrid = std::unordered_map<CellKey, std::vector<std::uint32_t>, SpacingCellKeyHash>;

// All three values are whole units of 0.0001 mm, so a 100 mm width is held as 1,000,000.
struct Frame {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t gap = 0;
};

std::expected<std::int64_t, std::string> read_units(const json& object, std::string_view key) {
    auto v = read_mixed_number(object, key);
    if (!v) return std::unexpected(std::move(v.error()));
    return to_mixed_units(*v);
}

// Width, height and gap are read in that order, and the first unreadable one decides the error.
// The limits amount to 600 mm for each side and 10 mm for the gap; a gap of zero is allowed, a
// side of zero is not.
std::expected<Frame, std::string> read_frame(const json& options) {
    Frame f;
    auto w = read_units(options, "width");
    if (!w) return std::unexpected(std::move(w.error()));
    auto h = read_units(options, "height");
    if (!h) return std::unexpected(std::move(h.error()));
    auto g = read_units(options, "gap");
    if (!g) return std::unexpected(std::move(g.error()));
    f.width = *w;
    f.height = *h;
    f.gap = *g;
    constexpr std::int64_t kMaxFrame = 6'000'000;
    constexpr std::int64_t kMaxGap = 100'000;
    if (f.width < 1 || f.width > kMaxFrame || f.height < 1 || f.height > kMaxFrame || f.gap < 0 || f.gap > kMaxGap)
        return fail("Unsupported mixed-size frame/gap");
    return f;
}

// `truncated` is derived rather than passed in: it is true when fewer stones were checked than the
// layout holds. `pass` is the caller's verdict and is not recomputed from the findings.
json make_report(bool pass, std::uint64_t violations, json pairs, json outside, std::uint64_t comparisons,
                 std::uint64_t count, std::uint64_t checked) {
    json report = json::object();
    report["pass"] = pass;
    report["violations"] = violations;
    report["pairs"] = std::move(pairs);
    report["outside"] = std::move(outside);
    report["comparisons"] = comparisons;
    report["count"] = count;
    report["checked"] = checked;
    report["truncated"] = checked < count;
    return report;
}

// Two stones closer than their holes and the gap allow: stone `b` against the earlier stone `a`,
// with the distances in millimetres as the path measured them.
json pair_finding(std::size_t a, std::size_t b, const std::string& stone_a, const std::string& stone_b,
                  double distance_mm, double required_mm, double edge_gap_mm, double deficit_mm) {
    json finding = json::object();
    finding["a"] = static_cast<std::uint64_t>(a);
    finding["b"] = static_cast<std::uint64_t>(b);
    finding["stoneA"] = stone_a;
    finding["stoneB"] = stone_b;
    finding["distanceMM"] = finite_or_null(distance_mm);
    finding["requiredMM"] = finite_or_null(required_mm);
    finding["edgeGapMM"] = finite_or_null(edge_gap_mm);
    finding["deficitMM"] = finite_or_null(deficit_mm);
    return finding;
}

// The stones of a check: a JSON list, or records held elsewhere (a rebuilt layout that shares its
// unchanged records with the layout it came from).
struct RecordList {
    // The list borrows the records: the pointers must be non-null and outlive the check. It offers
    // just size() and indexing, which is all the check templates use, so they accept it in place
    // of a JSON array.
    std::span<const json* const> records;
    std::size_t size() const { return records.size(); }
    const json& operator[](std::size_t i) const { return *records[i]; }
};

// ---------------------------------------------------------------------------------------------
// Units path: every value a 64-bit integer of 0.0001 mm.

template <class Points>
std::expected<json, std::string> check_units_path(const Points& points, const json& model, const Frame& frame,
                                                  const CancelFlag& cancel) {
    // Sizes are resolved for all stones before any pair is compared, because the cell width
    // depends on the largest hole. A size error anywhere therefore comes back before any identity
    // error or finding.
    const std::size_t n = points.size();
    std::vector<std::int64_t> holes(n);
    std::int64_t largest = kMixedMinimumCellHoleUnits;
    for (std::size_t i = 0; i < n; ++i) {
        auto size = read_stone_size_catalog(points[i], model);
        if (!size) return std::unexpected(std::move(size.error()));
        holes[i] = size->cutting_hole_units;
        largest = std::max(largest, holes[i]);
    }
    // Two holes conflict only when their centres are closer than a.r + gap + b.r, and that sum is
    // at most largest + gap because each radius is at most half the largest hole. A conflicting
    // pair thus differs by less than one cell on each axis, so the same cell and its eight
    // neighbours are enough to find it. A smaller cell would lose conflicts.
    const std::int64_t cell = largest + frame.gap;

    struct Placed {
        std::int64_t x;
        std::int64_t y;
        std::int64_t r;
        // Points at the string inside the caller's stone, so the stones must not change while the
        // check runs. The set of identities below holds views into the same strings.
        const std::string* id;
    };
    std::vector<Placed> placed(n);
    CellGrid grid;
    std::unordered_set<std::string_view> ids;
    json pairs = json::array();
    json outside = json::array();
    std::size_t outside_count = 0;
    std::uint64_t violations = 0;
    std::uint64_t comparisons = 0;
    std::uint64_t checked = 0;

    for (std::size_t j = 0; j < n; ++j) {
        if (is_cancelled(cancel)) return fail(kCancelled);
        // Once either kind of finding reaches the limit, the remaining stones are skipped but
        // cancellation is still polled. `checked` then stays below n, which is how the report
        // comes out as truncated.
        if (violations >= kMixedUnitsFindingLimit || outside_count >= kMixedUnitsFindingLimit) continue;
        const json& stone = points[j];
        const std::string* id = string_member(stone, "id70a");
        // An identity may appear once among the stones examined; insert reports a repeat through
        // `second`.
        if (id == nullptr || !ids.insert(*id).second) return fail("Missing or duplicate stable stone identity.");
        auto x = read_units(stone, "x");
        if (!x) return std::unexpected(std::move(x.error()));
        auto y = read_units(stone, "y");
        if (!y) return std::unexpected(std::move(y.error()));
        // Integer division drops half a unit for an odd diameter: 30,001 units give a radius of
        // 15,000.
        const std::int64_t r = holes[j] / 2;
        placed[j] = {*x, *y, r, id};
        // A hole that just touches the frame edge is inside. With r = 15,000 and a width of
        // 1,000,000, x may run from 15,000 to 985,000 inclusive.
        if (*x < r || *y < r || *x > frame.width - r || *y > frame.height - r) {
            outside.push_back(static_cast<std::uint64_t>(j));
            ++outside_count;
        }
        const CellKey home{floor_divide(*x, cell), floor_divide(*y, cell)};
        for (int dc = -1; dc <= 1; ++dc) {
            for (int dr = -1; dr <= 1; ++dr) {
                const auto found = grid.find(CellKey{saturating_add_i64(home.column, dc), saturating_add_i64(home.row, dr)});
                if (found == grid.end()) continue;
                for (const std::uint32_t i : found->second) {
                    // The budget bounds the work on crowded layouts. Exactly the budgeted number
                    // of comparisons is allowed; the next one fails the whole check instead of
                    // giving a partial report.
                    if (++comparisons > kMixedComparisonBudget) return fail(kWorkBudget);
                    const Placed& a = placed[i];
                    const std::int64_t dx = *x - a.x;
                    const std::int64_t dy = *y - a.y;
                    const std::int64_t q = a.r + frame.gap + r;
                    // Comparing squares keeps the decision in integers, with no square root to
                    // round. For two 30,000-unit holes and a 2,000-unit gap, q is 15,000 + 2,000 +
                    // 15,000 = 32,000, so centres exactly 3.2 mm apart pass and 3.1999 mm apart do
                    // not.
                    if (dx * dx + dy * dy >= q * q) continue;
                    // The list of pairs is capped, but violations below goes on counting for the
                    // current stone, so it can exceed the number of pairs listed.
                    if (pairs.size() < kMixedUnitsFindingLimit) {
                        const double h = safe_hypot(static_cast<double>(dx), static_cast<double>(dy));
                        pairs.push_back(pair_finding(i, j, *a.id, *id, h / 10000.0, static_cast<double>(q) / 10000.0,
                                                     (h - static_cast<double>(r) - static_cast<double>(a.r)) / 10000.0,
                                                     (static_cast<double>(q) - h) / 10000.0));
                    }
                    ++violations;
                }
            }
        }
        // Filing the stone after its own search means that it never meets itself and that each
        // pair is seen once, with the earlier stone as `a`. It also means every index in the grid
        // refers to a filled entry of `placed`.
        grid[home].push_back(static_cast<std::uint32_t>(j));
        ++checked;
    }
    const bool pass = violations == 0 && outside_count == 0;
    return make_report(pass, violations, std::move(pairs), std::move(outside), comparisons, n, checked);
}

// ---------------------------------------------------------------------------------------------
// Decimal path: centres as the exact decimals of their shortest texts, at a common scale.

template <class Points>
std::expected<json, std::string> check_decimal_path(const Points& points, const json& model, const Frame& frame,
                                                    const CancelFlag& cancel) {
    // The first pass reads and validates every stone and finds the number of decimal places;
    // scaling has to wait until it ends, because the last stone may need the most places. The
    // second pass compares.
    const std::size_t n = points.size();
    std::vector<DecimalCentre> records;
    records.reserve(n);
    std::unordered_set<std::string_view> ids;
    // Frame, gap and holes are whole units of 0.0001 mm, so the common scale never has fewer than
    // four places. This also keeps the exponent places - 4 below from going under zero.
    std::uint32_t places = 4;
    std::int64_t largest = kMixedMinimumCellHoleUnits;
    for (std::size_t j = 0; j < n; ++j) {
        if (is_cancelled(cancel)) return fail(kCancelled);
        const json& stone = points[j];
        const std::string* id = string_member(stone, "id70a");
        if (id == nullptr) return fail("Missing stable stone identity");
        if (!ids.insert(*id).second) return fail("Duplicate stable stone identity");
        auto x = read_mixed_number(stone, "x");
        if (!x) return std::unexpected(std::move(x.error()));
        auto y = read_mixed_number(stone, "y");
        if (!y) return std::unexpected(std::move(y.error()));
        auto dx = format_exact_decimal(*x);
        if (!dx) return std::unexpected(std::move(dx.error()));
        auto dy = format_exact_decimal(*y);
        if (!dy) return std::unexpected(std::move(dy.error()));
        places = std::max({places, dx->places, dy->places});
        auto size = read_stone_size_catalog(stone, model);
        if (!size) return std::unexpected(std::move(size.error()));
        largest = std::max(largest, size->cutting_hole_units);
        DecimalCentre record;
        record.x = std::move(*dx);
        record.y = std::move(*dy);
        record.x_value = *x;
        record.y_value = *y;
        record.hole_radius_units = size->cutting_hole_units / 2;
        // The views in `ids` refer to the stones' own JSON strings, not to these records, so
        // moving a record into the vector does not disturb them.
        record.stable_id = *id;
        records.push_back(std::move(record));
    }

    // Brings unit values to the scale of the centres. If the finest coordinate is 1.23456, places
    // is 5 and the factor is 10: the centre becomes 123,456 and a radius of 15,000 units becomes
    // 150,000, both counted in 0.00001 mm.
    mpz_class factor;
    mpz_ui_pow_ui(factor.get_mpz_t(), 10, places - 4);
    const mpz_class width = mpz_class(static_cast<long>(frame.width)) * factor;
    const mpz_class height = mpz_class(static_cast<long>(frame.height)) * factor;
    // The scaled centres run parallel to `records`: index j means the same stone in both, and in
    // the narrow vectors below.
    const std::vector<ScaledCentre> centres = collect_mixed_decimal_centres(records, places);
    // The cell is in millimetres here, since it divides the coordinates as doubles; the exact
    // values are used for the tests, not for choosing cells.
    const double cell = static_cast<double>(largest + frame.gap) / 10000.0;

    // Centres and least distances that fit well inside 64 bits are compared as 128-bit integers:
    // the same exact test without an allocation per pair. Any other layout keeps the big integers.
    constexpr long kNarrowLimit = 1L << 61;
    auto narrow = [](const mpz_class& v) {
        return mpz_cmpabs_ui(v.get_mpz_t(), static_cast<unsigned long>(kNarrowLimit)) < 0;
    };
    // No pair can require more than this distance, so testing it once covers every pair's required
    // distance in the narrow comparison.
    const mpz_class widest_distance = mpz_class(static_cast<long>(largest + frame.gap)) * factor;
    bool narrow_path = narrow(widest_distance);
    std::vector<std::int64_t> narrow_x;
    std::vector<std::int64_t> narrow_y;
    if (narrow_path) {
        narrow_x.reserve(n);
        narrow_y.reserve(n);
        for (const ScaledCentre& c : centres) {
            if (!narrow(c.x) || !narrow(c.y)) {
                // One centre out of range moves the whole layout to big integers. The vectors may
                // be left partly filled, which does no harm because they are read only while
                // narrow_path holds.
                narrow_path = false;
                break;
            }
            narrow_x.push_back(c.x.get_si());
            narrow_y.push_back(c.y.get_si());
        }
    }
    // widest_distance is a whole multiple of the factor, so once that distance has passed the
    // narrow test the factor fits in 64 bits too.
    const std::int64_t narrow_factor = narrow_path ? factor.get_si() : 0;

    CellGrid grid;
    grid.reserve(n);
    json pairs = json::array();
    json outside = json::array();
    std::uint64_t comparisons = 0;
    // Declared outside the loops so that their storage is reused from pair to pair. q is kept
    // together with q_units, which records the distance it was computed for; the two must change
    // together.
    mpz_class r_j;
    mpz_class dx;
    mpz_class dy;
    mpz_class d2;
    mpz_class q;  // the squared least centre distance of q_units, scaled
    std::optional<std::int64_t> q_units;
    for (std::size_t j = 0; j < n; ++j) {
        if (is_cancelled(cancel)) return fail(kCancelled);
        const DecimalCentre& b = records[j];
        const ScaledCentre& cb = centres[j];
        r_j = mpz_class(static_cast<long>(b.hole_radius_units)) * factor;
        // As in the units path, touching the edge counts as inside. Adding the radius to the
        // centre gives the same test as subtracting it from the side.
        const bool inside = cb.x >= r_j && cb.y >= r_j && cb.x + r_j <= width && cb.y + r_j <= height;
        if (!inside) outside.push_back(static_cast<std::uint64_t>(j));
        const CellKey home{saturating_to_i64(std::floor(b.x_value / cell)), saturating_to_i64(std::floor(b.y_value / cell))};
        // Cell numbers come from a rounded double division, so a centre close to a cell border can
        // land on either side of it. The second ring of cells keeps a conflicting pair from being
        // missed when that happens.
        for (int dc = -2; dc <= 2; ++dc) {
            for (int dr = -2; dr <= 2; ++dr) {
                const auto found = grid.find(CellKey{saturating_add_i64(home.column, dc), saturating_add_i64(home.row, dr)});
                if (found == grid.end()) continue;
                for (const std::uint32_t i : found->second) {
                    if (++comparisons > kMixedComparisonBudget) return fail(kWorkBudget);
                    const DecimalCentre& a = records[i];
                    const ScaledCentre& ca = centres[i];
                    const std::int64_t required_units = b.hole_radius_units + frame.gap + a.hole_radius_units;
                    if (narrow_path) {
                        // Each value is below 2^61 in size, so the 64-bit difference stays below
                        // 2^62 before it is widened. The two squares then add up to less than
                        // 2^125, which fits in 128 bits.
                        const i128 ndx = narrow_x[j] - narrow_x[i];
                        const i128 ndy = narrow_y[j] - narrow_y[i];
                        const i128 nq = static_cast<i128>(required_units) * narrow_factor;
                        if (ndx * ndx + ndy * ndy >= nq * nq) continue;
                    } else {
                        // In place, on the loop's own integers: no temporaries allocated per pair.
                        mpz_sub(dx.get_mpz_t(), cb.x.get_mpz_t(), ca.x.get_mpz_t());
                        mpz_sub(dy.get_mpz_t(), cb.y.get_mpz_t(), ca.y.get_mpz_t());
                        mpz_mul(d2.get_mpz_t(), dx.get_mpz_t(), dx.get_mpz_t());
                        mpz_addmul(d2.get_mpz_t(), dy.get_mpz_t(), dy.get_mpz_t());
                        // An empty optional is unequal to any number, so the first pair always
                        // computes q.
                        if (required_units != q_units) {  // most pairs repeat the last pair's sizes
                            mpz_mul_si(q.get_mpz_t(), factor.get_mpz_t(), static_cast<long>(required_units));
                            mpz_mul(q.get_mpz_t(), q.get_mpz_t(), q.get_mpz_t());
                            q_units = required_units;
                        }
                        if (d2 >= q) continue;
                    }
                    // Exactly the budgeted number of findings can still be reported; one more
                    // fails the check. This path never returns a shortened list, which is why its
                    // report gives n for both count and checked.
                    if (pairs.size() >= kMixedDecimalFindingBudget) return fail("Mixed finding budget exceeded");
                    // The reported distances come from doubles and are for display; the exact
                    // comparison above has already decided. For a very slight conflict, the
                    // reported deficit can therefore round to zero.
                    const double d = safe_hypot(b.x_value - a.x_value, b.y_value - a.y_value);
                    const double required = static_cast<double>(required_units) / 10000.0;
                    pairs.push_back(pair_finding(
                        i, j, a.stable_id, b.stable_id, d, required,
                        d - static_cast<double>(a.hole_radius_units + b.hole_radius_units) / 10000.0, required - d));
                }
            }
        }
        grid[home].push_back(static_cast<std::uint32_t>(j));
    }
    // The count must be taken before `pairs` is moved into the report, as must the test of
    // `outside`.
    const std::uint64_t violations = pairs.size();
    const bool pass = violations == 0 && outside.empty();
    json report = make_report(pass, violations, std::move(pairs), std::move(outside), comparisons, n, n);
    report["coordinatePolicy"] = "exact unrounded decimal centers";
    report["decimalPrecision"] = static_cast<std::uint64_t>(places);
    return report;
}

// Full Unicode lower-casing, so that colours differing only in case share a materials row
// whatever the page sent; a text that is not valid UTF-8 is kept as it is.
std::string unicode_lower(const std::string& text) {
    // GLib's validation also refuses a text with a NUL among the given bytes. Such a colour is
    // returned unchanged, so the conversion from a C string below cannot cut it short.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    if (lowered == nullptr) return text;
    // The lowered text is copied before g_free, because the buffer belongs to GLib's allocator and
    // not to the string.
    std::string out(lowered);
    g_free(lowered);
    return out;
}

// Every layer's colour in lower case, lowered once per layer rather than once per stone; nothing
// for a layer without a string colour.
std::vector<std::optional<std::string>> lowered_layer_colors(const json& layers) {
    // A layer without a usable colour still takes a slot, so positions here match the layer
    // indexes that stones carry.
    std::vector<std::optional<std::string>> out;
    out.reserve(layers.size());
    for (const json& layer : layers) {
        const std::string* color = string_member(layer, "color");
        out.push_back(color != nullptr ? std::optional<std::string>(unicode_lower(*color)) : std::nullopt);
    }
    return out;
}

// One row per distinct colour, size name and hole. The colour is the lowered form, so layers
// "#FF0000" and "#ff0000" add up in a single row.
struct MaterialsRow {
    std::string color;
    std::string size;
    std::int64_t hole_units = 0;
    std::uint64_t quantity = 0;
};

// The rows, and for every stone the index of its row.
std::expected<std::pair<std::vector<MaterialsRow>, std::vector<std::size_t>>, std::string> group_materials(
    const json& stones, const json& layers, const json& model) {
    std::vector<MaterialsRow> rows;
    std::vector<std::size_t> row_of;
    row_of.reserve(stones.size());
    std::unordered_map<std::string, std::size_t> index;
    const std::vector<std::optional<std::string>> colors = lowered_layer_colors(layers);
    for (const json& stone : stones) {
        auto size = read_stone_size_catalog(stone, model);
        if (!size) return std::unexpected(std::move(size.error()));
        const auto layer = unsigned_value(member(stone, "color"));
        // A stone must name an existing layer that has a string colour. One stone that does not
        // fails the whole grouping, so no row ever comes from a partial count.
        if (!layer || *layer >= colors.size() || !colors[static_cast<std::size_t>(*layer)])
            return fail("Invalid mixed-size color layer");
        const std::string& color = *colors[static_cast<std::size_t>(*layer)];
        // Holes compare as millimetre doubles; whole units map one to one onto those. The size name
        // and the units hold no NUL, so the key reads back one way even for a colour that does.
        std::string key = color;
        key.push_back('\0');
        key += size->size_name;
        key.push_back('\0');
        key += std::to_string(size->cutting_hole_units);
        // rows.size() is the index the row will have if the key is new, so the push must follow
        // directly. Rows keep the order in which their first stone appears.
        const auto [it, inserted] = index.try_emplace(std::move(key), rows.size());
        if (inserted) rows.push_back(MaterialsRow{color, size->size_name, size->cutting_hole_units, 0});
        ++rows[it->second].quantity;
        row_of.push_back(it->second);
    }
    return std::pair{std::move(rows), std::move(row_of)};
}

void append_fixed4(std::string& out, const json& value) {
    // A value that is not a number is written as "null", so a report without a usable distance
    // still gives a complete sentence.
    out += value.is_number() ? fixed4_text(value.get<double>()) : std::string("null");
}

}  // namespace

namespace {

template <class Points>
std::expected<json, std::string> check_layout_of(const Points& points, const RadiusRequest& request,
                                                 const CancelFlag& cancel) {
    // Chooses the path for the whole layout: 12.3456 survives rounding to four decimals and stays
    // in units, while 12.34565 does not and selects the decimal path. The scan stops at the first
    // such value; the coordinates after it are read by the decimal path itself.
    const json& options = shared_or_null(request.options);
    const json& model = shared_or_null(request.model);
    bool decimal = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const json& stone = points[i];
        for (const char* key : {"x", "y"}) {
            auto v = read_mixed_number(stone, key);
            if (!v) return std::unexpected(std::move(v.error()));
            if (round_to_4_decimals(*v) != *v) {
                decimal = true;
                break;
            }
        }
        if (decimal) break;
    }
    auto frame = read_frame(options);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return decimal ? check_decimal_path(points, model, *frame, cancel) : check_units_path(points, model, *frame, cancel);
}

// The contract of run_mixed_size_validation, for `points` stones.
std::expected<void, std::string> check_radius_contract(const RadiusRequest& request, std::size_t points,
                                                       const CancelFlag& cancel) {
    // Layers that are absent or not an array count as zero. The contract is judged before the
    // cancel flag, so an unsupported request gets that answer even when it is already cancelled.
    const std::size_t layers = request.layers && request.layers->is_array() ? request.layers->size() : 0;
    if (request.schema != 1 || request.algorithm != kRadiusAlgorithm || points > kMaxRadiusPoints ||
        layers > kMaxRadiusLayers)
        return fail("Unsupported mixed-size contract");
    if (is_cancelled(cancel)) return fail(kCancelled);
    return {};
}

}  // namespace

// The contract is not checked here; run_mixed_size_validation does that before it calls this.
std::expected<json, std::string> check_mixed_size_layout(const RadiusRequest& request, const CancelFlag& cancel) {
    return check_layout_of(shared_array_or_empty(request.points), request, cancel);
}

std::expected<RadiusRequest, std::string> read_mixed_inspect_request(const json& points, const json& options,
                                                                     const json& model) {
    // Goes through the same reader as a request from outside, so the typed form follows the same
    // reading rules. Layers are left empty because inspection uses only their number.
    const json request = {{"schema", 1},      {"algorithm", kRadiusAlgorithm}, {"operation", "inspect"},
                          {"points", points}, {"options", options},            {"model", model},
                          {"layers", json::array()}};
    return read_radius_request(request);
}

// The stones come from `points`, not from request.points, and the point limit applies to that
// span. The indexes in the report are positions in the span; options and model are still taken
// from the request.
std::expected<json, std::string> run_mixed_size_inspection(const RadiusRequest& request,
                                                           std::span<const json* const> points,
                                                           const CancelFlag& cancel) {
    if (auto contract = check_radius_contract(request, points.size(), cancel); !contract)
        return std::unexpected(std::move(contract.error()));
    if (request.operation != "inspect") return fail("Unknown mixed-size operation");
    return check_layout_of(RecordList{points}, request, cancel);
}

// Meant for a report that did not pass: with no pair listed, it returns the frame sentence. If
// there are both pairs and outside holes, only the first pair is described.
std::string mixed_report_failure_text(const json& report) {
    const json* pairs = member(report, "pairs");
    if (pairs == nullptr || !pairs->is_array() || pairs->empty()) return std::string(kOutsideText);
    const json& first = pairs->front();
    std::string text;
    const std::string* a = string_member(first, "stoneA");
    const std::string* b = string_member(first, "stoneB");
    text += a != nullptr ? *a : std::string();
    text += " and ";
    text += b != nullptr ? *b : std::string();
    text += ": center distance ";
    append_fixed4(text, first.value("distanceMM", json()));
    text += " mm; required ";
    append_fixed4(text, first.value("requiredMM", json()));
    text += " mm. Hole-edge gap ";
    append_fixed4(text, first.value("edgeGapMM", json()));
    text += " mm. Nothing was moved.";
    return text;
}

std::expected<json, std::string> collect_sized_stones(const json& stones, const json& model) {
    json out = json::array();
    for (const json& stone : stones) {
        auto size = read_stone_size_catalog(stone, model);
        if (!size) return std::unexpected(std::move(size.error()));
        // One entry per stone, in stone order, with `hole` as the diameter and `radius` as half of
        // it in millimetres: 30,000 units give 3.0 and 1.5.
        json entry = json::object();
        entry["size"] = size->size_name;
        entry["hole"] = static_cast<double>(size->cutting_hole_units) / 10000.0;
        entry["radius"] = static_cast<double>(size->cutting_hole_units) / 20000.0;
        out.push_back(std::move(entry));
    }
    return out;
}

// Stones without a valid layer index are dropped silently here, not reported as errors. The result
// holds copies in the original order, but its positions no longer match those of the input.
json collect_visible_stones(const json& stones, const json& layers) {
    json out = json::array();
    if (!stones.is_array()) return out;
    const std::size_t layer_count = layers.is_array() ? layers.size() : 0;
    for (const json& stone : stones) {
        if (!stone.is_object()) continue;
        const auto index = unsigned_value(member(stone, "color"));
        if (!index || *index >= layer_count) continue;
        if (layer_is_hidden(layers[static_cast<std::size_t>(*index)])) continue;
        out.push_back(stone);
    }
    return out;
}

// Arguments that are not arrays are treated as empty lists, so missing stones give an empty table
// and no error. No visibility filter applies, so stones on hidden layers are counted as well.
std::expected<json, std::string> build_mixed_materials(const json& stones, const json& layers, const json& model) {
    const json& list = stones.is_array() ? stones : empty_array();
    const json& layer_list = layers.is_array() ? layers : empty_array();
    auto grouped = group_materials(list, layer_list, model);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    json out = json::array();
    for (MaterialsRow& row : grouped->first) {
        json entry = json::object();
        entry["color"] = std::move(row.color);
        entry["size"] = std::move(row.size);
        entry["holeMM"] = static_cast<double>(row.hole_units) / 10000.0;
        entry["quantity"] = row.quantity;
        out.push_back(std::move(entry));
    }
    return out;
}

// Does not check spacing; the "svg" operation runs the layout check before calling it. Hidden
// layers are removed first, and a sheet with nothing left to draw is an error.
std::expected<std::string, std::string> build_cutting_preview(const RadiusRequest& request) {
    const json& layers = shared_array_or_empty(request.layers);
    const json& options = shared_or_null(request.options);
    const json& model = shared_or_null(request.model);
    const json visible = collect_visible_stones(shared_array_or_empty(request.points), layers);
    if (visible.empty()) return fail("No visible stones.");
    auto width = read_mixed_number(options, "width");
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = read_mixed_number(options, "height");
    if (!height) return std::unexpected(std::move(height.error()));
    auto gap = read_mixed_number(options, "gap");
    if (!gap) return std::unexpected(std::move(gap.error()));

    std::string svg;
    append_svg_sheet_opening(svg, ecmascript_number_text(*width), ecmascript_number_text(*height));
    // The text starts by closing the opening svg tag, which the helper above leaves unfinished.
    svg += "><desc>Durid70U experimental. Minimum hole-edge gap ";
    svg += ecmascript_number_text(*gap);
    svg += " mm. Do not scale cutting holes.</desc>";

    auto grouped = group_materials(visible, layers, model);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    // These are references into `grouped`, which must stay alive until the last row is written.
    // The indexes in row_of refer to `visible`, not to the request's points.
    const auto& [rows, row_of] = *grouped;
    // Every stone's row is known from the grouping, so each row's holes are written in stone order
    // without resolving any size again.
    std::vector<std::vector<std::size_t>> members(rows.size());
    for (std::size_t s = 0; s < row_of.size(); ++s) members[row_of[s]].push_back(s);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const MaterialsRow& row = rows[r];
        svg += "<g fill=\"";
        svg += escape_xml_text(row.color);
        svg += "\" data-size=\"";
        svg += escape_xml_text(row.size);
        svg += "\" data-hole-mm=\"";
        svg += ecmascript_number_text(static_cast<double>(row.hole_units) / 10000.0);
        svg += "\">";
        for (const std::size_t s : members[r]) {
            const json& stone = visible[s];
            auto x = read_mixed_number(stone, "x");
            if (!x) return std::unexpected(std::move(x.error()));
            auto y = read_mixed_number(stone, "y");
            if (!y) return std::unexpected(std::move(y.error()));
            double cx = *x;
            // Mirroring flips only x: on a 100 mm wide sheet, x = 30 becomes 70. Rounding removes
            // the binary noise the subtraction can leave; an unmirrored x is written as it was
            // read.
            if (request.mirror) cx = round_to_4_decimals(*width - *x);
            const std::string* id = string_member(stone, "id70a");
            svg += "<circle data-stone-id=\"";
            if (id != nullptr) svg += escape_xml_text(*id);
            svg += "\" cx=\"";
            svg += ecmascript_number_text(cx);
            svg += "\" cy=\"";
            svg += ecmascript_number_text(*y);
            svg += "\" r=\"";
            svg += ecmascript_number_text(static_cast<double>(row.hole_units) / 20000.0);
            svg += "\"/>";
        }
        svg += "</g>";
    }
    svg += "</svg>";
    return svg;
}

// Tells whether two inspect requests ask for the same check. Layers are compared only by whether
// each count exceeds the limit, since inspection uses nothing else of them; names, colours and
// visibility may differ.
bool same_mixed_inspection(const RadiusRequest& a, const RadiusRequest& b) {
    const auto same = [](const SharedJson& x, const SharedJson& y) {
        // Two requests sharing the same JSON are settled by the pointer comparison, without
        // walking the whole list.
        return x == y || json_equal_exact(shared_or_null(x), shared_or_null(y));
    };
    const auto layer_count = [](const RadiusRequest& r) {
        return r.layers && r.layers->is_array() ? r.layers->size() : 0;
    };
    if (a.operation != "inspect" || b.operation != "inspect" || a.schema != b.schema || a.algorithm != b.algorithm ||
        (layer_count(a) > kMaxRadiusLayers) != (layer_count(b) > kMaxRadiusLayers)) {
        return false;
    }
    // The check reads nothing else of the options.
    for (const char* key : {"width", "height", "gap"}) {
        const json* x = member(shared_or_null(a.options), key);
        const json* y = member(shared_or_null(b.options), key);
        // An option missing from both requests counts as equal, while one missing from just one of
        // them does not.
        if ((x == nullptr) != (y == nullptr) || (x != nullptr && !json_equal_exact(*x, *y))) return false;
    }
    return same(a.model, b.model) && same(a.points, b.points);
}

// The contract is checked before the operation name, so an oversized request gets the contract
// error even if its operation is unknown. After that check, only "inspect" and the check inside
// "svg" look at the cancel flag.
std::expected<json, std::string> run_mixed_size_validation(const RadiusRequest& request, const CancelFlag& cancel) {
    const std::size_t points = request.points && request.points->is_array() ? request.points->size() : 0;
    if (auto contract = check_radius_contract(request, points, cancel); !contract)
        return std::unexpected(std::move(contract.error()));
    const std::string& operation = request.operation;
    if (operation == "inspect") return check_mixed_size_layout(request, cancel);
    if (operation == "effective") return collect_sized_stones(shared_array_or_empty(request.points), shared_or_null(request.model));
    if (operation == "materials")
        return build_mixed_materials(shared_array_or_empty(request.points), shared_array_or_empty(request.layers),
                                     shared_or_null(request.model));
    if (operation == "svg") {
        // The check covers all points, including those on hidden layers that the drawing leaves
        // out, so a conflict between hidden stones also holds back the sheet.
        auto report = check_mixed_size_layout(request, cancel);
        if (!report) return std::unexpected(std::move(report.error()));
        const json* pass = member(*report, "pass");
        if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>())
            return std::unexpected(mixed_report_failure_text(*report));
        auto svg = build_cutting_preview(request);
        if (!svg) return std::unexpected(std::move(svg.error()));
        return json(std::move(*svg));
    }
    return fail("Unknown mixed-size operation");
}

}  // namespace corv
