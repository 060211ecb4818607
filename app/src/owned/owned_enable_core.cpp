/*
 * Turns a saved project whose stones have no recorded owner into a preview of an activated one, in
 * which each stone has an identity and belongs to the image or to one retained text. The options,
 * the envelope, the typography, the palette and the stones are checked in a fixed order, and the
 * first refusal ends the run with its sentence. Sizes are compared in whole units of 0.0001 mm, so
 * the hole arithmetic is exact. The prepared stones and the owner model then feed the layout
 * report, the radii and the new document. The input context is read, not changed, and the cancel
 * flag is polled at the start, per stone and at the end.
 */
#include "owned/owned_enable_core.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "artwork/plain_project_checks.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/project_formats.hpp"
#include "common/stone_protection.hpp"
#include "common/stone_sizes.hpp"
#include "document/mixed_export.hpp"
#include "lettering/catalog_radii.hpp"
#include "lettering/retained_text.hpp"
#include "owned/activated_document.hpp"
#include "owned/enable_text_objects.hpp"
#include "owned/mixed_hole_check.hpp"
#include "repair/repair_stones_settings.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kStoneIdentityPrefix = "s70a-";
// Counted after the prefix, so a whole identity has at most 165 characters.
constexpr std::size_t kMaxStoneIdentityTail = 160;

// A key holding an explicit null counts as absent, so a project that writes "repair": null is not
// taken for a repaired one.
bool has_non_null(const json& object, std::string_view key) {
    const json* v = member(object, key);
    return v != nullptr && !v->is_null();
}

// The body path the activated document writes the stones to: the root of a plain project, "base"
// of an envelope. A body anywhere else would have its values and its key order disagree.
bool body_where_written(const std::vector<std::string>& path, bool plain) {
    return plain ? path.empty() : path.size() == 1 && path.front() == "base";
}

// The form is the prefix plus 1 to 160 ASCII letters, digits or hyphens: "s70a-12" and "s70a-a-b"
// pass, "s70a-" and "s70a-a_b" do not. The ranges are spelled out so that the locale has no say.
bool stone_identity_form(const json* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& id = v->get_ref<const std::string&>();
    if (!id.starts_with(kStoneIdentityPrefix)) return false;
    const std::string_view tail = std::string_view(id).substr(kStoneIdentityPrefix.size());
    if (tail.empty() || tail.size() > kMaxStoneIdentityTail) return false;
    for (const char c : tail) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// The number of an identity "s70a-<digits>", or nullopt for any other identity; `overflow` when
// the digits do not fit 64 bits.
std::optional<std::uint64_t> numbered_identity(const json* v, bool& overflow) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const std::string& id = v->get_ref<const std::string&>();
    // The bare prefix has no digits; without this test the loop would not run and the identity
    // would read as number 0.
    if (!id.starts_with(kStoneIdentityPrefix) || id.size() == kStoneIdentityPrefix.size()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : std::string_view(id).substr(kStoneIdentityPrefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        // The flag separates a number too large from an identity without one: both return nullopt,
        // but the caller refuses the first and skips the second. 18446744073709551615 is the last
        // value that fits.
        if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
            overflow = true;
            return std::nullopt;
        }
    }
    return n;
}

// 0.0001 mm units of a length: floor(x * 10,000 + 0.5), held at the largest signed value.
std::int64_t saturating_units(double x) {
    const double scaled = std::floor(x * 10'000.0 + 0.5);
    // The comparison is negated so that NaN also ends here, and the bound is 2^63, the first
    // double that does not fit. Casting either one to a signed 64-bit integer would be undefined
    // behaviour.
    if (!(scaled < 9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// Both lengths in units of 0.0001 mm: a diameter of 2.8 is held as 28,000.
struct PhysicalUnits {
    std::int64_t diameter = 0;
    std::int64_t hole_extra = 0;
};

// On success both options are numbers with at most four decimals, and their sum fits 64 bits and
// is even. owner_entry relies on this when it adds them again without an overflow check.
std::expected<PhysicalUnits, std::string> read_physical_units(const json& options) {
    const json* diameter = member(options, "diameter");
    const json* hole_extra = member(options, "holeExtra");
    const auto exact = [](const json* v) {
        if (v == nullptr || !v->is_number()) return false;
        // A value passes when rounding leaves it the same double: 2.8001 does, 2.80005 does not.
        const double x = v->get<double>();
        return round_to_4_decimals(x) == x;
    };
    if (!exact(diameter) || !exact(hole_extra)) return fail("Activation physical values need at most four decimal places");
    PhysicalUnits units{saturating_units(diameter->get<double>()), saturating_units(hole_extra->get<double>())};
    std::int64_t sum = 0;
    // The sum is the hole diameter, and half of it must still be a whole unit. With 2.8 and 0.1 it
    // is 29,000, a radius of 1.45 mm; with 2.8001 and 0.1 it is 29,001, whose half would need a
    // fifth decimal. Testing for != 0 also catches odd negative sums, whose remainder is -1.
    if (__builtin_add_overflow(units.diameter, units.hole_extra, &sum) || sum % 2 != 0) {
        return fail("Activation hole radius needs at most four decimal places");
    }
    return units;
}

// The size, the extra and the diameter are copied as the options hold them; the hole diameter is
// summed in whole units and divided once, so 28,000 + 1,000 gives 2.9.
json owner_entry(std::string_view kind, const json& options, const PhysicalUnits& units) {
    return {{"kind", kind},
            {"size", member_or_null(options, "size")},
            {"holeExtra", member_or_null(options, "holeExtra")},
            {"diameter70s", member_or_null(options, "diameter")},
            {"holeDiameter70s", static_cast<double>(units.diameter + units.hole_extra) / 10'000.0}};
}

// Steps 10 to 12: the typography the activated document keeps, with its text objects checked.
std::expected<json, std::string> retained_typography(const json& root, bool plain,
                                                     std::unordered_set<std::string>& text_ids) {
    // A plain project gets empty lists, so text_ids stays empty and prepare_stones refuses a stone
    // that names a text.
    json typography = plain ? json{{"excluded", json::array()}, {"objects", json::array()}}
                            : member_or_null(root, "typography");
    const json* objects = member(typography, "objects");
    if (objects == nullptr || !objects->is_array() || objects->size() > kMaxRetainedTextObjects) {
        return fail("Invalid retained text objects");
    }
    const json* excluded = member(typography, "excluded");
    if (excluded == nullptr || !excluded->is_array() || !excluded->empty()) {
        return fail("Restore excluded stones before native mixed activation");
    }
    for (const json& object : *objects) {
        // The object is checked before its "id" is read, because at() throws on a missing key and
        // get() on a value that is not a string.
        if (auto checked = read_enable_text_objects(object); !checked) return std::unexpected(std::move(checked.error()));
        if (!text_ids.insert(object.at("id").get<std::string>()).second) return fail("Duplicate retained text identity");
    }
    return typography;
}

// Once this passes, "layers" is a non-empty array, which run_owned_enable relies on when it takes
// its size as the bound for colour indexes.
std::expected<void, std::string> check_layers(const json& body) {
    const json* layers = member(body, "layers");
    if (layers == nullptr || !layers->is_array() || layers->empty() || layers->size() > kMaxActivationLayers) {
        return fail("Invalid native activation palette");
    }
    for (const json& layer : *layers) {
        if (!is_explicit_layer_record(layer)) return fail("Invalid activation color/visibility");
    }
    return {};
}

// Step 17: the highest number among the retained "s70a-<digits>" identities.
std::expected<std::uint64_t, std::string> retained_identity_counter(const json& stones) {
    // New identities are numbered from here upward, so they cannot repeat a retained number. Among
    // "s70a-7", "s70a-12" and "s70a-x3" the answer is 12, since the last has no number; with no
    // numbered identity it is 0.
    std::uint64_t counter = 0;
    for (const json& stone : stones) {
        bool overflow = false;
        const auto n = numbered_identity(member(stone, "id70a"), overflow);
        if (overflow || (n && *n > kMaxRetainedStoneIdentity)) return fail("Unsafe retained stone identity counter");
        if (n && *n > counter) counter = *n;
    }
    return counter;
}

// Step 18: copies of the stones, each with its identity and owner.
std::expected<json, std::string> prepare_stones(const json& stones, std::size_t layer_count, std::uint64_t counter,
                                                const std::unordered_set<std::string>& text_ids,
                                                const CancelFlag& cancel) {
    json prepared = json::array();
    prepared.get_ref<json::array_t&>().reserve(stones.size());
    for (const json& source : stones) {
        // Polled for each stone, so that a cancel does not wait for a large project to be copied.
        if (auto live = check_activation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        if (json_truthy(member(source, "owner70a"))) return fail("Mixed owners require their original mixed envelope");
        const json* color = member(source, "color");
        // The colour must be stored as an integer: 1.0 is refused although it equals 1. With three
        // layers the indexes 0 to 2 pass.
        const auto index = color != nullptr && color->is_number_integer() ? unsigned_value(color) : std::nullopt;
        // The mere presence of "radius" or "holeDiameter" refuses the stone, even with a null
        // value.
        if (member(source, "radius") != nullptr || member(source, "holeDiameter") != nullptr || !index ||
            *index >= layer_count) {
            return fail("Unowned radius/color in activation input");
        }
        // The changes go into a copy, so the stones of the context's document keep their original
        // content.
        json stone = source;
        if (!json_truthy(member(stone, "id70a"))) {
            // Tested before the increment, so the highest number handed out is
            // kMaxAssignedStoneIdentity itself. With a counter of 12 the next stone without an
            // identity becomes "s70a-13".
            if (counter >= kMaxAssignedStoneIdentity) return fail("Native stone identity counter exhausted");
            ++counter;
            stone["id70a"] = std::string(kStoneIdentityPrefix) + std::to_string(counter);
        }
        // Covers kept identities as well: one that is not a string, or has a character outside the
        // form, passes the step above and is refused here.
        if (!stone_identity_form(member(stone, "id70a"))) return fail("Invalid existing stone identity");
        const json* text65 = member(stone, "text65");
        // A stone belongs to the image unless "text65" is a non-empty string; a missing, empty or
        // non-string value leaves the default.
        std::string owner = "image";
        if (text65 != nullptr && text65->is_string() && !text65->get_ref<const std::string&>().empty()) {
            owner = text65->get<std::string>();
        }
        // The owner must have an entry in the model, which holds "image" and the identities
        // gathered in text_ids.
        if (owner != "image" && !text_ids.contains(owner)) return fail("Retained text/image ownership is inconsistent");
        stone["owner70a"] = std::move(owner);
        prepared.push_back(std::move(stone));
    }
    return prepared;
}

}  // namespace

std::expected<void, std::string> check_activation_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kActivationCancelled);
    return {};
}

std::expected<json, std::string> preview_owned_enable(const json& options, const json& stones, const json& model,
                                                      const CancelFlag& cancel) {
    // The last argument is the sentence handed to the layout inspection for unusable geometry. The
    // stones must already carry the owners that the model describes, so run_owned_enable calls
    // this after prepare_stones.
    return inspect_mixed_layout(options, stones, model, cancel, "Invalid native activation geometry");
}

// run_owned_enable does not ask this; it passes the report on in the preview as it came.
bool activation_report_complete(const json& report, std::size_t stones) {
    return mixed_report_passes_all(report, stones);
}

// The numbers in the body give the order of the checks, which decides the sentence a project with
// several faults gets. A preview is returned after every step has passed; a failure leaves nothing
// half done, as the work is held in local values.
std::expected<EnablePreview, std::string> run_owned_enable(const ActivationContext& context, const CancelFlag& cancel) {
    // 1-2
    if (auto live = check_activation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    // Both pointers are tested before the references below are taken from them.
    if (!context.document || !context.options) return fail("Missing activation envelope");
    const json& root = *context.document;
    const json& options = *context.options;
    const json& body = activation_body(root, context.body_path);
    // 3-5
    if (auto settings = read_repair_stones_settings(options); !settings) {
        return std::unexpected(std::move(settings.error()));
    }
    const json* size = member(options, "size");
    if (size == nullptr || !size->is_string() || !find_stone_size_name(size->get_ref<const std::string&>())) {
        return fail("Activation requires a supported nominal size");
    }
    // "templateHole70s" is refused by presence, so even a null value counts as calibrated.
    if (!number_equals(member(options, "density"), 100) || !number_equals(member(options, "spaceX"), 0) ||
        !number_equals(member(options, "spaceY"), 0) || member(member(&body, "options"), "templateHole70s") != nullptr) {
        return fail("Activation requires full density, zero axis spacing and an uncalibrated template model");
    }
    // 6-7, and where the body lies
    const json* format = member(root, "format");
    if (format == nullptr || !format->is_string()) return fail("Missing activation envelope");
    const bool plain = text_equals(format, kPlainProjectFormat);
    if (!plain && !text_equals(format, kResearchFormat) && !text_equals(format, kDevelopmentFormat)) {
        return fail("This native activation envelope remains guarded");
    }
    if (!body_where_written(context.body_path, plain)) return fail("This native activation envelope remains guarded");
    // 8-9
    for (const json* object : {&root, &body}) {
        // An envelope can carry these keys at its root or in its body, so both are searched.
        for (const std::string_view key : {"mixed", "mixed70a", "repair", "repair70s"}) {
            if (has_non_null(*object, key)) return fail("Existing mixed/repair ownership cannot be activated again");
        }
    }
    // The body must itself be a plain project, also when it lies inside an envelope.
    if (!text_equals(member(body, "format"), kPlainProjectFormat) || has_non_null(body, "typography65")) {
        return fail("Embedded legacy typography remains guarded");
    }
    // 10-12
    std::unordered_set<std::string> text_ids;
    // Fills text_ids, which prepare_stones needs to check the owners, so it has to run first.
    auto typography = retained_typography(root, plain, text_ids);
    if (!typography) return std::unexpected(std::move(typography.error()));
    // 13-14
    if (auto layers = check_layers(body); !layers) return std::unexpected(std::move(layers.error()));
    const json* stones = member(body, "stones");
    if (stones == nullptr || !stones->is_array() || stones->size() > kMaxActivationStones) {
        return fail("Invalid native activation points");
    }
    // 15-16
    auto units = read_physical_units(options);
    if (!units) return std::unexpected(std::move(units.error()));
    json objects = json::object();
    objects["image"] = owner_entry("image", options, *units);
    // Every text gets the same sizes as the image, since there is one set of options. The key is
    // the text's identity, the same string a stone holds in "owner70a".
    for (const json& object : (*typography)["objects"]) objects[object.at("id").get<std::string>()] = owner_entry("text", options, *units);
    json model = {{"version", 1}, {"catalog70s", kNominalCatalog}, {"objects", std::move(objects)}};
    // 17-18
    auto counter = retained_identity_counter(*stones);
    // The counter covers the whole project before the first number is assigned; counting along the
    // way could give an early stone the identity that a later one already has.
    if (!counter) return std::unexpected(std::move(counter.error()));
    auto prepared = prepare_stones(*stones, member(body, "layers")->size(), *counter, text_ids, cancel);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // 19-20
    auto check = preview_owned_enable(options, *prepared, model, cancel);
    if (!check) return std::unexpected(std::move(check.error()));
    auto radii = collect_catalog_radii_mm(*prepared, model);
    if (!radii) return std::unexpected(std::move(radii.error()));
    // 21
    auto activated = build_activated_document(
        {root, context.body_path, context.order, *typography, *prepared, model});
    if (!activated) return std::unexpected(std::move(activated.error()));
    // 22
    if (auto live = check_activation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));

    EnablePreview preview;
    preview.context = context;
    // The stones and the model are moved from here, after the report, the radii and the new
    // document have been built from them; an earlier move would leave those steps with empty
    // values.
    preview.stones = std::make_shared<const json>(std::move(*prepared));
    preview.radii = std::move(*radii);
    preview.order = std::move(activated->order);
    preview.document = std::move(activated->document);
    preview.model = std::make_shared<const json>(std::move(model));
    preview.check = std::make_shared<const json>(std::move(*check));
    preview.cancel = cancel;
    return preview;
}

}  // namespace corv
