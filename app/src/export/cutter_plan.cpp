/*
 * Checks a cutting request and plans the sheets that carry its stones as holes on a machine of
 * limited size. The request readers turn JSON into records, and plan_cutter_ct01 does the rest in
 * order: settings, area, each stone, spacing, then the layout. A canvas that fits becomes one
 * sheet; otherwise place_axis_seams divides each axis, and every stone goes to the one tile that
 * holds its centre. Sheet origins, sizes and stone positions are computed on exact decimals and
 * rounded once. Each tile is written as SVG only when its stones are complete, and the first
 * failed check ends the plan.
 */
#include "export/cutter_plan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/cell_pair_hash.hpp"
#include "common/color_text.hpp"
#include "common/control_text.hpp"
#include "common/json.hpp"

#include "common/exact_decimal.hpp"

#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "common/number_text.hpp"
#include "spacing/xml_escape.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kInvalidSettings = "Invalid machine, material, design or spacing settings";
constexpr std::string_view kInvalidArea = "Choose a valid cutting area and 1\u201350,000 visible stones";
constexpr std::string_view kInvalidStone = "Invalid, duplicated, or canvas-clipped stone; repair the original design first";
constexpr std::string_view kSpacing = "Hole spacing is below the configured minimum; repair before export";
constexpr std::string_view kBudget = "Layout validation budget exceeded; split the project into smaller source jobs";
constexpr std::string_view kSeams =
    "Seams must increase and every section must fit with the full hole halo and margins";

const RecordDecl<Profile, 9> kProfile{
    "Profile",
    {field<&Profile::name, read_string>("name"), field<&Profile::manufacturer, read_string>("manufacturer"),
     field<&Profile::model, read_string>("model"), field<&Profile::material_width, read_f64>("materialWidth"),
     field<&Profile::material_height, read_f64>("materialHeight"),
     field<&Profile::usable_width, read_f64>("usableWidth"),
     field<&Profile::usable_height, read_f64>("usableHeight"), field<&Profile::margin, read_f64>("margin"),
     field<&Profile::operation, read_string>("operation")}};

const RecordDecl<CutterStone, 5> kCutterStoneDecl{
    "Stone",
    {field<&CutterStone::id, read_u64>("id"), field<&CutterStone::x, read_f64>("x"),
     field<&CutterStone::y, read_f64>("y"), field<&CutterStone::r, read_f64>("r"),
     field<&CutterStone::color, read_string>("color")}};

std::expected<CutterStone, std::string> read_cutter_stone(const json& v, RepeatCursor at) { return kCutterStoneDecl.read(v, at); }

std::expected<std::vector<CutterStone>, std::string> read_cutter_stones(const json& v, RepeatCursor at) {
    return read_sequence_of<CutterStone>(v, at, read_cutter_stone);
}

// The declaration names fields and types but no ranges. Limits on lengths, the gap, stones and
// colours are applied in plan_cutter_ct01, so a request that was read successfully may still be
// refused there.
const RecordDecl<CutterRequest, 9> kCutterRequestDecl{
    "Request",
    {field<&CutterRequest::profile, read_cutter_profile>("profile"), field<&CutterRequest::width, read_f64>("width"),
     field<&CutterRequest::height, read_f64>("height"), field<&CutterRequest::gap, read_f64>("gap"),
     field<&CutterRequest::stones, read_cutter_stones>("stones"), field<&CutterRequest::split, read_bool>("split", false),
     field<&CutterRequest::smart, read_bool>("smart", false),
     field<&CutterRequest::seams_x, read_optional_seams>("seamsX", false),
     field<&CutterRequest::seams_y, read_optional_seams>("seamsY", false)},
    5};

// At most 120 bytes and no C0 or C1 control character (U+0080..U+009F is C2 80..C2 9F in UTF-8).
bool is_clean_profile_text(std::string_view text) {
    return text.size() <= kMaxProfileTextBytes && !has_control_character(text);
}

// Zero is refused as well as NaN and infinity, because canvas lengths are later used as divisors
// for the fit scale.
bool is_length(double v) { return std::isfinite(v) && v > 0 && v <= kCutterLargestLength; }

}  // namespace

std::expected<std::uint64_t, std::string> check_cutter_spacing(std::span<const CutterStone> stones, double halo,
                                                               double gap) {
    // halo must be at least the largest radius. Two stones that are too close then have centres
    // less than one cell apart on both axes, so looking at a stone's own cell and its eight
    // neighbours finds every conflict. With a halo of 1.5 and a gap of 0.3 a cell is 3.3 wide, the
    // full distance two of the largest stones need.
    const double cell = 2 * halo + gap;
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>, CellPairHash> cells;
    cells.reserve(stones.size());
    std::uint64_t comparisons = 0;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const CutterStone& a = stones[i];
        const std::int64_t cx = saturating_to_i64(std::floor(a.x / cell));
        const std::int64_t cy = saturating_to_i64(std::floor(a.y / cell));
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                // Saturation keeps far-out coordinates from overflowing. At the very edge a
                // neighbour may be the same cell again, which costs comparisons but hides no
                // conflict.
                const auto found = cells.find({saturating_add_i64(cx, dx), saturating_add_i64(cy, dy)});
                if (found == cells.end()) continue;
                for (const std::size_t j : found->second) {
                    // One large stone sets the cell size for all, so many tiny stones can share a
                    // cell and the work can grow towards every pair. The budget stops that before
                    // it takes too long.
                    if (++comparisons > kMaxCutterComparisons) return fail(kBudget);
                    const CutterStone& b = stones[j];
                    const double d = std::hypot(a.x - b.x, a.y - b.y);
                    if (a.r + b.r + gap > d + kCutterTolerance) return fail(kSpacing);
                }
            }
        }
        // Added only after the search, so a stone is not compared with itself and each later stone
        // meets it from one side only.
        cells[{cx, cy}].push_back(i);
    }
    return comparisons;
}

namespace {

double coordinate(const CutterStone& stone, SeamAxis axis) { return axis == SeamAxis::x ? stone.x : stone.y; }

// Sections needed to cover the extent: 500 over a capacity of 200 gives 2.5, so 3. The limits come
// before the cast because converting a NaN or an out-of-range double to an integer is undefined; a
// huge quotient becomes the largest count, which the caller's section limit refuses.
std::uint64_t saturating_section_count(double extent, double capacity) {
    const double n = std::ceil(extent / capacity);
    if (std::isnan(n) || n <= 0) return 0;
    if (n >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(n);
}

// Sheet numbers are worked out on the decimals the page and the SVG see, not on doubles. The exact
// re-check reads the written decimals, so a hole that touches its sheet's edge in the design must
// touch it in the written numbers too; a difference of doubles (42.6 - 41.300000000000004) would
// put it a few 1e-15 mm outside. Each value is the shortest text of its double read exactly; the
// result is the double nearest the exact sum, whose shortest text is that sum whenever it has at
// most 15 significant digits (every length on the 0.0001 mm grid has).
// The exact decimal of a finite double (the callers have checked every value).
ExactDecimal exact_decimal_of(double v) { return format_exact_decimal(v).value_or(ExactDecimal{}); }

// sum of weight * term, exactly.
ExactDecimal exact_sum(std::initializer_list<std::pair<long, ExactDecimal>> terms) {
    // All terms are scaled to the largest number of places before adding. For 12.5 - 0.25 that is
    // 2 places: 1250 - 25 = 1225, read as 12.25.
    std::uint32_t places = 0;
    for (const auto& t : terms) places = std::max(places, t.second.places);
    ExactDecimal sum;
    sum.places = places;
    for (const auto& [weight, term] : terms) {
        mpz_class factor;
        mpz_ui_pow_ui(factor.get_mpz_t(), 10, places - term.places);
        sum.coefficient += weight * term.coefficient * factor;
    }
    return sum;
}

// Places of the 64-bit fast path of the sheet coordinates: 10^22 is the largest power of ten that
// is a double exactly.
constexpr std::uint32_t kSmallPlaces = 22;
// Built in 128 bits because 10^19 and above no longer fit a signed 64-bit integer.
constexpr auto kPowersOfTen = [] {
    std::array<i128, kSmallPlaces + 1> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
}();

// Writes the decimal as text and lets from_chars round it once to the nearest double.
double nearest_double(const ExactDecimal& d) {
    const mpz_class magnitude = abs(d.coefficient);
    std::string text = magnitude.get_str(10);
    // Pads so that at least one digit stands before the point: coefficient 5 with 3 places becomes
    // "0005" and then "0.005". The sign is added last, so it does not disturb the positions.
    if (text.size() <= d.places) text.insert(0, d.places + 1 - text.size(), '0');
    if (d.places > 0) text.insert(text.size() - d.places, 1, '.');
    if (sgn(d.coefficient) < 0) text.insert(0, 1, '-');
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// A sheet origin whose coefficient fits 64 bits, beside its exact form. Every origin on the
// 0.0001 mm grid fits; `fits` is false for the others, which take the exact path.
struct SheetOrigin {
    // Borrowed, not owned. The decimal must outlive this record and stay where it is, so a vector
    // of origins must not grow while records point into it.
    const ExactDecimal* exact = nullptr;
    std::int64_t coefficient = 0;
    std::uint32_t places = 0;
    bool fits = false;
};

SheetOrigin sheet_origin(const ExactDecimal& d) {
    SheetOrigin o;
    o.exact = &d;
    // The bound on places also keeps later look-ups inside kPowersOfTen.
    if (d.places <= kSmallPlaces && d.coefficient.fits_slong_p()) {
        o.coefficient = d.coefficient.get_si();
        o.places = d.places;
        o.fits = true;
    }
    return o;
}

// The double nearest v's shortest text minus the origin, without big integers when both fit:
// the exact difference D / 10^P is formed in 128 bits, and when |D| <= 2^53 and P <= 22 both D and
// 10^P are doubles exactly, so their quotient, rounded once, is the nearest double (the text
// reader's result). Anything wider takes the exact path.
double sheet_coordinate(double v, const SheetOrigin& origin) {
    // A non-finite value has no digits to read, so it skips the fast path.
    if (origin.fits && std::isfinite(v)) {
        const ShortestDigits digits = shortest_digits(v);
        std::int64_t coefficient = 0;
        for (int i = 0; i < digits.count; ++i)
            coefficient = coefficient * 10 + (digits.digits[static_cast<std::size_t>(i)] - '0');
        if (digits.negative) coefficient = -coefficient;
        // Decimals after the point in the digits read as an integer: 12.5 is 125 with exponent 1,
        // so 1 place. Against an origin of -5.25 (-525, 2 places) common is 2, the stone becomes
        // 1250, and 1250 + 525 = 1775 gives 17.75. Places turn negative when the digits end left
        // of the units, as 12 with exponent 3 for 1200; the floor of 0 in common then makes shift
        // supply the missing zeros.
        const int places = digits.count - 1 - digits.exponent;
        const int common = std::max({places, 0, static_cast<int>(origin.places)});
        const int shift = common - places;
        const int origin_shift = common - static_cast<int>(origin.places);
        // A coefficient below 10^17 shifted by at most 21 places, and one below 2^63 by at most 19,
        // stay within 128 bits; their difference need not (far apart, opposite signs), and then the
        // exact path answers.
        if (common <= static_cast<int>(kSmallPlaces) && shift <= 21 && origin_shift <= 19) {
            const i128 stone = static_cast<i128>(coefficient) * kPowersOfTen[static_cast<std::size_t>(shift)];
            const i128 from = static_cast<i128>(origin.coefficient) *
                              kPowersOfTen[static_cast<std::size_t>(origin_shift)];
            i128 d = 0;
            constexpr i128 kExactLimit = static_cast<i128>(1) << 53;
            if (!__builtin_sub_overflow(stone, from, &d) && d <= kExactLimit && d >= -kExactLimit)
                return static_cast<double>(static_cast<std::int64_t>(d)) /
                       static_cast<double>(kPowersOfTen[static_cast<std::size_t>(common)]);
        }
    }
    return nearest_double(exact_sum({{1, exact_decimal_of(v)}, {-1, *origin.exact}}));
}

// Only the centre moves to the sheet's coordinates. Radius, id and colour are copied unchanged, so
// a hole keeps its size and can be traced to its stone.
CutterStone sheet_stone(const CutterStone& s, const SheetOrigin& origin_x, const SheetOrigin& origin_y) {
    CutterStone local = s;
    local.x = sheet_coordinate(s.x, origin_x);
    local.y = sheet_coordinate(s.y, origin_y);
    return local;
}

}  // namespace

std::expected<Profile, std::string> read_cutter_profile(const json& v, RepeatCursor at) { return kProfile.read(v, at); }

std::expected<CutterRequest, std::string> read_cutter_request(const json& v, RepeatCursor at) {
    return kCutterRequestDecl.read(v, at);
}

// Null gives no list, which leaves the seams to the planner. An empty array is different: it is a
// manual list without interior seams, so plan_cutter_ct01 skips its single-sheet path and
// place_axis_seams requires the whole axis to fit one section.
std::expected<std::optional<std::vector<double>>, std::string> read_optional_seams(const json& v, RepeatCursor at) {
    if (v.is_null()) return std::optional<std::vector<double>>{};
    auto values = read_sequence_of<double>(v, at, [](const json& e, RepeatCursor c) { return read_f64(e, c); });
    if (!values) return std::unexpected(std::move(values.error()));
    return std::optional<std::vector<double>>(std::move(*values));
}

Profile clone_cutter_profile(const Profile& profile) { return profile; }

bool is_rrggbb_color(std::string_view text) { return is_hex_color(text); }

// The margin has no upper limit here. A margin that uses up the whole area passes this check and
// is refused in plan_cutter_ct01, where the usable size minus two margins must stay positive.
bool is_valid_cutter_profile(const Profile& p) {
    return is_clean_profile_text(p.name) && is_clean_profile_text(p.manufacturer) && is_clean_profile_text(p.model) &&
           (p.operation == "mat" || p.operation == "roll" || p.operation == "matless") &&
           is_length(p.material_width) && is_length(p.material_height) && is_length(p.usable_width) &&
           is_length(p.usable_height) && p.usable_width <= p.material_width &&
           p.usable_height <= p.material_height && std::isfinite(p.margin) && p.margin >= 0;
}

// Returns the boundaries of one axis from 0 to a inclusive, with b as the widest section allowed,
// so k + 1 values describe k sections. Manual seams are interior ones and win over both automatic
// ways. Whatever the source, the loop at the end is what enforces order and width.
std::expected<std::vector<double>, std::string> place_axis_seams(double a, double b,
                                                                 std::span<const CutterStone> stones, SeamAxis axis,
                                                                 bool smart,
                                                                 const std::optional<std::vector<double>>& manual) {
    // The limit applies to manual seams too, since n depends only on the extent and the capacity.
    const std::uint64_t n = saturating_section_count(a, b);
    if (n > kMaxSectionsPerAxis) return fail("More than 64 sections on one axis; use a larger usable area");
    std::vector<double> seams{0.0};
    if (manual) {
        if (manual->size() > kMaxManualSeams) return fail("Too many manual seams");
        seams.insert(seams.end(), manual->begin(), manual->end());
    } else if (n >= 2 && !smart) {
        // Even division: 500 in 3 sections puts seams at about 166.67 and 333.33.
        const auto sections = static_cast<double>(n);
        for (std::uint64_t j = 1; j < n; ++j) seams.push_back((static_cast<double>(j) * a) / sections);
    } else if (n >= 2) {
        const auto sections = static_cast<double>(n);
        double previous = 0.0;
        for (std::uint64_t j = 1; j < n; ++j) {
            const double even = (static_cast<double>(j) * a) / sections;
            // The search window lies within 0.12 b of the even position, at least a quarter
            // section past the previous seam and at most a full one. For a = 500 and b = 200 the
            // first seam is sought between about 142.67 and 190.67.
            const double lo = std::max(previous + 0.25 * b, even - 0.12 * b);
            const double hi = std::min({previous + b, even + 0.12 * b, a - 0.001});
            const double span = hi - lo;
            // What is right of the seam must still fit the sections left over. With a = 400 and b
            // = 200 the window runs from 176 to 200 and only 200 itself passes; the 1e-9 keeps
            // rounding from rejecting it.
            const double remaining = static_cast<double>(n - j) * b + 1e-9;
            bool kept = false;
            double best = even;
            std::size_t best_score = 0;
            // 33 candidates, so both ends of the window are tried.
            for (int k = 0; k <= 32; ++k) {
                const double candidate = lo + (static_cast<double>(k) * span) / 32.0;
                if (!(a - candidate <= remaining)) continue;
                std::size_t score = 0;
                for (const CutterStone& stone : stones) {
                    // The score is the number of holes the seam would run through; a hole that
                    // merely touches it does not count.
                    if (stone.r > std::fabs(coordinate(stone, axis) - candidate)) ++score;
                }
                // Fewest crossed holes wins, and on a tie the candidate nearest the even position,
                // which keeps the sections similar. If no candidate qualifies, best is still the
                // even position.
                if (!kept || score < best_score ||
                    (score == best_score && std::fabs(candidate - even) < std::fabs(best - even))) {
                    kept = true;
                    best = candidate;
                    best_score = score;
                }
            }
            seams.push_back(best);
            previous = best;
        }
    }
    seams.push_back(a);
    // Catches manual seams that are out of order, repeated, not above 0 or not below a, because
    // the ends 0 and a are part of the list. The comparisons are negated so that a NaN difference
    // also fails.
    for (std::size_t i = 1; i < seams.size(); ++i) {
        const double d = seams[i] - seams[i - 1];
        if (!std::isfinite(seams[i - 1]) || !std::isfinite(seams[i]) || !(d > 0) || !(d <= b + kCutterTolerance))
            return fail(kSeams);
    }
    return seams;
}

std::string write_grouped_cutting_svg(double width, double height, std::span<const CutterStone> stones) {
    std::string svg;
    append_svg_sheet_opening(svg, plain_decimal_text(width), plain_decimal_text(height));
    svg += "><title>Corvenstead cutting holes \u2014 keep original size</title>";
    // Groups come out in the text order of their colours, and stones keep their given order within
    // a group, so equal input gives equal text. The keys are views into the stones, which must
    // stay unchanged while the map is in use.
    std::map<std::string_view, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < stones.size(); ++i) groups[stones[i].color].push_back(i);
    svg.reserve(svg.size() + stones.size() * 120);
    // A sheet repeats its rows' and columns' coordinates and its radii: their texts are remembered.
    PlainDecimalTextMemo numbers;
    char scratch[PlainDecimalTextMemo::kRoom];
    for (const auto& [colour, members] : groups) {
        svg += "<g id=\"color-";
        // Drops the leading '#', so "#ff0000" gives the id "color-ff0000". The test for empty is
        // needed because substr(1) throws on an empty view. Colours are written without escaping;
        // plan_cutter_ct01 has required the #rrggbb form by then.
        svg += colour.empty() ? colour : colour.substr(1);
        svg += "\" fill=\"";
        svg += colour;
        svg += "\">";
        for (const std::size_t i : members) {
            const CutterStone& s = stones[i];
            svg += "<circle data-stone-id=\"";
            append_decimal(svg, s.id);
            svg += "\" cx=\"";
            svg += numbers.text_of(s.x, scratch);
            svg += "\" cy=\"";
            svg += numbers.text_of(s.y, scratch);
            svg += "\" r=\"";
            svg += numbers.text_of(s.r, scratch);
            svg += "\" fill=\"";
            svg += colour;
            svg += "\" stroke=\"none\"/>";
        }
        svg += "</g>";
    }
    svg += "</svg>";
    return svg;
}

std::expected<CutterPlan, std::string> plan_cutter_ct01(const CutterRequest& request) {
    const Profile& profile = request.profile;
    if (!is_valid_cutter_profile(profile) || !is_length(request.width) || !is_length(request.height) ||
        !std::isfinite(request.gap) || !(request.gap >= 0) || request.gap > kCutterLargestGap)
        return fail(kInvalidSettings);

    const double area_w = profile.usable_width - 2 * profile.margin;
    const double area_h = profile.usable_height - 2 * profile.margin;
    const std::span<const CutterStone> stones = request.stones;
    if (!(area_w > 0) || !(area_h > 0) || stones.empty() || stones.size() > kMaxCutterStones) return fail(kInvalidArea);

    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    double halo = 0;
    std::unordered_set<std::uint64_t> ids;
    ids.reserve(stones.size());
    for (const CutterStone& s : stones) {
        // The insert doubles as the duplicate test, as it reports false for an id already seen.
        // The edge tests include the radius, so the whole hole has to lie on the canvas, give or
        // take the tolerance.
        const bool valid = std::isfinite(s.r) && s.r > 0 && s.r <= kCutterLargestLength && std::isfinite(s.x) &&
                           std::isfinite(s.y) && is_rrggbb_color(s.color) && ids.insert(s.id).second &&
                           s.x - s.r >= -kCutterTolerance && s.y - s.r >= -kCutterTolerance &&
                           s.x + s.r <= request.width + kCutterTolerance &&
                           s.y + s.r <= request.height + kCutterTolerance;
        if (!valid) return fail(kInvalidStone);
        min_x = std::min(min_x, s.x - s.r);
        min_y = std::min(min_y, s.y - s.r);
        max_x = std::max(max_x, s.x + s.r);
        max_y = std::max(max_y, s.y + s.r);
        halo = std::max(halo, s.r);
    }
    // Needs the final halo, so it can run only after the loop has seen every radius.
    if (auto spaced = check_cutter_spacing(stones, halo, request.gap); !spaced)
        return std::unexpected(std::move(spaced.error()));

    CutterPlan plan;
    plan.original_stones.assign(stones.begin(), stones.end());
    plan.profile = clone_cutter_profile(profile);
    plan.width = request.width;
    plan.height = request.height;
    plan.geometry_bounds = {min_x, min_y, max_x, max_y};
    // Two different questions: whether the holes' bounding box fits, and whether the whole canvas
    // does. On an area of 180, a canvas of 200 whose holes span 150 passes the first and fails the
    // second. Only canvas_fits decides between one sheet and several.
    plan.geometry_fits = max_x - min_x <= area_w + kCutterTolerance && max_y - min_y <= area_h + kCutterTolerance;
    plan.canvas_fits = request.width <= area_w + kCutterTolerance && request.height <= area_h + kCutterTolerance;
    plan.near_limit = area_w - kCutterNearLimit < request.width || area_h - kCutterNearLimit < request.height;
    // The cap of 1.0 means the suggested size never enlarges. An area of 280 x 280 and a canvas of
    // 400 x 200 give 0.7, so 280 x 140. The tiles below do not use it and stay at full size.
    const double scale = std::min({area_w / request.width, area_h / request.height, 1.0});
    plan.fit_width = request.width * scale;
    plan.fit_height = request.height * scale;
    plan.halo = halo;
    plan.notice = std::string(kCutterNotice);
    // Without a split the plan carries only the checks and measurements, with no tiles and no
    // seams.
    if (!request.split) return plan;

    const double margin = profile.margin;
    // One sheet is the canvas plus a margin on each side: width 100 with margin 5 gives a 110 page
    // with its origin at -5, and a stone at x = 10 lands at 15. No halo is added, since no seam
    // cuts the canvas.
    if (plan.canvas_fits && !request.seams_x && !request.seams_y) {
        CutterTile tile;
        tile.number = 1;
        // 0 − margin rather than −margin: a machine without a margin has its sheet at 0, which the
        // guide and the coordinates file would otherwise print as a minus zero.
        tile.origin_x = 0.0 - margin;
        tile.origin_y = 0.0 - margin;
        const ExactDecimal m = exact_decimal_of(margin);
        tile.width = nearest_double(exact_sum({{1, exact_decimal_of(request.width)}, {2, m}}));
        tile.height = nearest_double(exact_sum({{1, exact_decimal_of(request.height)}, {2, m}}));
        const ExactDecimal origin = exact_sum({{-1, m}});
        const SheetOrigin sheet = sheet_origin(origin);
        tile.stones.reserve(stones.size());
        for (const CutterStone& s : stones) tile.stones.push_back(sheet_stone(s, sheet, sheet));
        tile.svg = write_grouped_cutting_svg(tile.width, tile.height, tile.stones);
        plan.tiles.push_back(std::move(tile));
        plan.seams_x = {0.0, request.width};
        plan.seams_y = {0.0, request.height};
        return plan;
    }

    // A centre may lie right at a seam, so its hole can reach a halo beyond the section on either
    // side, and that room is taken from the capacity. Usable 300, margin 10 and halo 2 leave 276;
    // the sheet is then 276 + 4 + 20 = 300 again.
    const double capacity_x = area_w - 2 * halo;
    const double capacity_y = area_h - 2 * halo;
    if (!(capacity_x > 0) || !(capacity_y > 0)) return fail("A hole plus safety margins cannot fit this machine");
    auto seams_x = place_axis_seams(request.width, capacity_x, stones, SeamAxis::x, request.smart, request.seams_x);
    if (!seams_x) return std::unexpected(std::move(seams_x.error()));
    auto seams_y = place_axis_seams(request.height, capacity_y, stones, SeamAxis::y, request.smart, request.seams_y);
    if (!seams_y) return std::unexpected(std::move(seams_y.error()));
    const std::size_t nx = seams_x->size() - 1;
    const std::size_t ny = seams_y->size() - 1;
    // Each axis can keep its own limit and still give too many sheets together: 40 by 40 is 1,600.
    if (nx * ny > kMaxCutterSheets) return fail("More than 1,024 templates; use a larger area");

    // Origins per column and per row (seam - halo - margin) and the sheet sizes ((next seam - seam)
    // + 2 halo + 2 margin), exactly on the decimals.
    const ExactDecimal h = exact_decimal_of(halo);
    const ExactDecimal m = exact_decimal_of(margin);
    auto origins_along = [&](const std::vector<double>& seams) {
        std::vector<ExactDecimal> origins;
        for (std::size_t i = 0; i + 1 < seams.size(); ++i)
            origins.push_back(exact_sum({{1, exact_decimal_of(seams[i])}, {-1, h}, {-1, m}}));
        return origins;
    };
    auto sizes_along = [&](const std::vector<double>& seams) {
        std::vector<double> sizes;
        for (std::size_t i = 0; i + 1 < seams.size(); ++i)
            sizes.push_back(nearest_double(exact_sum(
                {{1, exact_decimal_of(seams[i + 1])}, {-1, exact_decimal_of(seams[i])}, {2, h}, {2, m}})));
        return sizes;
    };
    const std::vector<ExactDecimal> origins_x = origins_along(*seams_x);
    const std::vector<ExactDecimal> origins_y = origins_along(*seams_y);
    const std::vector<double> widths = sizes_along(*seams_x);
    const std::vector<double> heights = sizes_along(*seams_y);
    auto sheet_origins = [](const std::vector<ExactDecimal>& origins) {
        std::vector<SheetOrigin> out;
        out.reserve(origins.size());
        for (const ExactDecimal& o : origins) out.push_back(sheet_origin(o));
        return out;
    };
    // These records point into origins_x and origins_y, which therefore stay alive and unchanged
    // until the stones are placed.
    const std::vector<SheetOrigin> sheet_x = sheet_origins(origins_x);
    const std::vector<SheetOrigin> sheet_y = sheet_origins(origins_y);
    plan.tiles.resize(nx * ny);
    for (std::size_t k = 0; k < ny; ++k) {
        for (std::size_t j = 0; j < nx; ++j) {
            // Row by row, numbered from 1: with three columns, row 1 and column 2 is index 5 and
            // number 6. A tile that receives no stone keeps its place and number and still gets a
            // page.
            CutterTile& tile = plan.tiles[k * nx + j];
            tile.number = k * nx + j + 1;
            tile.row = k;
            tile.column = j;
            tile.origin_x = nearest_double(origins_x[j]);
            tile.origin_y = nearest_double(origins_y[k]);
            tile.width = widths[j];
            tile.height = heights[k];
        }
    }
    for (const CutterStone& s : stones) {
        // The number of interior boundaries at or before the centre: a centre on a seam goes right/below.
        const auto column = static_cast<std::size_t>(
            std::upper_bound(seams_x->begin() + 1, seams_x->end() - 1, s.x) - (seams_x->begin() + 1));
        const auto row = static_cast<std::size_t>(
            std::upper_bound(seams_y->begin() + 1, seams_y->end() - 1, s.y) - (seams_y->begin() + 1));
        CutterTile& tile = plan.tiles[row * nx + column];
        CutterStone local = sheet_stone(s, sheet_x[column], sheet_y[row]);
        // Tests the rounded sheet numbers that will be written, not the design's, and also the
        // page against the machine. A single stone outside the margins gives up the whole plan.
        const bool contained = local.x - s.r >= margin - kCutterTolerance && local.y - s.r >= margin - kCutterTolerance &&
                               local.x + s.r <= tile.width - margin + kCutterTolerance &&
                               local.y + s.r <= tile.height - margin + kCutterTolerance &&
                               tile.width <= profile.usable_width + kCutterTolerance &&
                               tile.height <= profile.usable_height + kCutterTolerance;
        if (!contained) return fail("Template containment failed; original layout retained");
        tile.stones.push_back(std::move(local));
    }
    // Comes after all stones are placed because the writer groups a sheet's stones by colour and
    // needs the full list.
    for (CutterTile& tile : plan.tiles) tile.svg = write_grouped_cutting_svg(tile.width, tile.height, tile.stones);
    // Moved out only now, as the stone loop above still searches them.
    plan.seams_x = std::move(*seams_x);
    plan.seams_y = std::move(*seams_y);
    return plan;
}

}  // namespace corv
