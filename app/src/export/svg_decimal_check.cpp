/*
 * Checks circles whose coordinates arrive as decimal text for staying inside a sheet and for
 * keeping their spacing, with integer arithmetic throughout so that no rounding can tip a verdict.
 * A request read from JSON has each text parsed into an integer mantissa and a decimal scale, then
 * all values are raised to the largest scale found. One templated inspection runs on those
 * integers, in 128-bit form when they are small enough and in GMP form otherwise. Its findings are
 * finally written out as a JSON object.
 */
#include "export/svg_decimal_check.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "common/json.hpp"

#include "common/cell_pair_hash.hpp"
#include "common/exact_decimal.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/int128.hpp"
#include "common/number_text.hpp"
#include "quality/layout_check_fields.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kInvalidCoordinate = "Invalid decimal SVG coordinate";

// Coordinates and radii stay text here, so no digit is lost in a binary floating-point number
// before parse_svg_decimal reads it.
const RecordDecl<SvgDecimalStone, 3> kDecimalStoneDecl{
    "Stone",
    {field<&SvgDecimalStone::x, read_string>("x"), field<&SvgDecimalStone::y, read_string>("y"),
     field<&SvgDecimalStone::r, read_string>("r")}};

std::expected<SvgDecimalStone, std::string> read_decimal_stone(const json& v, RepeatCursor at) { return kDecimalStoneDecl.read(v, at); }
std::expected<std::vector<SvgDecimalStone>, std::string> read_decimal_stones(const json& v, RepeatCursor at) {
    return read_sequence_of<SvgDecimalStone>(v, at, read_decimal_stone);
}

const RecordDecl<SvgDecimalRequest, 5> kDecimalRequestDecl{
    "Request",
    {field<&SvgDecimalRequest::width, read_string>("width"), field<&SvgDecimalRequest::height, read_string>("height"),
     field<&SvgDecimalRequest::gap, read_string>("gap"), field<&SvgDecimalRequest::density, read_string>("density"),
     field<&SvgDecimalRequest::stones, read_decimal_stones>("stones")}};

// The values of one inspection in units of 10^-P mm: settings first, then x, y, r per circle.
template <class Int>
struct Units {
    // The density is a percentage rather than a length, but it carries the same factor 10^P and is
    // therefore compared with a 100 scaled alike.
    Int width, height, gap, density;
    std::vector<Int> values;  // 3 per circle
};

bool fits_i64(const i128& v) {
    return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}
bool fits_i64(const mpz_class& v) { return mpz_fits_slong_p(v.get_mpz_t()) != 0 && sizeof(long) == 8; }
std::int64_t to_i64(const i128& v) { return static_cast<std::int64_t>(v); }
std::int64_t to_i64(const mpz_class& v) { return static_cast<std::int64_t>(v.get_si()); }

// `hundred` is 100 x 10^places, so it serves both as 100 mm and as 100 percent. A setting out of
// range or a radius that is not positive ends the inspection with an error, while circles out of
// bounds or too close are findings in a successful result.
template <class Int>
std::expected<SvgDecimalInspection, std::string> inspect_units(const Units<Int>& u, const Int& hundred,
                                                               const Int& min_cell, std::uint32_t places) {
    const Int zero(0);
    // Width and height may reach 100,000 mm, the gap 100 mm and the density 1000 percent, upper
    // limits included.
    if (!(u.width > zero && u.width <= hundred * Int(1000) && u.height > zero && u.height <= hundred * Int(1000) &&
          u.gap >= zero && u.gap <= hundred && u.density > zero && u.density <= hundred * Int(10)))
        return fail("Unsupported exact SVG physical settings");
    SvgDecimalInspection result;
    result.exact_decimal_places = places;
    const std::size_t circles = u.values.size() / 3;
    result.checked = circles;
    Int largest(0);
    for (std::size_t i = 0; i < circles; ++i) {
        const Int& x = u.values[3 * i];
        const Int& y = u.values[3 * i + 1];
        const Int& r = u.values[3 * i + 2];
        if (r <= zero) return fail("SVG circles require positive physical radii");
        const Int left = x - r;
        const Int top = y - r;
        const Int right = x + r;
        const Int bottom = y + r;
        // A circle that exactly touches the sheet's edge passes. The finding list is capped, but
        // `pass` turns false even for findings that are no longer listed.
        if (left < zero || top < zero || right > u.width || bottom > u.height) {
            result.pass = false;
            if (result.out_of_bounds.size() < kMaxInspectionFindings) result.out_of_bounds.push_back(i);
        }
        if (r > largest) largest = r;
    }
    // The cell must be at least as wide as the greatest distance at which two circles can collide,
    // or the search of adjacent cells would miss pairs. That distance is spread x sqrt(100 /
    // density); below 100 percent the code uses the larger spread x 100 / density, which needs no
    // root. With spread 4 and density 25 at scale 0 the cell is (400 + 24) / 25 = 16, while
    // collisions end at distance 8.
    const Int spread = largest * Int(2) + u.gap;
    const Int widest = u.density > hundred ? u.density : hundred;
    Int numerator = spread * widest;
    Int cell = (numerator + u.density - Int(1)) / u.density;
    // The floor of 10^-6 mm keeps tiny circles at large coordinates from giving cell indices
    // beyond 64 bits.
    if (cell < min_cell) cell = min_cell;
    if (cell < Int(1)) cell = Int(1);

    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>, CellPairHash> cells;
    cells.reserve(circles);
    std::uint64_t comparisons = 0;
    Int dx, dy, d2, reach, left_side, right_side;
    for (std::size_t i = 0; i < circles; ++i) {
        const Int& x = u.values[3 * i];
        const Int& y = u.values[3 * i + 1];
        const Int& r = u.values[3 * i + 2];
        // Division truncates toward zero, so cell 0 spans both sides of the origin. Centres less
        // than one cell apart still get indices that differ by at most 1.
        const Int qx = x / cell;
        const Int qy = y / cell;
        if (!fits_i64(qx) || !fits_i64(qy)) return fail("SVG spatial range exceeded");
        const std::int64_t cx = to_i64(qx);
        const std::int64_t cy = to_i64(qy);
        for (std::int64_t ox = -1; ox <= 1; ++ox) {
            for (std::int64_t oy = -1; oy <= 1; ++oy) {
                const auto found = cells.find({saturating_add_i64(cx, ox), saturating_add_i64(cy, oy)});
                if (found == cells.end()) continue;
                for (const std::size_t j : found->second) {
                    // Candidates from neighbouring cells count against the budget whether or not
                    // they collide, and exceeding it fails the check instead of returning a
                    // partial verdict.
                    if (++comparisons > kMaxInspectedPairs) return fail("Exact SVG comparison budget exceeded");
                    dx = x - u.values[3 * j];
                    dy = y - u.values[3 * j + 1];
                    d2 = dx * dx + dy * dy;
                    reach = r + u.values[3 * j + 2] + u.gap;
                    left_side = d2 * u.density;
                    right_side = reach * reach * hundred;
                    // Squares are compared, so no root is taken, and equality passes. At one
                    // decimal place, radii 1.0 and 1.0 with gap 0.5 give reach 25; at density 100
                    // percent a distance of 2.5 compares 625 x 1000 with itself and passes, while
                    // 2.4 gives 576,000 < 625,000 and collides.
                    if (left_side < right_side) {
                        result.pass = false;
                        if (result.collisions.size() < kMaxInspectionFindings) result.collisions.emplace_back(j, i);
                    }
                }
            }
        }
        // Adding the circle only after its search means that it never meets itself and that pairs
        // are listed with the earlier index first.
        cells[{cx, cy}].push_back(i);
    }
    result.pairs = comparisons;
    return result;
}

}  // namespace

std::expected<SvgDecimalRequest, std::string> read_svg_decimal_request(const json& v, RepeatCursor at) {
    return kDecimalRequestDecl.read(v, at);
}

std::expected<SvgDecimal, std::string> parse_svg_decimal(std::string_view text) {
    if (text.empty() || text.size() > kMaxDecimalTextBytes) return fail(kInvalidCoordinate);
    // This runs before the exponent is read, so a non-ASCII byte there also gives the coordinate
    // sentence.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F) return fail(kInvalidCoordinate);
    }
    std::int32_t exponent = 0;
    std::string_view mantissa = text;
    const std::size_t marker = text.find_first_of("eE");
    if (marker != std::string_view::npos) {
        mantissa = text.substr(0, marker);
        // The text between the first two markers is judged first, so a malformed exponent is
        // reported ahead of a surplus marker.
        const std::size_t next = text.find_first_of("eE", marker + 1);
        const std::string_view part = text.substr(marker + 1, next == std::string_view::npos ? text.npos : next - marker - 1);
        std::int32_t value = 0;
        if (!read_decimal_exponent(part, value)) return fail(kInvalidDecimalExponent);
        if (next != std::string_view::npos) return fail(kInvalidCoordinate);
        if (value < -kMaxDecimalExponent || value > kMaxDecimalExponent) return fail("Unsupported decimal exponent");
        exponent = value;
    }
    bool negative = false;
    if (!mantissa.empty() && (mantissa.front() == '+' || mantissa.front() == '-')) {
        negative = mantissa.front() == '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    std::size_t fraction = 0;
    bool point = false;
    for (const char c : mantissa) {
        if (c == '.') {
            if (point) return fail(kInvalidCoordinate);
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits.push_back(c);
            if (point) ++fraction;
        } else {
            return fail(kInvalidCoordinate);
        }
    }
    // Forms such as ".5" and "5." are accepted, a lone "." is not. Leading and trailing zeros
    // count toward the digit limit.
    if (digits.empty() || digits.size() > kMaxDecimalDigits) return fail(kInvalidCoordinate);
    // "12.50e-1" has digits 1250, two fraction digits and exponent -1, hence scale 3 and the value
    // 1250 / 1000. Trailing zeros are not stripped, so they use up decimal places too.
    const std::int64_t scale = static_cast<std::int64_t>(fraction) - exponent;
    if (scale > static_cast<std::int64_t>(kMaxDecimalScale))
        return fail("SVG precision exceeds 24 decimal places; no rounding was applied");
    SvgDecimal decimal;
    decimal.mantissa.set_str(digits, 10);
    if (negative) decimal.mantissa = -decimal.mantissa;
    // A negative scale is folded into the mantissa: "1.5e3" gives 15 with scale -2, stored as 1500
    // with scale 0.
    if (scale < 0) {
        decimal.mantissa *= power_of_ten(static_cast<std::uint32_t>(-scale));
        decimal.scale = 0;
    } else {
        decimal.scale = static_cast<std::uint32_t>(scale);
    }
    return decimal;
}

std::expected<SvgDecimalInspection, std::string> inspect_svg_decimal_r19(const SvgDecimalRequest& request,
                                                                          InspectionArithmetic arithmetic) {
    if (request.stones.size() > kMaxInspectedCircles) return fail("At most 50,000 circles per exact SVG check");
    std::vector<SvgDecimal> read;
    read.reserve(4 + 3 * request.stones.size());
    auto take = [&](const std::string& text) -> std::expected<void, std::string> {
        auto d = parse_svg_decimal(text);
        if (!d) return std::unexpected(std::move(d.error()));
        read.push_back(std::move(*d));
        return {};
    };
    // The order matters: units[0] to units[3] are taken as these settings below, and the first
    // unreadable text decides the error.
    for (const std::string* text : {&request.width, &request.height, &request.gap, &request.density}) {
        if (auto ok = take(*text); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (const SvgDecimalStone& s : request.stones) {
        for (const std::string* text : {&s.x, &s.y, &s.r}) {
            if (auto ok = take(*text); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    // The finest scale becomes common to all, so values only ever gain zeros: "10", "2.5" and
    // "0.125" become 10000, 2500 and 125 at three places.
    std::uint32_t places = 0;
    for (const SvgDecimal& d : read) places = std::max(places, d.scale);
    std::vector<mpz_class> units;
    units.reserve(read.size());
    for (SvgDecimal& d : read) {
        if (d.scale != places) d.mantissa *= power_of_ten(places - d.scale);
        units.push_back(std::move(d.mantissa));
    }
    const mpz_class hundred = power_of_ten(places) * 100;
    const mpz_class min_cell = places < 6 ? mpz_class(1) : power_of_ten(places - 6);

    // Every product of the tests is at most about 2^124 when all magnitudes stay below 2^40.
    const mpz_class bound = mpz_class(1) << 40;
    // Testing `hundred` as well limits this path to 10 decimal places, since 100 x 10^10 is still
    // below 2^40 and 100 x 10^11 is not. Any other arithmetic choice goes straight to GMP.
    bool small = arithmetic == InspectionArithmetic::automatic && hundred < bound;
    for (std::size_t i = 0; small && i < units.size(); ++i) small = abs(units[i]) < bound;
    if (small) {
        Units<i128> u;
        u.width = units[0].get_si();
        u.height = units[1].get_si();
        u.gap = units[2].get_si();
        u.density = units[3].get_si();
        u.values.reserve(units.size() - 4);
        for (std::size_t i = 4; i < units.size(); ++i) u.values.push_back(units[i].get_si());
        return inspect_units<i128>(u, hundred.get_si(), min_cell.get_si(), places);
    }
    Units<mpz_class> u;
    u.width = std::move(units[0]);
    u.height = std::move(units[1]);
    u.gap = std::move(units[2]);
    u.density = std::move(units[3]);
    u.values.assign(std::make_move_iterator(units.begin() + 4), std::make_move_iterator(units.end()));
    return inspect_units<mpz_class>(u, hundred, min_cell, places);
}

std::string write_svg_decimal_inspection(const SvgDecimalInspection& inspection) {
    std::string out = "{";
    JsonMemberWriter writer{out};
    write_layout_findings(writer, inspection);
    write_member_key(writer, "pairs");
    append_decimal(out, inspection.pairs);
    write_member_key(writer, "exact_decimal_places");
    append_decimal(out, static_cast<std::uint64_t>(inspection.exact_decimal_places));
    out += '}';
    return out;
}

}  // namespace corv
