#include "owned/owned_portrait_begin.hpp"

#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "common/stone_protection.hpp"
#include "common/stone_sizes.hpp"
#include "artwork/local_detail.hpp"
#include "owned/activated_document.hpp"
#include "owned/image_lettering_merge.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owner_policy.hpp"
#include "portrait/portrait_request.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kNoPhotograph = "Import a photograph into the native project first";

bool framing_in_range(const Framing& framing) {
    const auto* manual = std::get_if<framing::Manual>(&framing);
    if (manual == nullptr) return true;
    return manual->x <= 100 && manual->y <= 100 && manual->zoom >= 100 && manual->zoom <= 400;
}

// Two pending portraits, or one of this window on this session, refuse another.
bool registry_has_room(const PortraitRegistry& registry, const ActivationContext& context) {
    if (registry.jobs.size() >= kMaxPendingPortraits) return false;
    for (const auto& [id, entry] : registry.jobs) {
        if (entry.state && entry.state->context.owner == context.owner &&
            entry.state->context.session == context.session)
            return false;
    }
    return true;
}

bool has_photograph(const json& body) {
    const json* source = member(body, "source");
    if (source == nullptr || !source->is_object()) return false;
    const json* data = member(*source, "data");
    return text_equals(member(*source, "type"), "image") && data != nullptr && data->is_string();
}

std::expected<std::uint64_t, std::string> next_portrait_identity(std::uint64_t& counter) {
    if (counter == std::numeric_limits<std::uint64_t>::max()) return fail("Portrait identities exhausted");
    const std::uint64_t before = counter++;
    if (before >= kSafeIdentityLimit - kOwnedPortraitFirstId) return fail("Portrait identities exhausted");
    return kOwnedPortraitFirstId + before;
}

}  // namespace

bool any_stone_manual_or_protected(const json& stones) {
    for (const json& stone : stones) {
        if (is_protected_stone(stone) || json_truthy(member(stone, "perStoneManual59")) ||
            json_truthy(member(stone, "size70a")))
            return true;
    }
    return false;
}

bool any_stone_lettering(const json& stones) {
    for (const json& stone : stones) {
        const json* text = member(stone, "text65");
        if (text != nullptr && !text->is_null()) return true;
    }
    return false;
}

std::string zero_digest_text() { return std::string(64, '0'); }

std::expected<PhysicalSettings, std::string> read_owned_portrait_physical(const json& options) {
    const json physical = copied_members(
        options, {"width", "height", "diameter", "holeExtra", "gap", "density", "spaceX", "spaceY", "size"});
    auto read = read_portrait_physical(physical);
    if (!read) return fail(kPortraitPhysicalUnsupported);
    return read;
}

std::expected<PortraitBegun, std::string> begin_owned_portrait(PortraitRegistry& registry,
                                                               ActivationContext context,
                                                               const PortraitBeginSettings& settings,
                                                               MonotonicInstant now) {
    if (!framing_in_range(settings.framing)) return fail("Invalid manual portrait framing");
    sweep_portrait_previews(registry, now);
    if (!registry_has_room(registry, context)) return fail("Finish or cancel the existing portrait preview");

    const json& root = context.document ? *context.document : null_json();
    const json& body = activation_body(root, context.body_path);
    if (!body.is_object() || !has_photograph(body)) return fail(kNoPhotograph);

    // Only measured: the snapshot a later apply replaces must stay within what the page can hold.
    auto snapshot = encode_ordered_project_json(root, &context.order);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (snapshot->size() > kMaxPortraitSnapshotBytes) return fail("Portrait project snapshot exceeds the supported limit");
    snapshot = {};

    const json* stones = member(body, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing project stones");
    if (stones->size() > kMaxPortraitExistingStones || any_stone_manual_or_protected(*stones))
        return fail(kPortraitManualOrProtected);
    const json* layers = member(body, "layers");
    if (layers != nullptr && layers->is_array() && any_layer_hidden(*layers))
        return fail("Restore hidden layers or use a separate portrait project");

    const bool ss6 = settings.size == PortraitStoneSize::SS6;
    json options = context.options && context.options->is_object() ? *context.options : json::object();
    options["size"] = ss6 ? "SS6" : "SS10";
    options["diameter"] = ss6 ? 2.0 : 2.8;

    std::optional<json> model;
    if (text_equals(member(root, "format"), kMixedDevelopmentFormat)) {
        if (!check_no_studio_layer_stones(root)) return fail(kPortraitStudioLayersDropped);
        const json* hole_extra = member(options, "holeExtra");
        if (hole_extra == nullptr || !hole_extra->is_number()) return fail("Missing portrait hole allowance");
        auto policy = apply_owner_policy(context, ss6 ? StoneSizeName::SS6 : StoneSizeName::SS10,
                                         hole_extra->get<double>(), make_cancel_flag());
        if (!policy) return std::unexpected(std::move(policy.error()));
        options = member_or_null(*policy, "options");
        model = member_or_null(*policy, "model");
    } else if (any_stone_lettering(*stones)) {
        return fail("Preserve lettering in a separate project before portrait generation");
    }

    {
        auto physical = read_owned_portrait_physical(options);
        if (!physical) return std::unexpected(std::move(physical.error()));
        PortraitRequest probe;
        probe.schema = kPortraitSchema;
        probe.algorithm = std::string(kPortraitAlgorithm);
        probe.interpretation = settings.interpretation;
        probe.subject_kind = settings.subject_kind;
        probe.rgb.assign(kPortraitFrameBytes, 0);
        probe.source_sha256 = zero_digest_text();
        probe.physical = std::move(*physical);
        probe.revision = context.revision;
        probe.shadow_lift = settings.shadow_lift;
        if (auto contract = check_portrait_contract(probe); !contract)
            return std::unexpected(std::move(contract.error()));
    }

    auto id = next_portrait_identity(registry.counter);
    if (!id) return std::unexpected(std::move(id.error()));

    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedPortraitAlgorithm},
        {"job", *id},
        {"session", context.session},
        {"revision", context.revision},
        {"options", options},
        {"bytes", kPortraitFrameBytes},
        {"width", 640},
        {"height", 640},
    };

    auto entry = std::make_shared<RetainedPortraitPreview>();
    entry->context = std::move(context);
    entry->interpretation = settings.interpretation;
    entry->subject_kind = settings.subject_kind;
    entry->frame.reserve(kPortraitFrameBytes);
    entry->options = std::move(options);
    entry->model = std::move(model);
    entry->framing = settings.framing;
    entry->shadow_lift = settings.shadow_lift;
    CancelFlag cancel = make_cancel_flag();
    registry.jobs.insert_or_assign(*id, PortraitEntry{std::move(entry), now, cancel});
    return PortraitBegun{std::move(reply), std::move(cancel)};
}

}  // namespace corv
