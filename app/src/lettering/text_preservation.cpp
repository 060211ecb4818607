/*
 * Decides what may happen to the stones of retained text objects when texts are fitted, deleted or
 * prepared again, so that edits made by hand are not lost. run_text_preservation checks the
 * request, caps the four shared lists, gathers them in a PreservedDesign and hands that to one of
 * three operations. All three find a text's stones by comparing `text65` with an id and ask
 * is_edited_text_stone about them. The request's design is only read: answers carry positions in
 * its lists or changed copies of its stones.
 */
#include "lettering/text_preservation.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "color/text_composition_limits.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/json_reader.hpp"
#include "common/stone_protection.hpp"
#include "common/undefined_marker.hpp"
#include "lettering/text_composition.hpp"
#include "lettering/text_conversions.hpp"
#include "lettering/text_identity_filter.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kPreservationContract = "Unsupported native text preservation contract";
constexpr std::string_view kPreservationOperation = "Unsupported native text preservation operation";
constexpr std::string_view kPreservationCoordinate = "Unsupported finite text coordinate";
constexpr std::string_view kPreservationColor = "Unsupported text preservation color";
constexpr std::string_view kPreservationChooseTitle = "Choose one title and optionally one different subtitle.";
constexpr std::string_view kPreservationFitEdited =
    "Requested text has manual/protected/deleted edits. Undo them before Smart Fit can replace it.";
constexpr std::string_view kPreservationObjectLimit = "The twelve-text-object limit would be exceeded.";
constexpr std::string_view kPreservationDeletionIdentity = "Missing text deletion identity";
constexpr std::string_view kPreservationDeleteEdited =
    "This text contains manual or protected edits. Undo them before removing the object.";
constexpr std::string_view kPreservationMissingSpec = "Missing text specification";
constexpr std::string_view kPreservationMissingKey = "Missing text spec serialization";
constexpr std::string_view kPreservationMalformedKey = "Malformed text spec serialization";
constexpr std::string_view kPreservationKeyMismatch = "Text spec serialization does not match its fields";
constexpr std::string_view kPreservationPriorKeys = "Unsupported prior text keys";
constexpr std::string_view kPreservationPriorKey = "Missing prior text key";
constexpr std::string_view kPreservationPhysical = "Unsupported text physical signature";
constexpr std::string_view kPreservationForce = "Missing text force mode";
constexpr std::string_view kPreservationRebuildEdited =
    "This text contains moved, protected, deleted or manually recolored stones. Keep those edits, or undo them "
    "before rebuilding the editable text.";
constexpr std::string_view kPreservationStone = "Unsupported text stone";
constexpr std::string_view kPreservationPaletteIndex = "Text palette index outside layers";
constexpr std::string_view kPreservationRecolorWarning =
    "Text recolored using its existing circles; no image or text geometry was regenerated.";

// is_edited_text_stone copies just these members into the view it shows to is_protected_stone, so
// a member missing from this list cannot influence the protection answer.
constexpr std::array<std::string_view, 10> kPreservationProtectionMembers = {
    "x", "y", "homeX", "homeY", "anchorId", "locked", "protected", "repairLocked", "repairProtected", "placementRole"};
// If all of these agree between the old object and the new spec, the existing circles can serve
// again and a recolour is possible. The colour is left out for that reason.
constexpr std::array<std::string_view, 8> kPreservationLayoutMembers = {"text", "font",    "size",  "x",
                                                            "y",    "spacing", "align", "rotation"};

template <class T>
using PreservationResult = std::expected<T, std::string>;

// Set: present, not the marker of the token, and not null, false, zero or the empty text.
bool preservation_truthy(const json* value, std::string_view token) { return truthy_defined(value, token); }

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<PreservationRequest, 5> kPreservationRequestDecl{
    "Request", text_core_request_fields<PreservationRequest>()};

// The bound is inclusive, and the member's name completes the sentence, as in "Unsupported text
// preservation specs". The returned pointer points into `input`, which must outlive it.
PreservationResult<const json*> read_capped_array(const json& input, std::string_view member, std::size_t bound) {
    const json* found = text_record_member(input, member);
    if (found == nullptr || !found->is_array() || found->size() > bound) {
        return fail(std::string("Unsupported text preservation ") + std::string(member));
    }
    return found;
}

PreservationResult<void> poll_preservation(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kPreservationCancelled);
    return {};
}

bool finite_text_coordinate(const json* value) {
    if (value == nullptr || !value->is_number()) return false;
    const double v = value->get<double>();
    return std::isfinite(v) && std::fabs(v) <= kPreservationMaxCoordinate;
}

// The first entry of `list` whose member `member` is identity-equal to `id`; comparison failures
// are returned.
PreservationResult<std::optional<std::size_t>> first_text_identity_match(const json& list, std::string_view member, const json* id,
                                                        std::string_view token) {
    // The search stops at the first match, so an entry that cannot be compared causes a failure
    // only when it stands before that match.
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto same = read_text_identity(text_record_member(list[i], member), id, token);
        if (!same) return std::unexpected(std::move(same.error()));
        if (*same) return i;
    }
    return std::nullopt;
}

// The same where a failed comparison simply does not match.
std::optional<std::size_t> first_text_identity_match_lenient(const json& list, std::string_view member, const json* id,
                                                        std::string_view token) {
    // An `id` that is itself an array or object fails against every entry, so the answer is then
    // nothing.
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto same = read_text_identity(text_record_member(list[i], member), id, token);
        if (same && *same) return i;
    }
    return std::nullopt;
}

// The stone count of a text against the `textTotal65` its stones were made with.
PreservationResult<bool> count_matches_text_total(std::size_t count, const json* total, std::string_view token) {
    // The count is built as a JSON integer because identities are compared exactly: a count of 12
    // agrees with a stored 12 but not with 12.0.
    const json n = static_cast<std::uint64_t>(count);
    return read_text_identity(&n, total, token);
}

// Holds references only, all into the request and the flag of the running call, so it must not
// outlive run_text_preservation.
struct PreservedDesign {
    const json& input;
    const json& objects;
    const json& layers;
    const json& clusters;
    const json& existing;
    std::string_view token;
    const CancelFlag& cancel;

    TextStoneContext stones() const { return {objects, layers, clusters, token}; }
};

// Allows a fit only if each stone belonging to the requested specs is unedited, no text has lost
// or gained stones, and the object limit still holds afterwards. The answer carries no stones; the
// design is left for the caller to change.
PreservationResult<json> run_preservation_fit(const PreservedDesign& d) {
    auto specs = read_capped_array(d.input, "specs", kPreservationMaxSpecs);
    if (!specs) return std::unexpected(std::move(specs.error()));
    // An empty list gets the sentence about choosing a title, whereas a list that is too long has
    // already been refused by the cap.
    if ((*specs)->empty()) return fail(kPreservationChooseTitle);
    for (const json& spec : **specs) {
        auto found = collect_text65_matches(
            TextItemCursor{.items = d.existing, .cancel = d.cancel, .cancelled = kPreservationCancelled}, spec, d.token);
        if (!found) return std::unexpected(std::move(found.error()));
        for (std::size_t at : *found) {
            const json& stone = d.existing[at];
            auto edited = is_edited_text_stone(stone, d.stones());
            if (!edited) return std::unexpected(std::move(edited.error()));
            if (*edited) return fail(kPreservationFitEdited);
            const json* total = text_record_member(stone, "textTotal65");
            // A deleted stone leaves no trace of its own, so it is noticed by the count: with
            // `textTotal65` 40 and 38 stones found, the fit is refused. Stones whose total is
            // unset, null or zero skip this comparison.
            if (preservation_truthy(total, d.token)) {
                auto complete = count_matches_text_total(found->size(), total, d.token);
                if (!complete) return std::unexpected(std::move(complete.error()));
                if (!*complete) return fail(kPreservationFitEdited);
            }
        }
    }
    std::size_t kept = 0;
    for (const json& object : d.objects) {
        // Counts the objects that no spec replaces. With 11 objects and two specs, one of which
        // has the id of an existing object, 10 are kept and the sum checked below is 10 + 2 = 12.
        if (!first_text_identity_match_lenient(**specs, "id", text_record_member(object, "id"), d.token)) ++kept;
    }
    if (kept + (*specs)->size() > kPreservationMaxObjects) return fail(kPreservationObjectLimit);
    return json{{"allowed", true}};
}

// Lists what stays after the removal as positions in the request's `existing` and `objects`, in
// ascending order. One edited stone of the text refuses the whole removal.
PreservationResult<json> run_preservation_delete(const PreservedDesign& d) {
    const json* id = text_record_member(d.input, "id");
    if (id == nullptr) return fail(kPreservationDeletionIdentity);
    // An id that names no object is not an error. The answer is given before any stone is looked
    // at, so leftover stones with that id are not reported.
    if (!first_text_identity_match_lenient(d.objects, "id", id, d.token)) return json{{"exists", false}};
    json keep = json::array();
    for (std::size_t i = 0; i < d.existing.size(); ++i) {
        if (auto polled = poll_preservation(d.cancel); !polled) return std::unexpected(std::move(polled.error()));
        const json& stone = d.existing[i];
        auto same = read_text_identity(text_record_member(stone, "text65"), id, d.token);
        if (!same) return std::unexpected(std::move(same.error()));
        if (!*same) {
            // Stones of other owners are kept without asking whether they are edited; only the
            // stones about to go need that test.
            keep.push_back(static_cast<std::uint64_t>(i));
            continue;
        }
        auto edited = is_edited_text_stone(stone, d.stones());
        if (!edited) return std::unexpected(std::move(edited.error()));
        if (*edited) return fail(kPreservationDeleteEdited);
    }
    json keep_objects = json::array();
    for (std::size_t i = 0; i < d.objects.size(); ++i) {
        auto same = read_text_identity(text_record_member(d.objects[i], "id"), id, d.token);
        if (same && !*same) keep_objects.push_back(static_cast<std::uint64_t>(i));
    }
    return json{{"exists", true}, {"keep", std::move(keep)}, {"keepObjects", std::move(keep_objects)}};
}

// Whether any of the stones is edited (every stone is examined, so a bad one fails even after an
// edited one), with a cancel check before each.
PreservationResult<bool> any_text_stone_edited(const PreservedDesign& d, const std::vector<std::size_t>& stones) {
    bool edited_any = false;
    for (std::size_t at : stones) {
        if (auto polled = poll_preservation(d.cancel); !polled) return std::unexpected(std::move(polled.error()));
        auto edited = is_edited_text_stone(d.existing[at], d.stones());
        if (!edited) return std::unexpected(std::move(edited.error()));
        edited_any = edited_any || *edited;
    }
    return edited_any;
}

// Chooses between three actions. "reuse" hands back the existing stones when the spec is
// unchanged, "recolor" does so when the layout and physical signature are the same and no stone is
// edited, and "generate" asks for new stones. Edits stop only the last two: an edited text can
// still be reused, since its stones stay as they are, but it is refused before a rebuild.
PreservationResult<json> run_preservation_prepare(const PreservedDesign& d) {
    const json* spec = text_record_member(d.input, "spec");
    if (spec == nullptr || !spec->is_object()) return fail(kPreservationMissingSpec);
    const json* spec_id = text_record_member(*spec, "id");
    auto text_stones = collect_text65_matches(TextItemCursor{.items = d.existing}, *spec, d.token);
    if (!text_stones) return std::unexpected(std::move(text_stones.error()));
    const std::size_t n = text_stones->size();
    const auto previous = first_text_identity_match_lenient(d.objects, "id", spec_id, d.token);
    auto spec_key = check_text_spec_key(d.input, "specKey", *spec, d.token);
    if (!spec_key) return std::unexpected(std::move(spec_key.error()));
    auto previous_keys = read_capped_array(d.input, "previousKeys", kPreservationMaxObjects);
    if (!previous_keys) return std::unexpected(std::move(previous_keys.error()));
    // Entry i of `previousKeys` belongs to object i, so the lengths must agree before the position
    // found in `objects` is used as an index here.
    if ((*previous_keys)->size() != d.objects.size()) return fail(kPreservationPriorKeys);

    bool unchanged = false;
    if (previous) {
        const json& key = (**previous_keys)[*previous];
        if (!key.is_string()) return fail(kPreservationPriorKey);
        // check_text_spec_key reads its text from a member of a container, so the bare key is
        // wrapped in one. The old key is thereby held against the old object's fields, just as the
        // new key was held against the new spec.
        const json holder = {{"key", key}};
        auto previous_key = check_text_spec_key(holder, "key", d.objects[*previous], d.token);
        if (!previous_key) return std::unexpected(std::move(previous_key.error()));
        // The keys are compared as texts, so the same fields written in another order count as a
        // change. Without stones there is nothing to reuse, whatever the keys say.
        unchanged = n > 0 && *previous_key == *spec_key;
    }
    const json* physical = text_record_member(d.input, "physical");
    if (physical == nullptr || !physical->is_string() ||
        physical->get_ref<const std::string&>().size() > kPreservationMaxPhysicalBytes) {
        return fail(kPreservationPhysical);
    }
    const json* force_value = text_record_member(d.input, "force");
    if (force_value == nullptr || !force_value->is_boolean()) return fail(kPreservationForce);
    const bool force = force_value->get<bool>();
    // One stone with a missing or different signature is enough to make this false. With no stones
    // it stays true, which has no effect because reuse and recolour both require at least one
    // stone.
    bool same_physical = true;
    for (std::size_t at : *text_stones) {
        const json* made = text_record_member(d.existing[at], "textPhysical65");
        if (made == nullptr || !made->is_string() ||
            made->get_ref<const std::string&>() != physical->get_ref<const std::string&>()) {
            same_physical = false;
            break;
        }
    }
    // Without `force` an unchanged text is reused even if the physical signature has moved on.
    // With `force` it is reused only if every stone was made with the current signature, so
    // forcing an up-to-date text does not rebuild it.
    const bool reuse = unchanged && (!force || same_physical);

    bool recolor = false;
    if (previous && !reuse) {
        // get_ref throws if the value is not an array; `objects` has passed read_capped_array, so
        // it is one.
        auto equal = compare_preserved_text_fields(kPreservationLayoutMembers, d.objects.get_ref<const json::array_t&>(), *previous,
                                                   *spec, d.token);
        if (!equal) return std::unexpected(std::move(equal.error()));
        bool layout_same = true;
        for (bool e : *equal) layout_same = layout_same && e;
        if (layout_same && n > 0 && !force && same_physical) {
            auto edited = any_text_stone_edited(d, *text_stones);
            if (!edited) return std::unexpected(std::move(edited.error()));
            // An edited stone does not fail here. It leaves `recolor` false, so control enters the
            // branch below, where the same edit refuses the rebuild.
            recolor = !*edited;
        }
    }
    if (!reuse && !recolor) {
        // Stones that would be replaced must be unedited and complete. A text with no stones has
        // nothing to lose and goes straight to "generate".
        if (n > 0) {
            auto edited = any_text_stone_edited(d, *text_stones);
            if (!edited) return std::unexpected(std::move(edited.error()));
            bool changed = *edited;
            // The total of the first stone stands for the whole text here, unlike the fit, which
            // compares the total of each stone.
            const json* total = text_record_member(d.existing[text_stones->front()], "textTotal65");
            if (preservation_truthy(total, d.token)) {
                auto complete = count_matches_text_total(n, total, d.token);
                if (!complete) return std::unexpected(std::move(complete.error()));
                changed = changed || !*complete;
            }
            if (changed) return fail(kPreservationRebuildEdited);
        }
        return json{{"action", "generate"}};
    }

    json points = json::array();
    points.get_ref<json::array_t&>().reserve(n);
    for (std::size_t at : *text_stones) {
        if (auto polled = poll_preservation(d.cancel); !polled) return std::unexpected(std::move(polled.error()));
        const json& stone = d.existing[at];
        if (!stone.is_object()) return fail(kPreservationStone);
        json copy = stone;
        // A stone's `color` is an index into the layers, and every copy gets index 0 below. For
        // reuse the colour behind the old index is therefore written into the copy first, or it
        // would be lost; a layer without a colour gives null.
        if (reuse) {
            const json* layer = stone_layer(stone, d.layers);
            if (layer == nullptr) return fail(kPreservationPaletteIndex);
            const json* color = text_record_member(*layer, "color");
            copy["literalHex65"] = color != nullptr ? *color : json(nullptr);
        }
        copy["color"] = 0;
        points.push_back(std::move(copy));
    }
    // Reuse reports the colour of the first stone's layer, recolour the one the new spec asks for,
    // and a missing colour stays null. front() is valid because both actions need at least one
    // stone.
    json hex = nullptr;
    if (reuse) {
        const json* layer = stone_layer(d.existing[text_stones->front()], d.layers);
        const json* color = layer != nullptr ? text_record_member(*layer, "color") : nullptr;
        if (color != nullptr) hex = *color;
    } else if (const json* color = text_record_member(*spec, "color"); color != nullptr) {
        hex = *color;
    }
    json prepared = json::object();
    prepared["hex"] = std::move(hex);
    prepared["physical"] = *physical;
    prepared["points"] = std::move(points);
    prepared["warning"] = reuse ? std::string() : std::string(kPreservationRecolorWarning);
    json out = json::object();
    out["action"] = reuse ? "reuse" : "recolor";
    out["prepared"] = std::move(prepared);
    return out;
}

}  // namespace

std::expected<PreservationRequest, std::string> read_preservation_request(const json& v, RepeatCursor at) {
    return kPreservationRequestDecl.read(v, at);
}

// Follows what JavaScript's JSON.stringify does with undefined: a member holding the marker
// disappears, while a marker in an array becomes null so that later entries keep their positions.
// With U as the marker, {"a": U, "b": [U, 1]} becomes {"b": [null, 1]}.
json strip_undefined_values(const json& value, std::string_view token) {
    if (is_undefined_marker(value, token)) return nullptr;
    if (value.is_array()) {
        json out = json::array();
        for (const json& e : value) out.push_back(strip_undefined_values(e, token));
        return out;
    }
    if (!value.is_object()) return value;
    json out = json::object();
    for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!is_undefined_marker(member, token)) out[key] = strip_undefined_values(member, token);
    }
    return out;
}

// Accepts a key only if it parses and holds the same values as the object it claims to describe,
// with undefined members left out. The original text is returned, not a rewritten form, because
// run_preservation_prepare compares two such keys as texts.
std::expected<std::string, std::string> check_text_spec_key(const json& container, std::string_view member,
                                                            const json& object, std::string_view token) {
    const json* text = text_record_member(container, member);
    if (text == nullptr || !text->is_string() ||
        text->get_ref<const std::string&>().size() > kPreservationMaxSpecKeyBytes) {
        return fail(kPreservationMissingKey);
    }
    const std::string& key = text->get_ref<const std::string&>();
    auto parsed = read_json(key);
    if (!parsed) return fail(kPreservationMalformedKey);
    // Numbers compare by value: the page's serialization writes 10.0 as 10.
    if (!json_values_equal_numeric(*parsed, strip_undefined_values(object, token))) return fail(kPreservationKeyMismatch);
    return key;
}

// Colours that differ only in the case of their letters give the same key, so "#FF00AA" and
// "#ff00aa" compare as equal.
std::expected<std::string, std::string> normalize_text_color(const json* value) {
    auto key = fold_color_key(value);
    if (!key) return fail(kPreservationColor);
    return std::move(*key);
}

// The result points into `layers`. An index that is absent, negative or past the end gives
// nullptr: with three layers, 2 is the last one accepted. The range is checked before the index is
// narrowed to size_t.
const json* stone_layer(const json& stone, const json& layers) {
    const auto at = unsigned_value(text_record_member(stone, "color"));
    if (!at || !layers.is_array() || *at >= layers.size()) return nullptr;
    return &layers[static_cast<std::size_t>(*at)];
}

// Tests in a fixed order: the manual mark, valid coordinates, protection, then the stone's colour
// against its text's colour, and last the cluster. The first test that finds an edit answers true.
// Unusable coordinates, identities or colours are failures, so a stone that cannot be judged is
// not reported as unedited.
std::expected<bool, std::string> is_edited_text_stone(const json& stone, const TextStoneContext& context) {
    // This test stands before the coordinate check, so a stone marked as manual answers true even
    // if its coordinates are unusable.
    if (preservation_truthy(text_record_member(stone, "perStoneManual59"), context.token)) return true;
    if (!stone.is_object() || stone.empty()) return fail(kPreservationCoordinate);
    // is_protected_stone is not given the token, so members holding the undefined marker are
    // dropped here; otherwise it would meet the marker as if it were a real value.
    json view = json::object();
    for (std::string_view name : kPreservationProtectionMembers) {
        const json* member = text_record_member(stone, name);
        if (member != nullptr && !is_undefined_marker(*member, context.token)) view[std::string(name)] = *member;
    }
    if (!finite_text_coordinate(text_record_member(view, "x")) || !finite_text_coordinate(text_record_member(view, "y"))) {
        return fail(kPreservationCoordinate);
    }
    if (is_protected_stone(view)) return true;
    const json* text65 = text_record_member(stone, "text65");
    auto owner = first_text_identity_match(context.objects, "id", text65, context.token);
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (*owner) {
        // The stone's layer shows its present colour and the owning object holds the colour the
        // text was given, so a difference means the stone was recoloured on its own.
        auto wanted = normalize_text_color(text_record_member(context.objects[**owner], "color"));
        if (!wanted) return std::unexpected(std::move(wanted.error()));
        const json* layer = stone_layer(stone, context.layers);
        // An index outside the layers counts as an edit here, whereas reuse in
        // run_preservation_prepare fails on it.
        if (layer == nullptr) return true;
        auto shown = normalize_text_color(text_record_member(*layer, "color"));
        if (!shown) return std::unexpected(std::move(shown.error()));
        if (*shown != *wanted) return true;
    }
    // A stone that names a text has been judged completely by now. The cluster's manual mark is
    // consulted only for stones without a set `text65`, and a stone whose cluster is not found
    // counts as unedited.
    if (preservation_truthy(text65, context.token)) return false;
    auto cluster = first_text_identity_match(context.clusters, "id", text_record_member(stone, "sourceColorId"), context.token);
    if (!cluster) return std::unexpected(std::move(cluster.error()));
    if (!*cluster) return false;
    return preservation_truthy(text_record_member(context.clusters[**cluster], "manual"), context.token);
}

// The contract is checked first, then cancellation, then the limits walk over the whole input, and
// only after that are the lists read. All four lists are required for every operation, even one
// that does not use them all.
std::expected<json, std::string> run_text_preservation(PreservationRequest request, const CancelFlag& cancel) {
    if (!text_core_request_in_contract(request, kTextPreservationAlgorithm)) return fail(kPreservationContract);
    if (auto polled = poll_preservation(cancel); !polled) return std::unexpected(std::move(polled.error()));
    TextMetadataCounters counters;
    if (auto walked = check_text_composition_limits(request.input, 0, counters, cancel); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    const json& input = request.input;
    auto objects = read_capped_array(input, "objects", kPreservationMaxObjects);
    if (!objects) return std::unexpected(std::move(objects.error()));
    auto layers = read_capped_array(input, "layers", kPreservationMaxLayers);
    if (!layers) return std::unexpected(std::move(layers.error()));
    auto clusters = read_capped_array(input, "clusters", kPreservationMaxClusters);
    if (!clusters) return std::unexpected(std::move(clusters.error()));
    auto existing = read_capped_array(input, "existing", kPreservationMaxStones);
    if (!existing) return std::unexpected(std::move(existing.error()));
    const PreservedDesign design{input, **objects, **layers, **clusters, **existing, request.undefined_token, cancel};

    // Starts out as the refusal for an unknown operation and is replaced when one of the three
    // names matches. Names are compared exactly, so "Fit" is refused.
    PreservationResult<json> out = fail(kPreservationOperation);
    if (request.operation == "fit") out = run_preservation_fit(design);
    else if (request.operation == "delete") out = run_preservation_delete(design);
    else if (request.operation == "prepare") out = run_preservation_prepare(design);
    if (!out) return out;
    // A flag raised during the work discards a finished answer. A refusal has already been
    // returned above and is not replaced by the cancel sentence.
    if (auto polled = poll_preservation(cancel); !polled) return std::unexpected(std::move(polled.error()));
    return text_core_reply(kTextPreservationAlgorithm, std::move(request.operation), std::move(*out));
}

}  // namespace corv
