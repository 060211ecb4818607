/*
 * Regenerates the image stones of a mixed project as a job that the page drives by number. Begin
 * cuts the image part out of the project, reads it back as a source of its own and registers a
 * generation job, plus a side entry under the same key that holds the project context, the policy
 * and later the preview. Generate copies what it needs under the registry lock, regenerates
 * without it, rechecks the session and stores the preview; apply takes the preview once, checks it
 * again and commits it. The page's job number differs from the registry key by a fixed offset, so
 * the steps translate it before each lookup. A failed chunk or generate and every apply take the
 * job out, which has to happen after the step has given its lock back.
 */
#include "owned/owned_image_job.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/shared_arg_records.hpp"
#include "common/stone_protection.hpp"
#include "document/editing_source.hpp"
#include "document/integration_policy.hpp"
#include "document/mixed_export.hpp"
#include "document/save_validation.hpp"
#include "lettering/retained_text.hpp"
#include "owned/image_lettering_merge.hpp"
#include "owned/owner_policy.hpp"
#include "project/owned_applies.hpp"
#include "project/value_sets.hpp"

namespace corv {
namespace {

using nlohmann::json;
namespace ir = image_request;

// The positions match both the cases in read_owned_image_request and the order of the alternatives
// in ImageRequest. The assertion below compares only the counts, so a change of order must be
// carried through by hand.
constexpr std::array<std::string_view, 6> kImageOperations = {"begin",    "begin_current", "chunk",
                                                              "generate", "apply",         "cancel"};
static_assert(kImageOperations.size() == std::variant_size_v<ImageRequest>);

constexpr RecordForm kImageVariant = RecordForm::StructVariant;

// Only this begin names a target size and an allowance. A begin_current brings just the session
// and revision, since current_image_policy reads both values from the project.
const RecordDecl<ir::Begin, 4> kImageBeginDecl{"Request::Begin",
                                               {field<&ir::Begin::session, read_u64>("session"),
                                                field<&ir::Begin::revision, read_u64>("revision"),
                                                field<&ir::Begin::target, read_stone_size_name>("target"),
                                                field<&ir::Begin::extra, read_f64>("extra")},
                                               4,
                                               kImageVariant};

constexpr std::string_view kUnambiguousLayers =
    "Current regeneration requires unambiguous layer visibility; project retained";
constexpr std::string_view kNormalizedSettings =
    "Native regeneration would normalize retained physical settings; project retained";

// The layers of a begin_current project must say for each colour, once, whether it is shown: the
// regenerated layers take their visibility from them by colour.
std::expected<void, std::string> check_current_layers(const json& document) {
    // A project without a layer list is refused, while an empty list passes, as there is no colour
    // left in doubt.
    const json* layers = member(member(document, "base"), "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing retained image layers");
    std::vector<std::string> seen;
    for (const json& layer : *layers) {
        const json* color = member(layer, "color");
        if (color == nullptr || !color->is_string()) return fail("Invalid retained layer color");
        if (!layer_visibility_is_explicit(layer)) return fail(kUnambiguousLayers);
        // Colours are compared in lower case, so "#FF0000" and "#ff0000" count as one colour.
        std::string folded = ascii_lower(color->get_ref<const std::string&>());
        // A repeated colour is refused even when both layers agree on being shown, because the
        // lookup by colour needs exactly one layer to answer.
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) return fail(kUnambiguousLayers);
        seen.push_back(std::move(folded));
    }
    return {};
}

// The hole diameter (mm) the size catalog gives the image owner of `model`.
std::expected<double, std::string> image_hole_millimetres(const json& model) {
    // The small record makes the catalog answer for the image owner, whose size and allowance
    // `model` carries.
    auto size = read_stone_size_catalog(json{{"owner70a", "image"}}, model);
    if (!size) return std::unexpected(std::move(size.error()));
    // The catalog counts in ten-thousandths of a millimetre: 29500 units are 2.95 mm.
    return static_cast<double>(size->cutting_hole_units) / 10000.0;
}

// begin_current: the image's own size and allowance, checked against its calibration, complete the
// policy result so that nothing but the image stones may change.
std::expected<json, std::string> current_image_policy(const ActivationContext& context, const CancelFlag& cancel) {
    // Dereferenced without a test, because prepare_owned_image has already refused a context
    // without a document.
    const json& document = *context.document;
    if (auto layers = check_current_layers(document); !layers) return std::unexpected(std::move(layers.error()));
    const json* mixed = member(document, "mixed");
    const json* image = member(member(mixed, "objects"), "image");
    const json* size_value = member(image, "size");
    const auto size = size_value != nullptr && size_value->is_string()
                          ? find_stone_size_name(size_value->get_ref<const std::string&>())
                          : std::nullopt;
    // Passing this test also shows that `mixed` and `image` exist, since the size was reached
    // through them. The dereferences further down rely on that.
    if (!size) return fail("Invalid retained image size");
    // The JSON value is kept beside the double, so it can be written back later exactly as the
    // project had it.
    const json* extra_value = member(image, "holeExtra");
    if (extra_value == nullptr || !extra_value->is_number()) return fail("Missing retained image allowance");
    const double extra = extra_value->get<double>();

    // The ordinary policy is worked out first with the image's present size and allowance, so its
    // refusals apply here too. The options and the model are then replaced by the project's own.
    auto policy = apply_owner_policy(context, *size, extra, cancel);
    if (!policy) return std::unexpected(std::move(policy.error()));

    double diameter = 0;
    // The bare diameter comes from one of two places. Under the nominal catalog the image stores
    // it itself; otherwise the size catalog is asked for the hole with the allowance set to zero,
    // which leaves the diameter alone.
    if (text_equals(member(*mixed, "catalog70s"), kNominalCatalog)) {
        const json* calibrated = member(*image, "diameter70s");
        if (calibrated == nullptr || !calibrated->is_number()) return fail("Missing retained calibration");
        diameter = calibrated->get<double>();
    } else {
        // The change is made on a copy, because the document is shared and must keep its real
        // allowance.
        json bare = *mixed;
        bare["objects"]["image"]["holeExtra"] = 0;
        auto nominal = image_hole_millimetres(bare);
        if (!nominal) return std::unexpected(std::move(nominal.error()));
        diameter = *nominal;
    }
    auto hole = image_hole_millimetres(*mixed);
    if (!hole) return std::unexpected(std::move(hole.error()));
    // The comparison may be exact because both sides are brought to four decimals. With a diameter
    // of 2.8 and an allowance of 0.15 the sum rounds to 2.95, which must equal the catalog's 29500
    // units divided by 10000. A project whose stored numbers disagree is refused here, before any
    // source is built.
    if (*hole != round_to_4_decimals(extra + diameter))
        return fail("Retained image calibration is inconsistent; project retained");

    json& options = (*policy)["options"];
    // The policy's options are replaced as a whole, not merged, so no value chosen by the ordinary
    // policy survives. A context without an options object starts from an empty one, and the three
    // image values are then set on top.
    options = context.options && context.options->is_object() ? *context.options : json::object();
    options["size"] = *size_value;
    options["diameter"] = diameter;
    options["holeExtra"] = *extra_value;
    (*policy)["model"] = *mixed;
    (*policy)["preserveCurrent181"] = true;
    return policy;
}

// Reads the mark that current_image_policy leaves in the policy. The projection, the begin reply
// and the preview's visibility use it to tell begin_current from a plain begin after the request
// itself is gone.
bool preserves_current(const json& policy) {
    const json* flag = member(policy, "preserveCurrent181");
    return is_true_boolean(flag);
}

// begin_current promises that the regenerated project keeps its physical settings: the projected
// source must not have normalised any of them.
std::expected<void, std::string> check_unnormalized(const json& projected, const json& policy_options) {
    // The comparison runs both ways for these keys: a number in the policy has to come back as the
    // same number, and a key without a number has to come back without one. A gap of 0.3 that
    // returns as 0.25 is refused.
    for (const char* key : {"width", "height", "diameter", "holeExtra", "gap", "density", "spaceX", "spaceY"}) {
        const json* wanted = member(policy_options, key);
        const json* got = member(projected, key);
        const bool got_number = got != nullptr && got->is_number();
        if (wanted != nullptr && wanted->is_number()) {
            if (!got_number || got->get<double>() != wanted->get<double>()) return fail(kNormalizedSettings);
        } else if (got_number) {
            // A number that appears where the project had none is a default filled in while
            // reading, which counts as a change too.
            return fail(kNormalizedSettings);
        }
    }
    return {};
}

// Turns the page's number into the registry key before the shared recheck, so a number too low for
// an image job fails without touching the registry or the sessions.
std::expected<OwnedProjectRef, std::string> recheck_image_project(const OwnedImageStates& states,
                                                                  std::string_view owner, std::uint64_t page_id,
                                                                  MonotonicInstant now) {
    auto key = image_registry_key(page_id);
    if (!key) return std::unexpected(std::move(key.error()));
    return recheck_owned_project<ImageKind>(states.registry, states.sessions, owner, *key, now);
}

// Holds plain pointers into the registry without owning anything. They may be used only while the
// registry lock under which they were found is still held.
struct LiveImageJob {
    JobEntry<ImageGenerationJob>* entry = nullptr;
    ImageGenerationSide* side = nullptr;
    std::uint64_t key = 0;
};

// The live generation entry of a page id and its registry key (registry lock held); `side` is not
// looked up.
std::expected<LiveImageJob, std::string> find_live_image_entry(ImageRegistry& registry, std::string_view owner,
                                                               std::uint64_t page_id, MonotonicInstant now) {
    auto key = image_registry_key(page_id);
    if (!key) return std::unexpected(std::move(key.error()));
    auto entry = find_live_owned_job<ImageKind>(registry, owner, *key, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Steps that need just the generation state use this result directly. One that reads `side`
    // has to come through find_live_image_job instead, or it would follow a null pointer.
    return LiveImageJob{*entry, nullptr, *key};
}

// The image job's own part under `live`'s key (registry lock held).
std::expected<ImageGenerationSide*, std::string> find_image_side(ImageRegistry& registry, const LiveImageJob& live) {
    auto side = registry.side.find(live.key);
    // An absent entry and an entry holding a null pointer get the same answer, so callers receive
    // a pointer they can use.
    if (side == registry.side.end() || !side->second) return fail(kMissingImagePreparation);
    return side->second.get();
}

// The live job of a page id with its own part (registry lock held).
std::expected<LiveImageJob, std::string> find_live_image_job(ImageRegistry& registry, std::string_view owner,
                                                             std::uint64_t page_id, MonotonicInstant now) {
    // The generation entry is looked up first, so a job that is no longer live is reported as such
    // and not as a missing preparation.
    auto live = find_live_image_entry(registry, owner, page_id, now);
    if (!live) return live;
    auto side = find_image_side(registry, *live);
    if (!side) return std::unexpected(std::move(side.error()));
    live->side = *side;
    return live;
}

// Adds one item for each layer, also for a layer without a colour, so that positions in the
// palette and in the visibility list stay in step.
json preview_palette(const json& layers) {
    json palette = json::array();
    for (const json& layer : layers) palette.push_back(member_or_null(layer, "color"));
    return palette;
}

// begin_current shows the layers as the project had them; begin shows every colour.
json preview_visibility(const json& layers, std::size_t colors, bool current) {
    // Both branches give as many items as the palette, because `colors` is the palette's length.
    // For three layers with the second hidden, a plain begin answers true, true, true and
    // begin_current answers true, false, true.
    json visible = json::array();
    if (!current) {
        for (std::size_t i = 0; i < colors; ++i) visible.push_back(true);
        return visible;
    }
    for (const json& layer : layers) visible.push_back(!layer_is_hidden(layer));
    return visible;
}

std::expected<json, std::string> generate_image_preview(const OwnedImageStates& states, std::string_view owner,
                                                        std::uint64_t page_id, const OwnedImageServices& services) {
    auto project = recheck_image_project(states, owner, page_id, services.clock());
    if (!project) return std::unexpected(std::move(project.error()));
    // The lambda limits how long the guard lives: the lock is gone before the regeneration starts,
    // so other jobs can go on meanwhile.
    auto input = [&]() -> std::expected<ImageRegenerationInput, std::string> {
        auto guard = states.registry.mutex.lock();
        if (!guard) return fail(kGenerationLockUnavailable);
        // A start that fails by an exception has changed nothing but what its failure would: the
        // lock is given back by hand, so that the job can be taken out.
        return release_on_throw(
            *guard, [&] { return start_image_generation(states.registry, owner, page_id, services.clock()); });
    }();
    if (!input) return std::unexpected(std::move(input.error()));
    // The run has already been started in the registry when this fails. That leaves nothing
    // behind, since run_owned_image_step takes the job out after a failed generation.
    if (!services.regenerate) return fail(kGenerationTaskFailed);
    // Saved now because the regeneration takes `input` by move, and the session has to be
    // rechecked afterwards.
    const OwnedProjectRef ref{input->context.session, input->context.revision};
    auto result = services.regenerate(std::move(*input));
    if (!result) return std::unexpected(std::move(result.error()));
    // The project may have changed during the regeneration. A result worked out from an older
    // revision is refused before it can be stored.
    if (auto found = recheck_owned_session(states.sessions, owner, ref.session, ref.revision); !found) {
        return std::unexpected(std::move(found.error()));
    }
    // A second, separate lock. store_image_preview looks the job up again under it, since the job
    // may have been cancelled or have run out in between.
    auto guard = states.registry.mutex.lock();
    if (!guard) return fail(kGenerationLockUnavailable);
    // A reply that cannot be made (no memory) leaves the preview out of the side entry, the only
    // one an apply takes, and the job is ended: the lock is given back by hand, so that it can be.
    return release_on_throw(
        *guard, [&] { return store_image_preview(states.registry, owner, page_id, std::move(*result), services.clock()); });
}

std::expected<JsonText, std::string> apply_image_preview(const OwnedImageStates& states, std::string_view owner,
                                                         std::uint64_t page_id, const OwnedImageServices& services,
                                                         std::string name) {
    auto project = recheck_image_project(states, owner, page_id, services.clock());
    if (!project) return std::unexpected(std::move(project.error()));
    // The lock covers only the taking of the preview. The checks that follow work on a value of
    // their own and may take long without holding the registry.
    auto preview = [&]() -> std::expected<ImagePreview, std::string> {
        auto guard = states.registry.mutex.lock();
        if (!guard) return fail(kGenerationLockUnavailable);
        return take_image_preview(states.registry, owner, page_id, services.clock());
    }();
    if (!preview) return std::unexpected(std::move(preview.error()));
    // Everything the commit uses comes out of this check, so a document that has not passed it
    // cannot reach the transaction.
    auto commit = check_image_apply(std::move(*preview));
    if (!commit) return std::unexpected(std::move(commit.error()));
    // The transaction is built into values of its own from reads of the session, which it never
    // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
    auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
        return apply_owned_image_result_g160(
            data,
            owned_document_job(commit->context, std::move(commit->order), std::move(commit->document), commit->cancel));
    });
    // The session lock is released between building the transaction and committing it. The cancel
    // flag goes along, so a cancellation in that gap can still be noticed.
    return commit_owned_step(states.sessions, std::move(transaction), commit->cancel, std::move(name));
}

}  // namespace

std::expected<ImageRequest, std::string> read_owned_image_request(const json& v, RepeatCursor at) {
    // An unknown operation fails here, before a body reader runs. The reader then gets the whole
    // record again, with "operation" named so that it can allow for the tag among the fields.
    auto tag = read_variant_tag(v, "operation", "Request", kImageOperations, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: return as_owned_request<ImageRequest>(kImageBeginDecl.read_variant(v, "operation", at));
        case 1: return as_owned_request<ImageRequest>(read_session_begin(v, "Request::BeginCurrent", at));
        case 2: return as_owned_request<ImageRequest>(read_u64_chunk_variant(v, at));
        case 3: return as_owned_request<ImageRequest>(owned_request::read_generate(v, at));
        case 4: return as_owned_request<ImageRequest>(owned_request::read_apply(v, at));
        // Position 5, cancel, has no case of its own, so an operation added to the list needs one
        // above this line.
        default: return as_owned_request<ImageRequest>(owned_request::read_cancel(v, at));
    }
}

// The limit itself is still accepted; one byte more is refused. It applies to the encoded project
// at begin, while the regenerated document at apply has its own limit below.
std::expected<void, std::string> check_image_snapshot_size(std::size_t bytes) {
    if (bytes > kMaxImageSnapshotBytes) return fail("Native image snapshot exceeds16MB");
    return {};
}

std::expected<void, std::string> check_regenerated_document_size(std::size_t bytes) {
    if (bytes > kMaxRegeneratedDocumentBytes) return fail("Native regenerated document exceeds60MB");
    return {};
}

std::expected<std::uint64_t, std::string> image_registry_key(std::uint64_t page_id) {
    // The subtraction is unsigned, so a number below the offset would wrap round to a huge key
    // instead of failing. The lower bound turns such numbers away first.
    if (page_id < kMinImagePageId) return fail(kInvalidImageJob);
    return page_id - kImageJobIdOffset;
}

// The cheap refusals come first: the document, its layers and its encoded size are checked before
// a policy is worked out.
std::expected<ProjectedImageSource, std::string> prepare_owned_image(ActivationContext context,
                                                                     const OwnedImageBegin& request) {
    if (!context.document) return fail("Native image-owner preparation requires an existing mixed envelope");
    if (auto kept = check_no_studio_layer_stones(*context.document); !kept)
        return std::unexpected(std::move(kept.error()));
    // Encoded once and used twice, for the size limit here and for the save validation in
    // project_image_source.
    auto text = encode_ordered_project_json(*context.document, &context.order);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto size = check_image_snapshot_size(text->size()); !size) return std::unexpected(std::move(size.error()));
    // The job and its own flag do not exist until the registration, so the preparation runs with a
    // flag made for this call.
    const CancelFlag cancel = make_cancel_flag();
    auto policy = std::visit(
        [&](const auto& begin) -> std::expected<json, std::string> {
            // The branch is chosen at compile time, so target and extra are asked only of the
            // request type that is tested for here.
            if constexpr (std::is_same_v<std::decay_t<decltype(begin)>, ir::Begin>) {
                return apply_owner_policy(context, begin.target, begin.extra, cancel);
            } else {
                return current_image_policy(context, cancel);
            }
        },
        request);
    if (!policy) return std::unexpected(std::move(policy.error()));
    // The context is moved, but the text is a separate string that lives until this call returns,
    // so the view passed along remains valid.
    return project_image_source(std::move(context), std::move(*policy), *text);
}

std::expected<ProjectedImageSource, std::string> project_image_source(ActivationContext context, json policy,
                                                                      std::string_view document_text) {
    // Refers into the document held by `context`, which is moved away only in the final return,
    // after the last use of this name.
    const json& document = *context.document;
    auto integration = read_integration_policy(document);
    if (!integration) return std::unexpected(std::move(integration.error()));
    // In this mode the retained text has to be preparable as well. Only success matters here; the
    // prepared text is dropped.
    if (text_equals(member(*integration, "mode"), "original")) {
        if (auto text = prepare_retained_text(context, make_cancel_flag()); !text)
            return std::unexpected(std::move(text.error()));
    }
    // The complete project is validated before the image part is cut out, because the projection
    // leaves out the stones and could not show a fault in them.
    if (auto saved = validate_project_save_g139(document_text); !saved) return std::unexpected(std::move(saved.error()));

    // The generation sees the image part alone: the project's body with the policy's options and no
    // stones, opened as a project of its own in a session map that lives for this call.
    json projected = json::object();
    if (const json* base = member(document, "base"); base != nullptr && base->is_object()) {
        for (auto it = base->begin(); it != base->end(); ++it) {
            // These two keys are skipped because they are set right below: the options from the
            // policy and the stones as an empty list. The other keys of the body are copied as
            // they are.
            if (it.key() != "stones" && it.key() != "options") projected[it.key()] = it.value();
        }
    }
    projected["options"] = member_or_null(policy, "options");
    projected["stones"] = json::array();
    const std::array<std::string, 1> base_path = {"base"};
    // The projected object is the body itself and not a project around it, so it needs the part of
    // the order tree found under "base". With the whole tree, the key order would be looked for
    // one level too high.
    auto projected_text = encode_ordered_project_json(projected, order_tree_get(context.order, base_path));
    if (!projected_text) return fail("Native image source projection encoding");

    DocumentSessions isolated;
    // The projection goes through the normal opening of a project, so the generation gets its
    // source in the form that any opened project would give.
    auto opened = open_document_session(isolated, context.owner, *projected_text);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const auto session = unsigned_value(member(*opened, "session"));
    if (!session) return fail("Missing native source projection");
    // The private session was opened a moment ago and not edited, so it is read at revision 0,
    // whatever revision the real project has.
    auto generation = read_editing_source_g138(isolated, context.owner, *session, 0, std::nullopt);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (preserves_current(policy)) {
        // If no options came back, null takes their place, and the comparison then fails on the
        // first number the policy asked for.
        const json& options = generation->options ? *generation->options : null_json();
        if (auto same = check_unnormalized(options, member_or_null(policy, "options")); !same)
            return std::unexpected(std::move(same.error()));
    }
    // The job speaks for the project's own session, not the private one it was read back from.
    generation->session = context.session;
    generation->revision = context.revision;
    return ProjectedImageSource{std::move(*generation), std::move(context), std::move(policy)};
}

std::expected<json, std::string> begin_owned_image(const OwnedImageStates& states, std::string_view owner,
                                                   const OwnedImageBegin& request, MonotonicInstant now) {
    // Both kinds of begin carry a session and a revision, so one generic lambda reads them from
    // whichever alternative is held.
    const auto [session, revision] = std::visit(
        [](const auto& begin) { return std::pair<std::uint64_t, std::uint64_t>{begin.session, begin.revision}; },
        request);
    auto context = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
        return capture_activation_context(data, owner, session, revision);
    });
    if (!context) return std::unexpected(std::move(context.error()));
    // The sessions lock is no longer held during the preparation. For that reason the session and
    // revision are passed again to the registration below.
    auto prepared = prepare_owned_image(std::move(*context), request);
    if (!prepared) return std::unexpected(std::move(prepared.error()));

    return begin_owned_job<ImageKind>(
        states.sessions, states.jobs, states.registry, owner, session, revision, now,
        [&](DocumentSessions&) -> std::expected<ProjectedImageSource, std::string> { return std::move(*prepared); },
        [&](ImageRegistry& registry, ProjectedImageSource source, const CancelFlag&)
            -> std::expected<OwnedBeginStep<ImageGenerationJob, ImageGenerationSide>, std::string> {
            // Only the generation part of the source is consumed here. The context and the policy
            // stay in `source` and move into the side entry further down.
            auto step = begin_owned_generation_job<ImageKind>(registry, std::move(source.generation), std::nullopt, now);
            if (!step) return std::unexpected(std::move(step.error()));
            // The page gets the listed number, not the bare registry key. It sends that number
            // back with later calls, and image_registry_key turns it into the key again.
            step->reply["job"] = owned_listed_id<ImageKind>(step->id);
            step->reply["algorithm"] = kOwnedImageAlgorithm;
            // Has to be read before the policy is moved into the side entry below.
            if (preserves_current(source.policy)) step->reply["preserveCurrent181"] = true;
            auto side = std::make_shared<ImageGenerationSide>();
            // The side entry is returned with the same id as the job, which is what lets
            // find_image_side look it up by the job's key.
            side->key = step->id;
            side->context = std::move(source.context);
            side->policy = std::move(source.policy);
            return OwnedBeginStep<ImageGenerationJob, ImageGenerationSide>{step->id, std::move(step->state),
                                                                           std::move(step->reply), std::move(side)};
        });
}

// The answer comes from the generation state, so it does not depend on the side entry being there.
// The caller must hold the registry lock.
std::expected<OwnedProjectRef, std::string> image_job_session(ImageRegistry& registry, std::string_view owner,
                                                              std::uint64_t page_id, MonotonicInstant now) {
    auto live = find_live_image_entry(registry, owner, page_id, now);
    if (!live) return std::unexpected(std::move(live.error()));
    return OwnedProjectRef{ImageKind::session(*live->entry->state), ImageKind::revision(*live->entry->state)};
}

std::expected<void, std::string> append_image_chunk(const OwnedImageStates& states, std::string_view owner,
                                                    std::uint64_t page_id, std::uint64_t offset,
                                                    std::string_view chunk, MonotonicInstant now) {
    auto appended = [&]() -> std::expected<void, std::string> {
        // Done before the guard is taken, because the recheck is handed the registry itself.
        auto project = recheck_image_project(states, owner, page_id, now);
        if (!project) return std::unexpected(std::move(project.error()));
        auto guard = states.registry.mutex.lock();
        if (!guard) return fail(kGenerationLockUnavailable);
        auto live = find_live_image_entry(states.registry, owner, page_id, now);
        if (!live) return std::unexpected(std::move(live.error()));
        return append_generation_chunk(*live->entry->state, offset, chunk, now);
    }();
    // The lambda has ended and its guard is gone, so the registry is free for the removal. The
    // chunk's own error is still what the caller receives.
    if (!appended) take_out_image_job(states, owner, page_id);
    return appended;
}

std::expected<ImageRegenerationInput, std::string> start_image_generation(ImageRegistry& registry,
                                                                          std::string_view owner,
                                                                          std::uint64_t page_id,
                                                                          MonotonicInstant now) {
    auto live = find_live_image_job(registry, owner, page_id, now);
    if (!live) return std::unexpected(std::move(live.error()));
    // A preview that is waiting or being applied rules out another run, so a new result cannot
    // replace the one the page is looking at.
    if (live->side->preview || live->side->applying) return fail("Native image preview ready/applying; no queue created");
    // The copies come before the run is started: one that fails (no memory) leaves the job as it was.
    ImageRegenerationInput input;
    input.context = live->side->context;
    input.policy = live->side->policy;
    // From here the job counts as running. The start is therefore the last thing that can fail in
    // this function.
    auto run = start_owned_generation_run(*live->entry->state, live->entry->last_activity, live->entry->cancel,
                                          live->key, now);
    if (!run) return std::unexpected(std::move(run.error()));
    input.generation = std::move(*run);
    // The regeneration gets the job's own flag, so cancelling the job reaches the work already
    // under way without the registry lock.
    input.cancel = live->entry->cancel;
    return input;
}

std::expected<json, std::string> store_image_preview(ImageRegistry& registry, std::string_view owner,
                                                     std::uint64_t page_id, ImageRegenerationResult result,
                                                     MonotonicInstant now) {
    // Nothing is stored yet when this lookup fails, so a result for a job that has gone is simply
    // dropped.
    auto live = find_live_image_entry(registry, owner, page_id, now);
    if (!live) return std::unexpected(std::move(live.error()));
    // The result is stored in two halves: the layout goes into the generation state here, and the
    // preview goes into the side entry at the end.
    auto stored =
        store_generation_preview(*live->entry->state, std::move(result.layout), live->entry->last_activity, now);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto side = find_image_side(registry, *live);
    if (!side) return std::unexpected(std::move(side.error()));

    // The names below refer into this document, so the reply must be complete before the preview
    // is moved into the side entry. If making the reply fails, the side entry still has no
    // preview.
    ImagePreview& preview = result.preview;
    const json* base = member(preview.document, "base");
    // Without a stone list the reply carries an empty array, so the page has a list to go through
    // either way.
    const json& stones = member(base, "stones") != nullptr ? *member(base, "stones") : empty_array();
    const json& layers =
        member(base, "layers") != nullptr && member(base, "layers")->is_array() ? *member(base, "layers") : empty_array();
    json palette = preview_palette(layers);
    // Read before the palette is moved into the reply, where its length could no longer be asked
    // for.
    const std::size_t colors = palette.size();
    json radii = json::array();
    for (const double r : preview.radii) radii.push_back(r);
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedImageAlgorithm},
        {"job", page_id},
        {"session", preview.context.session},
        {"revision", preview.context.revision},
        {"stones", stones},
        {"palette", std::move(palette)},
        {"visible", preview_visibility(layers, colors, preserves_current((*side)->policy))},
        {"radii", std::move(radii)},
        {"model", member_or_null(preview.document, "mixed")},
        {"check", preview.report},
        {"canApply", mixed_report_passes_all(preview.report, stones.is_array() ? stones.size() : 0)},
    };
    (*side)->preview = std::move(preview);
    return reply;
}

// Works under a registry lock held by the caller, so of two applies that arrive together just one
// gets the preview.
std::expected<ImagePreview, std::string> take_image_preview(ImageRegistry& registry, std::string_view owner,
                                                            std::uint64_t page_id, MonotonicInstant now) {
    auto live = find_live_image_job(registry, owner, page_id, now);
    if (!live) return std::unexpected(std::move(live.error()));
    ImageGenerationSide& side = *live->side;
    // Tested before the preview, because a running apply has emptied that field. In the other
    // order a second apply would be told to make a preview first.
    if (side.applying) return fail("Native image application already active");
    if (!side.preview) return fail("Preview native image regeneration first");
    ImagePreview preview = std::move(*side.preview);
    // Moving out of an optional leaves it holding a value. Without the reset, a later look at the
    // field would find a preview that has been emptied.
    side.preview.reset();
    // Set under the same lock as the taking and not cleared here, so the job refuses further
    // generations and applies until it is taken out.
    side.applying = true;
    return preview;
}

// Takes the preview by value and returns its parts as a commit. After any failure the preview is
// gone and nothing has been written to the session.
std::expected<ImageCommit, std::string> check_image_apply(ImagePreview preview) {
    if (auto c = check_image_job_cancelled(preview.cancel); !c) return std::unexpected(std::move(c.error()));
    // The geometry is projected again from the stored document. Only the fresh report is used from
    // this result.
    auto fresh = project_owned_image(preview.context, preview.document, preview.cancel);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    const json* stones = member(member(preview.document, "base"), "stones");
    const std::size_t count = stones != nullptr && stones->is_array() ? stones->size() : 0;
    const json* stored_pass = member(preview.report, "pass");
    // Two reports have to agree: the stored one must say "pass" with a true boolean, and the fresh
    // one must pass for the full number of stones. A missing or non-boolean "pass" counts as a
    // refusal.
    if (stored_pass == nullptr || !stored_pass->is_boolean() || !stored_pass->get<bool>() ||
        !mixed_report_passes_all(fresh->report, count))
        return fail("Final native mixed image geometry refused");
    // Encoded for the size limit and the save validation alone; the commit carries the document
    // and its key order, not this text.
    auto text = encode_ordered_project_json(preview.document, &preview.order);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto size = check_regenerated_document_size(text->size()); !size)
        return std::unexpected(std::move(size.error()));
    if (auto saved = validate_project_save_g139(*text); !saved) return std::unexpected(std::move(saved.error()));
    // Asked again at the end, since the projection and the encoding take time in which the job may
    // have been cancelled.
    if (auto c = check_image_job_cancelled(preview.cancel); !c) return std::unexpected(std::move(c.error()));
    return ImageCommit{std::move(preview.context), std::move(preview.order),
                       std::make_shared<const json>(std::move(preview.document)), std::move(preview.cancel)};
}

std::expected<JsonText, std::string> run_owned_image_step(const OwnedImageStates& states, std::string_view owner,
                                                          ImageStep step, std::uint64_t page_id,
                                                          const OwnedImageServices& services,
                                                          const std::optional<std::string>& label) {
    // The label matters only to an apply, where it names the step. Any other step value runs the
    // generation and leaves the label unused.
    if (step == ImageStep::apply) {
        auto applied = outcome_of<ImageKind>(label, [&](std::string name) {
            return apply_image_preview(states, owner, page_id, services, std::move(name));
        });
        take_out_image_job(states, owner, page_id);  // every apply ends the job, committed or not
        return applied;
    }
    auto generated = outcome_of<ImageKind>(
        [&] { return json_value_reply(generate_image_preview(states, owner, page_id, services)); });
    // A successful generation keeps its job, because the apply has to find the preview there. Only
    // a failure ends it at this point.
    if (!generated) take_out_image_job(states, owner, page_id);
    return generated;
}

void take_out_image_job(const OwnedImageStates& states, std::string_view owner, std::uint64_t page_id) {
    auto key = image_registry_key(page_id);
    // A number too low to be an image job cannot belong to an entry, so there is nothing to remove
    // and no error to report.
    if (!key) return;
    take_out_owned_job<ImageKind>(states.registry, states.jobs, owner, *key);
}

}  // namespace corv
