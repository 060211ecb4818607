/*
 * Gathers and checks the input for Smart Repair, choosing the route by the document's format. A
 * uniform project is read directly or through its repair wrapper and then bounded in size. A mixed
 * project is gated first; then a stoneless uniform document is encoded, opened in a private
 * registry and read back as an editing source. That source is relabelled with the real session and
 * revision and filled with the project's own layers and stones, so the later steps overwrite what
 * the private read left. Failures return early, and the caller's document is not edited here.
 */
#include "project/mixed_repair_preconditions.hpp"

#include <atomic>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "common/stone_protection.hpp"
#include "common/stone_sizes.hpp"
#include "document/owner_model.hpp"
#include "document/read_reply.hpp"
#include "project/repair_stone_records.hpp"
#include "project/repair_stones_plan.hpp"

namespace corv {
namespace mixed_repair_steps {
namespace {

using nlohmann::json;

constexpr std::string_view kUniformRefusal = "Native Smart Repair needs supported uniform generated artwork";

// Atomic, so registries made and dropped on different threads are still counted correctly.
std::atomic<std::size_t> g_live_private_registries{0};

// Every layer object holding `hidden` holds a boolean there.
bool layers_state_visibility(const json& layers) {
    // A layer with no "hidden" at all passes; only a value of another type, such as 0 or "false",
    // is refused.
    for (const json& layer : layers) {
        const json* hidden = member(&layer, "hidden");
        if (hidden != nullptr && !hidden->is_boolean()) return false;
    }
    return true;
}

// A uniform project that Repair Stones has worked on is held in the repair wrapper that its apply
// writes. The wrapper is read through to the project it holds only when the Repair Stones planner
// accepts it, which proves its form and its saved identity; any other wrapper keeps the refusal
// that every document with a repair record gets.
std::expected<EditingSource, std::string> read_uniform_source(DocumentSessions& sessions, std::string_view owner,
                                                              std::uint64_t session_id, std::uint64_t revision,
                                                              const json* root) {
    if (!text_equals(member(root, "format"), kRepairWrapperFormat))
        return read_editing_source_g138(sessions, owner, session_id, revision, std::nullopt);
    // The planner is called for its verdict alone: the plan is dropped, and its own failure text
    // gives way to the general one.
    if (!plan_repair_stones_g154(sessions, owner, session_id, revision))
        return fail("Unsupported owned generation envelope");
    return read_editing_source_within(sessions, owner, session_id, revision, "project");
}

std::expected<EditingSource, std::string> uniform_preconditions(DocumentSessions& sessions, std::string_view owner,
                                                                std::uint64_t session_id, std::uint64_t revision,
                                                                const json* root) {
    auto source = read_uniform_source(sessions, owner, session_id, revision, root);
    if (!source) return source;
    const json& stones = *source->stones;
    const json& layers = *source->layers;
    // The array tests stand before the size tests they guard. Stones must be present, while an
    // empty layers array is accepted.
    if (!stones.is_array() || stones.empty() || stones.size() > kMaxSmartRepairStones || !layers.is_array() ||
        layers.size() > kMaxSmartRepairLayers || !layers_state_visibility(layers))
        return fail(kUniformRefusal);
    return source;
}

// The repair source: the body without stones, sized as the image stones are.
json repair_source_document(const json& body, const json& model_options, const json& image, double hole_diameter,
                            const json& hole_extra) {
    json document = json::object();
    for (auto it = body.begin(); it != body.end(); ++it) {
        // Both keys are written afresh below, so skipping them here also avoids copying the whole
        // stone array.
        if (it.key() != "stones" && it.key() != "options") document.emplace(it.key(), *it);
    }
    document["stones"] = json::array();
    json options = model_options;
    options["size"] = member_or_null(image, "size");
    // The hole is the stone plus its allowance, so taking the allowance off gives the stone. A
    // hole of 2.3 with 0.3 extra comes out as 1.9999999999999998 in binary floating point;
    // rounding to four decimals restores 2.0.
    const double diameter = round_to_4_decimals(hole_diameter - hole_extra.get<double>());
    options["diameter"] = finite_or_null(diameter);
    options["holeExtra"] = hole_extra;
    options.erase("templateHole70s");
    document["options"] = std::move(options);
    return document;
}

// The catalogue counts the cutting hole in units of 0.0001 mm, so 23000 units give 2.3 mm. A stone
// whose size cannot be read passes its failure on rather than getting a default.
std::expected<double, std::string> hole_diameter_mm(const json& stone, const json& model) {
    auto size = read_stone_size_catalog(stone, model);
    if (!size) return std::unexpected(std::move(size.error()));
    return static_cast<double>(size->cutting_hole_units) / 10000.0;
}

// The studio's Scatter layers, made around the artwork or around lettering: their stones lie off
// the ink on purpose, so the repair's outline does not bound them.
std::vector<std::string> scatter_layer_ids(const json& root) {
    std::vector<std::string> ids;
    // A project without this composition record has no scatter layers, which is an empty list and
    // not a failure.
    const json* layers = member(member(&root, "compositionRR06"), "layers");
    if (layers == nullptr || !layers->is_array()) return ids;
    for (const json& layer : *layers) {
        const json* kind = member(member(&layer, "recipe"), "kind");
        const std::string* id = string_value(member(&layer, "id"));
        // Both spellings of the kind count. A layer without a string id is left out, as there is
        // nothing to list it by.
        if (id != nullptr && (text_equals(kind, "scatter") || text_equals(kind, "studio_scatter"))) ids.push_back(*id);
    }
    return ids;
}

}  // namespace
}  // namespace mixed_repair_steps

using namespace mixed_repair_steps;

PrivateDocumentSessions::PrivateDocumentSessions() { g_live_private_registries.fetch_add(1); }
PrivateDocumentSessions::~PrivateDocumentSessions() { g_live_private_registries.fetch_sub(1); }

// The type cannot be copied; returning a fresh temporary builds it directly in the caller's
// variable, so it is counted once.
PrivateDocumentSessions new_document_sessions() { return PrivateDocumentSessions(); }

std::size_t live_private_document_sessions() { return g_live_private_registries.load(); }

std::optional<std::size_t> find_visible_layer_by_color(const json& layers, std::string_view color) {
    if (!layers.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const json* text = member(&layers[i], "color");
        // The string test must precede get_ref, which throws on a value of another type. The
        // search goes on past a matching layer that is not shown, so a later shown one of the same
        // colour can still answer.
        if (text != nullptr && text->is_string() && equal_ignoring_ascii_case(text->get_ref<const std::string&>(), color) &&
            layer_is_explicitly_shown(layers[i]))
            return i;
    }
    return std::nullopt;
}

std::expected<EditingSource, std::string> check_mixed_repair_preconditions(DocumentSessions& sessions,
                                                                           std::string_view owner,
                                                                           std::uint64_t session_id,
                                                                           std::uint64_t revision) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!text_equals(member((*found)->document.get(), "format"), kMixedDevelopmentFormat))
        return uniform_preconditions(sessions, owner, session_id, revision, (*found)->document.get());

    // The reply is built only to learn whether it carries an inspection record; nothing else in it
    // is used.
    auto reply = build_project_read_reply_g139(sessions, owner, session_id, revision);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->is_object() && reply->contains("repairInspection175"))
        return fail("Remove overlaps with native cleanup before mixed Smart Repair");

    // The session is looked up again because the call above was given the sessions as mutable;
    // nothing below rests on the earlier pointer. The references taken from here on point into
    // this session's document and need the caller's lock to stay held.
    found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    const json& root = *session.document;
    auto resolved = resolve_document_path(root, session.body_path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const json& body = **resolved;

    auto model = read_document_owner_model(sessions, owner, session_id, revision);
    if (!model) return std::unexpected(std::move(model.error()));
    const json& model_stones = *model->stones;
    if (!model_stones.is_array() || model_stones.empty()) return fail("Mixed Smart Repair needs existing stones");

    const json* color_policy = member(member(&root, "integration"), "color");
    const json* settings = member(member(&body, "source"), "colorSettings");
    if (!text_equals(member(color_policy, "mode"), "legacy") || !integer_equals(member(color_policy, "cap"), 8) ||
        !text_equals(member(settings, "mode"), "single"))
        return fail("Mixed Smart Repair currently requires Legacy single-color artwork with an eight-color project budget");
    // The two members are treated differently: a missing "onlySelected" passes and only a true one
    // refuses, but "clusters" must be present as an empty array.
    const json* only_selected = member(settings, "onlySelected");
    const json* clusters = member(settings, "clusters");
    if ((is_true_boolean(only_selected)) || clusters == nullptr ||
        !clusters->is_array() || !clusters->empty())
        return fail("Mixed single-color Smart Repair currently excludes selected or clustered source maps");

    if (!model->mixed) return fail("Missing mixed repair model");
    const json& record = *model->mixed;
    const json* image = member(member(&record, "objects"), "image");
    if (!text_equals(member(image, "kind"), "image")) return fail("Mixed Smart Repair requires an image owner");
    // A made-up stone carrying nothing but its owner asks the catalogue for the image's own hole,
    // free of any size set on a single stone.
    auto image_hole = hole_diameter_mm(json{{"owner70a", "image"}}, record);
    if (!image_hole) return std::unexpected(std::move(image_hole.error()));
    const json* hole_extra = member(image, "holeExtra");
    if (hole_extra == nullptr || !hole_extra->is_number()) return fail("Invalid mixed repair image allowance");

    // Static, so that the reference below has something lasting to bind to when the model has no
    // options. Such a project is still refused later, at the gap check.
    static const json kNoOptions = json::object();
    const json& model_options = model->options ? *model->options : kNoOptions;
    auto text = encode_ordered_project_json(
        repair_source_document(body, model_options, *image, *image_hole, *hole_extra), nullptr);
    if (!text) return fail("Mixed repair source encoding");

    // The built source is opened apart from the caller's sessions, so it takes no place among them
    // and goes away on every return path.
    PrivateDocumentSessions registry = new_document_sessions();
    auto opened = open_document_session(registry.sessions, owner, *text);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const json* private_id = member(&*opened, "session");
    // A non-negative number may be stored as signed or unsigned JSON, so both are accepted. A
    // negative one must be stopped here, since the conversion below would turn -1 into a huge
    // session number.
    if (private_id == nullptr || !private_id->is_number_integer() ||
        (!private_id->is_number_unsigned() && private_id->get<std::int64_t>() < 0))
        return fail("Mixed repair source identity");
    auto repair = read_editing_source_g138(registry.sessions, owner, private_id->get<std::uint64_t>(), 0, std::nullopt);
    if (!repair) return std::unexpected(std::move(repair.error()));

    // The gap read back must equal the project's gap exactly. With 0.2 accepted, a source that
    // reads back 0.25 is refused, and so is one that reads 0.15.
    const json* repair_gap = member(repair->options.get(), "gap");
    const json* accepted_gap = member(&model_options, "gap");
    if (repair_gap == nullptr || accepted_gap == nullptr || !repair_gap->is_number() || !accepted_gap->is_number() ||
        repair_gap->get<double>() != accepted_gap->get<double>())
        return fail("Mixed Smart Repair will not increase the accepted gap floor; project retained");
    // The private numbers would name nothing once the registry is gone, so the source takes the
    // identity of the project it stands for.
    repair->session = session_id;
    repair->revision = revision;

    const json* layers = member(&body, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing mixed repair palette");
    // Stone colours are indices into the project's palette, so its layers must replace those of
    // the private read before any index is compared.
    repair->layers = make_shared_json(*layers);
    if (any_without_boolean_hidden(*layers)) return fail("Invalid mixed repair layer visibility");
    const auto image_layer = find_visible_layer_by_color(*layers, repair->single_color);
    if (!image_layer) return fail("Mixed repair image color is not a visible retained layer");

    json stones = json::array();
    // Entry k will hold the place in the model of the k-th stone handed over. If stone 1 of three
    // is text, the list is 0, 2, and the second repair stone maps back to model stone 2.
    repair->image_stone_positions.clear();
    for (std::size_t i = 0; i < model_stones.size(); ++i) {
        const json& stone = model_stones[i];
        if (json_truthy(member(&stone, "text65"))) continue;
        repair->image_stone_positions.push_back(i);
        json copy = stone;
        auto hole = hole_diameter_mm(stone, record);
        if (!hole) return std::unexpected(std::move(hole.error()));
        // A stone of another owner than the image (a studio layer's) is handed over so that the
        // repair keeps clear of it; the rebuild never lets it move, so neither may the repair.
        const bool guarded = is_protected_stone(stone) || json_truthy(member(&stone, "perStoneManual59")) ||
                             json_truthy(member(&stone, "size70a")) ||
                             !integer_equals(member(&stone, "color"), *image_layer) ||
                             !text_equals(member(&stone, "owner70a"), "image");
        // JSON has no infinity or NaN, so such a diameter is written as null.
        copy["holeDiameter"] = std::isfinite(*hole) ? json(*hole) : json(nullptr);
        // An image-owned stone on the image layer, with no protection, manual mark or size of its
        // own, stays free; the same stone on another layer gets this flag.
        if (guarded) copy["repairProtected"] = true;
        stones.push_back(std::move(copy));
    }
    // Guarded stones count here too, so this refuses only a project whose stones are all text.
    if (stones.empty()) return fail("Mixed Smart Repair needs image-owned records");
    repair->stones = std::make_shared<const json>(std::move(stones));
    // The model is moved out only now, because the stones, record and options used above are
    // references into it.
    repair->mixed_repair_input = std::move(*model);
    repair->scatter_layers = scatter_layer_ids(root);
    return repair;
}

}  // namespace corv
