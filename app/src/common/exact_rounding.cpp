#include "common/exact_rounding.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/int128.hpp"

#include "common/json.hpp"

namespace corv {

i128 floor_div_wide(i128 a, i128 b) {
    const i128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

double round_product_to_4_decimals(double x) { return std::round(x * 10000.0) / 10000.0; }

double round_to_4_decimals(double x) {
    if (x == 0.0 || !std::isfinite(x)) return x;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const int e = static_cast<int>((bits >> 52) & 0x7ff);
    // The leading bit is added for subnormals too; their result is zero either way.
    const std::uint64_t s = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const u128 p = static_cast<u128>(s) * 10000u;
    u128 n;
    if (e >= 1075) {
        // x is a whole number. Once 10000 * |x| reaches 2^128 the count no longer fits (and the
        // shift could reach 128 bits, which is undefined); such an x comes back as it is, which is
        // its exact value.
        const int shift = e - 1075;
        if (shift >= 128 || p > (~u128{0} >> shift)) return x;
        n = p << shift;
    } else {
        const int k = 1075 - e;
        if (k > 127) {
            n = 0;
        } else {
            const u128 q = p >> k;
            const u128 r = p - (q << k);
            n = r >= (static_cast<u128>(1) << (k - 1)) ? q + 1 : q;
        }
    }
    // The conversion of a 128-bit integer rounds to nearest, ties to even.
    const double g = static_cast<double>(n) / 10000.0;
    return std::signbit(x) ? -g : g;
}

bool on_4_decimal_grid(double x) {
    const double a = std::fabs(x);
    // Below 1e8 mm the count of units fits 40 bits and an ulp of a is far below half a unit, so when
    // the nearest count divided back gives a, rounding the exact a gives that count, and the exact
    // rule divides the same count the same way: the answer is yes. Anything else takes the exact
    // rule.
    if (a < 1e8) {
        const double n = std::nearbyint(a * 10000.0);
        if (n / 10000.0 == a) return true;
    }
    return round_to_4_decimals(x) == x;
}

bool json_truthy(const nlohmann::json* value) {
    if (value == nullptr) return false;
    switch (value->type()) {
        case nlohmann::json::value_t::null: return false;
        case nlohmann::json::value_t::boolean: return value->get<bool>();
        case nlohmann::json::value_t::number_unsigned: return value->get<std::uint64_t>() != 0;
        case nlohmann::json::value_t::number_integer: return value->get<std::int64_t>() != 0;
        case nlohmann::json::value_t::number_float: return value->get<double>() != 0.0;
        case nlohmann::json::value_t::string: return !value->get_ref<const std::string&>().empty();
        default: return true;  // arrays, objects (also empty), binary
    }
}

}  // namespace corv
