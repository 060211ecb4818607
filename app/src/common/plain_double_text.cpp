/*
 * Lays the shortest decimal digits of a double out as positional text, choosing one of three
 * layouts by comparing the decimal exponent with the digit count. The returning form wraps the
 * appending one, which keeps whatever the caller's string already holds.
 */
#include "common/plain_double_text.hpp"

#include <cmath>

#include "common/number_text.hpp"

namespace corv {

std::string plain_shortest_double_text(double x) {
    std::string out;
    append_plain_shortest_double_text(out, x);
    return out;
}

void append_plain_shortest_double_text(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    const ShortestDigits s = shortest_digits(x);
    if (s.negative) out += '-';
    const int count = s.count;
    // Digit i (0-based) has weight 10^(exponent - i).
    if (s.exponent < 0) {
        // 0.00123 has digits 123 and exponent -3, so two zeros go in before them.
        out += "0.";
        out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
        out.append(s.digits.data(), static_cast<std::size_t>(count));
        return;
    }
    const int integer_digits = s.exponent + 1;
    // 1200 has digits 12 and four integer digits: two zeros pad it.
    if (count <= integer_digits) {
        out.append(s.digits.data(), static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(integer_digits - count), '0');
        out += ".0";
        return;
    }
    // 12.5 has digits 125 and exponent 1, so the point falls after two digits.
    out.append(s.digits.data(), static_cast<std::size_t>(integer_digits));
    out += '.';
    out.append(s.digits.data() + integer_digits, static_cast<std::size_t>(count - integer_digits));
}

}  // namespace corv
