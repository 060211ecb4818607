/*
 * Rewrites a cutting SVG from millimetres to points in one forward scan from each '<' to the next
 * '>'. The root tag goes through convert_root, which checks size and viewBox against each other,
 * and circles go through append_circle; the rest is copied to the output as it stands. Both paths
 * find attributes with find_attribute and read numbers with parse_finite, so they share one idea
 * of what a match and a number are. The root has to come before the first circle and may occur
 * once. The first failed check ends the conversion with its message, and the text built so far is
 * dropped.
 */
#include "export/svg_points.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "common/number_text.hpp"
#include "common/utf8_text.hpp"
#include "common/failure.hpp"

namespace corv {

namespace {

constexpr std::string_view kInvalidValue = "Invalid SVG millimeter value";
// Largest absolute difference, in millimetres, between a viewBox side and the matching width or
// height.
constexpr double kViewBoxTolerance = 0.00000001;

// Where the value of ` name="` starts and how long it is, when the tag holds it with a closing quote.
struct AttributeSpan {
    std::size_t start = 0;
    std::size_t length = 0;
};

// The leading space in the pattern keeps a short name from matching the tail of a longer one: `r`
// is looked for as ` r="`, and `x` would not be found inside `cx="`. The first match counts, and a
// value in single quotes is not found. An empty value is a match of length 0, not a missing
// attribute.
std::optional<AttributeSpan> find_attribute(std::string_view tag, std::string_view name) {
    // Three searches a circle: the pattern is put together on the stack when the name is short.
    char room[32];
    std::string long_pattern;
    std::string_view pattern;
    // The three extra bytes are the space, the equals sign and the quote, so names of up to 29
    // bytes fit the buffer. `room` and `long_pattern` live outside the branches because `pattern`
    // is a view into one of them.
    if (name.size() + 3 <= sizeof room) {
        room[0] = ' ';
        std::memcpy(room + 1, name.data(), name.size());
        room[name.size() + 1] = '=';
        room[name.size() + 2] = '"';
        pattern = std::string_view(room, name.size() + 3);
    } else {
        long_pattern.reserve(name.size() + 3);
        long_pattern += ' ';
        long_pattern += name;
        long_pattern += "=\"";
        pattern = long_pattern;
    }
    const std::size_t at = tag.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + pattern.size();
    const std::size_t end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return AttributeSpan{start, end - start};
}

// A decimal number as the standard text-to-float reading takes it: optional sign, digits with an
// optional fraction, optional exponent, nothing around it; the value must be finite.
std::optional<double> parse_finite(std::string_view text) {
    // std::from_chars does not take a leading plus, so it is removed here. Without the second test
    // "+-5" would then be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The end pointer must reach the end of the text, which turns away "12px" and "12 ". The
    // finite test is needed because from_chars also reads "inf" and "nan".
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A missing unit gives the caller's message, a bad number the general one. "210mm" gives 210,
// while "210 mm" fails because the space stays behind the number.
std::expected<double, std::string> read_millimetres(std::string_view tag, std::string_view name,
                                                    std::string_view unit_failure) {
    auto value = read_svg_attribute(tag, name);
    if (!value) return std::unexpected(std::move(value.error()));
    std::string_view text = *value;
    if (text.size() < 2 || text.substr(text.size() - 2) != "mm") return fail(unit_failure);
    const auto number = parse_finite(text.substr(0, text.size() - 2));
    if (!number) return fail(kInvalidValue);
    return *number;
}

// The sizes and the viewBox are all read and compared before the first rewrite. The viewBox is
// written anew from the two point texts, so its sides and the width and height agree digit for
// digit.
std::expected<std::string, std::string> convert_root(std::string_view tag) {
    const auto width = read_millimetres(tag, "width", "Expected mm SVG width");
    if (!width) return std::unexpected(width.error());
    const auto height = read_millimetres(tag, "height", "Expected mm SVG height");
    if (!height) return std::unexpected(height.error());
    const auto view_box = read_svg_attribute(tag, "viewBox");
    if (!view_box) return std::unexpected(view_box.error());
    const auto numbers = parse_viewbox_numbers(*view_box);
    if (!numbers) return std::unexpected(numbers.error());
    const std::vector<double>& n = *numbers;
    // The count is tested first because the later terms index n[0] to n[3]. With a width of 100, a
    // third number of 100.000000005 passes and 100.00000002 does not.
    const bool expected_box = n.size() == 4 && *width > 0 && *height > 0 && n[0] == 0 && n[1] == 0 &&
                              std::fabs(n[2] - *width) <= kViewBoxTolerance &&
                              std::fabs(n[3] - *height) <= kViewBoxTolerance;
    if (!expected_box) return fail("Unexpected cutting SVG viewBox");

    const std::string point_width = format_svg_points(*width);
    const std::string point_height = format_svg_points(*height);
    auto out = replace_svg_attribute(tag, "width", point_width + "pt");
    if (!out) return out;
    // Each replacement searches the tag made by the one before, since positions shift when a value
    // changes length. The new string is complete before it is assigned over the one being read.
    out = replace_svg_attribute(*out, "height", point_height + "pt");
    if (!out) return out;
    return replace_svg_attribute(*out, "viewBox", "0 0 " + point_width + " " + point_height);
}

// A plain number attribute, from where its value was found.
std::expected<double, std::string> plain_number_at(std::string_view tag, std::string_view name,
                                                   const std::optional<AttributeSpan>& span) {
    if (!span) return std::unexpected("Missing SVG " + std::string(name));
    // No unit is taken here: "5" is read, "5mm" fails.
    const auto number = parse_finite(tag.substr(span->start, span->length));
    if (!number) return fail(kInvalidValue);
    return *number;
}

// Appends the circle with cx, cy and r in points, in one pass. A value read as a finite number and
// its rewritten text hold no space or quote, so rewriting one attribute never moves or hides where
// another one's first match is: the three spans found in the tag as written are the ones a rewrite
// of each in turn would find.
std::expected<void, std::string> append_circle(std::string& out, std::string_view tag, SvgPointsTextMemo& points) {
    const auto cx_span = find_attribute(tag, "cx");
    const auto cx = plain_number_at(tag, "cx", cx_span);
    if (!cx) return std::unexpected(cx.error());
    const auto cy_span = find_attribute(tag, "cy");
    const auto cy = plain_number_at(tag, "cy", cy_span);
    if (!cy) return std::unexpected(cy.error());
    const auto r_span = find_attribute(tag, "r");
    const auto r = plain_number_at(tag, "r", r_span);
    if (!r) return std::unexpected(r.error());
    // Zero and negative radii are refused here; cx and cy may have either sign.
    if (!(*r > 0)) return fail("Invalid cutting radius");
    struct Rewrite {
        AttributeSpan span;
        double value;
    };
    // The attributes may stand in any order, but the copy below only moves forward, so the spans
    // are sorted by position. In `<circle r="1" cx="5" cy="7"/>` the values start at 11, 18 and
    // 25: the loop copies bytes 0 to 10, writes the radius, goes on from 12, and so on.
    std::array<Rewrite, 3> rewrites = {Rewrite{*cx_span, *cx}, Rewrite{*cy_span, *cy}, Rewrite{*r_span, *r}};
    std::sort(rewrites.begin(), rewrites.end(),
              [](const Rewrite& a, const Rewrite& b) { return a.span.start < b.span.start; });
    std::size_t at = 0;
    char scratch[SvgPointsTextMemo::kRoom];
    for (const Rewrite& w : rewrites) {
        out.append(tag.substr(at, w.span.start - at));
        out += points.text_of(w.value, scratch);
        at = w.span.start + w.span.length;
    }
    out.append(tag.substr(at));
    return {};
}

}  // namespace

std::expected<std::string_view, std::string> read_svg_attribute(std::string_view tag, std::string_view name) {
    const auto span = find_attribute(tag, name);
    if (!span) return std::unexpected("Missing SVG " + std::string(name));
    return tag.substr(span->start, span->length);
}

std::expected<std::string, std::string> replace_svg_attribute(std::string_view tag, std::string_view name,
                                                              std::string_view value) {
    const auto span = find_attribute(tag, name);
    if (!span) return fail("Invalid SVG attribute");
    std::string out;
    out.reserve(tag.size() - span->length + value.size());
    out.append(tag.substr(0, span->start));
    out.append(value);
    out.append(tag.substr(span->start + span->length));
    return out;
}

// An empty or blank text gives an empty list and no failure; convert_root turns it away by its
// count. "0,0,10,10" is a single piece and fails as a number.
std::expected<std::vector<double>, std::string> parse_viewbox_numbers(std::string_view value) {
    std::vector<double> numbers;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_space(value[i])) ++i;
        if (i == value.size()) break;
        std::size_t end = i;
        while (end < value.size() && !is_space(value[end])) ++end;
        const auto number = parse_finite(value.substr(i, end - i));
        if (!number) return fail(kInvalidValue);
        numbers.push_back(*number);
        i = end;
    }
    return numbers;
}

std::expected<std::string, std::string> convert_cutting_svg_to_points(std::string_view svg, const CancelFlag& cancel) {
    if (find_utf8_fault(svg)) return fail("Invalid cutting SVG UTF8");
    std::string out;
    // The extra eighth is room for point texts longer than the millimetre ones; it is a guess at
    // the size, not a limit.
    out.reserve(svg.size() + svg.size() / 8);
    bool root_seen = false;
    // A sheet's circles share their radii and their rows' and columns' coordinates.
    SvgPointsTextMemo points;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = svg.find('<', pos);
        if (open == std::string_view::npos) break;
        if (is_cancelled(cancel)) return fail("SVG export cancelled");
        out.append(svg.substr(pos, open - pos));
        const std::size_t close = svg.find('>', open);
        if (close == std::string_view::npos) return fail("Unterminated SVG tag");
        const std::string_view tag = svg.substr(open, close - open + 1);
        pos = close + 1;
        // Short tags such as "<g>" cannot be the root or a circle and are copied at once.
        if (tag.size() < 5) {
            out.append(tag);
        } else if (tag.substr(0, 5) == "<svg ") {
            // A second root is refused even when the first has already been closed.
            if (root_seen) return fail("Unexpected nested cutting SVG");
            auto rewritten = convert_root(tag);
            if (!rewritten) return rewritten;
            root_seen = true;
            out.append(*rewritten);
        } else if (tag.size() >= 8 && tag.substr(0, 8) == "<circle ") {
            // A circle's lengths count as millimetres only once convert_root has confirmed the
            // root's units and viewBox.
            if (!root_seen) return fail("Circle outside cutting SVG");
            if (auto appended = append_circle(out, tag, points); !appended)
                return std::unexpected(std::move(appended.error()));
        } else {
            out.append(tag);
        }
    }
    // Copies the text behind the last tag. `pos` is at most svg.size(), where substr gives an
    // empty view and does not throw.
    out.append(svg.substr(pos));
    if (!root_seen || out.find("</svg>") == std::string::npos) return fail("Incomplete cutting SVG");
    return out;
}

}  // namespace corv
