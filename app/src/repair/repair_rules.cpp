/*
 * Turns loosely typed layout JSON into doubles, points and yes/no answers, and decides whether a
 * stone has to stay put. A lenient path coerces text, booleans and marker objects to a double,
 * with NaN as an ordinary result; a strict path takes finite JSON numbers and otherwise returns an
 * error sentence. Coerced text is trimmed first, then handed to the radix or the decimal reader.
 * The protection check mixes both paths: the home position is read strictly, the current position
 * is coerced. No state is kept between calls, so the functions can be called in any order.
 */
#include "repair/repair_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/failure.hpp"
#include "common/exact_rounding.hpp"
#include "common/finite_fields.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/safe_hypot.hpp"
#include "common/stone_protection.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr double kCoordinateNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCoordinateInfinity = std::numeric_limits<double>::infinity();
constexpr std::string_view kCoordinateMarker = "__smartRepairCoordinate70z";
constexpr const char* kNonScalar = "Unsupported SmartRepair non-scalar coordinate";
constexpr double kHomeTolerance = 0.0001;

// The 0xFFFFFFFF that decode_code_point returns for a malformed byte lies outside these ranges, so
// such a byte ends the trimming instead of being dropped.
bool is_trimmed_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000 || cp == 0xFEFF;
}

// The code point whose encoding starts at `at`, and its length; text from the strict reader is
// valid UTF-8, anything else reads as a one-byte non-space.
std::pair<std::uint32_t, std::size_t> decode_code_point(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // A continuation byte (0x80 to 0xBF) in lead position gets length 0 and is refused below,
    // together with a sequence that runs past the end of the text.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return {0xFFFFFFFF, 1};
    // The shifted mask strips the length bits from the lead byte. For E2 80 89 the length is 3 and
    // the mask 0x0F, which leaves 2; the two following bytes add 0x00 and 0x09, giving 0x2009, a
    // space that is trimmed.
    std::uint32_t cp = length == 1 ? lead : (lead & (0x7F >> length));
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {cp, length};
}

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const auto [cp, length] = decode_code_point(text, 0);
        if (!is_trimmed_space(cp)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Walks back from the last byte over at most three continuation bytes to find where the
        // last code point starts.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [cp, length] = decode_code_point(text, start);
        // The decoded length has to end exactly at the end of the text; otherwise the bytes found
        // are not one whole code point and nothing more is removed.
        if (start + length != text.size() || !is_trimmed_space(cp)) break;
        text.remove_suffix(length);
    }
    return text;
}

int radix_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above any radix used here, so the caller's single digit >= radix test refuses signs,
    // dots and other characters too.
    return 99;
}

// Accumulates in a double, so "ff" in radix 16 gives 15 * 16 + 15 = 255, while very long text
// rounds and can reach infinity instead of wrapping as an integer would. A bare prefix such as
// "0x" arrives here as empty text and reads as NaN.
double radix_text_value(std::string_view digits, int radix) {
    if (digits.empty()) return kCoordinateNaN;
    double value = 0.0;
    for (const char c : digits) {
        const int digit = radix_digit(c);
        if (digit >= radix) return kCoordinateNaN;
        value = value * radix + digit;
    }
    return value;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number by the grammar sign? (digits (. digits?)? | . digits) ([eE] sign? digits)?; NaN
// for any other text. Out of range values become infinity or zero from the number's magnitude,
// which std::from_chars does not report.
double decimal_text_value(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    // The sign is consumed by hand because std::from_chars does not accept a leading plus; the
    // parse below starts after it and the sign is put back at the end.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const std::size_t mantissa_start = at;
    std::size_t integer_digits = 0;
    while (at < text.size() && is_decimal_digit(text[at])) ++at, ++integer_digits;
    std::size_t fraction_digits = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_decimal_digit(text[at])) ++at, ++fraction_digits;
    }
    // At least one digit is needed on either side of the point, so "5." and ".5" pass while "."
    // and "e5" are NaN.
    if (integer_digits + fraction_digits == 0) return kCoordinateNaN;
    const std::size_t mantissa_end = at;
    long long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool exponent_negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
        const std::size_t exponent_start = at;
        while (at < text.size() && is_decimal_digit(text[at])) {
            // Saturates far beyond any double's range; only its sign and size matter then.
            if (exponent < 1000000000) exponent = exponent * 10 + (text[at] - '0');
            ++at;
        }
        // An exponent mark without digits, as in "1e" or "1e+", makes the whole text NaN instead
        // of being ignored.
        if (at == exponent_start) return kCoordinateNaN;
        if (exponent_negative) exponent = -exponent;
    }
    if (at != text.size()) return kCoordinateNaN;
    double value = 0.0;
    const char* first = text.data() + mantissa_start;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // The decimal exponent of the first non-zero digit decides between overflow and underflow.
        long long magnitude = 0;
        bool nonzero = false;
        for (std::size_t i = mantissa_start, place = 0; i < mantissa_end && !nonzero; ++i) {
            if (text[i] == '.') continue;
            if (text[i] != '0') {
                nonzero = true;
                // For "0.001e400" there is one integer digit and the 1 sits at place 3, so the
                // magnitude is 1 - 1 - 3 = -3; with the exponent that is 397, hence infinity.
                // "1e-400" gives 0 - 400, hence zero.
                magnitude = static_cast<long long>(integer_digits) - 1 - static_cast<long long>(place);
            }
            ++place;
        }
        value = nonzero && magnitude + exponent > 0 ? kCoordinateInfinity : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return kCoordinateNaN;
    }
    // Negating after the parse also carries the sign onto infinity and zero, so "-0" yields
    // negative zero.
    return negative ? -value : value;
}

double string_coordinate(std::string_view raw) {
    const std::string_view text = trim_unicode_space(raw);
    // Empty text, or text made up only of spaces, is 0 and not NaN, the same value that JSON null
    // gets.
    if (text.empty()) return 0.0;
    if (text == "Infinity" || text == "+Infinity") return kCoordinateInfinity;
    if (text == "-Infinity") return -kCoordinateInfinity;
    // The prefix must be the first thing in the trimmed text. A signed form such as "-0x10" misses
    // this branch, and its x is then refused by the character check below, giving NaN.
    if (text.size() >= 2 && text[0] == '0') {
        const char p = text[1];
        if (p == 'x' || p == 'X') return radix_text_value(text.substr(2), 16);
        if (p == 'b' || p == 'B') return radix_text_value(text.substr(2), 2);
        if (p == 'o' || p == 'O') return radix_text_value(text.substr(2), 8);
    }
    for (const char c : text) {
        if (!is_decimal_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return kCoordinateNaN;
    }
    return decimal_text_value(text);
}

// Rule 2: numbers by value; arrays and objects never match; everything else by exact equality.
bool matches_protected_color(const json& color, const json& entry) {
    if (color.is_structured() || entry.is_structured()) return false;
    if (color.is_number() && entry.is_number()) return color.get<double>() == entry.get<double>();
    return json_equal_exact(color, entry);
}

}  // namespace

std::expected<double, std::string> coerce_repair_coordinate(const json* value) {
    if (value == nullptr) return kCoordinateNaN;
    switch (value->type()) {
        case json::value_t::null:
            return 0.0;
        case json::value_t::boolean:
            return value->get<bool>() ? 1.0 : 0.0;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return value->get<double>();
        case json::value_t::string:
            return string_coordinate(value->get_ref<const std::string&>());
        case json::value_t::object: {
            const json* marker = member(*value, kCoordinateMarker);
            // The marker must be the sole member: an object that carries it beside another key
            // fails as non-scalar, before the marker's value is looked at.
            if (value->size() != 1 || marker == nullptr) return fail(kNonScalar);
            if (text_equals(marker, "positive-infinity")) return kCoordinateInfinity;
            if (text_equals(marker, "negative-infinity")) return -kCoordinateInfinity;
            if (text_equals(marker, "nan")) return kCoordinateNaN;
            return fail("Unsupported SmartRepair coordinate marker");
        }
        default:
            return fail(kNonScalar);
    }
}

std::expected<double, std::string> read_required_repair_number(const json& value, std::string_view key) {
    return read_finite_member(value, key, "Smart Repair numeric");
}

std::expected<double, std::string> read_optional_repair_number(const json& value, std::string_view key,
                                                               double fallback) {
    if (member(value, key) == nullptr) return fallback;
    return read_required_repair_number(value, key);
}

// A stone with its own "holeDiameter" never consults the options, so a bad option cannot fail it;
// an own value that is present but not a finite number fails instead of falling back. With neither
// source given, the defaults make 2.8 + 0.2 = 3.0 and a radius of 1.5.
std::expected<double, std::string> repair_hole_radius(const json& stone, const json& options) {
    double diameter = 0.0;
    if (const json* own = member(stone, "holeDiameter")) {
        if (!is_finite_number(own)) return fail(kInvalidHoleDiameter);
        diameter = own->get<double>();
    } else {
        const auto stone_diameter = read_optional_repair_number(options, "diameter", 2.8);
        if (!stone_diameter) return fail(stone_diameter.error());
        const auto allowance = read_optional_repair_number(options, "holeExtra", 0.2);
        if (!allowance) return fail(allowance.error());
        diameter = *stone_diameter + *allowance;
    }
    // Checked on the final diameter, so it covers both sources: zero, a negative value, or two
    // finite options whose sum is not a usable diameter.
    if (!usable_hole_diameter(diameter)) return fail(kInvalidHoleDiameter);
    return diameter * 0.5;
}

std::expected<PlanePoint, std::string> read_repair_point(const json& value) {
    const json* x = member(value, "x");
    const json* y = member(value, "y");
    if (!is_finite_number(x) || !is_finite_number(y)) return fail(kFinitePointContract);
    return PlanePoint{x->get<double>(), y->get<double>()};
}

std::expected<double, std::string> point_distance(const json& a, const json& b) {
    const auto pa = read_repair_point(a);
    if (!pa) return fail(pa.error());
    const auto pb = read_repair_point(b);
    if (!pb) return fail(pb.error());
    return safe_hypot(pa->x - pb->x, pa->y - pb->y);
}

bool repair_values_equal(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return json_equal_exact(a, b);
}

// The tests run from strongest to weakest: the stone's own flags, then its colour, then manual
// displacement. A protected colour therefore holds the stone even when "protectManual" is false.
std::expected<bool, std::string> read_stone_protection(const json& stone, const json& settings) {
    if (stone_has_protection_flag(stone)) return true;
    const json* colors = member(settings, "protectedColors");
    const json* color = member(stone, "color");
    if (colors != nullptr && colors->is_array() && !colors->empty() && color != nullptr) {
        for (const json& entry : *colors) {
            if (matches_protected_color(*color, entry)) return true;
        }
    }
    const json* manual = member(settings, "protectManual");
    // Only a literal JSON false switches manual protection off; a missing setting, null, 0 or the
    // text "false" leaves it on.
    if (manual != nullptr && manual->is_boolean() && !manual->get<bool>()) return false;
    if (!stone.is_object()) return true;
    const json* home_x = member(stone, "homeX");
    const json* home_y = member(stone, "homeY");
    if (!is_finite_number(home_x) || !is_finite_number(home_y)) return true;
    // The position is coerced, so text such as "12.5" counts here although read_repair_point would
    // refuse it. Arrays and unknown objects fail, and that is the sole source of errors in this
    // function.
    const auto x = coerce_repair_coordinate(member(stone, "x"));
    if (!x) return fail(x.error());
    const auto y = coerce_repair_coordinate(member(stone, "y"));
    if (!y) return fail(y.error());
    const double dx = *x - home_x->get<double>();
    const double dy = *y - home_y->get<double>();
    // Infinity is tested before NaN, so a stone infinitely far along one axis stays protected even
    // when the other axis is NaN.
    if (std::isinf(dx) || std::isinf(dy)) return true;
    if (std::isnan(dx) || std::isnan(dy)) return false;
    // With home (10, 10), a stone at (10.00005, 10) is 0.00005 away and may move, while one at
    // (10.0002, 10) counts as placed by hand and stays.
    return safe_hypot(dx, dy) > kHomeTolerance;
}

// The pointer refers to the caller's value, which has to outlive its use.
std::expected<const json*, std::string> require_repair_array(const json& value) {
    if (!value.is_array()) return fail("Unsupported Smart Repair array");
    return &value;
}

// Lenient on purpose of the result: a missing member, a wrong type and a real 0 all look the same
// to the caller.
double number_field_or_zero(const json& value, std::string_view key) {
    const json* field = member(value, key);
    return field != nullptr && field->is_number() ? field->get<double>() : 0.0;
}

std::uint64_t count_field_or_zero(const json& value, std::string_view key) {
    return unsigned_value(member(value, key)).value_or(0);
}

}  // namespace corv
