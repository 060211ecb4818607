/*
 * Answers whether stones of one hole size keep their distance from each other and stay inside the
 * frame, deciding in integers so that rounding cannot flip a verdict. When the options and centres
 * have at most four decimals and the hole is an even number of units, the work runs in 0.0001 mm
 * units over 3 x 3 cells; otherwise in exact decimals brought to one common scale. An operation
 * checks its request, reads the centres, picks the path and charges a WorkMeter as it walks. Grid
 * inspections can also be cut into parts and merged, or patched after small moves, provided their
 * report order and charged units stay equal.
 */
#include "outline/precision_contract.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json_access.hpp"
#include "common/int128.hpp"
#include "common/number_text.hpp"
#include "common/safe_hypot.hpp"
#include "common/scoped_workers.hpp"
#include "outline/precision_finalize.hpp"

namespace corv {

using nlohmann::json;

namespace {

// A density of 100 percent is 1,000,000 units, so dividing units by this constant gives the plain
// fraction that enters the pitch formula.
constexpr std::int64_t kDensityUnitsPerUnity = 1'000'000;  // density in 0.0001 percent
constexpr std::int64_t kMaxDensityUnits = 10'000'000;
constexpr std::string_view kFinite = "Physical values and positions must be finite.";
constexpr std::string_view kCoordinatePolicy =
    "exact JavaScript decimal values; unrounded centers and exact requested radius";

std::int64_t to_units(double mm) { return mm_to_units(mm); }

// The six options in the order every check reads them.
std::array<double, 6> option_values(const PhysicalSettings& o) {
    // frame_at picks the parsed decimals by position (0 and 1 make the hole, 2 is the gap, 3 the
    // density, 4 and 5 the frame), so this order and the indices there must change together.
    return {o.diameter, o.hole_extra, o.gap, o.density, o.width, o.height};
}

// The verdict has been reached in integers before this is called; the distances here are doubles
// for the reader. For a pair just under the limit the deficit may therefore round to zero although
// the pair is rightly listed.
json make_finding(std::size_t a, std::size_t b, StoneCentre ca, StoneCentre cb, double distance, double required) {
    json finding = json::object();
    finding["a"] = static_cast<std::uint64_t>(a);
    finding["b"] = static_cast<std::uint64_t>(b);
    finding["coordinates"] = json::array({json::array({finite_or_null(ca.x), finite_or_null(ca.y)}),
                                          json::array({finite_or_null(cb.x), finite_or_null(cb.y)})});
    finding["distanceMM"] = finite_or_null(distance);
    finding["requiredMM"] = finite_or_null(required);
    finding["deficitMM"] = finite_or_null(required - distance);
    return finding;
}

// The frame at scale S0 + 1, S0 = max(5, places of the options, `stone_places`).
std::expected<ExactDecimalFrame, std::string> frame_at(const PhysicalSettings& o, std::uint32_t stone_places) {
    // Parses the six options, takes the largest number of places among them and the stones, and
    // brings the lengths and the density to that scale. With at most 5 places the scale is 6 and
    // the unit 10^6, so a hole of 2.5 + 0.1 mm becomes 2,600,000.
    std::array<ExactDecimal, 6> exact;
    std::uint32_t scale = std::max<std::uint32_t>(5, stone_places);
    const auto values = option_values(o);
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto d = parse_exact_decimal(values[i]);
        if (!d) return std::unexpected(std::move(d.error()));
        exact[i] = std::move(*d);
        scale = std::max(scale, exact[i].places);
    }
    ExactDecimalFrame f;
    // The extra place makes each scaled value a multiple of ten. The hole is then even, and
    // serialize_layout can halve it to a radius without a remainder.
    f.scale = scale + 1;
    f.unit = power_of_ten(f.scale);
    f.hole = decimal_at_places(exact[0], f.scale) + decimal_at_places(exact[1], f.scale);
    f.gap = decimal_at_places(exact[2], f.scale);
    f.density = decimal_at_places(exact[3], f.scale);
    f.width = decimal_at_places(exact[4], f.scale);
    f.height = decimal_at_places(exact[5], f.scale);
    // A gap of zero is allowed; the hole, the density and both frame sides must be above zero. The
    // positive density is what lets fitted_frame divide by it and lets the pair test be multiplied
    // out without turning the comparison round.
    if (!(f.hole > 0) || f.gap < 0 || !(f.density > 0) || !(f.width > 0) || !(f.height > 0))
        return std::unexpected(std::string("Invalid physical settings."));
    // The pitch is a rounded double. It sizes the cells and is reported as the required distance,
    // but the pair verdict uses clear_bound.
    f.pitch = (o.diameter + o.hole_extra + o.gap) / std::sqrt(o.density / 100.0);
    if (!std::isfinite(f.pitch) || !(f.pitch > 0.0))
        return std::unexpected(std::string("Unsupported native fine-decimal pitch"));
    const mpz_class spacing = f.hole + f.gap;
    // A pair is clear when distance >= spacing / sqrt(density / 100), which squared and cleared of
    // fractions is d2 * density >= 100 * spacing^2 * unit. With unit 10^6, spacing 3 mm and
    // density 100, both sides are 9 * 10^20 at a distance of exactly 3 mm, and that pair is clear.
    f.clear_bound = 100 * spacing * spacing * f.unit;
    return f;
}

// A stone's centre with the exact decimals of both coordinates.
struct DecimalStone {
    // The doubles choose the cell and go into the findings; the decimals beside them go into the
    // verdict.
    StoneCentre c;
    ExactDecimal x;
    ExactDecimal y;
};

// The exact decimal of v, through the memo when there is one: read once, then copied.
std::expected<ExactDecimal, std::string> decimal_of(double v, ExactDecimalMemo* memo) {
    if (memo == nullptr) return parse_exact_decimal(v);
    // The key is the bit pattern, so a hit means the very same double. 0.0 and -0.0 get an entry
    // each.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    if (const auto it = memo->decimals.find(bits); it != memo->decimals.end()) return it->second;
    auto d = parse_exact_decimal(v);
    // A failure is not stored, so a bad value gives its error again on each read, and an entry in
    // the memo shows that the value parsed.
    if (d) memo->decimals.emplace(bits, *d);
    return d;
}

// Both coordinates are validated before either is turned into a decimal, so a missing or
// out-of-range y is reported as a coordinate error before any decimal work.
std::expected<DecimalStone, std::string> read_decimal_stone(const json& stone, ExactDecimalMemo* memo = nullptr) {
    auto c = read_stone_center(stone);
    if (!c) return std::unexpected(std::move(c.error()));
    auto x = decimal_of(c->x, memo);
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = decimal_of(c->y, memo);
    if (!y) return std::unexpected(std::move(y.error()));
    return DecimalStone{*c, std::move(*x), std::move(*y)};
}

// frame_at, kept in the memo when there is one, else in `own`.
std::expected<const ExactDecimalFrame*, std::string> frame_through(const PhysicalSettings& o, std::uint32_t places,
                                                                   ExactDecimalMemo* memo,
                                                                   std::optional<ExactDecimalFrame>& own) {
    // Frames are filed by the number of places alone, not by the options. One memo must therefore
    // serve a single set of options, or a frame of other settings would be returned.
    if (memo != nullptr) {
        if (const auto it = memo->frames.find(places); it != memo->frames.end()) return &it->second;
    }
    auto made = frame_at(o, places);
    if (!made) return std::unexpected(std::move(made.error()));
    // Without a memo the frame lives in the caller's `own`, which must outlast the use of the
    // returned pointer.
    if (memo == nullptr) return &own.emplace(std::move(*made));
    return &memo->frames.emplace(places, std::move(*made)).first->second;
}

double centre_distance(StoneCentre a, StoneCentre b) { return safe_hypot(b.x - a.x, b.y - a.y); }

// The fine path's pair and frame tests in 128-bit integers, usable when every product stays far
// inside that range: S <= 9, density <= 1000 %, hole + gap <= 100 mm, |coordinates| <= 1200 mm.
struct NarrowFrame {
    // Values at the frame's scale, which is at most 9. The largest product is then (2 * (2400 *
    // 10^9)^2) * 10^12, about 1.2 * 10^37, below the 1.7 * 10^38 that a signed 128-bit integer
    // holds.
    i128 hole = 0, density = 0, width = 0, height = 0, clear_bound = 0;
};

std::optional<NarrowFrame> narrow_frame(const ExactDecimalFrame& f) {
    // Returns nothing when any limit is passed, and the caller then uses wider arithmetic. A
    // refusal here changes the speed and not the verdict.
    if (f.scale > 9) return std::nullopt;
    const mpz_class spacing = f.hole + f.gap;
    // The powers of ten are the limits at the frame's scale: 10^(3 + scale) is 1000 percent, 10^(2
    // + scale) is 100 mm and 10^(4 + scale) is 10,000 mm. At scale 9 the last is 10^13, so the
    // values read out below fit in 64 bits.
    if (f.density > power_of_ten(3 + f.scale) || spacing > power_of_ten(2 + f.scale) ||
        f.width > power_of_ten(4 + f.scale) || f.height > power_of_ten(4 + f.scale))
        return std::nullopt;
    auto narrow = [](const mpz_class& v) { return static_cast<i128>(v.get_si()); };
    const i128 s = narrow(spacing);
    return NarrowFrame{narrow(f.hole), narrow(f.density), narrow(f.width), narrow(f.height),
                       100 * s * s * narrow(f.unit)};
}

// |v| <= 1200 * 10^9 fits; the parsed coefficient then has at most 13 digits and places <= scale.
std::int64_t narrow_at_scale(const ExactDecimal& d, std::uint32_t scale) {
    // Appends the missing zeros in plain integers: 1.25 is 125 with 2 places, and at scale 6 it is
    // multiplied by ten four times to 1,250,000. A coefficient too large for a long takes the
    // big-integer route below.
    if (d.coefficient.fits_slong_p() && scale >= d.places) {
        std::int64_t v = d.coefficient.get_si();
        for (std::uint32_t i = d.places; i < scale; ++i) v *= 10;
        return v;
    }
    return decimal_at_places(d, scale).get_si();
}

// The value when its magnitude is below 2^bits (bits <= 126), else nothing.
std::optional<i128> fitted_i128(const mpz_class& v, std::size_t bits) {
    // The value is put together from two limbs, which cover 128 bits only when a limb has 64.
    static_assert(GMP_NUMB_BITS == 64);
    if (mpz_sgn(v.get_mpz_t()) == 0) return i128{0};
    // The size counts the bits of the magnitude without the sign, so the same limit serves
    // negative values. A number of one limb reads as zero in the upper one.
    if (mpz_sizeinbase(v.get_mpz_t(), 2) > bits) return std::nullopt;
    const u128 magnitude = (static_cast<u128>(mpz_getlimbn(v.get_mpz_t(), 1)) << 64) | mpz_getlimbn(v.get_mpz_t(), 0);
    const i128 value = static_cast<i128>(magnitude);
    return mpz_sgn(v.get_mpz_t()) < 0 ? -value : value;
}

// A wide frame's tests in 128-bit integers, when its centres and bounds fit: a pair is clear when
// d2 * density >= clear_bound, that is (density being positive) when d2 >= ceil(clear_bound /
// density); differences below 2^62 square and add below 2^125. Pairs farther apart than that are
// left to the big integers.
struct FittedFrame {
    // least_clear is the smallest squared distance that is clear, with the density already divided
    // out, so the pair test needs no third factor.
    i128 hole = 0, width = 0, height = 0, least_clear = 0;
};

std::optional<FittedFrame> fitted_frame(const ExactDecimalFrame& f) {
    const mpz_class least = [&] {
        mpz_class q;
        // Squared distances are whole numbers, so rounding the quotient up loses nothing. With a
        // bound of 100 and a density of 30 the result is 4: a d2 of 3 gives 90 and collides, a d2
        // of 4 gives 120 and is clear.
        mpz_cdiv_q(q.get_mpz_t(), f.clear_bound.get_mpz_t(), f.density.get_mpz_t());
        return q;
    }();
    // 100 bits leave room for the frame test, where 2 * x + hole stays below 2^102. least_clear is
    // compared without being multiplied again and may take up to 126 bits.
    const auto hole = fitted_i128(f.hole, 100);
    const auto width = fitted_i128(f.width, 100);
    const auto height = fitted_i128(f.height, 100);
    const auto least_clear = fitted_i128(least, 126);
    if (!hole || !width || !height || !least_clear) return std::nullopt;
    return FittedFrame{*hole, *width, *height, *least_clear};
}

// Both differences must lie strictly between -2^62 and 2^62 before they are squared; clear()
// checks this for each pair.
constexpr i128 kFittedDifference = i128{1} << 62;

}  // namespace

// Reads the stones' decimals, builds the frame at a scale that covers them, then walks the stones
// once, testing each against the frame and against the earlier stones in nearby cells. Findings
// are ordered by the later stone of a pair, unlike the grid inspection, which orders them by the
// earlier one.
std::expected<json, std::string> inspect_fine_decimal_layout(StoneSpan stones, const PhysicalSettings& o,
                                                             WorkMeter& meter, ExactDecimalMemo* memo) {
    // The frame reads the options before the stones, so their failure comes first.
    for (const double v : option_values(o)) {
        // An option found in the memo has parsed before and cannot fail now.
        if (memo != nullptr && memo->decimals.contains(std::bit_cast<std::uint64_t>(v))) continue;
        if (auto d = parse_exact_decimal(v); !d) return std::unexpected(std::move(d.error()));
    }
    std::vector<DecimalStone> decimals;
    decimals.reserve(stones.size());
    std::uint32_t places = 0;
    for (const json& stone : stones) {
        auto d = read_decimal_stone(stone, memo);
        if (!d) return std::unexpected(std::move(d.error()));
        // The scale must cover the longest coordinate of the whole layout, so all stones are read
        // before the frame is made.
        places = std::max({places, d->x.places, d->y.places});
        decimals.push_back(std::move(*d));
    }
    std::optional<ExactDecimalFrame> own;
    const auto known = frame_through(o, places, memo, own);
    if (!known) return std::unexpected(std::move(known.error()));
    const ExactDecimalFrame& f = **known;
    const std::optional<NarrowFrame> narrow = narrow_frame(f);

    std::vector<ScaledPoint> wide;
    std::vector<std::array<std::int64_t, 2>> small;
    std::optional<FittedFrame> fitted;
    std::vector<std::array<i128, 2>> fitted_centres;
    // Three forms of the same centres: 64-bit integers when the frame is narrow, else big
    // integers, with 128-bit copies beside them when everything fits. The comparisons are
    // equivalent in all three.
    if (narrow) {
        small.reserve(decimals.size());
        for (const DecimalStone& d : decimals)
            small.push_back({narrow_at_scale(d.x, f.scale), narrow_at_scale(d.y, f.scale)});
    } else {
        wide.reserve(decimals.size());
        for (const DecimalStone& d : decimals) wide.push_back({decimal_at_places(d.x, f.scale), decimal_at_places(d.y, f.scale)});
        fitted = fitted_frame(f);
        if (fitted) fitted_centres.reserve(wide.size());
        // One centre that does not fit drops the 128-bit form for the whole layout and ends the
        // loop. The copies made so far are then not read, since the tests look at `fitted` first.
        for (std::size_t k = 0; fitted && k < wide.size(); ++k) {
            const auto x = fitted_i128(wide[k].x, 100);
            const auto y = fitted_i128(wide[k].y, 100);
            if (!x || !y) fitted.reset();
            else fitted_centres.push_back({*x, *y});
        }
    }
    // The inequalities of exact_frame_inside, on whichever form the centres have.
    auto inside = [&](std::size_t k) {
        if (!narrow && !fitted) return exact_frame_inside(f, wide[k]);
        if (!narrow) {
            const i128 x = fitted_centres[k][0], y = fitted_centres[k][1];
            return 2 * x >= fitted->hole && 2 * y >= fitted->hole && 2 * x + fitted->hole <= 2 * fitted->width &&
                   2 * y + fitted->hole <= 2 * fitted->height;
        }
        const i128 x = small[k][0], y = small[k][1];
        return 2 * x >= narrow->hole && 2 * y >= narrow->hole && 2 * x + narrow->hole <= 2 * narrow->width &&
               2 * y + narrow->hole <= 2 * narrow->height;
    };
    // A squared distance equal to the bound counts as clear in each branch.
    auto clear = [&](std::size_t a, std::size_t b) {
        if (!narrow) {
            if (fitted) {
                const i128 dx = fitted_centres[a][0] - fitted_centres[b][0];
                const i128 dy = fitted_centres[a][1] - fitted_centres[b][1];
                // Pairs too far apart for the 128-bit squares fall through to the big integers
                // instead of overflowing.
                if (dx < kFittedDifference && -dx < kFittedDifference && dy < kFittedDifference && -dy < kFittedDifference)
                    return dx * dx + dy * dy >= fitted->least_clear;
            }
            return exact_pair_distance_check(f, wide[a], wide[b]);
        }
        const i128 dx = static_cast<i128>(small[a][0]) - small[b][0];
        const i128 dy = static_cast<i128>(small[a][1]) - small[b][1];
        return (dx * dx + dy * dy) * narrow->density >= narrow->clear_bound;
    };

    // The cells are filled during the walk, so a stone meets only those with lower indices: each
    // pair is tested once and no stone is tested against itself.
    std::unordered_map<PrecisionCellKey, std::vector<std::uint32_t>, PrecisionCellKeyHash> cells;
    cells.reserve(decimals.size());
    json pairs = json::array();
    json outside = json::array();
    for (std::size_t k = 0; k < decimals.size(); ++k) {
        // One unit for the stone here and one for each neighbour looked at below. Crowded cells
        // therefore use up the budget faster, and a cancellation is noticed inside a long walk.
        if (auto charged = charge_finalization_work(meter); !charged)
            return std::unexpected(std::move(charged.error()));
        if (!inside(k)) outside.push_back(static_cast<std::uint64_t>(k));
        const StoneCentre ck = decimals[k].c;
        const PrecisionCellKey home{saturating_to_i64(std::floor(ck.x / f.pitch)), saturating_to_i64(std::floor(ck.y / f.pitch))};
        // A colliding pair is closer than the pitch, so its cells differ by one step at most in
        // exact arithmetic. The cell numbers come from rounded divisions, and the second ring
        // leaves room for that.
        for (std::int64_t di = -2; di <= 2; ++di) {
            for (std::int64_t dj = -2; dj <= 2; ++dj) {
                const auto it = cells.find(PrecisionCellKey{home.column + di, home.row + dj});
                if (it == cells.end()) continue;
                for (const std::uint32_t j : it->second) {
                    if (auto charged = charge_finalization_work(meter); !charged)
                        return std::unexpected(std::move(charged.error()));
                    if (clear(j, k)) continue;
                    const StoneCentre cj = decimals[j].c;
                    pairs.push_back(make_finding(j, k, cj, ck, centre_distance(cj, ck), f.pitch));
                    // The limit itself is still accepted; the finding after it turns the whole
                    // inspection into an error, and no partial report is returned.
                    if (pairs.size() > kMaxPrecisionFindings)
                        return std::unexpected(std::string("Native finalization finding budget exceeded"));
                }
            }
        }
        // Filed after the stone's own search; filing it earlier would make it collide with itself
        // at distance zero.
        cells[home].push_back(static_cast<std::uint32_t>(k));
    }
    json report = json::object();
    // Read before the two arrays are moved into the report below, since a moved-from array would
    // no longer tell whether there were findings.
    report["pass"] = pairs.empty() && outside.empty();
    report["pairs"] = std::move(pairs);
    report["outside"] = std::move(outside);
    report["coordinatePolicy"] = kCoordinatePolicy;
    // This includes the extra place that frame_at adds: a coordinate with 7 places is reported as
    // 8.
    report["decimalPrecision"] = static_cast<std::uint64_t>(f.scale);
    return report;
}

// Tells whether the contours are within the supported counts and range. An empty list of rings
// passes, while a ring with fewer than three points, or with a non-finite or too distant point,
// refuses them all.
bool precision_paths_usable(const std::vector<std::vector<PrecisionPathPoint>>& rings) {
    std::size_t total = 0;
    for (const auto& ring : rings) total += ring.size();
    // The counts are settled first, so the coordinates of an oversized set are not walked.
    bool usable = rings.size() <= kMaxPrecisionRings && total <= kMaxPrecisionPathPoints;
    for (std::size_t r = 0; usable && r < rings.size(); ++r) {
        if (rings[r].size() < 3) usable = false;
        for (const PrecisionPathPoint& p : rings[r]) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > kMaxStoneCoordinateMM ||
                std::fabs(p.y) > kMaxStoneCoordinateMM)
                usable = false;
        }
    }
    return usable;
}

// A view and not a copy: it holds while the array lives and is not resized. Anything other than an
// array gives no stones, so a caller that must tell the two apart has to test is_array itself.
StoneSpan stones_of(const json& points) {
    if (!points.is_array()) return {};
    const auto& array = points.get_ref<const json::array_t&>();
    return StoneSpan(array.data(), array.size());
}

// ---------------------------------------------------------------------------------------------
// Exact decimals.

std::expected<ExactDecimal, std::string> parse_exact_decimal(double v) {
    // The decimal is the one the number is written as, not its binary expansion, so 0.1 counts as
    // one tenth. Both ways to fail give the same sentence.
    if (!std::isfinite(v)) return std::unexpected(std::string(kFinite));
    auto d = format_exact_decimal(v);
    if (!d) return std::unexpected(std::string(kFinite));
    return d;
}

// The value as a whole number of 10^-scale steps: 1.25 at scale 6 is 1,250,000, while at scale 1
// it is refused.
std::expected<mpz_class, std::string> scale_exact_decimal(double v, std::uint32_t scale) {
    auto d = parse_exact_decimal(v);
    if (!d) return std::unexpected(std::move(d.error()));
    // Fewer places than the value has would drop digits; no caller asks for that.
    if (scale < d->places) return std::unexpected(std::string("Exact decimal scale below the value's places"));
    return decimal_at_places(*d, scale);
}

std::expected<ScaledPoint, std::string> scale_coordinates_exact(double x, double y, std::uint32_t scale) {
    auto sx = scale_exact_decimal(x, scale);
    if (!sx) return std::unexpected(std::move(sx.error()));
    auto sy = scale_exact_decimal(y, scale);
    if (!sy) return std::unexpected(std::move(sy.error()));
    return ScaledPoint{std::move(*sx), std::move(*sy)};
}

// Reads one named coordinate. A stone that is not an object is reported under x whichever key was
// asked for, which is what reading x first would have said.
std::expected<double, std::string> read_stone_coordinate(const json& stone, std::string_view key) {
    if (!stone.is_object()) return std::unexpected(std::string("Invalid finite finalization coordinate x"));
    const auto it = stone.find(key);
    if (it != stone.end() && it->is_number()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && std::fabs(v) <= kMaxStoneCoordinateMM) return v;
    }
    return std::unexpected("Invalid finite finalization coordinate " + std::string(key));
}

std::expected<StoneCentre, std::string> read_stone_center(const json& stone) {
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return std::unexpected(std::string("Invalid finite finalization coordinate x"));
    // Members are held in name order and "x" and "y" sort after nearly every other name, so they
    // are found walking back from the last member (two or three steps instead of two look-ups).
    const json* x = nullptr;
    const json* y = nullptr;
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
        const std::string_view key = it->first;
        // In name order nothing before this point can be "x" or "y", so the walk ends. Names after
        // "y", such as "z", are merely passed over.
        if (key < std::string_view("x")) break;
        if (key == "y") {
            y = &it->second;
        } else if (key == "x") {
            x = &it->second;
            // Going backwards, "y" comes before "x", so once x is found both have had their turn.
            break;
        }
    }
    // A missing member, one that is not a number and one out of range look alike here; the error
    // names only the coordinate. When both are bad, x is the one named.
    const auto coordinate = [](const json* value) -> std::optional<double> {
        if (value == nullptr || !value->is_number()) return std::nullopt;
        const double v = value->get<double>();
        if (std::isfinite(v) && std::fabs(v) <= kMaxStoneCoordinateMM) return v;
        return std::nullopt;
    };
    const auto cx = coordinate(x);
    if (!cx) return std::unexpected(std::string("Invalid finite finalization coordinate x"));
    const auto cy = coordinate(y);
    if (!cy) return std::unexpected(std::string("Invalid finite finalization coordinate y"));
    return StoneCentre{*cx, *cy};
}

namespace {

// has_at_most_four_decimals with centre_at(i) giving stone i's centre or its reading error.
template <class CentreAt>
std::expected<bool, std::string> on_four_decimals(const PhysicalSettings& o, std::size_t count, CentreAt centre_at) {
    // Three outcomes: an error for an unreadable value, false for a layout that needs the fine
    // path, true for the grid. The first value with too many places ends the search, so later
    // values may still be unread when the answer is false.
    for (const double v : option_values(o)) {
        auto d = parse_exact_decimal(v);
        if (!d) return std::unexpected(std::move(d.error()));
        if (d->places > 4) return false;
    }
    // The radius is half the hole and must be a whole number of units. A hole of 2.6 mm is 26,000
    // units and passes; 2.5001 mm is 25,001 units, whose half is off the grid, so the layout goes
    // to the fine path.
    if (to_units(o.diameter + o.hole_extra) % 2 != 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        auto c = centre_at(i);
        if (!c) return std::unexpected(std::move(c.error()));
        if (!on_4_decimal_grid(c->x) || !on_4_decimal_grid(c->y)) return false;
    }
    return true;
}

}  // namespace

// With no stones the answer concerns the options alone; place_at uses it that way.
std::expected<bool, std::string> has_at_most_four_decimals(const PhysicalSettings& o, StoneSpan stones) {
    return on_four_decimals(o, stones.size(), [stones](std::size_t i) { return read_stone_center(stones[i]); });
}

// The same verdict for centres that have been read already, so an error can come only from the
// options.
std::expected<bool, std::string> centres_have_at_most_four_decimals(const PhysicalSettings& o,
                                                                    std::span<const StoneCentre> centres) {
    return on_four_decimals(o, centres.size(),
                            [centres](std::size_t i) { return std::expected<StoneCentre, std::string>(centres[i]); });
}

namespace {

// The exact frame of the stones; with `decimals`, each stone's exact decimals too, in stone order.
std::expected<ExactDecimalFrame, std::string> read_exact_decimal_frame(StoneSpan stones, const PhysicalSettings& o,
                                                                       std::vector<DecimalStone>* decimals) {
    // The options are parsed first, so that their error comes before any stone's.
    for (const double v : option_values(o)) {
        if (auto d = parse_exact_decimal(v); !d) return std::unexpected(std::move(d.error()));
    }
    if (decimals != nullptr) decimals->reserve(stones.size());
    // Grows over all stones before frame_at is called. Coordinates scaled with the finished frame
    // then have no digits to drop.
    std::uint32_t places = 0;
    for (const json& stone : stones) {
        auto d = read_decimal_stone(stone);
        if (!d) return std::unexpected(std::move(d.error()));
        places = std::max({places, d->x.places, d->y.places});
        if (decimals != nullptr) decimals->push_back(std::move(*d));
    }
    return frame_at(o, places);
}

}  // namespace

std::expected<ExactDecimalFrame, std::string> build_exact_decimal_frame(StoneSpan stones, const PhysicalSettings& o) {
    return read_exact_decimal_frame(stones, o, nullptr);
}

// Both points must be scaled with this frame's scale, since clear_bound carries its unit. The big
// integers cannot overflow, so this is the fallback for whatever the faster forms do not hold.
bool exact_pair_distance_check(const ExactDecimalFrame& f, const ScaledPoint& a, const ScaledPoint& b) {
    const mpz_class dx = a.x - b.x;
    const mpz_class dy = a.y - b.y;
    const mpz_class d2 = dx * dx + dy * dy;
    return d2 * f.density >= f.clear_bound;
}

// The centre must lie half a hole away from each edge, and doubling both sides avoids the half.
// With a hole of 2.6 and a width of 100, x may run from 1.3 to 98.7 with both ends inside, so a
// hole may touch the edge.
bool exact_frame_inside(const ExactDecimalFrame& f, const ScaledPoint& p) {
    return 2 * p.x >= f.hole && 2 * p.y >= f.hole && 2 * p.x + f.hole <= 2 * f.width &&
           2 * p.y + f.hole <= 2 * f.height;
}

// ---------------------------------------------------------------------------------------------
// Work budget.

std::expected<void, std::string> refuse_finalization_work(const WorkMeter& meter) {
    // Cancellation is asked first, so a run that was cancelled and is also over budget is reported
    // as cancelled.
    if (is_cancelled(meter.cancel)) return std::unexpected(std::string("Native finalization cancelled"));
    return std::unexpected(std::string("Native finalization work budget exceeded"));
}

// ---------------------------------------------------------------------------------------------
// The 0.0001 mm grid.

std::expected<std::int64_t, std::string> dimension_to_units(double mm) {
    // One side of the frame in 0.0001 mm units, above zero and up to 600 mm: 210.5 mm gives
    // 2,105,000.
    if (!std::isfinite(mm) || !(mm > 0.0) || mm > 600.0)
        return std::unexpected(std::string("Invalid physical design dimensions."));
    // The value's shortest decimal text, read with at most four fraction digits.
    auto exact = format_exact_decimal(mm);
    if (!exact) return std::unexpected(std::string("Unsupported native dimension format"));
    const mpz_class units = decimal_at_places(*exact, 4);
    if (!units.fits_slong_p()) return std::unexpected(std::string("Unsupported native dimension format"));
    return static_cast<std::int64_t>(units.get_si());
}

// Turns the options into whole units or refuses them. For diameter 2.5, extra 0.1, gap 0.4 and
// density 80 the hole is 26,000, the spacing 30,000, the density 800,000 and the pitch 33,542.
std::expected<GridSettings, std::string> derive_grid_settings(const PhysicalSettings& o) {
    // The width and height are not in this list; dimension_to_units judges them below and has its
    // own error sentences.
    for (const double v : {o.diameter, o.hole_extra, o.gap, o.density}) {
        if (!std::isfinite(v) || v != round_to_4_decimals(v))
            return std::unexpected(std::string("Physical settings require at most four decimal places."));
    }
    GridSettings g;
    g.hole = to_units(o.diameter) + to_units(o.hole_extra);
    g.density = to_units(o.density);
    // The upper limits are those of check_precision_options. The lower ones matter for the
    // arithmetic: a density of at least 1 keeps the divisions by it defined, and an even hole
    // keeps the radius on the grid.
    if (g.hole <= 0 || g.hole % 2 != 0 || o.gap > 10.0 || o.hole_extra > 2.0 || o.diameter > 12.0 ||
        o.hole_extra < 0.0 || o.gap < 0.0 || g.density < 1 || g.density > kMaxDensityUnits)
        return std::unexpected(
            std::string("Unsupported grid finalization settings/radius; fine-decimal or mixed policy requires separate "
                        "migration"));
    auto width = dimension_to_units(o.width);
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = dimension_to_units(o.height);
    if (!height) return std::unexpected(std::move(height.error()));
    g.width = *width;
    g.height = *height;
    g.spacing = g.hole + to_units(o.gap);
    // Rounded up, so that two colliding stones are at most one cell apart and a 3 x 3 block finds
    // them. Here 30,000 / sqrt(0.8) is about 33,541.02, which becomes 33,542.
    g.pitch = saturating_to_i64(
        std::ceil(static_cast<double>(g.spacing) / std::sqrt(static_cast<double>(g.density) / kDensityUnitsPerUnity)));
    return g;
}

// Refuses a centre that is off the grid instead of rounding it, unlike read_stone_center_fixed4.
std::optional<UnitPoint> grid_units_of(const StoneCentre& centre) {
    if (!on_4_decimal_grid(centre.x) || !on_4_decimal_grid(centre.y)) return std::nullopt;
    return UnitPoint{to_units(centre.x), to_units(centre.y)};
}

// Rounds the centre to the nearest grid point, so for a stone with more decimals the units
// describe a slightly moved centre. The callers here settle beforehand that the centres are on the
// grid.
std::expected<UnitPoint, std::string> read_stone_center_fixed4(const json& stone) {
    auto c = read_stone_center(stone);
    if (!c) return std::unexpected(std::move(c.error()));
    return UnitPoint{to_units(round_to_4_decimals(c->x)), to_units(round_to_4_decimals(c->y))};
}

// Entry i belongs to stone i. One unreadable stone fails the whole list, so the indices cannot
// slip.
std::expected<std::vector<UnitPoint>, std::string> collect_stone_units(StoneSpan stones) {
    std::vector<UnitPoint> units;
    units.reserve(stones.size());
    for (const json& stone : stones) {
        auto p = read_stone_center_fixed4(stone);
        if (!p) return std::unexpected(std::move(p.error()));
        units.push_back(*p);
    }
    return units;
}

// Division rounds down and not toward zero. With cells of 30,000 units x = -1 lies in column -1,
// while rounding toward zero would merge it with column 0 and make that cell twice as wide.
PrecisionCellKey cell_of(const UnitCellGrid& grid, UnitPoint p) {
    return PrecisionCellKey{floor_divide(p.x, grid.cell), floor_divide(p.y, grid.cell)};
}

UnitCellGrid build_cell_grid(std::span<const UnitPoint> positions, std::int64_t cell) {
    UnitCellGrid grid;
    // At least one unit, since the cell size is divided by. Code that compares a grid with a pitch
    // has to apply the same minimum, as reinspect_grid_layout does.
    grid.cell = std::max<std::int64_t>(cell, 1);
    grid.cells.reserve(positions.size());
    // Stones are filed in index order, which makes the list of each cell ascending.
    for (std::size_t i = 0; i < positions.size(); ++i)
        cell_grid_insert(grid, positions[i], static_cast<std::uint32_t>(i));
    return grid;
}

// The index goes to the end of its cell's list, so the list stays ascending only if indices arrive
// in ascending order.
void cell_grid_insert(UnitCellGrid& grid, UnitPoint p, std::uint32_t index) {
    const PrecisionCellKey k = cell_of(grid, p);
    grid.cells.append(k.column, k.row, index);
}

void cell_grid_neighbours(const UnitCellGrid& grid, UnitPoint p, std::vector<std::uint32_t>& out) {
    // The buffer is emptied first, so a caller can reuse one vector for many queries. The result
    // runs cell by cell and is not sorted as a whole, and it contains the stone itself when that
    // is filed in the block.
    out.clear();
    const PrecisionCellKey home = cell_of(grid, p);
    for (std::int64_t i = -1; i <= 1; ++i) {
        for (std::int64_t j = -1; j <= 1; ++j) {
            const auto list = grid.cells.find(home.column + i, home.row + j);
            out.insert(out.end(), list.begin(), list.end());
        }
    }
}

// `positions` and the grid must agree on entry and agree again on return. Changing a position
// without this call leaves the stone filed under its old cell.
void cell_grid_move(UnitCellGrid& grid, std::vector<UnitPoint>& positions, std::uint32_t index, UnitPoint to) {
    const PrecisionCellKey from = cell_of(grid, positions[index]);
    // The old cell is worked out from the old position, so the removal has to come before the
    // position is overwritten. The stone is then appended to its new cell, whose list may no
    // longer be ascending.
    grid.cells.remove(from.column, from.row, index);
    positions[index] = to;
    cell_grid_insert(grid, to, index);
}

// True when the pair is closer than spacing / sqrt(density); a pair at exactly that distance does
// not collide.
bool grid_pair_collides(const GridSettings& g, UnitPoint a, UnitPoint b) {
    // 128 bits are needed for the products: a density of 10^7 units times the d2 of two stones 100
    // mm apart, 10^12, is 10^19, which is more than a signed 64-bit integer holds.
    const i128 dx = static_cast<i128>(a.x) - b.x;
    const i128 dy = static_cast<i128>(a.y) - b.y;
    const i128 d2 = dx * dx + dy * dy;
    return static_cast<i128>(g.density) * d2 <
           static_cast<i128>(g.spacing) * g.spacing * static_cast<i128>(kDensityUnitsPerUnity);
}

// The smallest squared distance that is clear, so a pair collides when d2 is below it. A spacing
// of 30,000 and a density of 800,000 give 1,125,000,000: 33,541 units apart collides and 33,542
// does not.
std::uint64_t grid_collision_bound(const GridSettings& g) {
    constexpr std::int64_t kLargest = std::int64_t{1} << 40;  // keeps spacing^2 x 10^6 within 128 bits
    if (g.density <= 0 || g.spacing < -kLargest || g.spacing > kLargest) return 0;
    const i128 numerator = static_cast<i128>(g.spacing) * g.spacing * static_cast<i128>(kDensityUnitsPerUnity);
    const i128 bound = (numerator + g.density - 1) / g.density;
    // Zero says that no bound is available, because the settings are out of range or the bound
    // does not fit. A spacing of zero gives zero as well. A caller must not read it as an ordinary
    // bound without telling these cases apart.
    return bound <= 0 || bound >= (i128{1} << 63) ? 0 : static_cast<std::uint64_t>(bound);
}

// The frame test in grid units, both ends being inside. With a hole of 26,000 and a width of
// 1,000,000 a centre may lie from 13,000 to 987,000.
bool grid_outside(const GridSettings& g, UnitPoint p) {
    return !(2 * p.x >= g.hole && 2 * p.y >= g.hole && 2 * p.x <= 2 * g.width - g.hole &&
             2 * p.y <= 2 * g.height - g.hole);
}

// Tests a new place for one stone against the current places of its neighbours. The stone's own
// index is skipped, because its old position is still in the list and would usually collide with a
// short move.
bool any_neighbour_collides(UnitPoint candidate, std::uint32_t moving, std::span<const std::uint32_t> neighbours,
                            std::span<const UnitPoint> positions, const GridSettings& g) {
    for (const std::uint32_t j : neighbours) {
        if (j != moving && grid_pair_collides(g, candidate, positions[j])) return true;
    }
    return false;
}

bool inside_paths(UnitPoint p, const std::optional<std::vector<std::vector<PrecisionPathPoint>>>& paths) {
    return inside_paths_mm(static_cast<double>(p.x) / 10000.0, static_cast<double>(p.y) / 10000.0, paths);
}

// With no contours given, each point counts as inside, so a layout without an outline is limited
// by the frame alone.
bool inside_paths_mm(double px, double py, const std::optional<std::vector<std::vector<PrecisionPathPoint>>>& paths) {
    return !paths || point_in_rings(*paths, px, py);
}

namespace {

// A grid inspection's report, whether it inspected every stone or worked from the last report.
json grid_inspection_report(json pairs, json outside) {
    json report = json::object();
    // Settled before the arrays are moved away in the next two lines.
    report["pass"] = pairs.empty() && outside.empty();
    report["pairs"] = std::move(pairs);
    report["outside"] = std::move(outside);
    report["gridPrecisionMM"] = 0.0001;
    return report;
}

// The grid inspection of the stones [begin, end) over cells of `cell` units, their findings appended to
// `pairs` and `outside`; `cells.block(home, out)` gives the index lists of the 3 x 3 cells around
// `home`, x offset outer, each ascending. A stone's pairs are those with the later stones, so
// consecutive ranges inspected one after another find what the whole range finds, in its order.
template <class Cells>
std::expected<void, std::string> inspect_grid_range(std::span<const UnitPoint> positions,
                                                    const GridSettings& g, WorkMeter& meter,
                                                    CollisionList* collisions, std::int64_t cell, const Cells& cells,
                                                    std::size_t begin, std::size_t end, json& pairs, json& outside) {
    // The required distance in mm for the findings. The comparison itself uses whole units.
    const double required =
        static_cast<double>(g.spacing) / 10000.0 / std::sqrt(static_cast<double>(g.density) / kDensityUnitsPerUnity);
    auto mm = [](UnitPoint p) {
        return StoneCentre{static_cast<double>(p.x) / 10000.0, static_cast<double>(p.y) / 10000.0};
    };

    // A stone of the 3 x 3 cells around p lies less than two cells away along each axis. For cells
    // of at most 2^29 units its squared distance d2 fits in 64 bits, and the pair collides exactly
    // when d2 < ceil(spacing^2 x 10^6 / density); a pair farther apart (a grid out of step with the
    // positions) takes the 128-bit test.
    constexpr std::int64_t kSmallCell = std::int64_t{1} << 29;
    // A density of zero or less, or cells too large for 64-bit squares, sends each pair to the
    // 128-bit test instead.
    const bool narrow = g.density > 0 && cell <= kSmallCell;
    std::uint64_t near_bound = 0;
    if (narrow) {
        const i128 numerator = static_cast<i128>(g.spacing) * g.spacing * static_cast<i128>(kDensityUnitsPerUnity);
        const i128 bound = (numerator + g.density - 1) / g.density;
        // Near pairs have differences below 2^30, so their d2 stays below 2^61. A bound cut to
        // 2^62 still exceeds them all, and the verdict is that of the uncut bound.
        near_bound = bound >= (i128{1} << 62) ? std::uint64_t{1} << 62 : static_cast<std::uint64_t>(bound);
    }
    // |d| < 2 cell as one unsigned comparison: d + 2 cell - 1 < 4 cell - 1.
    const std::int64_t reach = narrow ? 2 * cell : 1;
    // With a cell of 100 the reach is 200 and the span 399. A difference of -199 becomes 0 and 199
    // becomes 398, both accepted; 200 becomes 399 and -200 wraps to a huge value, so both take the
    // 128-bit test.
    const auto span = static_cast<std::uint64_t>(2 * reach - 1);
    const auto collides = [&](UnitPoint a, UnitPoint b) {
        std::int64_t dx = 0;
        std::int64_t dy = 0;
        // The order matters: the subtraction is checked for overflow before the differences are
        // used, and the range test comes before they are squared below.
        if (!narrow || __builtin_sub_overflow(a.x, b.x, &dx) || __builtin_sub_overflow(a.y, b.y, &dy) ||
            static_cast<std::uint64_t>(dx) + static_cast<std::uint64_t>(reach - 1) >= span ||
            static_cast<std::uint64_t>(dy) + static_cast<std::uint64_t>(reach - 1) >= span)
            return grid_pair_collides(g, a, b);
        return static_cast<std::uint64_t>(dx * dx) + static_cast<std::uint64_t>(dy * dy) < near_bound;
    };

    std::array<std::span<const std::uint32_t>, 9> block;
    const CellDivider divider(cell);
    for (std::size_t i = begin; i < end; ++i) {
        if (auto charged = charge_finalization_work(meter); !charged)
            return std::unexpected(std::move(charged.error()));
        const UnitPoint p = positions[i];
        if (grid_outside(g, p)) outside.push_back(static_cast<std::uint64_t>(i));
        // The 3 x 3 cells around p's cell, x offset outer, each list in its order.
        const PrecisionCellKey home{divider.floor_of(p.x), divider.floor_of(p.y)};
        cells.block(home, block);
        for (const std::span<const std::uint32_t> listed : block) {
            for (const std::uint32_t j : listed) {
                // Charged for each listed index, also for those the next line skips. The units
                // thus depend only on how many stones the cells hold, and reinspect_grid_layout
                // counts on that when it charges an earlier total again.
                if (auto charged = charge_finalization_work(meter); !charged)
                    return std::unexpected(std::move(charged.error()));
                // Skips the stone itself and the lower indices, whose pairs with this stone were
                // found on their own turn.
                if (j <= i || !collides(p, positions[j])) continue;
                const i128 dx = static_cast<i128>(p.x) - positions[j].x;
                const i128 dy = static_cast<i128>(p.y) - positions[j].y;
                const double distance = std::sqrt(static_cast<double>(dx * dx + dy * dy)) / 10000.0;
                pairs.push_back(make_finding(i, j, mm(p), mm(positions[j]), distance, required));
                // Kept in step with `pairs`: entry k of both lists is the same collision.
                // reinspect_grid_layout finds an earlier finding by that position.
                if (collisions != nullptr) collisions->emplace_back(static_cast<std::uint32_t>(i), j);
                if (pairs.size() > kMaxPrecisionFindings)
                    return std::unexpected(std::string("Native finalization finding budget exceeded"));
            }
        }
    }
    return {};
}

// The grid inspection of every stone.
template <class Cells>
std::expected<json, std::string> inspect_grid_cells(std::span<const UnitPoint> positions, const GridSettings& g,
                                                    WorkMeter& meter, CollisionList* collisions, std::int64_t cell,
                                                    const Cells& cells) {
    json pairs = json::array();
    json outside = json::array();
    if (auto walked = inspect_grid_range(positions, g, meter, collisions, cell, cells, 0, positions.size(), pairs,
                                         outside);
        !walked)
        return std::unexpected(std::move(walked.error()));
    return grid_inspection_report(std::move(pairs), std::move(outside));
}

// The positions' cells as one array over the box of cells they occupy, each cell's indices
// ascending: what build_cell_grid files, read by index instead of by hash. None when the box is
// much larger than the number of positions.
struct DenseGridCells {
    std::int64_t first_cx = 0;
    std::int64_t first_cy = 0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    // One entry per cell, row after row, and one more at the end: the stones of slot s are
    // members[starts[s]] up to, but not including, members[starts[s + 1]]. The extra entry lets
    // the last slot be read like the others.
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> members;

    std::span<const std::uint32_t> at_slot(std::size_t at) const {
        return {members.data() + starts[at], starts[at + 1] - starts[at]};
    }
    std::span<const std::uint32_t> find(std::int64_t cx, std::int64_t cy) const {
        // Unsigned subtraction turns a column left of the box into a huge number, so the single
        // comparison below catches both sides. Cells outside the box hold no stones and give an
        // empty list.
        const std::uint64_t c = static_cast<std::uint64_t>(cx) - static_cast<std::uint64_t>(first_cx);
        const std::uint64_t r = static_cast<std::uint64_t>(cy) - static_cast<std::uint64_t>(first_cy);
        if (c >= columns || r >= rows) return {};
        return at_slot(static_cast<std::size_t>(r * columns + c));
    }
    // Fills the nine lists in the order HashGridCells uses. Findings appear in this order, so the
    // two must stay alike or the report would depend on how the stones are stored.
    void block(PrecisionCellKey home, std::array<std::span<const std::uint32_t>, 9>& out) const {
        const std::uint64_t c = static_cast<std::uint64_t>(home.column) - static_cast<std::uint64_t>(first_cx);
        const std::uint64_t r = static_cast<std::uint64_t>(home.row) - static_cast<std::uint64_t>(first_cy);
        std::size_t k = 0;
        if (c >= 1 && r >= 1 && c + 1 < columns && r + 1 < rows) {
            // Inside the box: the nine cells are slots at fixed offsets from the centre's.
            const std::size_t centre = static_cast<std::size_t>(r * columns + c);
            // The outer loop steps through columns and the inner one through rows. With 5 columns
            // and the centre in slot 7 the order is 1, 6, 11, then 2, 7, 12, then 3, 8, 13.
            for (std::size_t x = centre - 1; x <= centre + 1; ++x) {
                for (const std::size_t at : {x - columns, x, x + columns}) out[k++] = at_slot(at);
            }
            return;
        }
        // At the rim of the box a fixed offset would run into another row or past the array, so
        // each cell is looked up with its own range test.
        for (std::int64_t ci = -1; ci <= 1; ++ci) {
            for (std::int64_t cj = -1; cj <= 1; ++cj) out[k++] = find(home.column + ci, home.row + cj);
        }
    }
};

// The hash grid's 3 x 3 cells in the same order.
struct HashGridCells {
    // Holds a reference, so the grid must outlive this view.
    const UnitCellGrid& grid;
    void block(PrecisionCellKey home, std::array<std::span<const std::uint32_t>, 9>& out) const {
        std::size_t k = 0;
        for (std::int64_t ci = -1; ci <= 1; ++ci) {
            for (std::int64_t cj = -1; cj <= 1; ++cj) out[k++] = grid.cells.find(home.column + ci, home.row + cj);
        }
    }
};

// Finds the box of occupied cells, then sorts the stones into it by counting. It returns nothing
// when there are no stones, when an index would not fit 32 bits, or when the box is too sparse.
std::optional<DenseGridCells> dense_grid_cells(std::span<const UnitPoint> positions, std::int64_t cell) {
    if (positions.empty() || positions.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::vector<PrecisionCellKey> keys(positions.size());
    std::int64_t min_cx = 0, max_cx = 0, min_cy = 0, max_cy = 0;
    const CellDivider divider(cell);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const PrecisionCellKey k{divider.floor_of(positions[i].x), divider.floor_of(positions[i].y)};
        keys[i] = k;
        if (i == 0 || k.column < min_cx) min_cx = k.column;
        if (i == 0 || k.column > max_cx) max_cx = k.column;
        if (i == 0 || k.row < min_cy) min_cy = k.row;
        if (i == 0 || k.row > max_cy) max_cy = k.row;
    }
    // The table may have about four slots per stone plus 1024: for 100 stones up to 1424 slots.
    // Two far outliers would otherwise demand a huge and mostly empty array.
    const auto limit = static_cast<i128>(4 * static_cast<std::uint64_t>(positions.size()) + 1024);
    const i128 columns = static_cast<i128>(max_cx) - min_cx + 1;
    const i128 rows = static_cast<i128>(max_cy) - min_cy + 1;
    // Each side is tested before the product, so the multiplication is reached only with two small
    // factors.
    if (columns > limit || rows > limit || columns * rows > limit) return std::nullopt;
    DenseGridCells d;
    d.first_cx = min_cx;
    d.first_cy = min_cy;
    d.columns = static_cast<std::uint64_t>(columns);
    d.rows = static_cast<std::uint64_t>(rows);
    const auto slot = [&](const PrecisionCellKey& k) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(k.row - min_cy) * d.columns +
                                        static_cast<std::uint64_t>(k.column - min_cx));
    };
    d.starts.assign(static_cast<std::size_t>(d.columns * d.rows) + 1, 0);
    // Counts go one slot to the right, so that the running sum below turns them into starting
    // places: cells with 2, 0 and 3 stones give 0, 2, 2, 5.
    for (const PrecisionCellKey& k : keys) ++d.starts[slot(k) + 1];
    for (std::size_t i = 1; i < d.starts.size(); ++i) d.starts[i] += d.starts[i - 1];
    d.members.resize(positions.size());
    // A separate cursor per cell, since `starts` must keep its values for reading. Stones are
    // placed in index order, which leaves the members of each cell ascending.
    std::vector<std::uint32_t> next(d.starts.begin(), d.starts.end() - 1);
    for (std::size_t i = 0; i < keys.size(); ++i) d.members[next[slot(keys[i])]++] = static_cast<std::uint32_t>(i);
    return d;
}

}  // namespace

// For a caller that keeps a grid. The grid must file exactly these positions, and its lists must
// be ascending for the findings to come out in the usual order.
std::expected<json, std::string> inspect_grid_layout(std::span<const UnitPoint> positions, const GridSettings& g,
                                                     WorkMeter& meter, CollisionList* collisions,
                                                     const UnitCellGrid& grid) {
    return inspect_grid_cells(positions, g, meter, collisions, grid.cell, HashGridCells{grid});
}

std::expected<json, std::string> inspect_grid_layout(std::span<const UnitPoint> positions, const GridSettings& g,
                                                     WorkMeter& meter, CollisionList* collisions) {
    // The cells build_cell_grid would file, as one array when the positions lie close together.
    const std::int64_t cell = std::max<std::int64_t>(g.pitch, 1);
    // Either store yields the same lists in the same order, so the report and the charged units do
    // not depend on which one is chosen.
    if (const std::optional<DenseGridCells> dense = dense_grid_cells(positions, cell))
        return inspect_grid_cells(positions, g, meter, collisions, cell, *dense);
    const UnitCellGrid grid = build_cell_grid(positions, g.pitch);
    return inspect_grid_layout(positions, g, meter, collisions, grid);
}

// The shared input of the parts and one result slot for each. A walk reads the positions, settings
// and cells and writes to its own part alone.
struct GridInspectionParts::State {
    struct Part {
        json pairs = json::array();
        json outside = json::array();
        CollisionList collisions;
        // What the walk of this range charged; merge adds these up to learn what one whole
        // inspection would have cost.
        std::uint64_t units = 0;
        // Stays false until the range has been walked to its end, so a part that was not run, was
        // cancelled or hit a limit makes merge return nothing.
        bool finished = false;
    };
    std::vector<UnitPoint> positions;
    GridSettings settings;
    // The walk of one range over the cells the plan filed.
    std::function<std::expected<void, std::string>(const State&, WorkMeter&, Part&, ItemRange)> walk;
    std::vector<ItemRange> ranges;
    std::vector<Part> parts;
};

GridInspectionParts::GridInspectionParts(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete: destroying the unique_ptr needs the full type.
GridInspectionParts::~GridInspectionParts() = default;

// Files the cells once and cuts the stones into ranges. It returns null when the settings do not
// fit the grid or there are no stones, and the caller then has nothing to run ahead.
std::unique_ptr<GridInspectionParts> GridInspectionParts::plan(std::vector<UnitPoint> positions,
                                                               const PhysicalSettings& options, std::size_t parts) {
    auto settings = derive_grid_settings(options);
    if (!settings || positions.empty()) return nullptr;
    auto state = std::make_unique<State>();
    state->settings = *settings;
    // The cells inspect_grid_layout reads: one array when the positions lie close together, else
    // the hash grid.
    const std::int64_t cell = std::max<std::int64_t>(settings->pitch, 1);
    if (std::optional<DenseGridCells> dense = dense_grid_cells(positions, cell)) {
        // std::function copies its callable, so the cells sit behind a shared_ptr and such copies
        // share one array. The positions are not captured; the walk takes them from the State it
        // is handed.
        state->walk = [cell, cells = std::make_shared<const DenseGridCells>(std::move(*dense))](
                          const State& s, WorkMeter& meter, State::Part& part, ItemRange range) {
            return inspect_grid_range(s.positions, s.settings, meter, &part.collisions, cell, *cells, range.begin,
                                      range.end, part.pairs, part.outside);
        };
    } else {
        state->walk = [grid = std::make_shared<const UnitCellGrid>(build_cell_grid(positions, settings->pitch))](
                          const State& s, WorkMeter& meter, State::Part& part, ItemRange range) {
            return inspect_grid_range(s.positions, s.settings, meter, &part.collisions, grid->cell,
                                      HashGridCells{*grid}, range.begin, range.end, part.pairs, part.outside);
        };
    }
    state->ranges = cut_into_ranges(positions.size(), parts);
    state->parts.resize(state->ranges.size());
    // Moved last, since the cells and the ranges above are still made from the local vector.
    state->positions = std::move(positions);
    return std::unique_ptr<GridInspectionParts>(new GridInspectionParts(std::move(state)));
}

std::size_t GridInspectionParts::size() const { return state_->parts.size(); }

// Call it once for each part: findings are appended to what the part already holds, so a second
// run would list them twice. An index past the last part throws from at().
void GridInspectionParts::inspect(std::size_t k, const CancelFlag& cancel) {
    State& s = *state_;
    State::Part& part = s.parts.at(k);
    // Each part counts from zero on its own meter, so a part alone may stay within the budget that
    // the sum exceeds; merge compares the sum.
    WorkMeter meter{cancel, 0};
    const auto walked = s.walk(s, meter, part, s.ranges[k]);
    part.units = meter.units;
    part.finished = walked.has_value();
}

// Joins the parts in range order, which gives the findings in the order of one whole walk. It
// moves the findings and positions out of the state, so after a successful merge the parts cannot
// be inspected or merged again.
std::optional<GridInspectionAhead> GridInspectionParts::merge(std::uint64_t budget) {
    State& s = *state_;
    // The whole inspection, on a meter starting at 0, stops exactly when its units pass the budget or
    // its findings pass their limit: then there is no inspection ahead, as when it stops.
    std::uint64_t units = 0;
    std::size_t findings = 0;
    for (const State::Part& part : s.parts) {
        if (!part.finished) return std::nullopt;
        units += part.units;
        findings += part.pairs.size();
    }
    if (units > budget || findings > kMaxPrecisionFindings) return std::nullopt;
    json pairs = json::array();
    json outside = json::array();
    GridInspectionAhead ahead;
    for (State::Part& part : s.parts) {
        for (json& finding : *part.pairs.get_ptr<json::array_t*>()) pairs.push_back(std::move(finding));
        for (json& index : *part.outside.get_ptr<json::array_t*>()) outside.push_back(std::move(index));
        ahead.collisions.insert(ahead.collisions.end(), part.collisions.begin(), part.collisions.end());
    }
    ahead.positions = std::move(s.positions);
    ahead.settings = s.settings;
    ahead.report = std::make_shared<const json>(grid_inspection_report(std::move(pairs), std::move(outside)));
    ahead.units = units;
    return ahead;
}

// Updates an earlier report after a few stones moved, retesting only the pairs and frame positions
// of those stones. `positions` holds the new places and `moved` the old ones. Whenever a condition
// for this does not hold, it runs the whole inspection instead, so the fallback costs time and not
// correctness.
std::expected<json, std::string> reinspect_grid_layout(std::span<const UnitPoint> positions, const GridSettings& g,
                                                       WorkMeter& meter, const json& earlier,
                                                       const CollisionList& earlier_collisions,
                                                       std::uint64_t earlier_units, std::span<const GridMove> moved,
                                                       const UnitCellGrid& grid, CollisionList& collisions) {
    const auto whole = [&] {
        collisions.clear();
        return inspect_grid_layout(positions, g, meter, &collisions);
    };
    const json* earlier_pairs = earlier.is_object() ? &earlier.at("pairs") : nullptr;
    const json* earlier_outside = earlier.is_object() ? &earlier.at("outside") : nullptr;
    // Findings are fetched by their place in the collision list, so the lengths must agree, and
    // the cells must be those a whole inspection would use. The budget is compared by subtraction,
    // after earlier_units is known to be within it, so the unsigned sum cannot wrap.
    if (earlier_pairs == nullptr || earlier_pairs->size() != earlier_collisions.size() ||
        grid.cell != std::max<std::int64_t>(g.pitch, 1) || earlier_units > kPrecisionWorkBudget ||
        meter.units > kPrecisionWorkBudget - earlier_units)
        return whole();
    // With every stone in the cell it had, every cell holds as many stones as before, so the whole
    // inspection would charge the earlier units again.
    std::vector<std::uint32_t> moved_indices;
    moved_indices.reserve(moved.size());
    for (const GridMove& m : moved) {
        // A stone that changed its cell changes how many neighbours are looked at, and with it the
        // units to charge; the earlier total would then no longer be right.
        if (m.index >= positions.size() || cell_of(grid, m.from) != cell_of(grid, positions[m.index])) return whole();
        moved_indices.push_back(m.index);
    }
    // Sorted for the binary search, and without repeats so that a stone listed twice in `moved` is
    // not searched twice and its pairs are not reported twice.
    std::sort(moved_indices.begin(), moved_indices.end());
    moved_indices.erase(std::unique(moved_indices.begin(), moved_indices.end()), moved_indices.end());
    const auto was_moved = [&](std::uint32_t i) {
        return std::binary_search(moved_indices.begin(), moved_indices.end(), i);
    };

    // A pair in the whole inspection's order: by its first stone, then the second one's cell among
    // the first one's 3 x 3 (x offset outer), then the second stone; `earlier` is the finding's
    // place in the earlier report, or none for a pair found again.
    struct Listed {
        std::uint32_t a = 0;
        std::uint32_t block = 0;
        std::uint32_t b = 0;
        std::optional<std::size_t> earlier;
    };
    const auto block_of = [&](std::uint32_t a, std::uint32_t b) {
        const PrecisionCellKey ca = cell_of(grid, positions[a]);
        const PrecisionCellKey cb = cell_of(grid, positions[b]);
        // A number from 0 to 8 for neighbouring cells, in the order the inspection visits them. A
        // second stone one column to the right and one row lower gives (1 + 1) * 3 + 0 = 6.
        return static_cast<std::uint32_t>((cb.column - ca.column + 1) * 3 + (cb.row - ca.row + 1));
    };
    std::vector<Listed> listed;
    for (std::size_t k = 0; k < earlier_collisions.size(); ++k) {
        const auto [a, b] = earlier_collisions[k];
        // Two stones that stayed keep their distance, so their finding stands. A pair with a moved
        // stone is dropped here and found again below if it still collides.
        if (!was_moved(a) && !was_moved(b)) listed.push_back(Listed{a, block_of(a, b), b, k});
    }
    // The pairs of a moved stone, each found once: a pair of two moved stones from the lower index.
    for (const std::uint32_t m : moved_indices) {
        const PrecisionCellKey home = cell_of(grid, positions[m]);
        for (std::int64_t ci = -1; ci <= 1; ++ci) {
            for (std::int64_t cj = -1; cj <= 1; ++cj) {
                for (const std::uint32_t j : grid.cells.find(home.column + ci, home.row + cj)) {
                    // When both stones moved, the pair was tested from the lower index already. A
                    // lower neighbour that did not move is still tested here, since its own pairs
                    // are not searched again.
                    if (j == m || (j < m && was_moved(j)) || !grid_pair_collides(g, positions[m], positions[j])) continue;
                    const std::uint32_t a = std::min(m, j);
                    const std::uint32_t b = std::max(m, j);
                    // The block is counted from the lower stone and not from the moved one,
                    // because the whole inspection lists a pair under its lower index.
                    listed.push_back(Listed{a, block_of(a, b), b, std::nullopt});
                }
            }
        }
    }
    // Leaves the refusal to the whole inspection, which then stops at its own place with its own
    // sentence.
    if (listed.size() > kMaxPrecisionFindings) return whole();
    // Restores the order of a whole walk from kept and new pairs together. The order of indices
    // within the grid's lists therefore has no influence on the result.
    std::sort(listed.begin(), listed.end(), [](const Listed& x, const Listed& y) {
        if (x.a != y.a) return x.a < y.a;
        if (x.block != y.block) return x.block < y.block;
        return x.b < y.b;
    });

    // Charged only now, after the last possible fallback; a whole inspection charges the same
    // meter itself, and the units would otherwise count twice.
    meter.units += earlier_units;
    // Stands in for the cancellation checks of the walk that was saved. Without earlier units
    // there would have been no charge, and so no check.
    if (earlier_units > 0 && is_cancelled(meter.cancel)) return std::unexpected(std::string("Native finalization cancelled"));

    const double required =
        static_cast<double>(g.spacing) / 10000.0 / std::sqrt(static_cast<double>(g.density) / kDensityUnitsPerUnity);
    auto mm = [](UnitPoint p) {
        return StoneCentre{static_cast<double>(p.x) / 10000.0, static_cast<double>(p.y) / 10000.0};
    };
    json pairs = json::array();
    // earlier_collisions is not read from here on; `listed` already holds what is needed of it.
    collisions.clear();
    collisions.reserve(listed.size());
    for (const Listed& l : listed) {
        if (l.earlier) {
            pairs.push_back((*earlier_pairs)[*l.earlier]);
        } else {
            const UnitPoint p = positions[l.a];
            const UnitPoint q = positions[l.b];
            const i128 dx = static_cast<i128>(p.x) - q.x;
            const i128 dy = static_cast<i128>(p.y) - q.y;
            const double distance = std::sqrt(static_cast<double>(dx * dx + dy * dy)) / 10000.0;
            pairs.push_back(make_finding(l.a, l.b, mm(p), mm(q), distance, required));
        }
        collisions.emplace_back(l.a, l.b);
    }
    std::vector<std::uint64_t> outside_indices;
    for (const json& k : *earlier_outside) {
        const auto i = k.get<std::uint64_t>();
        // A stone that stayed keeps its frame verdict, while the moved ones are judged anew below.
        // Sorting then merges both groups into the ascending order of a whole walk.
        if (!was_moved(static_cast<std::uint32_t>(i))) outside_indices.push_back(i);
    }
    for (const std::uint32_t m : moved_indices)
        if (grid_outside(g, positions[m])) outside_indices.push_back(m);
    std::sort(outside_indices.begin(), outside_indices.end());
    json outside = json::array();
    for (const std::uint64_t i : outside_indices) outside.push_back(i);

    return grid_inspection_report(std::move(pairs), std::move(outside));
}

// ---------------------------------------------------------------------------------------------
// Operations.

namespace {

// has_at_most_four_decimals and, when it holds, collect_stone_units, in one read of each centre:
// the centres on the 0.0001 mm grid, or none when some value has more than four decimals. The
// verdicts and sentences are those of the two in turn. centre_at(i) reads stone i's centre.
// `handed`, when given, holds the units of every centre (all on the grid).
template <class CentreAt>
std::expected<std::optional<std::vector<UnitPoint>>, std::string> units_when_on_grid(
    const PhysicalSettings& o, std::size_t count, CentreAt centre_at, std::vector<UnitPoint>* handed = nullptr) {
    // An error, no value and a list mean three things: unreadable input, a layout for the fine
    // path, and units ready for the grid. An empty layout gives an empty list and not the absence
    // of one.
    for (const double v : option_values(o)) {
        auto d = parse_exact_decimal(v);
        if (!d) return std::unexpected(std::move(d.error()));
        if (d->places > 4) return std::nullopt;
    }
    if (to_units(o.diameter + o.hole_extra) % 2 != 0) return std::nullopt;
    // The options have been tested by now, but handed units skip the test of the single centres,
    // so the caller answers for those. The vector is moved out, and its owner must not count on
    // its contents afterwards.
    if (handed != nullptr && handed->size() == count) return std::move(*handed);
    std::vector<UnitPoint> units;
    units.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::expected<StoneCentre, std::string> c = centre_at(i);
        if (!c) return std::unexpected(c.error());
        // On the grid a value is its own rounding.
        if (!on_4_decimal_grid(c->x) || !on_4_decimal_grid(c->y)) return std::nullopt;
        units.push_back(UnitPoint{to_units(c->x), to_units(c->y)});
    }
    return units;
}

// All six derived numbers are compared. Options that differ but lead to the same numbers would
// give the same grid report, so they count as equal.
bool same_grid_settings(const GridSettings& a, const GridSettings& b) {
    return a.hole == b.hole && a.spacing == b.spacing && a.density == b.density && a.width == b.width &&
           a.height == b.height && a.pitch == b.pitch;
}

// `known`, when given, is a grid inspection that has run: for the very positions and settings it
// inspected, inspect_grid_layout would give its report again. Its meter would not stop it either:
// the inspection charges the same units wherever it runs, and a fresh meter starts lower than the
// one that let it finish.
template <class CentreAt>
std::expected<json, std::string> inspect_layout_with(StoneSpan stones, const PhysicalSettings& o, WorkMeter& meter,
                                                     CentreAt centre_at, const KnownGridInspection* known = nullptr,
                                                     ExactDecimalMemo* memo = nullptr,
                                                     std::vector<UnitPoint>* handed_units = nullptr) {
    // Charges the caller's meter one unit for the entry, then tries the grid, and falls back to
    // the exact decimals when some value does not fit it.
    if (auto charged = charge_finalization_work(meter); !charged) return std::unexpected(std::move(charged.error()));
    auto units = units_when_on_grid(o, stones.size(), centre_at, handed_units);
    if (!units) return std::unexpected(std::move(units.error()));
    if (!*units) return inspect_fine_decimal_layout(stones, o, meter, memo);

    // The grid inspection has the full budget to itself and leaves the caller's meter as it is,
    // while the fine path goes on with the caller's meter.
    WorkMeter grid_meter{meter.cancel, 0};
    auto settings = derive_grid_settings(o);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Settings and positions are compared in full before the report is reused, since a report for
    // slightly different stones would look just as plausible.
    if (known != nullptr && known->report && same_grid_settings(known->settings, *settings) &&
        known->positions == **units)
        return *known->report;
    return inspect_grid_layout(**units, *settings, grid_meter);
}

}  // namespace

// Whether a stone has a member "size70a" or "radius". Its members are held in name order, so one
// walk up to "size70a" answers both, where a keyed look-up for each costs more for the few members
// a stone usually has.
bool has_own_radius(const json& stone) {
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return false;
    for (const auto& member : *members) {
        const std::string_view key = member.first;
        if (key == "radius" || key == "size70a") return true;
        // Texts compare as unsigned bytes: a first byte other than 's' decides the order alone.
        const unsigned first = key.empty() ? 0 : static_cast<unsigned char>(key.front());
        // In name order nothing after this can match. "name" and "s1" sort before "size70a" and
        // let the walk go on, while "x" ends it.
        if (first > 's' || (first == 's' && key > std::string_view("size70a"))) return false;
    }
    return false;
}

std::expected<json, std::string> inspect_exact_layout(StoneSpan stones, const PhysicalSettings& o, WorkMeter& meter) {
    return inspect_layout_with(stones, o, meter, [stones](std::size_t i) { return read_stone_center(stones[i]); });
}

// The memo carries parsed numbers and frames from one call to the next. It should be kept to one
// set of options, because its frames are told apart by their places only.
std::expected<json, std::string> inspect_exact_layout(StoneSpan stones, const PhysicalSettings& o, WorkMeter& meter,
                                                      ExactDecimalMemo& memo) {
    return inspect_layout_with(
        stones, o, meter, [stones](std::size_t i) { return read_stone_center(stones[i]); }, nullptr, &memo);
}

// Tests the stones against the frame and leaves their mutual distances out, so a layout with
// colliding stones can pass.
std::expected<json, std::string> inspect_individual_bounds(StoneSpan stones, const PhysicalSettings& o,
                                                           WorkMeter& meter) {
    auto on_grid = has_at_most_four_decimals(o, stones);
    if (!on_grid) return std::unexpected(std::move(on_grid.error()));
    json outside = json::array();
    if (*on_grid) {
        // As in the inspection, the grid branch counts on a fresh meter and the exact branch below
        // on the caller's.
        WorkMeter grid_meter{meter.cancel, 0};
        auto settings = derive_grid_settings(o);
        if (!settings) return std::unexpected(std::move(settings.error()));
        auto units = collect_stone_units(stones);
        if (!units) return std::unexpected(std::move(units.error()));
        for (std::size_t i = 0; i < units->size(); ++i) {
            if (auto charged = charge_finalization_work(grid_meter); !charged)
                return std::unexpected(std::move(charged.error()));
            if (grid_outside(*settings, (*units)[i])) outside.push_back(static_cast<std::uint64_t>(i));
        }
    } else {
        // The frame's scale covers each stone, so scaling the centres below does not fail for lack
        // of places.
        auto frame = build_exact_decimal_frame(stones, o);
        if (!frame) return std::unexpected(std::move(frame.error()));
        for (std::size_t i = 0; i < stones.size(); ++i) {
            if (auto charged = charge_finalization_work(meter); !charged)
                return std::unexpected(std::move(charged.error()));
            auto c = read_stone_center(stones[i]);
            if (!c) return std::unexpected(std::move(c.error()));
            auto p = scale_coordinates_exact(c->x, c->y, frame->scale);
            if (!p) return std::unexpected(std::move(p.error()));
            if (!exact_frame_inside(*frame, *p)) outside.push_back(static_cast<std::uint64_t>(i));
        }
    }
    json reply = json::object();
    reply["schema"] = 1;
    reply["algorithm"] = "precision57b-individual-bounds-v1";
    reply["count"] = static_cast<std::uint64_t>(stones.size());
    reply["pass"] = outside.empty();
    reply["outside"] = std::move(outside);
    return reply;
}

namespace {

// Tells whether one more stone fits: it must be inside the frame and clear of each layout stone.
// The test runs in exact decimals even for grid values, so there is one rule for both. Finding no
// room is false; unreadable input is an error.
std::expected<bool, std::string> place_at(const json& candidate, StoneSpan layout, const PhysicalSettings& o,
                                          WorkMeter& meter, bool snap) {
    if (auto charged = charge_finalization_work(meter); !charged) return std::unexpected(std::move(charged.error()));
    json placed = candidate;
    auto c = read_stone_center(placed);
    if (!c) return std::unexpected(std::move(c.error()));
    // Asked without stones, so the options alone decide about snapping and a candidate off the
    // grid can still be rounded onto it.
    auto on_grid = has_at_most_four_decimals(o, {});
    if (!on_grid) return std::unexpected(std::move(on_grid.error()));
    if (*on_grid && snap) {
        c->x = round_to_4_decimals(c->x);
        c->y = round_to_4_decimals(c->y);
        // Written back into the copy because the exact decimals are read from it further down;
        // otherwise the scale would be taken from the unrounded centre. The caller's candidate is
        // left untouched.
        placed["x"] = c->x;
        placed["y"] = c->y;
    }
    // The frame's scale covers the candidate and every layout stone, candidate first.
    for (const double v : option_values(o)) {
        if (auto d = parse_exact_decimal(v); !d) return std::unexpected(std::move(d.error()));
    }
    auto first = read_decimal_stone(placed);
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint32_t places = std::max(first->x.places, first->y.places);
    for (const json& stone : layout) {
        auto d = read_decimal_stone(stone);
        if (!d) return std::unexpected(std::move(d.error()));
        places = std::max({places, d->x.places, d->y.places});
    }
    auto frame = frame_at(o, places);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto at = scale_coordinates_exact(c->x, c->y, frame->scale);
    if (!at) return std::unexpected(std::move(at.error()));
    // Outside the frame the answer is settled before any layout stone is compared or charged.
    if (!exact_frame_inside(*frame, *at)) return false;
    for (const json& stone : layout) {
        if (auto charged = charge_finalization_work(meter); !charged)
            return std::unexpected(std::move(charged.error()));
        auto s = read_stone_center(stone);
        if (!s) return std::unexpected(std::move(s.error()));
        auto p = scale_coordinates_exact(s->x, s->y, frame->scale);
        if (!p) return std::unexpected(std::move(p.error()));
        // The first conflict ends the search. Layout stones are taken where they stand, without
        // rounding, so with snapping only the candidate moves.
        if (!exact_pair_distance_check(*frame, *at, *p)) return false;
    }
    return true;
}

}  // namespace

std::expected<bool, std::string> can_place_at(const json& candidate, StoneSpan layout, const PhysicalSettings& o,
                                              WorkMeter& meter) {
    // With grid options the answer is for the rounded centre, so a caller that places the stone
    // has to use the same rounding.
    return place_at(candidate, layout, o, meter, true);
}

std::expected<bool, std::string> can_place_at_centre(const json& candidate, StoneSpan layout,
                                                     const PhysicalSettings& o, WorkMeter& meter) {
    // Judges the centre as given, also when it has more than four decimals.
    return place_at(candidate, layout, o, meter, false);
}

// Mirroring is done in doubles, and the text with four places removes the rounding noise: with a
// width of 100 an x of 1.3 is written as 98.7000. The y does not change.
std::expected<json, std::string> write_center_fixed4(const json& stone, bool mirror, const PhysicalSettings& o) {
    auto c = read_stone_center(stone);
    if (!c) return std::unexpected(std::move(c.error()));
    const double x = mirror ? o.width - c->x : c->x;
    json out = json::object();
    out["x"] = format_fixed4_text(x);
    out["y"] = format_fixed4_text(c->y);
    return out;
}

// The frame must cover the places of x, or scaling it fails. At scale 6 with a width of 100 an x
// of 1.25 mirrors to 100,000,000 - 1,250,000 = 98,750,000, which is exactly 98.75.
std::expected<json, std::string> write_center_exact(const json& stone, const ExactDecimalFrame& frame, bool mirror) {
    auto c = read_stone_center(stone);
    if (!c) return std::unexpected(std::move(c.error()));
    auto x = scale_exact_decimal(c->x, frame.scale);
    if (!x) return std::unexpected(std::move(x.error()));
    if (mirror) *x = frame.width - *x;
    json out = json::object();
    out["x"] = exact_decimal_text(x->get_str(), frame.scale);
    // No arithmetic touches y, so the number's own text is already exact.
    out["y"] = ecmascript_number_text(c->y);
    return out;
}

std::expected<json, std::string> serialize_layout(StoneSpan stones, const PhysicalSettings& o, bool mirror) {
    auto on_grid = has_at_most_four_decimals(o, stones);
    if (!on_grid) return std::unexpected(std::move(on_grid.error()));
    json centers = json::array();
    json reply = json::object();
    if (*on_grid) {
        for (const json& stone : stones) {
            auto centre = write_center_fixed4(stone, mirror, o);
            if (!centre) return std::unexpected(std::move(centre.error()));
            centers.push_back(std::move(*centre));
        }
        // The hole is an even number of units on this path, so its half needs no fifth decimal.
        reply["radius"] = format_fixed4_text((o.diameter + o.hole_extra) * 0.5);
        reply["higherPrecision"] = false;
    } else {
        // The centres are written from the decimals the frame was read from (write_center_exact's
        // text, without reading each centre again).
        std::vector<DecimalStone> decimals;
        // One read yields both the frame and the decimals, and entry i of the decimals belongs to
        // stone i, which keeps the centres in layout order.
        auto frame = read_exact_decimal_frame(stones, o, &decimals);
        if (!frame) return std::unexpected(std::move(frame.error()));
        for (const DecimalStone& d : decimals) {
            mpz_class x = decimal_at_places(d.x, frame->scale);
            if (mirror) x = frame->width - x;
            json centre = json::object();
            centre["x"] = exact_decimal_text(x.get_str(), frame->scale);
            centre["y"] = ecmascript_number_text(d.c.y);
            centers.push_back(std::move(centre));
        }
        const mpz_class radius = frame->hole / 2;  // exact: the hole is even at this scale
        reply["radius"] = exact_decimal_text(radius.get_str(), frame->scale);
        reply["higherPrecision"] = true;
    }
    reply["centers"] = std::move(centers);
    return reply;
}

std::expected<json, std::string> describe_exact_decimals(StoneSpan stones) {
    json out = json::array();
    auto describe = [](const ExactDecimal& d) {
        json e = json::object();
        // Given as text, since the coefficient is a big integer and may not fit a JSON number. The
        // value is the coefficient divided by 10^digits.
        e["coefficient"] = d.coefficient.get_str();
        e["digits"] = static_cast<std::uint64_t>(d.places);
        return e;
    };
    for (const json& stone : stones) {
        auto d = read_decimal_stone(stone);
        if (!d) return std::unexpected(std::move(d.error()));
        out.push_back(json::array({describe(d->x), describe(d->y)}));
    }
    return out;
}

// Copies the stones within two pitches of (cx, cy) along each axis, in their original order and
// without the one at `index`. The area is a square, so stones in its corners are farther away than
// two pitches.
std::vector<json> collect_nearby_stones(StoneSpan stones, std::size_t index, double cx, double cy, double pitch) {
    std::vector<json> near;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (i == index) continue;
        auto c = read_stone_center(stones[i]);
        if (!c) continue;  // every centre was checked by the contract before
        if (std::fabs(c->x - cx) <= 2 * pitch && std::fabs(c->y - cy) <= 2 * pitch) near.push_back(stones[i]);
    }
    return near;
}

namespace {

// The options' part of the contract: finite decimals within the supported settings.
std::expected<void, std::string> check_precision_options(const PhysicalSettings& o) {
    // All six are parsed before the limits are compared, so a non-finite option gets the sentence
    // about finite values. Holes, densities and sides of zero or less pass here and are refused
    // when the grid settings or the exact frame are derived.
    for (const double v : option_values(o)) {
        if (auto d = parse_exact_decimal(v); !d) return std::unexpected(std::move(d.error()));
    }
    if (o.width > 600.0 || o.height > 600.0 || o.diameter > 12.0 || o.hole_extra > 2.0 || o.gap > 10.0 ||
        o.density > 1000.0 || o.hole_extra < 0.0)
        return std::unexpected(std::string("Unsupported native physical settings"));
    return {};
}

}  // namespace

// The checks run in a fixed order that decides which error a bad request gets: cancellation,
// contract, options, stones, contours, and only then the operation's name.
std::expected<json, std::string> run_precision_operation(PrecisionRequest request, std::string_view operation,
                                                         bool mirror, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(std::string("Native finalization cancelled"));
    const double movement = request.max_movement_mm;
    if (request.points == nullptr || !request.points->is_array() || request.schema != 1 ||
        request.algorithm != kPrecisionAlgorithm || request.points->size() > kMaxPrecisionStones ||
        !std::isfinite(movement) || movement < 0.0 || movement > 1.0)
        return std::unexpected(std::string("Unsupported native precision contract"));
    const PhysicalSettings& o = request.options;
    if (auto checked = check_precision_options(o); !checked) return std::unexpected(std::move(checked.error()));
    const StoneSpan stones = stones_of(*request.points);
    // The inspection and the finaliser read the centres checked here instead of walking the stones
    // again.
    const bool inspect = operation == "inspect";
    // Only these two operations are given the centres; the others read them from the stones again,
    // so nothing is kept for them.
    const bool keep = inspect || operation == "finalize";
    std::vector<StoneCentre> centres;
    std::vector<UnitPoint>* handed_units = nullptr;
    // Handed centres replace the walk over the stones, including its test for a stone with its own
    // radius. Only the count is compared, so whoever hands them over must have made both checks.
    if (keep && !stones.empty() && request.handed_centres.size() == stones.size()) {
        centres = std::move(request.handed_centres);
        // Units without matching centres are not used, since they describe the handed centres and
        // not ones read here.
        if (request.handed_units.size() == stones.size()) handed_units = &request.handed_units;
    } else {
        // What was said of the handed centres holds for none read here.
        request.handed_units.clear();
        request.handed_single_radius = false;
        if (keep) centres.reserve(stones.size());
        for (const json& stone : stones) {
            auto c = read_stone_center(stone);
            if (!c) return std::unexpected(std::move(c.error()));
            if (has_own_radius(stone))
                return std::unexpected(std::string("Mixed-radius finalization requires its separate native contract"));
            if (keep) centres.push_back(*c);
        }
    }
    if (request.paths && !precision_paths_usable(*request.paths))
        return std::unexpected(std::string("Unsupported native finalization contour domain"));

    // Starts at one unit, and the operations add their own charges to it.
    WorkMeter meter{cancel, 1};
    if (inspect) {
        return inspect_layout_with(
            stones, o, meter,
            [&centres](std::size_t i) { return std::expected<StoneCentre, std::string>(centres[i]); },
            request.known_grid_inspection.get(), nullptr, handed_units);
    }
    if (operation == "individualBounds") return inspect_individual_bounds(stones, o, meter);
    if (operation == "decimal") return describe_exact_decimals(stones);
    // The request is moved into the finaliser, while the centres are a local copy passed beside
    // it. The options and stones referred to above are not used after this.
    if (operation == "finalize") return finalize_layout(std::move(request), meter, centres);
    if (operation == "serialize") return serialize_layout(stones, o, mirror);
    if (operation == "canPlaceAt") {
        if (stones.empty()) return std::unexpected(std::string("Missing placement point"));
        // The first point is the candidate and the rest are the layout it has to fit into.
        auto placed = can_place_at(stones.front(), stones.subspan(1), o, meter);
        if (!placed) return std::unexpected(std::move(placed.error()));
        return json(*placed);
    }
    return std::unexpected(std::string("Unknown precision operation"));
}

// centres[i] must be the centre of stones[i]; only the counts are compared. The grid works from
// the centres, while the exact path reads the stones again for their decimals.
std::expected<json, std::string> inspect_read_centres(StoneSpan stones, std::span<const StoneCentre> centres,
                                                      const PhysicalSettings& options, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(std::string("Native finalization cancelled"));
    if (stones.size() > kMaxPrecisionStones || centres.size() != stones.size())
        return std::unexpected(std::string("Unsupported native precision contract"));
    if (auto checked = check_precision_options(options); !checked)
        return std::unexpected(std::move(checked.error()));
    WorkMeter meter{cancel, 1};
    return inspect_layout_with(stones, options, meter, [centres](std::size_t i) {
        return std::expected<StoneCentre, std::string>(centres[i]);
    });
}

// Tells whether a known report answers this request, by comparing what it depends on. Anything
// doubtful gives false, which costs a new inspection and not a wrong answer.
bool same_inspection(const KnownInspection& known, const PrecisionRequest& request) {
    if (!known.points || !known.report || !request.points || request.paths ||
        request.max_movement_mm != kDefaultMaxMovementMM)
        return false;
    const PhysicalSettings& a = known.options;
    const PhysicalSettings& b = request.options;
    // Compared as plain doubles, so a tiny difference counts as another layout, and a NaN is
    // unequal to itself and prevents reuse.
    if (a.width != b.width || a.height != b.height || a.diameter != b.diameter || a.hole_extra != b.hole_extra ||
        a.gap != b.gap || a.density != b.density)
        return false;
    const StoneSpan was = stones_of(*known.points);
    const StoneSpan now = stones_of(*request.points);
    if (!request.points->is_array() || was.size() != now.size()) return false;
    // A stone's "x" and "y" numbers and whether it names its own radius, in one walk of its members
    // (a keyed look-up for each costs more for the few members a stone has).
    struct Centre {
        const json* x = nullptr;
        const json* y = nullptr;
        bool own_radius = false;
    };
    const auto centre_of = [](const json& stone) {
        Centre c;
        for (const auto& [key, value] : *stone.get_ptr<const json::object_t*>()) {
            if (key == "x") c.x = value.is_number() ? &value : nullptr;
            else if (key == "y") c.y = value.is_number() ? &value : nullptr;
            else if (key == "size70a" || key == "radius") c.own_radius = true;
        }
        return c;
    };
    const auto same_number = [](const json* p, const json* q) {
        // Compared by value, so 1 and 1.0 agree. A coordinate that is missing or not a number on
        // either side makes the stones differ.
        return p != nullptr && q != nullptr && p->get<double>() == q->get<double>();
    };
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!now[i].is_object() || !was[i].is_object()) return false;
        const Centre q = centre_of(now[i]);
        if (q.own_radius) return false;
        const Centre p = centre_of(was[i]);
        if (!same_number(p.x, q.x) || !same_number(p.y, q.y)) return false;
    }
    return true;
}

PrecisionRequest make_precision_request(SharedJson points, const PhysicalSettings& options, bool enabled,
                                        std::string_view algorithm) {
    PrecisionRequest request;
    request.schema = 1;
    request.algorithm = std::string(algorithm);
    request.points = std::move(points);
    request.options = inspection_physical(options);
    request.enabled = enabled;
    request.max_movement_mm = kDefaultMaxMovementMM;
    return request;
}

// Takes plain points and answers pass or fail. Points that fit the grid are inspected directly,
// without building JSON stones first; the rest go through the general operation.
std::expected<bool, std::string> inspect_plane_centres(std::span<const PlanePoint> points,
                                                       const PhysicalSettings& options, const CancelFlag& cancel) {
    PrecisionRequest request = make_precision_request(nullptr, options);
    const PhysicalSettings& o = request.options;
    // No settings means only that the direct way is not open. The general operation then repeats
    // the checks and supplies the proper error or the exact verdict, so no error is worded here.
    auto grid_settings = [&]() -> std::optional<GridSettings> {
        if (is_cancelled(cancel) || points.size() > kMaxPrecisionStones) return std::nullopt;
        // Written as the negation of the accepted range, so a NaN option fails a comparison and is
        // turned away as well.
        if (!(o.width <= 600.0 && o.height <= 600.0 && o.diameter <= 12.0 && o.hole_extra <= 2.0 && o.gap <= 10.0 &&
              o.density <= 1000.0 && o.hole_extra >= 0.0))
            return std::nullopt;
        for (const double v : option_values(o)) {
            auto d = parse_exact_decimal(v);
            if (!d || d->places > 4) return std::nullopt;
        }
        if (to_units(o.diameter + o.hole_extra) % 2 != 0) return std::nullopt;
        for (const PlanePoint& p : points) {
            for (const double v : {p.x, p.y})
                if (!std::isfinite(v) || std::fabs(v) > kMaxStoneCoordinateMM || v != round_to_4_decimals(v))
                    return std::nullopt;
        }
        auto settings = derive_grid_settings(o);
        if (!settings) return std::nullopt;
        return *settings;
    }();
    auto passed = [](const std::expected<json, std::string>& report) -> std::expected<bool, std::string> {
        if (!report) return std::unexpected(report.error());
        const auto pass = report->find("pass");
        // A report without a boolean "pass" counts as failed.
        return pass != report->end() && pass->is_boolean() && pass->get<bool>();
    };
    if (grid_settings) {
        std::vector<UnitPoint> units;
        units.reserve(points.size());
        for (const PlanePoint& p : points) units.push_back({to_units(p.x), to_units(p.y)});
        WorkMeter grid_meter{cancel, 0};
        return passed(inspect_grid_layout(units, *grid_settings, grid_meter));
    }
    json objects = json::array();
    for (const PlanePoint& p : points) objects.push_back(json{{"x", p.x}, {"y", p.y}});
    // The request refers to the local array, which stays alive until the operation below has
    // returned.
    request.points = borrow_shared_json(objects);
    return passed(run_precision_operation(std::move(request), "inspect", false, cancel));
}

std::expected<json, std::string> inspect_outline_precision(PrecisionRequest request, const CancelFlag& cancel) {
    return run_precision_operation(std::move(request), "inspect", false, cancel);
}

}  // namespace corv
