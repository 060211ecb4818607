/*
 * Builds the geometry of each arrangement, from splitting and balancing the wording to choosing
 * sizes and positions. The stacked builder gives each object a slot, then measures and shrinks it
 * until its block fits and centres that block; the condensed builder computes sizes from the
 * region's height and corrects them once for width. Both work on copies of the request's objects
 * and share the PlanContext, through which every metric is looked up. A missing metric does not
 * stop a builder at once: it goes on to the other object or line, and only then answers none.
 */
#include "lettering/style_layouts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/json.hpp"
#include "common/utf8_text.hpp"
#include "lettering/lettering_measure.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

// The size each stacked object starts from and the largest size a condensed title may take.
constexpr double kStartSize = 60;
constexpr int kSizePasses = 3;
// A scale this close to 1 counts as fitting, so an overshoot of about a tenth of a percent does
// not cost another pass.
constexpr double kFitEnough = 0.999;
constexpr double kLinePitchEm = 1.3;
constexpr double kMaxTracking = 20;
constexpr double kTitleShare = 0.62;
constexpr double kSubtitleShare = 0.38;
// With a region 100 mm high and a pitch of 4, the gap is 6 and 94 mm remain: the title slot takes
// 58.28 and the subtitle slot 35.72, starting 64.28 below the region's top.
constexpr double kSlotGapPitches = 1.5;
constexpr double kSubtitleBand = 0.24;
constexpr double kTitleBandGapPitches = 1.3;

// Runs of blanks separate words and give no empty ones, so joining the result again leaves single
// spaces.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const auto c = next_code_point(text, i);
        // Without a decoded code point there is no next position to go on from, so the remaining
        // bytes join the current word unsplit and no wording is lost.
        if (!c) {
            current.append(text.substr(start));
            break;
        }
        if (is_js_blank(*c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // starts.
            current.clear();
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

struct Block {
    double width = 0;
    double height = 0;
    double top = 0;
    double bottom = 0;
};

// Width is the larger of the boxes' joint extent and the widest advance, so neither ink reaching
// past the advance nor blank side space is missed. The list must not be empty, or the infinities
// would remain; split_text_lines guarantees this by returning at least one line.
Block block_of(const std::vector<PlannedLineBox>& boxes) {
    double left = std::numeric_limits<double>::infinity();
    double right = -std::numeric_limits<double>::infinity();
    double top = std::numeric_limits<double>::infinity();
    double bottom = -std::numeric_limits<double>::infinity();
    double widest = -std::numeric_limits<double>::infinity();
    for (const PlannedLineBox& b : boxes) {
        left = std::min(left, b.left);
        right = std::max(right, b.right);
        top = std::min(top, b.top);
        bottom = std::max(bottom, b.bottom);
        widest = std::max(widest, b.width);
    }
    return Block{std::max(right - left, widest), bottom - top, top, bottom};
}

// The object's tracking after a widening: never below zero before it, never above 20 mm after.
double widened_tracking(const json& object, double increase) {
    // A spacing of -0.5 widened by 0.25 becomes 0.25, not -0.25; one already above the limit comes
    // down to 20.
    return std::min(std::max(object.at("spacing").get<double>(), 0.0) + increase, kMaxTracking);
}

// Sets only the horizontal position. The vertical one depends on the slot or band and is left to
// the callers.
void centre_on_region(json& object, const Region& region) {
    object["align"] = "center";
    object["rotation"] = 0;
    object["x"] = region.x + region.width / 2;
}

// Sizes one stacked object in its slot; false when a measurement is missing.
bool size_in_slot(PlanContext& context, json& object, const LayoutInput& input, double slot_top, double slot_height) {
    const double p = input.pitch;
    double q = kStartSize;
    // Measures again after each change of size instead of trusting one proportional step. For
    // example, a region 120 wide with a pitch of 5 leaves 110; a block 160 wide at size 60 gives a
    // scale of 0.6875 and a next size of 41.25.
    for (int pass = 0; pass < kSizePasses; ++pass) {
        object["size"] = q;
        const auto boxes = measure_line_boxes(context, object);
        if (!boxes) return false;
        const Block b = block_of(*boxes);
        // The limit of 1 means an object is never enlarged. Subtracting two pitches keeps one free
        // on each side, and a block without width or height divides by 1 instead of zero.
        const double s = std::min({1.0, (input.region.width - 2 * p) / (b.width == 0 ? 1 : b.width),
                                   (slot_height - 2 * p) / (b.height == 0 ? 1 : b.height)});
        if (s >= kFitEnough) break;
        // Rounds down to hundredths so that rounding cannot push the block back over the limit;
        // the minimum of 1 also catches a slot too small for its margins, where the scale turns
        // negative.
        q = std::max(1.0, std::floor(q * s * 100) / 100);
    }
    // The last pass may have lowered the size without measuring it, so the final size is stored
    // and measured before the position is taken from it.
    object["size"] = q;
    const auto boxes = measure_line_boxes(context, object);
    if (!boxes) return false;
    const Block b = block_of(*boxes);
    // Puts the middle of the measured block, not the anchor, on the middle of the slot. A block
    // from -12 to 10 in a slot from 0 to 40 gets y = 21.
    object["y"] = slot_top + slot_height / 2 - (b.top + b.bottom) / 2;
    return true;
}

// Looks every line up on the alphabetic baseline; the widest advance, or none after any miss.
std::optional<double> widest_condensed_line(PlanContext& context, const json& object) {
    bool complete = true;
    double widest = -std::numeric_limits<double>::infinity();
    for (const std::string& line : split_text_lines(object.at("text").get_ref<const std::string&>())) {
        const auto m = lookup_font_metric(context, object, line, "alphabetic", "start");
        if (!m) {
            complete = false;
            continue;
        }
        widest = std::max(widest, m->width);
    }
    if (!complete) return std::nullopt;
    return widest;
}

// Shrinks once when the widest line is wider than the region allows; false on a missing metric.
bool shrink_condensed(PlanContext& context, json& object, const LayoutInput& input) {
    const auto widest = widest_condensed_line(context, object);
    if (!widest) return false;
    const double room = input.region.width - 2 * input.pitch;
    if (*widest > room) {
        object["size"] = std::max(1.0, std::floor(room * object.at("size").get<double>() / *widest));
    }
    return true;
}

}  // namespace

std::vector<std::string> split_text_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', start)) {
        lines.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    lines.emplace_back(text.substr(start));
    return lines;
}

// Tries every break between words. "Anna and Tom" differs by 3 when split after the first word (4
// against 7) and by 5 after the second (8 against 3), so it becomes "Anna" over "and Tom".
std::string wrap_title_two_lines(std::string_view text) {
    if (text.find('\n') != std::string_view::npos) return std::string(text);
    const std::vector<std::string> words = split_words(text);
    if (words.size() < 2) return std::string(text);
    std::size_t best = 1;
    std::size_t best_difference = std::numeric_limits<std::size_t>::max();
    for (std::size_t k = 1; k < words.size(); ++k) {
        const std::size_t first = utf16_length(join_words(words, 0, k));
        const std::size_t second = utf16_length(join_words(words, k, words.size()));
        const std::size_t difference = first > second ? first - second : second - first;
        if (difference < best_difference) {
            best_difference = difference;
            best = k;
        }
    }
    return join_words(words, 0, best) + "\n" + join_words(words, best, words.size());
}

// The object's text and size must be set before the call, because the lookup receives the object
// and the line pitch is computed from its size.
std::optional<std::vector<PlannedLineBox>> measure_line_boxes(PlanContext& context, const json& object) {
    const std::vector<std::string> lines = split_text_lines(object.at("text").get_ref<const std::string&>());
    const double size = object.at("size").get<double>();
    const double n = static_cast<double>(lines.size());
    std::vector<PlannedLineBox> boxes;
    bool complete = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto m = lookup_font_metric(context, object, lines[i], "middle", "center");
        if (!m) {
            complete = false;
            continue;
        }
        // Offsets are symmetric about the anchor: at size 10, two lines lie at -6.5 and 6.5, three
        // at -13, 0 and 13.
        const double y = (static_cast<double>(i) - (n - 1) / 2) * size * kLinePitchEm;
        boxes.push_back(PlannedLineBox{-m->left, m->right, y - m->ascent, y + m->descent, m->width});
    }
    if (!complete) return std::nullopt;
    return boxes;
}

// Needs one or two specs, since there is one slot for a lone title and two otherwise. A zero
// tracking increase leaves the requested spacing untouched, even a negative one.
std::optional<std::vector<json>> plan_stacked_layout(PlanContext& context, const LayoutInput& input, WrapMode wrap,
                                                     double tracking_increase,
                                                     const std::optional<std::string>& title_font) {
    const Region& r = input.region;
    const double p = input.pitch;
    struct Slot {
        double top;
        double height;
    };
    std::vector<Slot> slots;
    if (input.specs.size() == 1) {
        slots.push_back({r.y, r.height});
    } else {
        const double a = r.height - kSlotGapPitches * p;
        slots.push_back({r.y, kTitleShare * a});
        slots.push_back({r.y + kTitleShare * a + kSlotGapPitches * p, kSubtitleShare * a});
    }
    std::vector<json> planned;
    bool complete = true;
    for (std::size_t i = 0; i < input.specs.size(); ++i) {
        json object = input.specs[i];
        if (i == 0 && title_font) object["font"] = *title_font;
        if (wrap == WrapMode::all || (wrap == WrapMode::title && i == 0)) {
            object["text"] = wrap_title_two_lines(input.specs[i].at("text").get_ref<const std::string&>());
        }
        if (tracking_increase != 0) object["spacing"] = widened_tracking(object, tracking_increase);
        centre_on_region(object, r);
        if (!size_in_slot(context, object, input, slots[i].top, slots[i].height)) {
            // The subtitle is still measured after the title fails, so its missing metrics are
            // recorded in the same round.
            complete = false;
            continue;
        }
        planned.push_back(std::move(object));
    }
    if (!complete) return std::nullopt;
    return planned;
}

std::optional<std::vector<json>> plan_condensed_layout(PlanContext& context, const LayoutInput& input,
                                                       bool title_two_lines) {
    const Region& r = input.region;
    const double h = r.height;
    const bool subtitled = input.specs.size() > 1;
    // Without a subtitle the title has the full height. With one, a region 100 high and a pitch of
    // 5 leave 100 - 24 - 6.5 = 69.5.
    const double band = subtitled ? h - kSubtitleBand * h - kTitleBandGapPitches * input.pitch : h;
    std::vector<json> planned;
    bool complete = true;

    json title = input.specs[0];
    title["font"] = kCondensedFont;
    const std::string& requested = input.specs[0].at("text").get_ref<const std::string&>();
    const std::string text = title_two_lines ? wrap_title_two_lines(requested) : requested;
    const auto feeds = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    title["text"] = text;
    // Each line feed adds 1.3 em to the height to be filled. A band of 69.5 gives a two-line title
    // size 32, while a single line would reach 84 and is held at 60.
    title["size"] = std::clamp(std::floor(band / (kLinePitchEm * feeds + 0.82)), 1.0, kStartSize);
    centre_on_region(title, r);
    title["y"] = r.y + band / 2;
    title["spacing"] = 0;
    if (shrink_condensed(context, title, input)) {
        planned.push_back(std::move(title));
    } else {
        complete = false;
    }

    if (subtitled) {
        json subtitle = input.specs[1];
        subtitle["font"] = kCondensedFont;
        subtitle["size"] = std::clamp(std::floor(kSubtitleBand * h / 0.8), 1.0, 40.0);
        centre_on_region(subtitle, r);
        // 0.12 is half of the subtitle's 0.24 share, which places the anchor in the middle of the
        // bottom band.
        subtitle["y"] = r.y + h - 0.12 * h;
        subtitle["spacing"] = 0;
        if (shrink_condensed(context, subtitle, input)) {
            planned.push_back(std::move(subtitle));
        } else {
            complete = false;
        }
    }
    if (!complete) return std::nullopt;
    return planned;
}

}  // namespace corv
