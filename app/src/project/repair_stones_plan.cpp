/*
 * Decides whether a session's document can go through Repair Stones and, if it can, captures what
 * the job needs. The planner locates the envelope and the body, merges the options over the
 * defaults, picks the baseline layout, and runs its checks in order, stopping at the first failing
 * one with that check's sentence. Copying the lists and building the physical report on the
 * baseline come last, after the record checks have passed. The session's document is only read,
 * and the plan leaves as shared immutable JSON. Two plans can then be compared by content.
 */
#include "project/repair_stones_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"
#include "common/stone_protection.hpp"
#include "common/utf8_text.hpp"
#include "document/default_project_options.hpp"
#include "document/editing_source.hpp"
#include "document/format_check.hpp"
#include "document/read_reply.hpp"
#include "project/owned_apply_support.hpp"
#include "project/repair_stone_records.hpp"
#include "repair/repair_stones_context.hpp"
#include "repair/repair_stones_settings.hpp"

namespace corv {
namespace repair_plan_steps {
namespace {

using nlohmann::json;

// Looked for on the document root, the envelope and the body alike; a value other than null under
// one of these keys refuses the design.
constexpr std::array<std::string_view, 3> kMixedOrRepairKeys = {"mixed", "mixed70a", "repair70s"};
// Looked for on the body only. An envelope may carry typography, which check_envelope accepts
// while its lists are empty.
constexpr std::array<std::string_view, 3> kEmbeddedKeys = {"typography", "typography65", "repair"};
constexpr std::array<std::string_view, 5> kSampleNames = {"paw", "heart", "crown", "bloom", "butterfly"};
// Compared from the first character, comma included and case-sensitive, so a data URL with extra
// parameters before the base64 marker is refused.
constexpr std::array<std::string_view, 3> kImagePrefixes = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                                            "data:image/webp;base64,"};
// Slack in mm on each side of the frame, a hair above 0.00005 so that a position off by exactly
// that much still passes despite floating-point rounding.
constexpr double kHomeTolerance = 0.000050001;

// A key whose value is JSON null counts as absent, so a document that spells out an empty state is
// still accepted.
template <std::size_t N>
bool holds_any(const json* object, const std::array<std::string_view, N>& keys) {
    for (const std::string_view key : keys) {
        const json* value = member(object, key);
        if (value != nullptr && !value->is_null()) return true;
    }
    return false;
}

enum class TypeClass : std::uint8_t { boolean, number, text, other };

// Integers and floating-point numbers share one class, so 3 may stand where the default is 2.5.
// Null, arrays and objects all fall under other, which the option merge refuses.
TypeClass type_class(const json& value) {
    if (value.is_boolean()) return TypeClass::boolean;
    if (value.is_number()) return TypeClass::number;
    if (value.is_string()) return TypeClass::text;
    return TypeClass::other;
}

// The body must have the plain format, while the envelope may be plain, research or development.
// For an unwrapped plain project, envelope and body can be the same object.
std::expected<void, std::string> check_envelope(const json* envelope, const json& body) {
    const std::string* envelope_format = string_value(member(envelope, "format"));
    const bool accepted = envelope_format != nullptr && (*envelope_format == kPlainProjectFormat ||
                                                         *envelope_format == kResearchFormat ||
                                                         *envelope_format == kDevelopmentFormat);
    if (!text_equals(member(&body, "format"), kPlainProjectFormat) || !accepted)
        return fail("Native Repair Stones currently supports uniform legacy image/sample envelopes");
    // The dereference relies on the check above: accepted is true only when the format member was
    // a string.
    if (*envelope_format != kPlainProjectFormat) {
        const json* typography = member(envelope, "typography");
        if (!is_empty_array(member(typography, "objects")) || !is_empty_array(member(typography, "excluded")))
            return fail("Native Repair Stones text objects remain guarded");
        // Only the development format carries this colour policy. Another mode than legacy, or a
        // cap other than 8, is refused rather than converted.
        if (*envelope_format == kDevelopmentFormat) {
            const json* color = member(member(envelope, "integration"), "color");
            if (!text_equals(member(color, "mode"), "legacy") || !integer_equals(member(color, "cap"), 8))
                return fail("Native Repair Stones preserves wrapped source color policy by refusing unsupported budgets");
        }
    }
    return {};
}

// Accepts an image with a listed data URL prefix, a sample from the known names, or a null source.
// The first two must also pass the colour settings check at the end.
std::expected<void, std::string> check_source(const json& source) {
    const json* type = member(&source, "type");
    if (text_equals(type, "image")) {
        const std::string* data = string_value(member(&source, "data"));
        // The limit applies to the text as stored, prefix and base64 included, not to the decoded
        // image.
        if (data == nullptr || data->size() > kMaxOriginalImageBytes) return fail("Invalid bounded native editing source");
        if (std::none_of(kImagePrefixes.begin(), kImagePrefixes.end(),
                         [&](std::string_view prefix) { return data->starts_with(prefix); }))
            return fail("Unsupported native editing source type");
    } else if (text_equals(type, "sample")) {
        const std::string* name = string_value(member(&source, "name"));
        if (name == nullptr || std::find(kSampleNames.begin(), kSampleNames.end(), *name) == kSampleNames.end())
            return fail("Unsupported native sample source");
    } else if (type != nullptr && type->is_string()) {
        return fail("Native text source editing remains guarded");
    } else {
        // A null source passes here without a colour settings check; the planner also hands over
        // null when the body has no source at all.
        if (source.is_null()) return {};
        return fail("Native text source editing remains guarded");
    }
    // Missing colour settings go to the validator as JSON null, so the validator alone decides
    // whether they may be absent.
    static const json kNull;
    const json* settings = member(&source, "colorSettings");
    return validate_source_color_settings(settings != nullptr ? *settings : kNull);
}

// Length counts UTF-16 units, not bytes: a character outside the basic plane takes four UTF-8
// bytes but counts as 2. A missing or non-text value fails, an empty text fits.
bool identity_text_fits(const json* value, std::size_t limit) {
    const std::string* text = string_value(value);
    return text != nullptr && utf16_length(*text) <= limit;
}

// check_position_identities over the stones a walk already found holding an identity key.
std::expected<void, std::string> check_listed_position_identities(const json& stones,
                                                                  std::span<const std::size_t> listed,
                                                                  const json& options) {
    // Radius, width and height are read before the loop, so options lacking them fail even when no
    // stone is listed.
    auto radius = read_stone_hole_settings(options);
    if (!radius) return std::unexpected(std::move(radius.error()));
    const json* width = member(&options, "width");
    if (width == nullptr || !width->is_number()) return fail("Missing native width");
    const json* height = member(&options, "height");
    if (height == nullptr || !height->is_number()) return fail("Missing native height");
    const double r = *radius;
    const double w = width->get<double>();
    const double h = height->get<double>();
    for (const std::size_t i : listed) {
        const json& stone = stones[i];
        const json* home_x = member(&stone, "homeX");
        const json* home_y = member(&stone, "homeY");
        if (home_x == nullptr || home_y == nullptr || !home_x->is_number() || !home_y->is_number())
            return fail("Incomplete native original position");
        const double x = home_x->get<double>();
        const double y = home_y->get<double>();
        // The stone's centre must stay one radius away from each edge. With r = 1 and w = 50, x
        // may run from 0.999949999 to 49.000050001; x = 0.9 is refused. Height bounds y the same
        // way.
        const bool inside = std::isfinite(x) && std::isfinite(y) && r - kHomeTolerance <= x &&
                            x <= w - r + kHomeTolerance && r - kHomeTolerance <= y && y <= h - r + kHomeTolerance;
        if (!inside || !identity_text_fits(member(&stone, "generationId"), kMaxGenerationIdUnits) ||
            !identity_text_fits(member(&stone, "anchorId"), kMaxAnchorIdUnits))
            return fail("Invalid native original position identity");
    }
    return {};
}

}  // namespace
}  // namespace repair_plan_steps

using namespace repair_plan_steps;

// For callers that have no facts about the list yet: it walks the stones itself. The planner calls
// the inner check directly with facts it already gathered.
std::expected<void, std::string> check_position_identities(const json& stones, const json& options) {
    return check_listed_position_identities(stones, read_stone_list_facts(stones).position_identities, options);
}

// Returns a deep copy. A saved object comes back whole, with any further members it holds, and a
// missing list becomes null.
json repair_baseline_value(const RepairBaseline& baseline) {
    if (baseline.saved) return *baseline.saved;
    static const json kNull;
    return json{{"stones", baseline.stones ? *baseline.stones : kNull}, {"layers", baseline.layers ? *baseline.layers : kNull}};
}

// Owner, session and revision are left out of the comparison, so plans of the same content taken
// at different revisions compare equal.
bool repair_stones_plans_equal(const RepairStonesPlan& a, const RepairStonesPlan& b) {
    if (!shared_arrays_equal(a.stones, b.stones) || !shared_arrays_equal(a.layers, b.layers) ||
        a.options_text != b.options_text || !shared_json_equal(a.options, b.options) ||
        !shared_json_equal(a.source, b.source))
        return false;
    const RepairBaseline& x = a.original;
    const RepairBaseline& y = b.original;
    if (x.saved && y.saved) return shared_json_equal(x.saved, y.saved);
    // With one saved baseline and one current layout, both are built into the object form first.
    // They are equal only if the saved object holds exactly stones and layers with the same
    // content; one extra member makes them differ.
    if (x.saved || y.saved) return json_equal_exact(repair_baseline_value(x), repair_baseline_value(y));
    // Two current layouts as baselines: already compared above when each is its plan's own capture.
    const bool own = x.stones == a.stones && x.layers == a.layers && y.stones == b.stones && y.layers == b.layers;
    // The pointer tests above spare a second deep comparison of up to 50,000 stones per list when
    // both baselines share their plans' arrays.
    return own || (shared_json_equal(x.stones, y.stones) && shared_json_equal(x.layers, y.layers));
}

std::expected<RepairStonesPlan, std::string> plan_repair_stones_g154(DocumentSessions& sessions, std::string_view owner,
                                                                     std::uint64_t session_id, std::uint64_t revision) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    const json& root = *session.document;
    static const json kNull;
    const bool wrapped = text_equals(member(&root, "format"), kRepairWrapperFormat);
    const json* envelope = &root;
    if (wrapped) {
        envelope = member(&root, "project");
        // A wrapper without a project is treated as JSON null, which has no format, so
        // check_envelope refuses it.
        if (envelope == nullptr) envelope = &kNull;
    }
    // The body path is resolved from the document root, not from the envelope, so for a wrapped
    // project it has to lead through the wrapper.
    auto resolved = resolve_document_path(root, session.body_path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const json& body = **resolved;
    if (auto checked = check_envelope(envelope, body); !checked) return std::unexpected(std::move(checked.error()));

    // In an unwrapped document, root and envelope are the same object and the second look changes
    // nothing.
    for (const json* level : {&root, envelope, &body}) {
        if (holds_any(level, kMixedOrRepairKeys)) return fail("Native Repair Stones mixed/embedded repair state remains guarded");
    }
    if (holds_any(&body, kEmbeddedKeys)) return fail("Native Repair Stones embedded text/repair state remains guarded");

    const json* stones = member(&body, "stones");
    if (stones == nullptr || !stones->is_array() || stones->empty() || stones->size() > kMaxRepairStonesLayout)
        return fail("Native Repair Stones needs existing stones");
    const json* layers = member(&body, "layers");
    if (layers == nullptr || !layers->is_array() || layers->empty() || layers->size() > kMaxRepairLayers)
        return fail("Unsupported native editing palette");
    // One walk over the stones' members serves this check and the baseline's record and position
    // checks below (the baseline is usually this very list).
    const StoneListFacts stone_facts = read_stone_list_facts(*stones);
    if (stone_facts.size_override || any_without_boolean_hidden(*layers))
        return fail("Native Repair Stones requires uniform non-text stones and explicit layer visibility");

    // The defaults are read twice: once for their values and once for their key order, which a
    // JSON object here does not keep and the options text below depends on.
    auto defaults = parse_default_project_options();
    if (!defaults || !defaults->is_object()) return fail("Invalid compiled native editing defaults");
    auto defaults_order = parse_project_order_tree(kDefaultProjectOptionsText);
    if (!defaults_order) return std::unexpected(std::move(defaults_order.error()));

    const json* body_options = member(&body, "options");
    // Only keys found in the defaults reach the merged options; whatever else the body's options
    // hold is dropped.
    json merged = json::object();
    for (const std::string& key : collect_object_keys(*defaults)) {
        const json& fallback = defaults->at(key);
        const json* given = member(body_options, key);
        // Only an absent key takes the default. An explicit null is present, falls under other and
        // is refused, and so is the text "3" where the default is a number.
        if (given == nullptr) {
            merged[key] = fallback;
            continue;
        }
        if (type_class(*given) != type_class(fallback) || type_class(*given) == TypeClass::other)
            return fail("Native editing setting type is invalid");
        merged[key] = *given;
    }
    // Asked of the body's own options, because the merge above copies just the keys the defaults
    // have.
    if (body_options != nullptr && body_options->is_object() && body_options->contains("templateHole70s"))
        return fail("Calibrated native Repair Stones model migration remains guarded");
    // The settings read here are not kept; the call serves to refuse options the repair cannot
    // work with.
    if (auto supported = read_repair_stones_settings(merged); !supported)
        return std::unexpected(std::move(supported.error()));
    // This text is the key a repair record is matched against, so key order and number formatting
    // matter as much as the values.
    auto options_text = render_ordered_json_value(merged, &*defaults_order);
    if (!options_text) return std::unexpected(std::move(options_text.error()));

    json source = member_or_null(body, "source");
    if (auto checked = check_source(source); !checked) return std::unexpected(std::move(checked.error()));

    // The baseline: a repair envelope's saved one (copied whole, whatever else it holds), or the
    // current layout itself, which the plan captures once below.
    SharedJson saved;
    // Whether original_stones still equals stones tells the later steps that the baseline is the
    // current layout and needs no second pass.
    const json* original_stones = stones;
    const json* original_layers = layers;
    if (wrapped) {
        const json* repair = member(&root, "repair");
        const std::string* options_key = string_value(member(repair, "optionsKey"));
        // The saved key must match the current options text byte for byte, so a design whose
        // merged options changed since its repair is refused. modelKey must be the text "null",
        // not a JSON null.
        if (!integer_equals(member(repair, "version"), 1) || options_key == nullptr || *options_key != *options_text ||
            !text_equals(member(repair, "modelKey"), "null"))
            return fail("Native repair saved physical/model identity is inconsistent");
        const json* saved_member = member(repair, "original");
        // From here the baseline pointers lead into this copy, not into the session. A missing
        // original becomes null and fails the baseline check below.
        saved = std::make_shared<const json>(saved_member != nullptr ? *saved_member : json(nullptr));
        original_stones = member(saved.get(), "stones");
        original_layers = member(saved.get(), "layers");
    }
    // Unlike the current stones, a saved baseline may hold no stones at all; its layers must still
    // number 1 to 8.
    if (original_stones == nullptr || !original_stones->is_array() || original_stones->size() > kMaxRepairStonesLayout)
        return fail("Invalid native repair baseline");
    if (original_layers == nullptr || !original_layers->is_array() || original_layers->empty() ||
        original_layers->size() > kMaxRepairLayers)
        return fail("Invalid native repair baseline palette");
    std::optional<StoneListFacts> saved_facts;
    if (original_stones != stones) saved_facts = read_stone_list_facts(*original_stones);
    const StoneListFacts& original_facts = saved_facts ? *saved_facts : stone_facts;
    // The stone records are judged against the baseline's own layer count, which can differ from
    // the current one.
    if (any_invalid_layer_record(*original_layers) || original_facts.any_invalid_record(original_layers->size()))
        return fail("Invalid native original layout records");

    if (auto ok = check_listed_position_identities(*stones, stone_facts.position_identities, merged); !ok)
        return std::unexpected(std::move(ok.error()));
    if (original_stones != stones) {  // the same array passed just now
        if (auto ok = check_listed_position_identities(*original_stones, original_facts.position_identities, merged); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    // The plan's copies of the lists are taken on a second thread while the original's checks run
    // here: both only read the session's document, which the caller's lock keeps as it is until
    // both have ended, and the copies are thrown away when the checks refuse the layout. The lock
    // is then held for the longer of the two rather than for their sum. When no thread can be
    // started the copies are taken here first: a thread refused must not fail the plan and leave
    // the lock it unwinds through poisoned.
    SharedJson stones_copy;
    SharedJson layers_copy;
    std::expected<json, std::string> report;
    // The two callbacks write separate variables, and none of these is read until the call has
    // returned.
    run_scoped_workers_or_in_turn(
        1,
        [&](std::size_t) {
            stones_copy = make_shared_json(*stones);
            layers_copy = make_shared_json(*layers);
        },
        [&] { report = build_repair_stones_context(*original_stones, merged, make_cancel_flag()); });
    if (!report) return std::unexpected(std::move(report.error()));
    const json* pass = member(&*report, "pass");
    // A report whose pass member is missing or not boolean counts as a failure.
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>())
        return fail("Native repair original layout is physically invalid");

    RepairStonesPlan plan;
    plan.owner = std::string(owner);
    plan.stones = std::move(stones_copy);
    plan.layers = std::move(layers_copy);
    plan.options_text = std::move(*options_text);
    // merged can be moved only now, after the key text, the position checks and the physical
    // report have used it.
    plan.options = std::make_shared<const json>(std::move(merged));
    plan.source = std::make_shared<const json>(std::move(source));
    if (saved) {
        // These pointers view members of the saved object while sharing its ownership, so either
        // one alone keeps the whole object alive.
        plan.original = {SharedJson(saved, original_stones), SharedJson(saved, original_layers), saved};
    } else {
        // Must follow the assignments to plan.stones and plan.layers. Sharing the same pointers is
        // also what lets repair_stones_plans_equal recognise a plan's own capture.
        plan.original = {plan.stones, plan.layers, nullptr};
    }
    plan.session = session_id;
    plan.revision = revision;
    return plan;
}

}  // namespace corv
