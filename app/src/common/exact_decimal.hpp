#pragma once
// Exact decimal values of doubles as the page writes them, and the fixed-point constants of
// the exact trigonometry. Big integers through GMP.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

namespace corv {

// coefficient / 10^places. Trailing zeros are kept (100 is (100, 0), 2.5 is (25, 1)); zero of
// either sign is (0, 0).
struct ExactDecimal {
    mpz_class coefficient;
    std::uint32_t places = 0;
};

// 10^n.
mpz_class power_of_ten(unsigned long n);

// d as a whole number of 10^-places: exact when places >= d.places, otherwise truncated toward zero.
mpz_class decimal_at_places(const ExactDecimal& d, std::uint32_t places);

// The exponent of a decimal text (after its "e"): an optional sign and at least one digit, nothing
// else, within 32 bits; false for anything else, which the readers refuse with this sentence.
inline constexpr std::string_view kInvalidDecimalExponent = "Invalid decimal exponent";
bool read_decimal_exponent(std::string_view text, std::int32_t& out);

// The decimal number that the ECMAScript text of x denotes (0.1 is exactly one tenth).
// Failures: "Nonfinite mixed coordinate", "Invalid decimal exponent",
// "Invalid decimal coordinate".
std::expected<ExactDecimal, std::string> format_exact_decimal(double x);

// One stone of the mixed-size decimal check.
struct DecimalCentre {
    ExactDecimal x;
    ExactDecimal y;
    double x_value = 0.0;
    double y_value = 0.0;
    std::int64_t hole_radius_units = 0;  // 0.0001 mm units
    std::string stable_id;
};

// A centre brought to a common number of decimal places: x = X / 10^places.
struct ScaledCentre {
    mpz_class x;
    mpz_class y;
};

// Brings every centre to `places` decimal places, in order. places must be at least the places
// of every coordinate; a coordinate with more places is truncated toward zero.
std::vector<ScaledCentre> collect_mixed_decimal_centres(std::span<const DecimalCentre> centres,
                                                        std::uint32_t places);

// arctan(1/a) times unity by its series, every division truncating toward zero. unity > 0 and
// a > 0 (a = 0 gives 0).
mpz_class arctan_inverse_fixed(const mpz_class& unity, unsigned long a);

// pi times 2^256, computed on first use (thread-safe) and kept for the process's life.
const mpz_class& fixed_point_pi();

}  // namespace corv
