/*
 * Builds the read reply for a retained mixed project: the session's snapshot, plus an inspection
 * record when the exact spacing check does not pass. Cheap checks on format and size come first,
 * then the owner model and its hole radii, then the per-stone and palette checks, and only then
 * the spacing run. A passing run returns the snapshot as it is; otherwise a copy of the document
 * without its stones is encoded, validated and attached. The session is read in place several
 * times, so it must stay unchanged for the whole call.
 */
#include "document/read_reply.hpp"

#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "common/ordered_json_writer.hpp"
#include "spacing/radius_request.hpp"
#include "common/project_formats.hpp"
#include "common/stone_sizes.hpp"
#include "common/utf8_text.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/save_validation.hpp"
#include "document/integration_policy.hpp"

namespace corv {

using nlohmann::json;

namespace {

bool is_unsigned_integer(const json& v) {
    // The json class may hold a non-negative integer as signed or unsigned, so both count; 3.0 is
    // a float and does not. Testing unsigned first keeps values above the signed range out of the
    // signed read.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::uint64_t unsigned_of(const json& v) {
    // Call this only after is_unsigned_integer: a negative value would wrap to a huge one.
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

bool is_retained_mixed_project(const json& root, const std::vector<std::string>& body_path) {
    // The body path must be exactly "base"; the stone-free copy built later relies on that. The
    // version is compared as a double, so 1 and 1.0 both fit.
    const json* format = member(root, "format");
    const json* version = member(root, "version");
    return format != nullptr && format->is_string() &&
           format->get_ref<const std::string&>() == kMixedDevelopmentFormat && version != nullptr &&
           version->is_number() && version->get<double>() == 1.0 && body_path.size() == 1 && body_path[0] == "base";
}

bool text_within(const json* v, std::size_t units) {
    // The limit counts UTF-16 units, so a character outside the basic plane takes two. A missing
    // or non-string value fails, which makes the member mandatory wherever this is used.
    return v != nullptr && v->is_string() && utf16_length(v->get_ref<const std::string&>()) <= units;
}

// One coordinate: a number on the 0.0001 mm grid.
std::expected<double, std::string> repair_coordinate(const json& stone, std::string_view key) {
    const json* v = member(stone, key);
    if (v == nullptr || !v->is_number()) return fail("Invalid repair coordinate");
    const double value = v->get<double>();
    // A value passes only if rounding leaves it unchanged: 1.2345 does, while 1.23456 rounds to
    // 1.2346 and is refused.
    if (round_to_4_decimals(value) != value) return fail("Repair inspection requires four-decimal centers");
    return value;
}

// The per-stone checks; the distinct layer colours are collected in `colors`.
std::expected<void, std::string> check_repair_stones(const json& stones, const json& layers,
                                                     const std::vector<double>& radii, double width, double height,
                                                     std::unordered_set<std::string>& colors) {
    // The views point into the stones' own strings, which stay put during the loop, so no id is
    // copied.
    std::unordered_set<std::string_view> ids;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const json& stone = stones[i];
        // Radii match stones by index. A stone beyond the end of the list gets 0, and then only
        // its centre is held to the frame.
        const double r = i < radii.size() ? radii[i] : 0.0;
        auto x = repair_coordinate(stone, "x");
        if (!x) return std::unexpected(std::move(x.error()));
        auto y = repair_coordinate(stone, "y");
        if (!y) return std::unexpected(std::move(y.error()));
        // The whole hole must lie inside, touching allowed: with r = 1.5 and a width of 100, x may
        // run from 1.5 to 98.5. In this negated form a NaN fails as well.
        if (!(*x >= r && *y >= r && *x <= width - r && *y <= height - r))
            return fail("Repair inspection cannot bypass out-of-frame holes");

        const json* id = member(stone, "id70a");
        if (id == nullptr || !id->is_string() || !parse_s70a_stone_id(id->get_ref<const std::string&>()))
            return fail("Invalid repair stone identity");
        if (!ids.insert(id->get_ref<const std::string&>()).second) return fail("Duplicate repair stone identity");

        for (const char* flag : {"locked", "protected", "repairLocked", "repairProtected"}) {
            const json* v = member(stone, flag);
            // A flag may be absent, but one that is present must be a boolean; null is refused.
            if (v != nullptr && !v->is_boolean()) return fail("Invalid repair protection metadata");
        }

        // The saved-anchor members are checked only when the stone has an anchor. It then needs
        // finite home coordinates and both identity strings, so a missing "generationId" is
        // refused too.
        if (json_truthy(member(stone, "anchorId"))) {
            if (!is_finite_number(member(stone, "homeX")) || !is_finite_number(member(stone, "homeY")))
                return fail("Invalid repair saved anchor");
            if (!text_within(member(stone, "anchorId"), kMaxAnchorIdUnits) ||
                !text_within(member(stone, "generationId"), kMaxGenerationIdUnits))
                return fail("Invalid repair saved anchor identity");
        }

        // Both members may be absent or null; otherwise the text must be a string and the size a
        // known name.
        const json* text = member(stone, "text65");
        const json* size = member(stone, "size70a");
        if ((text != nullptr && !text->is_string() && !text->is_null()) ||
            (size != nullptr && is_unknown_stone_size_value(*size)))
            return fail("Invalid repair text/size metadata");

        // The format check keeps every stone's colour a valid layer index; anything else is a
        // palette fault here rather than a crash.
        const json* color_index = member(stone, "color");
        const json* layer_color = nullptr;
        // The bound is tested before the index is narrowed and used: with 3 layers, 0 to 2 are
        // valid and 3 leaves no colour, which is refused below.
        if (color_index != nullptr && is_unsigned_integer(*color_index) && unsigned_of(*color_index) < layers.size())
            layer_color = member(layers[static_cast<std::size_t>(unsigned_of(*color_index))], "color");
        if (layer_color == nullptr || !layer_color->is_string()) return fail("Invalid repair palette");
        // Colours are counted as used by stones and compared as text, so two layers with the same
        // string count once and unused layers not at all. Looking first avoids building a string
        // for every stone.
        if (!colors.contains(layer_color->get_ref<const std::string&>()))
            colors.insert(layer_color->get<std::string>());
    }
    return {};
}

// Accepts the project's own colour setting only if its cap covers the colours in use; any missing
// part is a refusal.
bool combined_palette_accepted(const json& root, std::size_t distinct_colors) {
    const json* integration = member(root, "integration");
    const json* color = integration != nullptr ? member(*integration, "color") : nullptr;
    if (color == nullptr) return false;
    const json* mode = member(*color, "mode");
    const json* cap = member(*color, "cap");
    if (mode == nullptr || !mode->is_string()) return false;
    const auto& m = mode->get_ref<const std::string&>();
    if (m != "original" && m != "legacy") return false;
    if (cap == nullptr || !is_unsigned_integer(*cap)) return false;
    const std::uint64_t c = unsigned_of(*cap);
    // A permitted cap can still be too small: 9 distinct colours need a cap of at least 9.
    return is_whole_design_color_cap(c) && c >= distinct_colors;
}

}  // namespace

bool is_prefixed_id(std::string_view text, std::string_view prefix) {
    // Something must follow the prefix: "s70a-" alone fails and "s70a-1" passes.
    if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix) return false;
    for (const char c : text.substr(prefix.size())) {
        // Plain ASCII ranges do not depend on the locale, and every byte of a non-ASCII character
        // fails them.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string_view> parse_s70a_stone_id(std::string_view text) {
    if (!is_prefixed_id(text, "s70a-")) return std::nullopt;
    // The view is the whole id, prefix included, and borrows the caller's text.
    return text;
}

bool is_unknown_stone_size_value(const json& value) {
    // Null means no size was given, so it is not unknown; a number or any other non-string is.
    if (value.is_null()) return false;
    return !value.is_string() || !find_stone_size_name(value.get_ref<const std::string&>());
}

std::expected<json, std::string> build_project_read_reply_g139(DocumentSessions& sessions, std::string_view owner,
                                                               std::uint64_t session_id, std::uint64_t revision) {
    auto snapshot = project_session_snapshot(sessions, owner, session_id, revision);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    const json& root = *session.document;

    if (!is_retained_mixed_project(root, session.body_path))
        return fail("Repair inspection currently requires a retained mixed project");
    // The size is taken from the snapshot's text, in bytes, before the costlier model read and
    // stone checks.
    const json* document_text = member(*snapshot, "documentText");
    if (document_text == nullptr || !document_text->is_string() ||
        document_text->get_ref<const std::string&>().size() > kMaxRepairInspectionBytes)
        return fail("Native repair inspection exceeds16MB");

    auto model = read_document_owner_model(sessions, owner, session_id, revision);
    if (!model) return std::unexpected(std::move(model.error()));
    // One radius per stone in stone order, as the frame check below expects.
    auto radii = stone_hole_radii(*model);
    if (!radii) return std::unexpected(std::move(radii.error()));

    const json& options = *model->options;
    const json* width = member(options, "width");
    const json* height = member(options, "height");
    if (width == nullptr || !width->is_number() || height == nullptr || !height->is_number())
        return fail("Invalid repair frame");

    const json& stones = *model->stones;
    std::unordered_set<std::string> colors;
    if (auto checked = check_repair_stones(stones, *model->layers, *radii, width->get<double>(), height->get<double>(),
                                           colors);
        !checked)
        return std::unexpected(std::move(checked.error()));
    // This needs the colour set complete, so it follows the pass over all stones.
    if (!combined_palette_accepted(root, colors.size())) return fail("Invalid repair combined palette");

    // The inspection request shares the model's values instead of copying 50,000 stones twice more:
    // the model is this call's own, and every member already has the type the request reader
    // demands, so reading a built object back could not fail.
    RadiusRequest radius_request;
    radius_request.schema = 1;
    radius_request.algorithm = std::string(kRadiusAlgorithm);
    radius_request.operation = "inspect";
    radius_request.points = model->stones;
    radius_request.options = model->options;
    // A missing record is handed over as a JSON null, so the pointer itself is never empty.
    radius_request.model = model->mixed ? model->mixed : make_shared_json(json(nullptr));
    radius_request.layers = make_shared_json(json::array());
    if (!radius_request.points || !radius_request.points->is_array()) return fail("Invalid native repair inspection");
    // The flag is new and nothing else holds it, so this run cannot be cancelled from outside.
    auto report = run_mixed_size_validation(radius_request, make_cancel_flag());
    if (!report) return std::unexpected(std::move(report.error()));
    const json* pass = member(*report, "pass");
    // Only a plain true ends here; a missing or non-boolean "pass" goes on to the inspection
    // record like a failed one.
    if (is_true_boolean(pass)) return std::move(*snapshot);

    // The shell: the document without its stones. Only the stone array is left out of the copy.
    json shell = json::object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() != "base") {
            shell[it.key()] = it.value();
            continue;
        }
        json base = json::object();
        // "stones" stays as an empty array instead of vanishing, so the copy keeps the same
        // members as the document.
        for (auto b = it.value().begin(); b != it.value().end(); ++b)
            base[b.key()] = b.key() == "stones" ? json::array() : b.value();
        shell["base"] = std::move(base);
    }
    // The json class keeps object keys sorted, so the copy has lost the document's member order;
    // the session's recorded order is passed along for the encoder.
    auto shell_text = encode_ordered_project_json(shell, &session.order);
    if (!shell_text) return std::unexpected(std::move(shell_text.error()));
    // The limit is applied again because this is newly encoded text, not the snapshot's.
    if (shell_text->size() > kMaxRepairInspectionBytes) return fail("Native repair display exceeds16MB");
    if (auto saved = validate_project_save_g139(*shell_text); !saved) return std::unexpected(std::move(saved.error()));
    if (find_utf8_fault(*shell_text)) return fail("Native repair display UTF8");

    json record = json::object();
    record["schema"] = 1;
    record["algorithm"] = kRepairInspectionAlgorithm;
    record["session"] = session_id;
    record["revision"] = revision;
    // The count comes from the model, as the shell's own stone array is empty.
    record["count"] = static_cast<std::uint64_t>(stones.size());
    record["unsafe"] = true;
    record["shellText"] = std::move(*shell_text);
    (*snapshot)["repairInspection175"] = std::move(record);
    return std::move(*snapshot);
}

}  // namespace corv
