#pragma once
// Every specified way of writing a number as text lives here, one named function per form.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace corv {

// The shortest digit string that reads back to the same double (the closest such string when
// several have that length), as digits d1..dn with the decimal exponent of d1:
// |x| = d1.d2...dn times 10^exponent. Zero gives the one digit 0 and exponent 0. Input must be
// finite.
struct ShortestDigits {
    std::array<char, 17> digits{};
    int count = 0;
    int exponent = 0;
    bool negative = false;
};
ShortestDigits shortest_digits(double x);

// Shortest round-trip digits of a finite double, JSON writer layout: plain for decimal exponents
// -5..15 with a point always present (100.0, 0.00001), else d.ddde±x (1e+16, 1.5e-6); zero "0.0",
// negative zero "-0.0".
std::string json_double_text(double x);
void append_json_double_text(std::string& out, double x);
// The same text written into out, which has room for kJsonDoubleTextRoom bytes; returns its length.
inline constexpr std::size_t kJsonDoubleTextRoom = 40;
std::size_t write_json_double_text(char* out, double x);

// A writer's texts of recent doubles (`Write` fills at most Room bytes), remembered by bit pattern
// in a small table: a layout repeats its rows' and columns' coordinates, and a stone's home is its
// centre.
template <std::size_t (*Write)(char*, double), std::size_t Room = kJsonDoubleTextRoom>
class DoubleTextMemo {
public:
    static constexpr std::size_t kRoom = Room;

    // The writer's text of x: held in the table, or in scratch when longer than a slot holds.
    std::string_view text_of(double x, char (&scratch)[Room]) {
        // Default-initialised: only each slot's length and bits are set, where a value-initialised
        // array would first clear all its texts as well.
        if (!slots_) slots_.reset(new Slot[kSlots]);
        const std::uint64_t pattern = std::bit_cast<std::uint64_t>(x);
        Slot& slot = slots_[static_cast<std::size_t>((pattern * 0x9E3779B97F4A7C15u) >> (64 - kBits))];
        if (slot.length == 0 || slot.bits != pattern) {
            const std::size_t n = Write(scratch, x);
            if (n > sizeof slot.text) return {scratch, n};
            std::memcpy(slot.text, scratch, n);
            slot.length = static_cast<std::uint8_t>(n);
            slot.bits = pattern;
        }
        return {slot.text, slot.length};
    }

    // The writer's text of x written at out, which has room for Room bytes; returns its length. A
    // remembered text is copied as its whole slot's width, whatever its length (the bytes past it
    // fall in out's room), and one not remembered is written there straight away.
    std::size_t write_text_of(double x, char* out) {
        static_assert(Room >= sizeof(Slot::text));
        if (!slots_) slots_.reset(new Slot[kSlots]);
        const std::uint64_t pattern = std::bit_cast<std::uint64_t>(x);
        Slot& slot = slots_[static_cast<std::size_t>((pattern * 0x9E3779B97F4A7C15u) >> (64 - kBits))];
        // A text shorter than its slot leaves bytes of an earlier one behind it: they are copied
        // too, and lie past the length returned.
        if (slot.length != 0 && slot.bits == pattern) {
            std::memcpy(out, slot.text, sizeof slot.text);
            return slot.length;
        }
        const std::size_t n = Write(out, x);
        if (n <= sizeof slot.text) {
            std::memcpy(slot.text, out, n);
            slot.length = static_cast<std::uint8_t>(n);
            slot.bits = pattern;
        }
        return n;
    }

private:
    struct Slot {
        std::uint64_t bits = 0;
        char text[23];
        std::uint8_t length = 0;  // 0: nothing remembered in the slot
    };
    static constexpr unsigned kBits = 10;
    static constexpr std::size_t kSlots = std::size_t{1} << kBits;
    std::unique_ptr<Slot[]> slots_;  // made at first use
};

// The JSON writer's texts.
using JsonDoubleTextMemo = DoubleTextMemo<write_json_double_text>;

// ECMAScript Number::toString of a finite double: 5, 1e+21, 0.30000000000000004, 0 for -0.
std::string ecmascript_number_text(double x);
void append_ecmascript_number_text(std::string& out, double x);

// The number text of the typed readers' failure reasons ("floating point `3.0`"): the shortest digits
// that read back to the same double, written positionally (never with an exponent), with ".0" added
// when no decimal point would otherwise appear. 1e21 reads "1000000000000000000000.0", 1e-7 reads
// "0.0000001", -0.0 reads "-0.0". Non-finite values read "inf", "-inf" and "NaN" (the JSON reader
// never yields them).
std::string plain_shortest_double_text(double x);
void append_plain_shortest_double_text(std::string& out, double x);

// The value rounded half away from zero to four decimals (round_to_4_decimals), written with exactly
// four decimals and the sign kept even when the result is zero: 1.25 -> "1.2500", 0.00005 ->
// "0.0001", -0.0 -> "-0.0000" (the mixed-size report's form; format_fixed4_text drops that sign).
std::string fixed4_text(double x);

// Exactly four decimals of the value rounded half away from zero on its exact binary value:
// 12.3000, -0.0050; zero of either sign, and anything that rounds to zero, is "0.0000". Input
// must be finite.
std::string format_fixed4_text(double x);

// Exactly `places` decimals (0 to 20) of the value rounded half away from zero on its exact binary
// value: (3.5, 3) -> "3.500", (0.0625, 3) -> "0.063", (1.005, 2) -> "1.00". A value below zero keeps
// its "-" even when it rounds to zero ((-0.001, 2) -> "-0.00"); -0.0 is not below zero. Input must
// be finite.
std::string format_fixed_decimals(double x, int places);
// The same for any value, as the page prints one: a value that is not finite is "NaN", "Infinity"
// or "-Infinity".
std::string format_fixed_or_nonfinite(double x, int places);

// A non-negative length with exactly two decimals: |x| rounded on its exact binary value, an exact
// half up, no sign: 3 -> "3.00", 0.125 -> "0.13", 0.005 -> "0.01". Input must be finite.
std::string format_hundredths(double x);

// |x| with exactly one decimal, rounded the same way: 12.25 -> "12.3", 12.35 (stored just below)
// -> "12.3", 64.99 -> "65.0". Input must be finite.
std::string format_one_decimal(double x);

// format_fixed_decimals(a, places) "," format_fixed_decimals(b, places): the key under which the
// drop searches recognise an offset they have already tried.
std::string format_offset_key(double a, double b, int places);

// coefficient / 10^places as minimal decimal text: no trailing fraction zeros, no point for an
// integer, "-" only for a negative coefficient. The coefficient is its signed decimal digits
// ("-5", "12345"). (12345, 2) is 123.45, (-5, 3) is -0.005, (0, 6) is 0.
std::string exact_decimal_text(std::string_view coefficient, std::uint32_t places);

// The shortest digits that read back to the same double, always positional, without a point for
// an integral value: 10, 0.0000001, 254, -3.5 (the cutting sheets' numbers). Input must be finite.
std::string plain_decimal_text(double x);
void append_plain_decimal_text(std::string& out, double x);
// The same text written into out, which has room for kPlainDecimalTextRoom bytes; returns its length.
inline constexpr std::size_t kPlainDecimalTextRoom = 400;
std::size_t write_plain_decimal_text(char* out, double x);
// The cutting sheets' texts of recent doubles.
using PlainDecimalTextMemo = DoubleTextMemo<write_plain_decimal_text, kPlainDecimalTextRoom>;

// The shortest digits in the coordinates-file layout: positional with a point always present for
// magnitudes from 0.00001 below 1e16 (254.0, 0.0001, 0.0), otherwise d.ddde-x with a lower-case e,
// no plus sign and no leading exponent zeros (1e-6, 1.25e-7, 1e16); "null" for a non-finite value.
std::string coordinates_json_double_text(double x);
void append_coordinates_json_double_text(std::string& out, double x);
// The same text written into out, which has room for kJsonDoubleTextRoom bytes; returns its length.
std::size_t write_coordinates_json_double_text(char* out, double x);
// The coordinates file's texts of recent doubles.
using CoordinatesDoubleTextMemo = DoubleTextMemo<write_coordinates_json_double_text>;

// Money with two decimals: below 0.005 (and NaN) "0.00"; otherwise the cent count rounded half up
// from the exact binary value (no floating multiplication): 0.125 -> "0.13", 1.005 -> "1.00" (its
// binary value lies just below), 12.345 -> "12.35" (just above).
std::string format_two_decimals(double x);

// Exactly `places` decimals (0..40), correctly rounded from the exact binary value with an exact
// tie going to the even digit: (12.3456, 6) -> "12.345600", (0.03125, 4) -> "0.0312". Input must be
// finite; the sign of a negative value is kept even when it rounds to zero.
std::string fixed_decimal_text(double x, int places);

void append_decimal(std::string& out, std::uint64_t v);
void append_decimal(std::string& out, std::int64_t v);
// How many digits the decimal text of v has (1 for 0): the length append_decimal writes.
inline std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Millimetres to the point units of a cutting SVG (72 / 25.4 per millimetre): exactly eight
// decimals, then trailing zeros and a trailing point dropped, "-0" written as "0" (254 -> 720,
// 1.4 -> 3.96850394).
inline constexpr double kPointsPerMillimetre = 72.0 / 25.4;
std::string format_svg_points(double millimetres);
// The same text appended to `out`, for writers that rewrite many values in one pass.
void append_svg_points(std::string& out, double millimetres);
// The same text written into out, which has room for kSvgPointsTextRoom bytes; returns its length.
inline constexpr std::size_t kSvgPointsTextRoom = 340;
std::size_t write_svg_points(char* out, double millimetres);
// The point texts of recent millimetre values.
using SvgPointsTextMemo = DoubleTextMemo<write_svg_points, kSvgPointsTextRoom>;

}  // namespace corv
