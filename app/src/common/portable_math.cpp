/*
 * Computes pow, exp, atan, atan2 and acos from basic binary64 operations, and beside them wraps
 * the C library's own versions for callers that want those results. The portable functions sort
 * out special values by the raw high and low words, reduce the argument to a small range, evaluate
 * a polynomial or a ratio of two, and undo the reduction. Where one double is too short, a value
 * travels as a head with cleared low bits plus a tail, so that chosen products are exact. atan2
 * builds on atan, and PowerBounds fills a table from pow.
 */
#include "common/portable_math.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "common/float_bits.hpp"

// Every expression below is evaluated exactly as written: one rounding per operation, sums in
// the written order, no fused multiply-add (the build turns contraction off). Rewriting any of
// them "equivalently" changes result bits.

namespace corv {

using float_bits::from_words;
using float_bits::high_word;
using float_bits::low_word;
using float_bits::with_high_word;
using float_bits::with_low_word;

namespace {

// kHuge * kHuge overflows to infinity and kTiny * kTiny underflows to zero, so out-of-range
// results come from real arithmetic.
constexpr double kHuge = 1.0e300;
constexpr double kTiny = 1.0e-300;

// Shared by pow and exp: minimax polynomial for the remainder of 2^z (or e^z) on the reduced range.
constexpr double kExpP1 = 1.66666666666666019037e-01;
constexpr double kExpP2 = -2.77777777770155933842e-03;
constexpr double kExpP3 = 6.61375632143793436117e-05;
constexpr double kExpP4 = -1.65339022054652515390e-06;
constexpr double kExpP5 = 4.13813679705723846039e-08;

// pow: log2 of the reduced argument through s = (x - b) / (x + b), b in {1, 1.5}.
constexpr double kPowBase[2] = {1.0, 1.5};
constexpr double kLog2BaseHigh[2] = {0.0, 5.84962487220764160156e-01};
constexpr double kLog2BaseLow[2] = {0.0, 1.35003920212974897128e-08};
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kLogL1 = 5.99999999999994648725e-01;
constexpr double kLogL2 = 4.28571428578550184252e-01;
constexpr double kLogL3 = 3.33333329818377432918e-01;
constexpr double kLogL4 = 2.72728123808534006489e-01;
constexpr double kLogL5 = 2.30660745775561754067e-01;
constexpr double kLogL6 = 2.06975017800338417784e-01;
constexpr double kLn2 = 6.93147180559945286227e-01;
// Lies slightly above ln 2, hence the negative tail. Its low word is zero, so its product with
// another value whose low word is cleared is exact.
constexpr double kLn2High = 6.93147182464599609375e-01;
constexpr double kLn2Low = -1.90465429995776804525e-09;
// Slack that decides overflow when the product y*log2(x) lands exactly on 1024.
constexpr double kOverflowSlack = 8.0085662595372944372e-17;
// 2/(3 ln 2), whole and split into a short head and its tail.
constexpr double kTwoThirdsInvLn2 = 9.61796693925975554329e-01;
constexpr double kTwoThirdsInvLn2High = 9.61796700954437255859e-01;
constexpr double kTwoThirdsInvLn2Low = -7.02846165095275826516e-09;
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kInvLn2High = 1.44269502162933349609e+00;
constexpr double kInvLn2Low = 1.92596299112661746887e-08;

// exp
constexpr double kExpOverflow = 7.09782712893383973096e+02;
constexpr double kExpUnderflow = -7.45133219101941108420e+02;
// Indexed by the sign bit of x, so one subtraction serves both signs.
constexpr double kLn2HighBySign[2] = {6.93147180369123816490e-01, -6.93147180369123816490e-01};
constexpr double kLn2LowBySign[2] = {1.90821492927058770002e-10, -1.90821492927058770002e-10};
constexpr double kHalfBySign[2] = {0.5, -0.5};
constexpr double kTwoPowMinus1000 = 9.33263618503218878990e-302;

// atan: values at the breakpoints 0.5, 1, 1.5 and infinity, each as head plus tail.
constexpr double kAtanHigh[4] = {
    4.63647609000806093515e-01,
    7.85398163397448278999e-01,
    9.82793723247329054082e-01,
    1.57079632679489655800e+00,
};
constexpr double kAtanLow[4] = {
    2.26987774529616870924e-17,
    3.06161699786838301793e-17,
    1.39033110312309984516e-17,
    6.12323399573676603587e-17,
};
// Starts near 1/3, -1/5, 1/7, the arctangent series; portable_atan sums the even and odd indices
// separately.
constexpr double kAtanT[11] = {
    3.33333333333329318027e-01,  -1.99999999998764832476e-01, 1.42857142725034663711e-01,
    -1.11111104054623557880e-01, 9.09088713343650656196e-02,  -7.69187620504482999495e-02,
    6.66107313738753120669e-02,  -5.83357013379057348645e-02, 4.97687799461593236017e-02,
    -3.65315727442169155270e-02, 1.62858201153657823623e-02,
};

// atan2 and acos
constexpr double kPiOver4 = 7.8539816339744827900e-01;
constexpr double kPiOver2 = 1.5707963267948965580e+00;
constexpr double kPiLow = 1.2246467991473531772e-16;
constexpr double kPiOver2Low = 6.12323399573676603587e-17;
// Rational approximation of (asin(x) - x) / x^3 in z = x^2.
constexpr double kAsinP0 = 1.66666666666666657415e-01;
constexpr double kAsinP1 = -3.25565818622400915405e-01;
constexpr double kAsinP2 = 2.01212532134862925881e-01;
constexpr double kAsinP3 = -4.00555345006794114027e-02;
constexpr double kAsinP4 = 7.91534994289814532176e-04;
constexpr double kAsinP5 = 3.47933107596021167570e-05;
constexpr double kAsinQ1 = -2.40339491173441421878e+00;
constexpr double kAsinQ2 = 2.02094576023350569471e+00;
constexpr double kAsinQ3 = -6.88283971605453293030e-01;
constexpr double kAsinQ4 = 7.70381505559019352791e-02;

// log2(|x|) as head t1 (low word cleared) plus tail t2, for the general case of pow.
struct Log2Split {
    // The cleared low word leaves at most 21 significant bits, so pow can multiply it exactly by
    // the head of y.
    double head;
    double tail;
};

Log2Split log2_near_one(double ax) {
    // |1 - x| is at most 2^-20 here, so a short series of log(x) suffices.
    const double t = ax - 1.0;
    // w is t - log(1 + t) to fourth order: t^2/2 - t^3/3 + t^4/4.
    const double w = (t * t) * (0.5 - t * (3.3333333333333331e-01 - t * 0.25));
    const double u = kInvLn2High * t;
    const double v = t * kInvLn2Low - w * kInvLn2;
    double t1 = u + v;
    t1 = with_low_word(t1, 0);
    // The tail takes back what clearing the low word removed from the head.
    return {t1, v - (t1 - u)};
}

// Splits ax into 2^n times a mantissa near 1 or 1.5 and adds the logarithms. For ax = 3 the
// mantissa is 1.5, so k = 1, n = 1 and s = 0, and the result is log2(1.5) + 1. Expects a positive
// finite ax whose high word is ix.
Log2Split log2_general(double ax, std::int32_t ix) {
    std::int32_t n = 0;
    if (ix < 0x00100000) {
        // A subnormal has no implicit leading bit, so it is scaled into the normal range and n
        // gives the 53 back.
        ax *= kTwo53;
        n -= 53;
        ix = high_word(ax);
    }
    n += (ix >> 20) - 0x3ff;
    const std::int32_t j = ix & 0x000fffff;
    ix = j | 0x3ff00000;
    int k;
    if (j <= 0x3988E) {
        k = 0;  // |x| < sqrt(3/2)
    } else if (j < 0xBB67A) {
        k = 1;  // |x| < sqrt(3)
    } else {
        // From sqrt(3) up the mantissa is halved and n raised: 1.8 becomes 0.9, which is closer to
        // 1 than 1.8 is to 1.5.
        k = 0;
        n += 1;
        ix -= 0x00100000;
    }
    ax = with_high_word(ax, static_cast<std::uint32_t>(ix));

    // ss = s_h + s_l = (x - b) / (x + b)
    double u = ax - kPowBase[k];
    double v = 1.0 / (ax + kPowBase[k]);
    const double ss = u * v;
    const double s_h = with_low_word(ss, 0);
    // Builds the head of ax + b directly from the bits: ax = 1.5 with k = 1 gives high word
    // 0x40080000, which is 3.0.
    double t_h = from_words(
        static_cast<std::uint32_t>(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18)), 0);
    double t_l = ax - (t_h - kPowBase[k]);
    // The error of s_h as a quotient, worked out from the exact product s_h * t_h and the leftover
    // t_l.
    const double s_l = v * ((u - s_h * t_h) - s_h * t_l);

    double s2 = ss * ss;
    double r = s2 * s2 * (kLogL1 + s2 * (kLogL2 + s2 * (kLogL3 + s2 * (kLogL4 + s2 * (kLogL5 + s2 * kLogL6)))));
    r += s_l * (s_h + ss);
    s2 = s_h * s_h;
    // log(x) = (2/3) * s * (3 + s^2 + r); the factor 2/(3 ln 2) applied further down turns it into
    // log2.
    t_h = 3.0 + s2 + r;
    t_h = with_low_word(t_h, 0);
    t_l = r - ((t_h - 3.0) - s2);

    u = s_h * t_h;
    v = s_l * t_h + t_l * ss;
    double p_h = u + v;
    p_h = with_low_word(p_h, 0);
    const double p_l = v - (p_h - u);
    const double z_h = kTwoThirdsInvLn2High * p_h;
    const double z_l = kTwoThirdsInvLn2Low * p_h + p_l * kTwoThirdsInvLn2 + kLog2BaseLow[k];

    const double t = n;
    double t1 = ((z_h + z_l) + kLog2BaseHigh[k]) + t;
    t1 = with_low_word(t1, 0);
    // Takes the parts off again in the reverse order of the sum, so the tail holds just what the
    // head lost.
    return {t1, z_l - (((t1 - t) - kLog2BaseHigh[k]) - z_h)};
}

}  // namespace

PowerBounds::PowerBounds(double y) : y_(y) {
    // Runs to kSteps inclusive, writing kSteps + 1 powers for bases evenly spaced from 0 to 1. The
    // first is 0^y: 1 when y is zero, infinite when y is negative.
    for (int k = 0; k <= kSteps; ++k) nodes_[k] = portable_pow(static_cast<double>(k) / kSteps, y);
}

double portable_pow(double x, double y) {
    const std::int32_t hx = high_word(x);
    const std::int32_t hy = high_word(y);
    const std::uint32_t lx = low_word(x);
    const std::uint32_t ly = low_word(y);
    const std::int32_t ix = hx & 0x7fffffff;
    const std::int32_t iy = hy & 0x7fffffff;

    // This test and the next come before the NaN test because x^0 and 1^y are 1 even when the
    // other operand is NaN.
    if ((static_cast<std::uint32_t>(iy) | ly) == 0) return 1.0;
    if (hx == 0x3ff00000 && lx == 0) return 1.0;
    if (ix > 0x7ff00000 || (ix == 0x7ff00000 && lx != 0) || iy > 0x7ff00000 ||
        (iy == 0x7ff00000 && ly != 0)) {
        return (x + 0.0) + (y + 0.0);
    }

    // For negative x: 0 when y is not an integer, 1 for an odd integer, 2 for an even one.
    int yisint = 0;
    if (hx < 0) {
        // From 2^53 up neighbouring doubles are at least 2 apart, so each is an even integer.
        if (iy >= 0x43400000) {
            yisint = 2;
        } else if (iy >= 0x3ff00000) {
            const int k = (iy >> 20) - 0x3ff;
            if (k > 20) {
                const std::uint32_t j = ly >> (52 - k);
                if ((j << (52 - k)) == ly) yisint = 2 - static_cast<int>(j & 1);
            } else if (ly == 0) {
                // Shifting the fraction bits out and back loses nothing when y is an integer. For
                // y = 3, 0x40080000 >> 19 is 0x801, whose low bit marks it odd.
                const std::int32_t j = iy >> (20 - k);
                if ((j << (20 - k)) == iy) yisint = 2 - (j & 1);
            }
        }
    }

    if (ly == 0) {
        if (iy == 0x7ff00000) {
            // With y infinite, |x| = 1 gives 1, for -1 too; otherwise the result is infinity or
            // zero, depending on which side of 1 |x| lies.
            if ((static_cast<std::uint32_t>(ix - 0x3ff00000) | lx) == 0) return 1.0;
            if (ix >= 0x3ff00000) return hy >= 0 ? y : 0.0;
            return hy < 0 ? -y : 0.0;
        }
        if (iy == 0x3ff00000) return hy < 0 ? 1.0 / x : x;
        if (hy == 0x40000000) return x * x;
        // The sign test keeps out -0, whose square root is -0 while this power is +0.
        if (hy == 0x3fe00000 && hx >= 0) return std::sqrt(x);
    }

    const double ax = std::fabs(x);
    // |x| is 0, 1 or infinity here, so the power is |x| or its reciprocal and only the sign is
    // left to settle.
    if (lx == 0 && (ix == 0x7ff00000 || ix == 0 || ix == 0x3ff00000)) {
        double z = ax;
        if (hy < 0) z = 1.0 / z;
        if (hx < 0) {
            if (((ix - 0x3ff00000) | yisint) == 0) {
                // -1 to a non-integer power has no real value; 0/0 produces the NaN.
                z = (z - z) / (z - z);
            } else if (yisint == 1) {
                z = -z;
            }
        }
        return z;
    }

    // -1 for non-negative x, 0 for negative x.
    const std::int32_t sign_mask = static_cast<std::int32_t>((static_cast<std::uint32_t>(hx) >> 31) - 1u);
    // The OR is zero only for negative x with a non-integer y, which again yields NaN.
    if ((sign_mask | yisint) == 0) return (x - x) / (x - x);
    double s = 1.0;
    // An odd power of a negative x is negative; from here the work uses |x| and s is multiplied in
    // at the end.
    if ((sign_mask | (yisint - 1)) == 0) s = -1.0;

    Log2Split lg;
    if (iy > 0x41e00000) {  // |y| > 2^31
        if (iy > 0x43f00000) {  // |y| > 2^64: certain overflow or underflow
            // No sign is needed: a y this large is even.
            if (ix <= 0x3fefffff) return hy < 0 ? kHuge * kHuge : kTiny * kTiny;
            if (ix >= 0x3ff00000) return hy > 0 ? kHuge * kHuge : kTiny * kTiny;
        }
        // An x that is off from 1 by 2^-20 already gives 2^31 * 2^-20 * 1.44, about 2954, far
        // beyond the exponent range. Only values nearer to 1 go on to the short series.
        if (ix < 0x3fefffff) return hy < 0 ? s * kHuge * kHuge : s * kTiny * kTiny;
        if (ix > 0x3ff00000) return hy > 0 ? s * kHuge * kHuge : s * kTiny * kTiny;
        lg = log2_near_one(ax);
    } else {
        lg = log2_general(ax, ix);
    }
    const double t1 = lg.head;
    const double t2 = lg.tail;

    // (y1 + y2) * (t1 + t2) with y1 the head of y.
    const double y1 = with_low_word(y, 0);
    const double p_l = (y - y1) * t1 + y * t2;
    double p_h = y1 * t1;
    double z = p_l + p_h;
    std::int32_t j = high_word(z);
    std::int32_t i = static_cast<std::int32_t>(low_word(z));
    if (j >= 0x40900000) {  // z >= 1024
        if (((j - 0x40900000) | i) != 0) return s * kHuge * kHuge;
        // z is exactly 1024 here; z - p_h is the part of p_l that survived the sum, so a larger
        // p_l means the true product lies beyond the limit.
        if (p_l + kOverflowSlack > z - p_h) return s * kHuge * kHuge;
    } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
        if (((static_cast<std::uint32_t>(j) - 0xc090cc00u) | static_cast<std::uint32_t>(i)) != 0) {
            return s * kTiny * kTiny;
        }
        // The same comparison at exactly -1075, where the result falls to zero unless p_l lifts
        // the product above it.
        if (p_l <= z - p_h) return s * kTiny * kTiny;
    }

    // 2^(p_h + p_l) = 2^n * 2^r with |r| <= 0.5
    i = j & 0x7fffffff;
    int k = (i >> 20) - 0x3ff;
    std::int32_t n = 0;
    if (i > 0x3fe00000) {
        // Rounds z to the nearest integer by adding half in the high word. For z = 2.75 the word
        // 0x40060000 becomes 0x400A0000; masking the fraction leaves t = 3.0, n becomes 3 and p_h
        // drops by 3.
        n = j + (0x00100000 >> (k + 1));
        k = ((n & 0x7fffffff) >> 20) - 0x3ff;
        const double t = from_words(static_cast<std::uint32_t>(n & ~(0x000fffff >> k)), 0);
        n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
        if (j < 0) n = -n;
        p_h -= t;
    }
    double t = p_l + p_h;
    t = with_low_word(t, 0);
    const double u = t * kLn2High;
    const double v = (p_l - (t - p_h)) * kLn2 + t * kLn2Low;
    z = u + v;
    const double w = v - (z - u);
    t = z * z;
    // From here z is the remainder times ln 2, with w as its tail; the polynomial feeds a rational
    // form of e^z.
    const double tp = z - t * (kExpP1 + t * (kExpP2 + t * (kExpP3 + t * (kExpP4 + t * kExpP5))));
    const double r = (z * tp) / (tp - 2.0) - (w + z * w);
    z = 1.0 - (r - z);
    j = high_word(z);
    // Adds n straight into the exponent field: 1.5 with n = 3 turns 0x3ff80000 into 0x40280000,
    // which is 12. The unsigned shift lets a negative n wrap as intended.
    j += static_cast<std::int32_t>(static_cast<std::uint32_t>(n) << 20);
    if ((j >> 20) <= 0) {
        z = std::scalbn(z, n);  // subnormal result: one rounding
    } else {
        z = with_high_word(z, static_cast<std::uint32_t>(j));
    }
    return s * z;
}

// Writes x as k * ln 2 plus a remainder of at most about ln 2 / 2, evaluates e to the remainder
// and scales by 2^k.
double portable_exp(double x) {
    std::uint32_t hx = static_cast<std::uint32_t>(high_word(x));
    const int xsb = static_cast<int>((hx >> 31) & 1);
    hx &= 0x7fffffff;

    if (hx >= 0x40862E42) {  // |x| >= 709.78...
        if (hx >= 0x7ff00000) {
            // A NaN passes through the sum; positive infinity returns itself and negative infinity
            // gives 0.
            if (((hx & 0xfffff) | low_word(x)) != 0) return x + x;
            return xsb == 0 ? x : 0.0;
        }
        if (x > kExpOverflow) return kHuge * kHuge;
        if (x < kExpUnderflow) return kTwoPowMinus1000 * kTwoPowMinus1000;
    }

    double hi = 0.0;
    double lo = 0.0;
    int k = 0;
    if (hx > 0x3fd62e42) {  // |x| > ln2 / 2
        if (hx < 0x3FF0A2B2) {  // and |x| < 1.5 ln2
            hi = x - kLn2HighBySign[xsb];
            lo = kLn2LowBySign[xsb];
            // Gives 1 for positive x and -1 for negative x.
            k = 1 - xsb - xsb;
        } else {
            // The signed half makes truncation round to nearest: x = 2 gives 2.885 + 0.5, so k = 3
            // and the remainder is about -0.079.
            k = static_cast<int>(kInvLn2 * x + kHalfBySign[xsb]);
            const double t = k;
            hi = x - t * kLn2HighBySign[0];  // exact: the head of ln 2 has trailing zeros
            lo = t * kLn2LowBySign[0];
        }
        // hi and lo stay in use after this, since the final formula adds back what this
        // subtraction rounds away.
        x = hi - lo;
    } else if (hx < 0x3e300000) {  // |x| < 2^-28
        return 1.0 + x;
    }

    const double t = x * x;
    // Puts 2^k directly in the exponent field. Below -1021 the exponent is raised by 1000 to stay
    // normal, and the last return scales it back down.
    const double twopk = k >= -1021
                             ? from_words(static_cast<std::uint32_t>(0x3ff00000 + k * 0x100000), 0)
                             : from_words(static_cast<std::uint32_t>(0x3ff00000 + (k + 1000) * 0x100000), 0);
    const double c = x - t * (kExpP1 + t * (kExpP2 + t * (kExpP3 + t * (kExpP4 + t * kExpP5))));
    if (k == 0) return 1.0 - ((x * c) / (c - 2.0) - x);
    const double y = 1.0 - ((lo - (x * c) / (2.0 - c)) - hi);
    if (k >= -1021) {
        // An exponent field built from k = 1024 would read as infinity, although y * 2^1024 can
        // still be finite, so the scaling is done in two factors.
        if (k == 1024) return y * 2.0 * 0x1p1023;
        return y * twopk;
    }
    return y * twopk * kTwoPowMinus1000;
}

double portable_atan(double x) {
    const std::int32_t hx = high_word(x);
    const std::int32_t ix = hx & 0x7fffffff;
    int id;
    if (ix >= 0x44100000) {  // |x| >= 2^66
        if (ix > 0x7ff00000 || (ix == 0x7ff00000 && low_word(x) != 0)) return x + x;
        // So far out, the result is pi/2 with the sign of x.
        return hx > 0 ? kAtanHigh[3] + kAtanLow[3] : -kAtanHigh[3] - kAtanLow[3];
    }
    if (ix < 0x3fdc0000) {  // |x| < 0.4375
        if (ix < 0x3e400000) return x;  // |x| < 2^-27
        // Marks an unreduced x, which keeps its sign; the other branches work on |x| and restore
        // the sign at the end.
        id = -1;
    } else {
        x = std::fabs(x);
        if (ix < 0x3ff30000) {  // |x| < 1.1875
            if (ix < 0x3fe60000) {  // 7/16 <= |x| < 11/16
                id = 0;
                // Uses atan(x) = atan(c) + atan((x - c) / (1 + c * x)) with c = 0.5, numerator and
                // denominator doubled. The next branches take c = 1, 1.5 and infinity, and id
                // selects the stored atan(c).
                x = (2.0 * x - 1.0) / (2.0 + x);
            } else {  // 11/16 <= |x| < 19/16
                id = 1;
                x = (x - 1.0) / (x + 1.0);
            }
        } else if (ix < 0x40038000) {  // |x| < 2.4375
            id = 2;
            x = (x - 1.5) / (1.0 + 1.5 * x);
        } else {  // 2.4375 <= |x| < 2^66
            id = 3;
            x = -1.0 / x;
        }
    }
    // Odd and even halves of the series in w = z^2.
    const double z = x * x;
    const double w = z * z;
    const double s1 =
        z * (kAtanT[0] + w * (kAtanT[2] + w * (kAtanT[4] + w * (kAtanT[6] + w * (kAtanT[8] + w * kAtanT[10])))));
    const double s2 = w * (kAtanT[1] + w * (kAtanT[3] + w * (kAtanT[5] + w * (kAtanT[7] + w * kAtanT[9]))));
    if (id < 0) return x - x * (s1 + s2);
    const double r = kAtanHigh[id] - ((x * (s1 + s2) - kAtanLow[id]) - x);
    return hx < 0 ? -r : r;
}

double portable_atan2(double y, double x) {
    const std::int32_t hx = high_word(x);
    const std::uint32_t lx = low_word(x);
    const std::int32_t ix = hx & 0x7fffffff;
    const std::int32_t hy = high_word(y);
    const std::uint32_t ly = low_word(y);
    const std::int32_t iy = hy & 0x7fffffff;

    if (std::isnan(x) || std::isnan(y)) return x + y;
    if (hx == 0x3ff00000 && lx == 0) return portable_atan(y);  // x = 1
    // 2 * sign(x) + sign(y)
    int m = ((hy >> 31) & 1) | ((hx >> 30) & 2);

    // A zero y is handled before a zero x, so the signs alone decide when both are zero: y itself
    // for positive or +0 x, plus or minus pi otherwise.
    if ((static_cast<std::uint32_t>(iy) | ly) == 0) {
        switch (m) {
            case 0:
            case 1: return y;
            case 2: return std::numbers::pi + kTiny;
            default: return -std::numbers::pi - kTiny;
        }
    }
    if ((static_cast<std::uint32_t>(ix) | lx) == 0) return hy < 0 ? -kPiOver2 - kTiny : kPiOver2 + kTiny;

    // Infinite operands are settled before the division, where infinity over infinity would be
    // NaN. Both infinite gives the diagonal angles pi/4 and 3 pi/4.
    if (ix == 0x7ff00000) {
        if (iy == 0x7ff00000) {
            switch (m) {
                case 0: return kPiOver4 + kTiny;
                case 1: return -kPiOver4 - kTiny;
                case 2: return 3.0 * kPiOver4 + kTiny;
                default: return -3.0 * kPiOver4 - kTiny;
            }
        }
        switch (m) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return std::numbers::pi + kTiny;
            default: return -std::numbers::pi - kTiny;
        }
    }
    if (iy == 0x7ff00000) return hy < 0 ? -kPiOver2 - kTiny : kPiOver2 + kTiny;

    // The difference of the high words approximates the exponent of |y/x|, enough to skip
    // quotients that could overflow or underflow.
    const std::int32_t k = (iy - ix) >> 20;
    double z;
    if (k > 60) {  // |y/x| > 2^60
        z = kPiOver2 + 0.5 * kPiLow;
        // z is already pi/2, so the sign of x is dropped to keep the switch from reflecting it.
        m &= 1;
    } else if (hx < 0 && k < -60) {  // 0 > |y|/x > -2^-60
        z = 0.0;
    } else {
        z = portable_atan(std::fabs(y / x));
    }
    switch (m) {
        case 0: return z;
        case 1: return -z;
        // For negative x the angle is reflected: y = 1, x = -1 has z = pi/4 and gives 3 pi/4.
        // kPiLow supplies the part of pi that the double leaves off.
        case 2: return std::numbers::pi - (z - kPiLow);
        default: return (z - kPiLow) - std::numbers::pi;
    }
}

double portable_acos(double x) {
    const std::int32_t hx = high_word(x);
    const std::int32_t ix = hx & 0x7fffffff;
    if (ix >= 0x3ff00000) {  // |x| >= 1
        if ((static_cast<std::uint32_t>(ix - 0x3ff00000) | low_word(x)) == 0) {
            return hx > 0 ? 0.0 : std::numbers::pi + 2.0 * kPiOver2Low;
        }
        // Outside [-1, 1] and for NaN input this yields NaN.
        return (x - x) / (x - x);
    }
    // The leading factor z makes this (asin(x) - x) / x, so asin(x) is x + x * ratio(x * x).
    const auto ratio = [](double z) {
        const double p = z * (kAsinP0 + z * (kAsinP1 + z * (kAsinP2 + z * (kAsinP3 + z * (kAsinP4 + z * kAsinP5)))));
        const double q = 1.0 + z * (kAsinQ1 + z * (kAsinQ2 + z * (kAsinQ3 + z * kAsinQ4)));
        return p / q;
    };
    if (ix < 0x3fe00000) {  // |x| < 0.5
        if (ix <= 0x3c600000) return kPiOver2 + kPiOver2Low;  // |x| < 2^-57
        const double r = ratio(x * x);
        // pi/2 - asin(x), with the low part of pi/2 joined to the small term first.
        return kPiOver2 - (x - (kPiOver2Low - x * r));
    }
    if (hx < 0) {  // x < -0.5
        // Uses acos(x) = pi - 2 * asin(sqrt((1 + x) / 2)), which keeps z at or below 1/4, the
        // range that the direct branch uses too.
        const double z = (1.0 + x) * 0.5;
        const double s = std::sqrt(z);
        const double r = ratio(z);
        const double w = r * s - kPiOver2Low;
        return std::numbers::pi - 2.0 * (s + w);
    }
    // x > 0.5
    const double z = (1.0 - x) * 0.5;
    const double s = std::sqrt(z);
    // Near x = 1 the result is small, so the rounding of the root matters: df * df is exact, and c
    // restores what df lacks of the true square root.
    const double df = with_low_word(s, 0);
    const double c = (z - df * df) / (s + df);
    const double r = ratio(z);
    const double w = r * s + c;
    return 2.0 * (df + w);
}

namespace {
// Called through volatile pointers so that the compiler cannot evaluate a call with constant
// arguments itself: these profiles are defined by what the platform's library returns.
double (*const volatile g_runtime_pow)(double, double) = &::pow;
double (*const volatile g_runtime_exp)(double) = &::exp;
double (*const volatile g_runtime_atan2)(double, double) = &::atan2;
double (*const volatile g_runtime_acos)(double) = &::acos;
}  // namespace

// These four follow the C library in use, so unlike the portable functions their last bits may
// differ between platforms.
double c_runtime_pow(double x, double y) { return g_runtime_pow(x, y); }
double c_runtime_exp(double x) { return g_runtime_exp(x); }
double c_runtime_atan2(double y, double x) { return g_runtime_atan2(y, x); }
double c_runtime_acos(double x) { return g_runtime_acos(x); }

}  // namespace corv
