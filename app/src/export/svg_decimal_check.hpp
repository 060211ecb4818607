#pragma once
// Exact inspection of the circles that stand in a cutting SVG, on the very decimal texts written
// there: every number is read as an exact decimal, all are brought to one common number of decimal
// places, and the frame and pair tests run on integers without any rounding. It never changes a
// design; it answers pass or fail with bounded lists of findings.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmpxx.h>
#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "quality/layout_check_fields.hpp"

namespace corv {

inline constexpr std::size_t kMaxDecimalTextBytes = 80;
inline constexpr std::size_t kMaxDecimalDigits = 60;
inline constexpr std::uint32_t kMaxDecimalScale = 24;
inline constexpr std::int32_t kMaxDecimalExponent = 100;
inline constexpr std::size_t kMaxInspectedCircles = 50'000;
inline constexpr std::uint64_t kMaxInspectedPairs = 5'000'000;
inline constexpr std::size_t kMaxInspectionFindings = 64;

// M / 10^scale.
struct SvgDecimal {
    mpz_class mantissa;
    std::uint32_t scale = 0;
};

struct SvgDecimalStone {
    std::string x;
    std::string y;
    std::string r;
};

struct SvgDecimalRequest {
    std::string width;
    std::string height;
    std::string gap;
    std::string density;
    std::vector<SvgDecimalStone> stones;
};

struct SvgDecimalInspection : LayoutFindings {
    std::uint64_t pairs = 0;
    std::uint32_t exact_decimal_places = 0;
};

// "struct Request" with 5 elements; stones "struct Stone" with 3; every value a JSON string.
std::expected<SvgDecimalRequest, std::string> read_svg_decimal_request(const nlohmann::json& v, RepeatCursor at = {});

// Failures: "Invalid decimal SVG coordinate", "Invalid decimal exponent", "Unsupported decimal
// exponent", "SVG precision exceeds 24 decimal places; no rounding was applied".
std::expected<SvgDecimal, std::string> parse_svg_decimal(std::string_view text);

// How the integer tests run: 128-bit integers where every product provably fits (checked on the
// values), big integers otherwise; `big_integers` forces the latter (tests and benchmarks compare
// the two).
enum class InspectionArithmetic : std::uint8_t { automatic, big_integers };

// Failures: "At most 50,000 circles per exact SVG check", the reader's, "Unsupported exact SVG
// physical settings", "SVG circles require positive physical radii", "SVG spatial range exceeded",
// "Exact SVG comparison budget exceeded".
std::expected<SvgDecimalInspection, std::string> inspect_svg_decimal_r19(
    const SvgDecimalRequest& request, InspectionArithmetic arithmetic = InspectionArithmetic::automatic);

// {"pass":…,"checked":…,"out_of_bounds":[…],"collisions":[[…]],"pairs":…,"exact_decimal_places":…}
std::string write_svg_decimal_inspection(const SvgDecimalInspection& inspection);

}  // namespace corv
