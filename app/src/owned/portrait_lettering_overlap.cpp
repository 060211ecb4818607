/*
 * Finds which pieces of lettering a merged portrait would crowd, and words the refusal. A box
 * around the lettering first picks the portrait stones near enough to matter, then the mixed-size
 * inspection judges those against the lettering. The inspection answers in indexes into the list
 * it was given, so the order of that list is what tells a text stone from a portrait stone. The
 * second function quotes the non-empty texts in one sentence.
 */
#include "owned/portrait_lettering_overlap.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/json_access.hpp"
#include "common/stone_sizes.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

using nlohmann::json;

namespace {

struct Box {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

std::optional<std::pair<double, double>> centre_of(const json& stone) {
    const json* x = member(stone, "x");
    const json* y = member(stone, "y");
    if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return std::nullopt;
    return std::pair{x->get<double>(), y->get<double>()};
}

}  // namespace

std::optional<std::vector<std::string>> lettering_under_portrait(const json& stones, std::size_t portrait_count,
                                                                 const json& options, const json& model,
                                                                 const json& objects, const CancelFlag& cancel) {
    // None: clear of the lettering, or not readable here (the save check then speaks).
    constexpr std::nullopt_t none = std::nullopt;
    // With no portrait stone or no lettering stone there is nothing to compare. Past this line
    // both parts hold at least one stone, so the box below gets filled and the first stone is a
    // portrait stone.
    if (!stones.is_array() || portrait_count == 0 || portrait_count >= stones.size()) return none;
    const json::array_t& all = stones.get_ref<const json::array_t&>();
    const json* gap = member(options, "gap");
    if (gap == nullptr || !gap->is_number()) return none;

    // The lettering's extent, widened by the farthest reach at which two holes can still meet.
    StoneSizeMemo sizes;
    // The widest lettering hole sets one reach for all letters. With 30'000 and 26'000 units and a
    // gap of 0.2 the reach is 56'000 / 20'000 + 0.2 + 0.001 = 3.001.
    std::int64_t widest_letter = 0;
    std::optional<Box> box;
    for (std::size_t i = portrait_count; i < all.size(); ++i) {
        auto size = sizes.read(all[i], model);
        const auto centre = centre_of(all[i]);
        if (!size || !centre) return none;
        widest_letter = std::max(widest_letter, size->cutting_hole_units);
        const auto [x, y] = *centre;
        // The first centre seeds the box, so the zeros of a fresh Box never pull an edge to the
        // origin: letters at x 40 and 55 span 40 to 55.
        if (!box) box = Box{x, y, x, y};
        box = Box{std::min(box->left, x), std::min(box->top, y), std::max(box->right, x), std::max(box->bottom, y)};
    }
    // Every portrait stone has the image's size, so one reading serves them all.
    auto portrait_hole = sizes.read(all.front(), model);
    if (!portrait_hole) return none;
    // A little beyond the exact reach: the inspection below decides; this only leaves out stones
    // that cannot meet the lettering.
    const double reach =
        static_cast<double>(widest_letter + portrait_hole->cutting_hole_units) / 20'000.0 + gap->get<double>() + 0.001;

    std::vector<const json*> records;
    for (std::size_t i = portrait_count; i < all.size(); ++i) records.push_back(&all[i]);
    const std::size_t letters = records.size();
    for (std::size_t i = 0; i < portrait_count; ++i) {
        const auto centre = centre_of(all[i]);
        if (!centre) return none;
        const auto [x, y] = *centre;
        if (x >= box->left - reach && x <= box->right + reach && y >= box->top - reach && y <= box->bottom + reach)
            records.push_back(&all[i]);
    }
    if (records.size() == letters) return none;

    // The request is read with an empty stone list, for its options and model; the stones
    // themselves go in as the pointers in records.
    auto radius = read_mixed_inspect_request(json::array(), options, model);
    if (!radius) return none;
    auto report = run_mixed_size_inspection(*radius, records, cancel);
    if (!report) return none;
    const json* pairs = member(*report, "pairs");
    if (pairs == nullptr || !pairs->is_array()) return none;

    std::unordered_set<std::string> crowded;
    for (const json& pair : *pairs) {
        const json* a = member(pair, "a");
        const json* b = member(pair, "b");
        if (a == nullptr || b == nullptr || !a->is_number_unsigned() || !b->is_number_unsigned()) continue;
        const std::size_t first = a->get<std::size_t>();
        const std::size_t second = b->get<std::size_t>();
        // The lettering comes first in the records: a pair across that line is a portrait stone
        // against a text stone.
        if ((first < letters) == (second < letters)) continue;
        // Lettering holds the lower indexes, so the smaller one is the text stone: with 40 letter
        // stones, the pair 12 and 43 means letter 12.
        const std::size_t letter = std::min(first, second);
        if (const std::string* owner = string_member(*records[letter], "text65")) crowded.insert(*owner);
    }
    if (crowded.empty()) return none;
    std::vector<std::string> texts;
    // If objects is not a list, or no id in it matches, the answer is an empty list, not none: the
    // crowding is still reported, without names.
    if (objects.is_array()) {
        for (const json& object : objects) {
            const std::string* id = string_member(object, "id");
            if (id == nullptr || !crowded.contains(*id)) continue;
            const std::string* text = string_member(object, "text");
            texts.push_back(text != nullptr ? *text : std::string());
        }
    }
    return texts;
}

std::string portrait_over_lettering_text(std::span<const std::string> names) {
    std::vector<std::string_view> named;
    for (const std::string& name : names) {
        if (!name.empty()) named.push_back(name);
    }
    std::string text = "The portrait's stones would overlap the lettering";
    for (std::size_t i = 0; i < named.size(); ++i) {
        // The place among the non-empty names picks the separator: three names read "A", "B" and
        // "C", two read "A" and "B".
        text += i == 0 ? " " : (i + 1 == named.size() ? " and " : ", ");
        text += "\"";
        text += named[i];
        text += "\"";
    }
    text += ". Move the lettering, or change the framing so the portrait clears it. Existing project retained.";
    return text;
}

}  // namespace corv
