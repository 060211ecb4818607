#include "common/number_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <gmpxx.h>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"

namespace corv {

namespace {

// Room for the longest layout: a sign, "0.00000" and 17 digits, or a sign, 17 digits, a point,
// "e-" and three exponent digits.
constexpr std::size_t kTextCapacity = kJsonDoubleTextRoom;

std::size_t write_nonfinite(char* out, double x) {
    const char* text = std::isnan(x) ? "NaN" : (x < 0 ? "-Infinity" : "Infinity");
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return n;
}

std::size_t write_exponent(char* out, int e) {
    char* p = out;
    *p++ = e < 0 ? '-' : '+';
    const auto r = std::to_chars(p, out + 8, e < 0 ? -e : e);
    return static_cast<std::size_t>(r.ptr - out);
}

// The exponent form both layouts share past their decimal ranges: the first digit, the others
// after a point (none without them), "e" and the signed exponent. Returns the end.
char* write_scientific(char* p, const char* d, int n, int exponent) {
    *p++ = d[0];
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, d + 1, static_cast<std::size_t>(n - 1));
        p += n - 1;
    }
    *p++ = 'e';
    return p + write_exponent(p, exponent);
}

std::size_t layout_json_millionths(char* out, double x);

// Writes into out (kTextCapacity bytes) and returns the length.
std::size_t layout_json(char* out, double x) {
    if (!std::isfinite(x)) return write_nonfinite(out, x);
    if (const std::size_t n = layout_json_millionths(out, x); n != 0) return n;
    const ShortestDigits s = shortest_digits(x);
    char* p = out;
    if (s.negative) *p++ = '-';
    const char* d = s.digits.data();
    const int n = s.count;
    const int e = s.exponent;
    if (x == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    if (e >= -5 && e <= 15) {
        if (e < 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -e - 1; ++i) *p++ = '0';
            std::memcpy(p, d, static_cast<std::size_t>(n));
            p += n;
        } else {
            const int int_digits = e + 1;
            if (n <= int_digits) {
                std::memcpy(p, d, static_cast<std::size_t>(n));
                p += n;
                for (int i = n; i < int_digits; ++i) *p++ = '0';
                *p++ = '.';
                *p++ = '0';
            } else {
                std::memcpy(p, d, static_cast<std::size_t>(int_digits));
                p += int_digits;
                *p++ = '.';
                std::memcpy(p, d + int_digits, static_cast<std::size_t>(n - int_digits));
                p += n - int_digits;
            }
        }
        return static_cast<std::size_t>(p - out);
    }
    return static_cast<std::size_t>(write_scientific(p, d, n, e) - out);
}

std::size_t layout_ecmascript(char* out, double x) {
    if (!std::isfinite(x)) return write_nonfinite(out, x);
    if (x == 0.0) {
        out[0] = '0';
        return 1;
    }
    const ShortestDigits s = shortest_digits(x);
    char* p = out;
    if (s.negative) *p++ = '-';
    const char* d = s.digits.data();
    const int n = s.count;
    const int k = s.exponent + 1;  // value = 0.d1..dn times 10^k
    if (n <= k && k <= 21) {
        std::memcpy(p, d, static_cast<std::size_t>(n));
        p += n;
        for (int i = n; i < k; ++i) *p++ = '0';
    } else if (0 < k && k <= 21) {
        std::memcpy(p, d, static_cast<std::size_t>(k));
        p += k;
        *p++ = '.';
        std::memcpy(p, d + k, static_cast<std::size_t>(n - k));
        p += n - k;
    } else if (-6 < k && k <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -k; ++i) *p++ = '0';
        std::memcpy(p, d, static_cast<std::size_t>(n));
        p += n;
    } else {
        p = write_scientific(p, d, n, k - 1);
    }
    return static_cast<std::size_t>(p - out);
}

// Coordinates and lengths are mostly the doubles nearest decimals of at most six places (exact
// millionths of a millimetre). For such a value below 2^32 the decimal itself is the shortest text
// that reads back: a double there is less than 1e-6 wide, so any other text reading back as x lies
// within 1e-6 of the decimal, while every other decimal of as few digits is at least 1e-6 away
// from it. Its digits come straight from the integer of millionths; false when x is not such a
// value (the check is exact: the division is correctly rounded and the integer below 2^53).
bool millionths_digits(double x, ShortestDigits& s) {
    const double a = std::fabs(x);
    if (!(a < 4294967296.0)) return false;
    const auto n = static_cast<std::uint64_t>(a * 1e6 + 0.5);
    if (n == 0 || static_cast<double>(n) / 1e6 != a) return false;
    char reversed[20];
    int length = 0;
    for (std::uint64_t v = n; v != 0; v /= 10) reversed[length++] = static_cast<char>('0' + v % 10);
    int zeros = 0;
    while (reversed[zeros] == '0') ++zeros;
    s.count = length - zeros;
    for (int i = 0; i < s.count; ++i) s.digits[static_cast<std::size_t>(i)] = reversed[length - 1 - i];
    s.exponent = length - 1 - 6;
    return true;
}

// The JSON layout of a value on the millionth grid (as millionths_digits) from 0.00001 up: its
// decimal exponent is -5 ... 9, so the layout is plain, and its text is the integer part, the point
// and the millionths without their trailing zeros (at least one digit), written straight from the
// integer of millionths. 0, writing nothing, for any other value.
std::size_t layout_json_millionths(char* out, double x) {
    const double a = std::fabs(x);
    if (!(a < 4294967296.0)) return 0;
    // Below 2^32 the scaled value stays below 2^63: the signed conversion is one instruction, where
    // the unsigned one branches on the top bit.
    const auto n = static_cast<std::uint64_t>(static_cast<std::int64_t>(a * 1e6 + 0.5));
    if (n < 10 || static_cast<double>(static_cast<std::int64_t>(n)) / 1e6 != a) return 0;
    static constexpr char kPairs[] =
        "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
        "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
    char* p = out;
    if (std::signbit(x)) *p++ = '-';
    std::uint64_t whole = n / 1000000;
    const auto fraction = static_cast<std::uint32_t>(n - whole * 1000000);
    // A frame's coordinates are below 1000 mm: their whole part takes at most a digit and a pair.
    if (whole < 10) {
        *p++ = static_cast<char>('0' + whole);
    } else if (whole < 100) {
        std::memcpy(p, kPairs + 2 * whole, 2);
        p += 2;
    } else if (whole < 1000) {
        *p = static_cast<char>('0' + whole / 100);
        std::memcpy(p + 1, kPairs + 2 * (whole % 100), 2);
        p += 3;
    } else {
        char reversed[12];
        int length = 0;
        do {
            reversed[length++] = static_cast<char>('0' + whole % 10);
            whole /= 10;
        } while (whole != 0);
        while (length != 0) *p++ = reversed[--length];
    }
    *p++ = '.';
    if (fraction == 0) {
        *p++ = '0';
        return static_cast<std::size_t>(p - out);
    }
    // The six places two at a time, gathered in one word (the first place in its lowest byte), then
    // the trailing zeros dropped: the highest byte that is not '0' is the last place kept.
    const auto pair = [&](std::uint32_t v) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(kPairs[2 * v])) |
               static_cast<std::uint64_t>(static_cast<unsigned char>(kPairs[2 * v + 1])) << 8;
    };
    const std::uint64_t places_text =
        pair(fraction / 10000) | pair(fraction / 100 % 100) << 16 | pair(fraction % 100) << 32;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &places_text, 6);
    } else {
        for (int i = 0; i < 6; ++i) p[i] = static_cast<char>(places_text >> (8 * i));
    }
    const std::uint64_t not_zero = places_text ^ 0x303030303030u;  // nonzero: the fraction is not 0
    const int places = (63 - std::countl_zero(not_zero)) / 8 + 1;
    return static_cast<std::size_t>(p + places - out);
}

// The text `Append` writes for x, as a string of its own.
template <void (*Append)(std::string&, double)>
std::string text_of(double x) {
    std::string out;
    Append(out, x);
    return out;
}

// The text `Layout` writes for x into a buffer of kTextCapacity bytes, appended.
template <std::size_t (*Layout)(char*, double)>
void append_layout(std::string& out, double x) {
    char buf[kTextCapacity];
    out.append(buf, Layout(buf, x));
}

}  // namespace

ShortestDigits shortest_digits(double x) {
    ShortestDigits s;
    s.negative = std::signbit(x);
    if (!std::isfinite(x)) return s;
    if (x == 0.0) {
        s.digits[0] = '0';
        s.count = 1;
        return s;
    }
    if (millionths_digits(x, s)) return s;
    // Scientific form of the shortest round trip: [-]d[.ddd]e(+|-)xx.
    char buf[kTextCapacity];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') ++p;
    s.digits[static_cast<std::size_t>(s.count++)] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') s.digits[static_cast<std::size_t>(s.count++)] = *p++;
    }
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // sign
    int e = 0;
    std::from_chars(p, r.ptr, e);
    s.exponent = negative_exponent ? -e : e;
    return s;
}

std::string json_double_text(double x) { return text_of<append_json_double_text>(x); }

void append_json_double_text(std::string& out, double x) { append_layout<layout_json>(out, x); }

std::size_t write_json_double_text(char* out, double x) { return layout_json(out, x); }

std::string ecmascript_number_text(double x) { return text_of<append_ecmascript_number_text>(x); }

void append_ecmascript_number_text(std::string& out, double x) { append_layout<layout_ecmascript>(out, x); }

std::string format_fixed4_text(double x) {
    const double r = round_to_4_decimals(x);
    if (r == 0.0) return "0.0000";
    // r is the double nearest to a four-decimal value, so printing its exact binary value to four
    // decimals gives that value.
    char buffer[400];
    const int n = std::snprintf(buffer, sizeof buffer, "%.4f", r);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

// |x| * 10^places rounded half away from zero, formed exactly in 128 bits: |x| = m * 2^e with
// m below 2^53 and 10^places below 2^67, so m * 10^places stays below 2^120. Nothing when a large
// value would not fit.
std::optional<u128> scaled_magnitude(double x, int places) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(x), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    if (mantissa == 0) return 0;
    u128 power = 1;
    for (int i = 0; i < places; ++i) power *= 10;
    const u128 value = static_cast<u128>(mantissa) * power;
    if (exponent >= 0) {
        if (exponent > 7) return std::nullopt;
        return value << exponent;
    }
    const int shift = -exponent;
    if (shift > 120) return 0;  // below half a unit of the last place
    const u128 one = 1;
    u128 q = value >> shift;
    if ((value & ((one << shift) - 1)) >= (one << (shift - 1))) ++q;
    return q;
}

std::string magnitude_digits(u128 v) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The rounded digits of |x| * 10^places through the full decimal expansion of the double.
std::string scaled_digits_by_text(double x, int places) {
    // Every finite double is a finite binary fraction: 1074 decimals print it exactly, so the
    // digit after the kept ones decides the rounding away from zero, ties included.
    constexpr int kAllDecimals = 1074;
    std::vector<char> buffer(kAllDecimals + 320);
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.*f", kAllDecimals, std::fabs(x));
    if (n <= 0) return {};
    std::string text(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t point = text.find('.');
    const bool up = text[point + 1 + static_cast<std::size_t>(places)] >= '5';
    std::string digits = text.substr(0, point) + text.substr(point + 1, static_cast<std::size_t>(places));
    if (up) {
        std::size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0) digits.insert(digits.begin(), '1');
        else ++digits[i - 1];
    }
    return digits;
}

}  // namespace

std::string format_fixed_or_nonfinite(double x, int places) {
    if (std::isfinite(x)) return format_fixed_decimals(x, places);
    char text[kTextCapacity];
    return std::string(text, write_nonfinite(text, x));
}

std::string format_fixed_decimals(double x, int places) {
    places = std::clamp(places, 0, 20);
    const auto scaled = scaled_magnitude(x, places);
    std::string digits = scaled ? magnitude_digits(*scaled) : scaled_digits_by_text(x, places);
    if (digits.size() < static_cast<std::size_t>(places) + 1) {
        digits.insert(0, static_cast<std::size_t>(places) + 1 - digits.size(), '0');
    }
    const std::size_t integer = digits.size() - static_cast<std::size_t>(places);
    std::string out;
    if (x < 0) out.push_back('-');
    out.append(digits, 0, integer);
    if (places > 0) {
        out.push_back('.');
        out.append(digits, integer, std::string::npos);
    }
    return out;
}

std::string format_offset_key(double a, double b, int places) {
    std::string key = format_fixed_decimals(a, places);
    key.push_back(',');
    key += format_fixed_decimals(b, places);
    return key;
}

std::string exact_decimal_text(std::string_view coefficient, std::uint32_t places) {
    const bool negative = coefficient.starts_with('-');
    if (negative || coefficient.starts_with('+')) coefficient.remove_prefix(1);
    while (coefficient.size() > 1 && coefficient.front() == '0') coefficient.remove_prefix(1);
    std::string digits(coefficient);
    if (digits.size() < static_cast<std::size_t>(places) + 1) digits.insert(0, places + 1 - digits.size(), '0');
    const std::size_t point = digits.size() - places;
    std::string_view integer(digits.data(), point);
    std::string_view fraction(digits.data() + point, places);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    const bool zero = integer.find_first_not_of('0') == std::string_view::npos && fraction.empty();
    std::string out;
    if (negative && !zero) out.push_back('-');
    out.append(integer);
    if (!fraction.empty()) {
        out.push_back('.');
        out.append(fraction);
    }
    return out;
}

std::size_t write_plain_decimal_text(char* out, double x) {
    // The shortest round trip in fixed notation; whole values up to 1e308 need over 300 digits.
    const auto r = std::to_chars(out, out + kPlainDecimalTextRoom, x, std::chars_format::fixed);
    return r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - out) : 0;
}

void append_plain_decimal_text(std::string& out, double x) {
    char buf[kPlainDecimalTextRoom];
    out.append(buf, write_plain_decimal_text(buf, x));
}

std::string plain_decimal_text(double x) { return text_of<append_plain_decimal_text>(x); }

std::size_t write_coordinates_json_double_text(char* out, double x) {
    char* p = out;
    auto put = [&p](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    if (!std::isfinite(x)) {
        put("null");
        return 4;
    }
    const ShortestDigits s = shortest_digits(x);
    if (s.negative) *p++ = '-';
    const std::string_view d(s.digits.data(), static_cast<std::size_t>(s.count));
    const double magnitude = std::fabs(x);
    if (x == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
        if (x == 0.0) {
            put("0.0");
        } else if (s.exponent < 0) {
            put("0.");
            for (int i = 0; i < -s.exponent - 1; ++i) *p++ = '0';
            put(d);
        } else {
            const auto whole = static_cast<std::size_t>(s.exponent + 1);
            if (d.size() <= whole) {
                put(d);
                for (std::size_t i = d.size(); i < whole; ++i) *p++ = '0';
                put(".0");
            } else {
                put(d.substr(0, whole));
                *p++ = '.';
                put(d.substr(whole));
            }
        }
        return static_cast<std::size_t>(p - out);
    }
    *p++ = d[0];
    if (d.size() > 1) {
        *p++ = '.';
        put(d.substr(1));
    }
    *p++ = 'e';
    const auto exponent = std::to_chars(p, out + kJsonDoubleTextRoom, s.exponent);
    return static_cast<std::size_t>(exponent.ptr - out);
}

void append_coordinates_json_double_text(std::string& out, double x) {
    append_layout<write_coordinates_json_double_text>(out, x);
}

std::string coordinates_json_double_text(double x) { return text_of<append_coordinates_json_double_text>(x); }

std::string format_hundredths(double x) { return format_fixed_decimals(std::fabs(x), 2); }

std::string format_one_decimal(double x) { return format_fixed_decimals(std::fabs(x), 1); }

std::string format_two_decimals(double x) {
    if (!(x >= 0.005)) return "0.00";
    if (std::isinf(x)) return "inf";
    // x = significand x 2^exponent with a 53-bit integer significand.
    int exponent = 0;
    const double fraction = std::frexp(x, &exponent);
    const auto significand = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    mpz_class cents = mpz_class(static_cast<signed long>(significand)) * 100;
    if (exponent >= 0) {
        cents <<= static_cast<mp_bitcnt_t>(exponent);
    } else {
        const auto shift = static_cast<mp_bitcnt_t>(-exponent);
        mpz_class half;
        mpz_ui_pow_ui(half.get_mpz_t(), 2, shift - 1);
        cents += half;
        mpz_fdiv_q_2exp(cents.get_mpz_t(), cents.get_mpz_t(), shift);
    }
    mpz_class whole;
    mpz_class rest;
    mpz_fdiv_qr_ui(whole.get_mpz_t(), rest.get_mpz_t(), cents.get_mpz_t(), 100);
    std::string out = whole.get_str();
    const unsigned long r = rest.get_ui();
    out.push_back('.');
    out.push_back(static_cast<char>('0' + r / 10));
    out.push_back(static_cast<char>('0' + r % 10));
    return out;
}

std::string fixed_decimal_text(double x, int places) {
    // The C library prints the exact binary value rounded to nearest, ties to even.
    const int n = std::snprintf(nullptr, 0, "%.*f", places, x);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", places, x);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void append_decimal(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_decimal(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string plain_shortest_double_text(double x) { return text_of<append_plain_shortest_double_text>(x); }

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
        out += "0.";
        out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
        out.append(s.digits.data(), static_cast<std::size_t>(count));
        return;
    }
    const int integer_digits = s.exponent + 1;
    if (count <= integer_digits) {
        out.append(s.digits.data(), static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(integer_digits - count), '0');
        out += ".0";
        return;
    }
    out.append(s.digits.data(), static_cast<std::size_t>(integer_digits));
    out += '.';
    out.append(s.digits.data() + integer_digits, static_cast<std::size_t>(count - integer_digits));
}

std::string fixed4_text(double x) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.4f", round_to_4_decimals(x));
    return buffer;
}


std::size_t write_svg_points(char* out, double millimetres) {
    const double points = millimetres * kPointsPerMillimetre;
    // A finite double has at most 309 integer digits; eight decimals, a sign and a point fit.
    const auto r = std::to_chars(out, out + kSvgPointsTextRoom, points, std::chars_format::fixed, 8);
    const char* end = r.ec == std::errc() ? r.ptr : out;
    if (std::find(static_cast<const char*>(out), end, '.') != end) {
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
    }
    const std::string_view text(out, static_cast<std::size_t>(end - out));
    if (text == "-0") {
        out[0] = '0';
        return 1;
    }
    return text.size();
}

void append_svg_points(std::string& out, double millimetres) {
    char buf[kSvgPointsTextRoom];
    out.append(buf, write_svg_points(buf, millimetres));
}

std::string format_svg_points(double millimetres) { return text_of<append_svg_points>(millimetres); }

}  // namespace corv
