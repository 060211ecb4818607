/*
 * Converts doubles to exact decimals, an integer coefficient with a count of decimal places, and
 * computes pi in fixed point, all on GMP integers. A coordinate is printed as its ECMAScript
 * number text, and that text is split into mantissa and exponent to give the coefficient and
 * places. Centres held this way can then be brought to one common number of places, so that they
 * compare as plain integers. The pi value stands apart from this path and is built from two
 * arctangent series.
 */
#include "common/exact_decimal.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/number_text.hpp"

namespace corv {

mpz_class power_of_ten(unsigned long n) {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
    return p;
}

// Returns d scaled by ten to the power of places. Raising the places is exact; lowering them
// truncates toward zero, so 1.29 at one place gives 12 and -1.29 gives -12.
mpz_class decimal_at_places(const ExactDecimal& d, std::uint32_t places) {
    if (d.places <= places) return d.coefficient * power_of_ten(places - d.places);
    return d.coefficient / power_of_ten(d.places - places);
}

// Reads an optional sign and decimal digits. Returns false and leaves out untouched for empty
// text, a lone sign, another character or a value outside 32 bits.
bool read_decimal_exponent(std::string_view text, std::int32_t& out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Checked at each digit, so v cannot overflow however long the text is. 2^31 itself passes
        // because its negative fits; the positive one is refused after the loop.
        if (v > std::int64_t{1} << 31) return false;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

namespace {

// Optional "-", then digits only (GMP's own reader would also skip white space).
bool read_coefficient(const std::string& text, mpz_class& out) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    // Refuses empty text and a lone "-".
    if (i == text.size()) return false;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return false;
    }
    return out.set_str(text, 10) == 0;
}

}  // namespace

// For example, -12.5 becomes coefficient -125 with 1 place, and 1.5e-7 becomes 15 with 8 places.
std::expected<ExactDecimal, std::string> format_exact_decimal(double x) {
    if (!std::isfinite(x)) return std::unexpected(std::string("Nonfinite mixed coordinate"));
    // The page knows the coordinate by this text, so its decimal value is the one checked.
    const std::string text = ecmascript_number_text(x);
    const std::string_view whole(text);
    const std::size_t e = whole.find('e');
    const std::string_view mantissa = whole.substr(0, e);
    std::string_view exponent_text = "0";
    if (e != std::string_view::npos) {
        exponent_text = whole.substr(e + 1);
        exponent_text = exponent_text.substr(0, exponent_text.find('e'));
    }
    std::int32_t exponent = 0;
    if (!read_decimal_exponent(exponent_text, exponent)) return std::unexpected(std::string(kInvalidDecimalExponent));

    std::int64_t fraction_length = 0;
    if (const std::size_t point = mantissa.find('.'); point != std::string_view::npos) {
        const std::string_view after = mantissa.substr(point + 1);
        fraction_length = static_cast<std::int64_t>(after.substr(0, after.find('.')).size());
    }
    ExactDecimal result;
    // Most coordinates have at most eighteen digits: their coefficient is read as one 64-bit integer,
    // the value the text reader gives; anything else goes through the text reader.
    std::int64_t small = 0;
    std::size_t digit_count = 0;
    bool plain = !mantissa.empty();
    for (std::size_t i = mantissa.starts_with('-') ? 1 : 0; plain && i < mantissa.size(); ++i) {
        const char c = mantissa[i];
        if (c == '.') continue;
        // Eighteen digits stay below 10^18 and so fit a signed 64-bit integer; nineteen might not.
        if (c < '0' || c > '9' || ++digit_count > 18) {
            plain = false;
            break;
        }
        small = small * 10 + (c - '0');
    }
    // The sign is applied last, because the loop above skips it and gathers the magnitude only.
    if (plain && digit_count > 0) {
        result.coefficient = static_cast<long>(mantissa.starts_with('-') ? -small : small);
    } else {
        std::string digits;
        digits.reserve(mantissa.size());
        for (const char c : mantissa) {
            if (c != '.') digits.push_back(c);
        }
        if (!read_coefficient(digits, result.coefficient)) {
            return std::unexpected(std::string("Invalid decimal coordinate"));
        }
    }
    // The exponent moves the decimal point: "1.5e-7" gives 1 + 7 = 8. A negative scale means
    // trailing zeros, so "1e+21" is multiplied out to 10^21 with 0 places.
    const std::int64_t scale = fraction_length - exponent;
    if (scale < 0) {
        result.coefficient *= power_of_ten(static_cast<unsigned long>(-scale));
        result.places = 0;
    } else {
        result.places = static_cast<std::uint32_t>(scale);
    }
    return result;
}

// Keeps the input order. A centre with more decimal places than asked for loses the extra digits,
// so pass at least the largest count among them to stay exact.
std::vector<ScaledCentre> collect_mixed_decimal_centres(std::span<const DecimalCentre> centres,
                                                        std::uint32_t places) {
    std::vector<ScaledCentre> out;
    out.reserve(centres.size());
    for (const DecimalCentre& c : centres)
        out.push_back(ScaledCentre{decimal_at_places(c.x, places), decimal_at_places(c.y, places)});
    return out;
}

// Returns arctan(1/a) times unity, from the series 1/a - 1/(3a^3) + 1/(5a^5) and so on; a of 0
// gives 0 instead of dividing by zero. With unity 1000000 and a 5 the sum runs 200000, 197334,
// 197398, 197397, then the next term truncates to 0 and the loop ends.
mpz_class arctan_inverse_fixed(const mpz_class& unity, unsigned long a) {
    if (a == 0) return 0;
    mpz_class term = unity / a;
    mpz_class sum = term;
    const mpz_class square = term * term / unity;
    // Converges long before the bound for any a > 1 and a unity of a few hundred bits.
    for (unsigned long i = 1; i <= 159; ++i) {
        // term holds the bare power of 1/a; the odd divisor goes into part, so it does not build
        // up from round to round.
        term = term * square / unity;
        if (term == 0) break;
        const mpz_class part = term / (2 * i + 1);
        if (i % 2 == 1) sum -= part;
        else sum += part;
    }
    return sum;
}

// Pi times 2^256, computed on the first call and shared by later ones; the reference stays valid
// until the program ends.
const mpz_class& fixed_point_pi() {
    static const mpz_class pi = [] {
        const mpz_class unity = mpz_class(1) << 256;
        // Machin: pi = 16 arctan(1/5) - 4 arctan(1/239).
        return mpz_class((arctan_inverse_fixed(unity, 5) << 4) - (arctan_inverse_fixed(unity, 239) << 2));
    }();
    return pi;
}

}  // namespace corv
