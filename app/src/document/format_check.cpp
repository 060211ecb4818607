/*
 * Walks a project document down through its envelopes to the object holding the stones, checks
 * that body, and answers with the member names walked or the sentence of the first failing check.
 * The walk is a loop over pointers into the document, so no level is copied on the way. Inside the
 * body, array limits, settings and layer colours are judged before single stones, so a document
 * with several faults gets the earliest sentence. Callers testing stones one by one reach the same
 * stone rule, which lets them hand over their answer and save the scan.
 */
#include "document/format_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/scoped_workers.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Written so that NaN is outside every range.
bool within_center(const json* value) {
    return value != nullptr && value->is_number() &&
           std::fabs(value->get<double>()) <= kMaxStoneCenterMagnitude;
}

std::expected<void, std::string> check_body(const json& body, const PassingStones& passing) {
    const json* stones = member(body, "stones");
    if (stones == nullptr || !stones->is_array() || stones->size() > kMaxDocumentStones)
        return fail("Unsupported native stone array");

    const json* layers = member(body, "layers");
    // At least one layer is needed even when there are no stones, while an empty stones array
    // passes.
    if (layers == nullptr || !layers->is_array() || layers->empty() || layers->size() > kMaxDocumentLayers)
        return fail("Unsupported native layers");

    const json* options = member(body, "options");
    if (options == nullptr || !options->is_object()) return fail("Missing native physical settings");

    // All six are read before any range is judged.
    struct Setting {
        std::string_view name;
        double low;
        // Whether the low bound itself passes: a gap of 0 is accepted, a width of 0 is not. The
        // high bound is inclusive for all six.
        bool low_inclusive;
        double high;
    };
    static constexpr std::array<Setting, 6> kSettings = {{
        {"width", 0.0, false, 600.0},
        {"height", 0.0, false, 600.0},
        {"diameter", 0.8, true, 12.0},
        {"holeExtra", 0.0, true, 2.0},
        {"gap", 0.0, true, 10.0},
        {"density", 0.0, false, 1000.0},
    }};
    std::array<double, kSettings.size()> values{};
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const json* value = member(*options, kSettings[i].name);
        // A width of 700 beside a missing density therefore gives this sentence, not the bounds
        // one.
        if (value == nullptr || !value->is_number()) return fail("Invalid native physical value");
        values[i] = value->get<double>();
    }
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const Setting& s = kSettings[i];
        const double v = values[i];
        const bool above_low = s.low_inclusive ? v >= s.low : v > s.low;
        // Asked as a negated pass, since a NaN fails both comparisons and so is refused.
        if (!(above_low && v <= s.high)) return fail("Native physical setting outside bounds");
    }

    for (const json& layer : *layers) {
        const json* color = layer.is_object() ? member(layer, "color") : nullptr;
        if (color == nullptr || !color->is_string()) return fail("Missing native layer color");
        if (!is_hex_color(color->get_ref<const std::string&>())) return fail("Unsupported native layer color");
    }

    const std::size_t layer_count = layers->size();
    const auto stone_failure = [layer_count](const json& stone) { return document_stone_failure(stone, layer_count); };
    // The first stone that fails answers; a long layout is looked through in ranges by workers.
    constexpr std::size_t kStonesPerWorker = 4096;
    const auto& items = stones->get_ref<const json::array_t&>();
    // Identity is by storage address, so a copied document gets the full scan, and the array must
    // not have changed since the caller's check. The layer count must match too: colour index 3
    // passes with four layers but not with three.
    if (passing.array == &items && passing.layers == layer_count) return {};
    const auto first = first_in_item_ranges(items.size(), kStonesPerWorker,
                                            [&](std::size_t i) { return stone_failure(items[i]).has_value(); });
    if (first) return fail(*stone_failure(items[*first]));
    return {};
}

}  // namespace

std::optional<std::string_view> document_stone_failure(const json& stone, std::size_t layers) {
    if (!stone.is_object()) return "Unsupported native stone record";
    return document_stone_failure(stone_centre_members(stone), layers);
}

std::optional<std::string_view> document_stone_failure(const StoneCentreMembers& centre, std::size_t layers) {
    if (!within_center(centre.x) || !within_center(centre.y)) return "Invalid native stone center";
    const json* color = centre.color;
    const std::optional<std::uint64_t> index = color != nullptr ? unsigned_value(color) : std::nullopt;
    if (!index || *index >= layers) return "Native stone palette index outside layers";
    return std::nullopt;
}

bool is_envelope_format_id(std::string_view format) {
    return std::find(kEnvelopeFormatIds.begin(), kEnvelopeFormatIds.end(), format) != kEnvelopeFormatIds.end();
}

std::expected<std::vector<std::string>, std::string> check_document_format(const nlohmann::json& document,
                                                                           const PassingStones& passing) {
    std::vector<std::string> body_path;
    const json* current = &document;
    std::size_t levels = 0;
    for (;;) {
        if (!current->is_object()) return fail("Invalid native project envelope");

        // Only the root must carry a format; a deeper level may leave it out, but one that is
        // present must be valid.
        if (const json* format = member(*current, "format")) {
            if (!format->is_string()) return fail("Invalid native project format");
            const json* version = member(*current, "version");
            const bool version_one = version != nullptr && unsigned_value(version) == std::uint64_t{1};
            if (!is_envelope_format_id(format->get_ref<const std::string&>()) || !version_one)
                return fail("Unsupported native project envelope/version");
        } else if (levels == 0) {
            return fail("Missing native project format");
        }

        ++levels;
        // An empty root has already failed for its missing format, so this catches an empty nested
        // level.
        if (current->empty()) return fail("Native envelope has no document body");

        // A level with stones is the body even if it also has a project or base member.
        if (member(*current, "stones") != nullptr) {
            auto checked = check_body(*current, passing);
            if (!checked) return std::unexpected(std::move(checked.error()));
            return body_path;
        }

        const json* project = member(*current, "project");
        const json* base = member(*current, "base");
        // A project object wins over a base object; a project that is not an object is passed over
        // in favour of base.
        if (project != nullptr && project->is_object()) {
            body_path.emplace_back("project");
            current = project;
        } else if (base != nullptr && base->is_object()) {
            body_path.emplace_back("base");
            current = base;
        } else {
            return fail("Native envelope has no document body");
        }

        // The root counts as level 1, so the ninth level may still be the body, with eight names
        // in the path. A ninth step down fails here.
        if (levels == kMaxEnvelopeDescents + 1) return fail("Native project envelope nesting limit");
    }
}

}  // namespace corv
