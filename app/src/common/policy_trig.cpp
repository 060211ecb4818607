/*
 * Computes sine and cosine by taking quarter turns off the angle and evaluating a short polynomial
 * on what is left. The reduction yields a count n and a remainder split into head y0 and tail y1;
 * n modulo 4 then picks the kernel and the sign. The tail carries bits that the head cannot hold,
 * and both kernels fold it in. The grouping of the operations is part of the result: an
 * algebraically equal rewrite can change the last bits.
 */
#include "common/policy_trig.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/float_bits.hpp"

namespace corv {
namespace {

// Holds the sign, the exponent and the top 20 fraction bits; with the sign masked off, these words
// order like the magnitudes.
constexpr std::uint32_t high_bits(double x) { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x) >> 32); }
using float_bits::from_words;

// Close to the Taylor coefficients -1/6, 1/120 and so on; the C group below starts near 1/24 and
// -1/720.
constexpr double S1 = from_words(0xBFC55555, 0x55555549);
constexpr double S2 = from_words(0x3F811111, 0x1110F8A6);
constexpr double S3 = from_words(0xBF2A01A0, 0x19C161D5);
constexpr double S4 = from_words(0x3EC71DE3, 0x57B1FE7D);
constexpr double S5 = from_words(0xBE5AE5E6, 0x8A2B9CEB);
constexpr double S6 = from_words(0x3DE5D93A, 0x5ACFD57C);

constexpr double C1 = from_words(0x3FA55555, 0x5555554C);
constexpr double C2 = from_words(0xBF56C16C, 0x16C15177);
constexpr double C3 = from_words(0x3EFA01A0, 0x19CB1590);
constexpr double C4 = from_words(0xBE927E4F, 0x809C52AD);
constexpr double C5 = from_words(0x3E21EE9E, 0xBDB4B1C4);
constexpr double C6 = from_words(0xBDA8FAE9, 0xBE8838D4);

constexpr double invpio2 = from_words(0x3FE45F30, 0x6DC9C883);
// pi/2 cut into pieces: the head's low 22 bits are zero, so multiplying it by a small n is exact,
// and the t constant holds the rest.
constexpr double pio2_1 = from_words(0x3FF921FB, 0x54400000);
constexpr double pio2_1t = from_words(0x3DD0B461, 0x1A626331);
constexpr double pio2_2 = from_words(0x3DD0B461, 0x1A600000);
constexpr double pio2_2t = from_words(0x3BA3198A, 0x2E037073);
constexpr double pio2_3 = from_words(0x3BA3198A, 0x2E000000);
constexpr double pio2_3t = from_words(0x397B839A, 0x252049C1);

// High words of n * pi/2 for n = 1..12: an argument sharing one may cancel badly in the first step.
constexpr std::uint32_t npio2_hw[12] = {0x3FF921FB, 0x400921FB, 0x4012D97C, 0x401921FB, 0x401F6A7A, 0x4022D97C,
                                        0x4025FDBB, 0x402921FB, 0x402C463A, 0x402F6A7A, 0x4031475C, 0x4032D97C};

constexpr std::uint32_t kQuarterPiHigh = 0x3FE921FB;
constexpr std::uint32_t kTinyHigh = 0x3E400000;  // 2^-27

std::uint32_t biased_exponent(double x) { return (high_bits(x) >> 20) & 0x7FF; }

}  // namespace

double policy_kernel_sin(double x, double y, int iy) {
    // Below 2^-27 the cubic term is under half a unit in the last place of x.
    if ((high_bits(x) & 0x7FFFFFFF) < kTinyHigh) return x;
    const double z = x * x;
    const double v = z * x;
    const double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
    if (iy == 0) return x + v * (S1 + z * r);
    // Adds the tail by sin(x + y) ~ sin(x) + y * (1 - x^2 / 2), gathering the small terms before
    // they touch x.
    return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

double policy_kernel_cos(double x, double y) {
    const std::uint32_t ix = high_bits(x) & 0x7FFFFFFF;
    if (ix < kTinyHigh) return 1.0;
    const double z = x * x;
    const double r = z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6)))));
    if (ix < 0x3FD33333) return 1.0 - (0.5 * z - (z * r - x * y));
    // Taking 0x00200000 off the high word divides by four: x = 0.5 gives qx = 0.125. Then 1 - qx
    // is exact and 0.5 * z - qx is small, so less is lost than in 1 - 0.5 * z.
    const double qx = ix > 0x3FE90000 ? 0.28125 : from_words(ix - 0x00200000, 0);
    const double hz = 0.5 * z - qx;
    const double a = 1.0 - qx;
    return a - (hz - (z * r - x * y));
}

ReducedAngle reduce_policy_angle(double x) {
    const std::uint32_t ix = high_bits(x) & 0x7FFFFFFF;
    if (ix <= kQuarterPiHigh) return {0, x, 0.0};
    if (ix < 0x4002D97C) {
        // |x| < 3 pi/4: one subtraction of pi/2, in two parts (three near pi/2 itself).
        if (x > 0) {
            double z = x - pio2_1;
            // A high word equal to that of pi/2 means the first subtraction cancels most bits, so
            // the next piece of pi/2 is needed.
            if (ix != 0x3FF921FB) {
                const double y0 = z - pio2_1t;
                // The second part recovers what rounding y0 dropped.
                return {1, y0, (z - y0) - pio2_1t};
            }
            z = z - pio2_2;
            const double y0 = z - pio2_2t;
            return {1, y0, (z - y0) - pio2_2t};
        }
        double z = x + pio2_1;
        if (ix != 0x3FF921FB) {
            const double y0 = z + pio2_1t;
            return {-1, y0, (z - y0) + pio2_1t};
        }
        z = z + pio2_2;
        const double y0 = z + pio2_2t;
        return {-1, y0, (z - y0) + pio2_2t};
    }
    const double t = std::fabs(x);
    // Rounds to the nearest multiple: t = 5 gives 3.18 + 0.5, cut to 3, leaving about 0.288.
    const auto n = static_cast<std::int32_t>(t * invpio2 + 0.5);
    const auto fn = static_cast<double>(n);
    double r = t - fn * pio2_1;
    double w = fn * pio2_1t;
    double y0 = r - w;
    // Inside the domain n is 2..12; the table guard keeps a stray argument from reading past it.
    if (n < 1 || n > 12 || ix == npio2_hw[n - 1]) {
        const auto j = static_cast<std::int32_t>(ix >> 20);
        // The drop in exponent from x to y0 counts the cancelled bits: more than 16 calls for the
        // second piece of pi/2, more than 49 for the third.
        if (j - static_cast<std::int32_t>(biased_exponent(y0)) > 16) {
            double t2 = r;
            w = fn * pio2_2;
            r = t2 - w;
            w = fn * pio2_2t - ((t2 - r) - w);
            y0 = r - w;
            if (j - static_cast<std::int32_t>(biased_exponent(y0)) > 49) {
                t2 = r;
                w = fn * pio2_3;
                r = t2 - w;
                w = fn * pio2_3t - ((t2 - r) - w);
                y0 = r - w;
            }
        }
    }
    const double y1 = (r - y0) - w;
    // The reduction worked on |x|; odd symmetry lets all three parts change sign together.
    if (x < 0) return {-n, -y0, -y1};
    return {n, y0, y1};
}

double policy_sin(double x) {
    if ((high_bits(x) & 0x7FFFFFFF) <= kQuarterPiHigh) return policy_kernel_sin(x, 0.0, 0);
    const ReducedAngle a = reduce_policy_angle(x);
    // The unsigned mask also works for negative n: -1 becomes 3, and sin(y - pi/2) is -cos(y).
    switch (static_cast<std::uint32_t>(a.n) & 3U) {
        case 0: return policy_kernel_sin(a.y0, a.y1, 1);
        case 1: return policy_kernel_cos(a.y0, a.y1);
        case 2: return -policy_kernel_sin(a.y0, a.y1, 1);
        default: return -policy_kernel_cos(a.y0, a.y1);
    }
}

double policy_cos(double x) {
    // Small angles need no shortcut here, since the reduction returns them with n = 0 and a zero
    // tail.
    const ReducedAngle a = reduce_policy_angle(x);
    switch (static_cast<std::uint32_t>(a.n) & 3U) {
        case 0: return policy_kernel_cos(a.y0, a.y1);
        case 1: return -policy_kernel_sin(a.y0, a.y1, 1);
        case 2: return -policy_kernel_cos(a.y0, a.y1);
        default: return policy_kernel_sin(a.y0, a.y1, 1);
    }
}

}  // namespace corv
