/*
 * Computes sine and cosine as the nearest double by summing a power series in big integers and
 * refusing any result whose rounding is in doubt. A call passes the domain check and the
 * tiny-argument shortcut, then the double becomes a 256-fraction-bit integer, the series sums it,
 * and the sum is rounded twice, slightly below and slightly above. The functions share no state,
 * so results depend on the argument alone.
 */
#include "common/exact_trig.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/exact_trig_fixed.hpp"

namespace corv {
namespace {

constexpr double kTinyArgument = 0x1p-27;
// A cap, not the usual exit: within the accepted domain the terms truncate to zero long before
// this index.
constexpr unsigned kLastSeriesIndex = 319;
// Half width 2^72 in units of 2^-256, or 2^-184. It must stay above the error that the series'
// truncations add up to, or a wrong neighbour could pass the rounding test.
constexpr unsigned kRoundingHalfWidthBits = 72;

constexpr const char* kAmbiguous = "Color-policy rounding interval is ambiguous; no substitution applied";

// (a * b) / 2^256, truncated toward zero for either sign.
Fixed256 fixed_multiply(const Fixed256& a, const Fixed256& b) {
    Fixed256 product = a * b;
    Fixed256 quotient;
    mpz_tdiv_q_2exp(quotient.get_mpz_t(), product.get_mpz_t(), kFixedFractionBits);
    return quotient;
}

}  // namespace

// Every value the series produces stays far above the subnormal range, so the scaling is exact.
double fixed_to_nearest_f64(const Fixed256& n) {
    const int sign = sgn(n);
    if (sign == 0) return 0.0;
    Fixed256 magnitude = abs(n);
    const std::size_t bit_count = mpz_sizeinbase(magnitude.get_mpz_t(), 2);
    double value;
    if (bit_count <= 53) {
        value = std::ldexp(static_cast<double>(mpz_get_ui(magnitude.get_mpz_t())), -static_cast<int>(kFixedFractionBits));
    } else {
        const auto dropped = static_cast<mp_bitcnt_t>(bit_count - 53);
        Fixed256 kept;
        mpz_tdiv_q_2exp(kept.get_mpz_t(), magnitude.get_mpz_t(), dropped);
        Fixed256 remainder;
        mpz_tdiv_r_2exp(remainder.get_mpz_t(), magnitude.get_mpz_t(), dropped);
        Fixed256 half;
        mpz_setbit(half.get_mpz_t(), dropped - 1);
        const int against_half = cmp(remainder, half);
        std::uint64_t significand = mpz_get_ui(kept.get_mpz_t());
        // Ties go to the even significand: 2^53 + 1 keeps 2^52 with remainder 1, exactly half, and
        // stays 2^53, while 2^53 + 3 keeps the odd 2^52 + 1 and rises to 2^53 + 4.
        if (against_half > 0 || (against_half == 0 && (significand & 1U) != 0)) ++significand;
        // A carry to 2^53 is still exact in a double.
        value = std::ldexp(static_cast<double>(significand),
                           static_cast<int>(dropped) - static_cast<int>(kFixedFractionBits));
    }
    return sign < 0 ? -value : value;
}

namespace {

std::expected<double, std::string> exact_trig(double x, bool cosine) {
    // NaN needs the isfinite test, since its comparison with the limit is false.
    if (!std::isfinite(x) || std::fabs(x) > kExactTrigDomain) {
        return std::unexpected(cosine ? "Unsupported color-policy cosine domain"
                                      : "Unsupported color-policy sine domain");
    }
    // Below 2^-27 the correctly rounded values are 1 and x themselves.
    if (std::fabs(x) < kTinyArgument) return cosine ? 1.0 : x;
    return round_exact_interval(exact_trig_series(exact_rational_from_f64(x), cosine));
}

}  // namespace

Fixed256 exact_rational_from_f64(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    Fixed256 n;
    if (biased == 0) {
        if (fraction == 0) return n;
        mpz_set_ui(n.get_mpz_t(), fraction);
        mpz_tdiv_q_2exp(n.get_mpz_t(), n.get_mpz_t(), 818);
    } else {
        mpz_set_ui(n.get_mpz_t(), fraction | (std::uint64_t{1} << 52));
        if (biased > 818) {
            // The value is significand * 2^(biased - 1075), so scaling by 2^256 leaves a shift of
            // biased - 819. For 1.0, biased is 1023 and 2^52 shifts by 204 to 2^256.
            mpz_mul_2exp(n.get_mpz_t(), n.get_mpz_t(), static_cast<mp_bitcnt_t>(biased - 819));
        } else {
            mpz_tdiv_q_2exp(n.get_mpz_t(), n.get_mpz_t(), static_cast<mp_bitcnt_t>(819 - biased));
        }
    }
    // Negated after the shift, so truncation is toward zero for both signs.
    if (negative) n = -n;
    return n;
}

Fixed256 exact_trig_series(const Fixed256& x, bool cosine) {
    const Fixed256 x2 = fixed_multiply(x, x);
    // In-place steps on preallocated integers: this loop is the whole cost of a call.
    Fixed256 term;
    if (cosine) {
        mpz_setbit(term.get_mpz_t(), kFixedFractionBits);
    } else {
        term = x;
    }
    Fixed256 sum = term;
    Fixed256 t;
    mpz_realloc2(t.get_mpz_t(), 2 * kFixedFractionBits + 64);
    for (unsigned i = 3; i <= kLastSeriesIndex; i += 2) {
        mpz_mul(t.get_mpz_t(), term.get_mpz_t(), x2.get_mpz_t());
        mpz_tdiv_q_2exp(t.get_mpz_t(), t.get_mpz_t(), kFixedFractionBits);
        // Cosine divides by 1*2, 3*4 and so on, sine by 2*3, 4*5: each term comes from the one
        // before without a factorial.
        const unsigned long divisor = cosine ? (i - 1UL) * (i - 2UL) : (i - 1UL) * i;
        mpz_tdiv_q_ui(t.get_mpz_t(), t.get_mpz_t(), divisor);
        // Once a term truncates to zero, all later ones would be zero too.
        if (mpz_sgn(t.get_mpz_t()) == 0) break;
        mpz_neg(term.get_mpz_t(), t.get_mpz_t());
        mpz_add(sum.get_mpz_t(), sum.get_mpz_t(), term.get_mpz_t());
    }
    return sum;
}

std::expected<double, std::string> round_exact_interval(const Fixed256& s) {
    Fixed256 half_width;
    mpz_setbit(half_width.get_mpz_t(), kRoundingHalfWidthBits);
    const double low = fixed_to_nearest_f64(s - half_width);
    const double high = fixed_to_nearest_f64(s + half_width);
    // Rounding is monotonic, so equal ends mean that everything between them rounds to the same
    // double.
    if (std::bit_cast<std::uint64_t>(low) != std::bit_cast<std::uint64_t>(high)) {
        return std::unexpected(kAmbiguous);
    }
    return low;
}

std::expected<double, std::string> exact_cos(double x) { return exact_trig(x, true); }
std::expected<double, std::string> exact_sin(double x) { return exact_trig(x, false); }

}  // namespace corv
