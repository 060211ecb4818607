/*
 * Changes the size of selected stones in a mixed project by way of a begin, a preview and an
 * apply. Begin checks the model and selection and stores both in a job; preview writes the target
 * size into a copy of the stones and inspects the layout; apply inspects that layout once more and
 * then commits a transaction to the session. The shared job templates call the local functions for
 * the work that is particular to sizing. The preview carries the model, stones, report and cancel
 * flag that apply needs, and the long computations test that flag between stages.
 */
#include "owned/owned_sizes_job.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/stone_protection.hpp"
#include "document/mixed_export.hpp"
#include "owned/mixed_hole_check.hpp"
#include "project/owned_applies.hpp"
#include "project/value_sets.hpp"

namespace corv {
namespace {

using nlohmann::json;


// One sentence answers several cases: a project that is not mixed, an empty or oversized list, an
// index past the end and a repeated index.
constexpr std::string_view kSelectionRefused = "Select existing mixed stones once each";

std::expected<void, std::string> check_selection(const DocumentOwnerModel& model,
                                                 const std::vector<std::uint64_t>& selected) {
    const json& stones = shared_or_null(model.stones);
    // The sizes are bounded first, so the set below never reserves room for an unlimited request.
    if (!model.is_mixed() || !stones.is_array() || stones.empty() || stones.size() > kMaxSizingStones ||
        selected.empty() || selected.size() > kMaxSizingStones) {
        return fail(kSelectionRefused);
    }
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(selected.size());
    for (const std::uint64_t index : selected) {
        // The insert reports false for an index seen before. With 5 stones, the selection 1, 4, 1
        // is refused at its third entry and the selection 5 at once, since the last index is 4.
        if (index >= stones.size() || !seen.insert(index).second) return fail(kSelectionRefused);
    }
    // This second pass runs after the whole list has been checked, so each index is in range here.
    // It also means that a malformed selection gets the selection refusal even when it names a
    // protected stone.
    for (const std::uint64_t index : selected) {
        if (is_protected_stone(stones[static_cast<std::size_t>(index)])) {
            return fail("Protected or manually moved stones cannot resize");
        }
    }
    return {};
}

// A project with no layers record is refused as well, since null is not an array. One layer that
// is not an explicit record refuses the whole palette.
std::expected<void, std::string> check_palette(const json& layers) {
    constexpr std::string_view kRefused = "Invalid retained native sizing palette";
    if (!layers.is_array() || layers.empty() || layers.size() > kMaxSizingLayers) return fail(kRefused);
    for (const json& layer : layers) {
        if (!is_explicit_layer_record(layer)) return fail(kRefused);
    }
    return {};
}

// Begin steps 4 to 11, under all three locks.
std::expected<OwnedBeginStep<SizeEditJob>, std::string> begin_sizes_job(SizeRegistry& registry,
                                                                        DocumentOwnerModel model,
                                                                        const SizesBegin& begin) {
    if (auto resident = check_owned_resident<SizeKind>(registry, model.owner, model.session); !resident) {
        return std::unexpected(std::move(resident.error()));
    }
    if (auto selection = check_selection(model, begin.selected); !selection) {
        return std::unexpected(std::move(selection.error()));
    }
    if (auto palette = check_palette(shared_or_null(model.layers)); !palette) {
        return std::unexpected(std::move(palette.error()));
    }
    // The radii are dropped; the call only refuses a model whose hole sizes cannot be worked out.
    // Preview computes them again, because the new size may change them.
    if (auto radii = stone_hole_radii(model); !radii) return std::unexpected(std::move(radii.error()));
    {
        // Only measured: the job works on the copies the model already holds.
        const json metadata = {{"points", shared_or_null(model.stones)},
                               {"model", shared_or_null(model.mixed)},
                               {"options", shared_or_null(model.options)}};
        auto text = encode_ordered_project_json(metadata, nullptr);
        if (!text) return fail("Mixed sizing metadata encoding");
        // The limit applies to the encoded bytes of stones, mixed model and options together, so a
        // large value in one leaves less room for the others.
        if (text->size() > kMaxSizingMetadataBytes) return fail("Native mixed sizing metadata exceeds16MB");
    }
    // The identity is taken after the checks above, so a refused begin does not use one up.
    auto id = next_owned_identity(registry.counter, SizeKind::identity, SizeKind::texts.exhausted);
    if (!id) return std::unexpected(std::move(id.error()));
    // The reply reads the session and revision from the model, so it has to be built before the
    // model is moved into the state.
    json reply = {{"schema", 1},
                  {"algorithm", kOwnedSizesAlgorithm},
                  {"job", *id},
                  {"session", model.session},
                  {"revision", model.revision}};
    auto state = std::make_shared<SizeEditJob>();
    state->model = std::move(model);
    state->selected = begin.selected;
    state->target = begin.target;
    return OwnedBeginStep<SizeEditJob>{*id, std::move(state), std::move(reply)};
}

// Holds what a preview takes from its job entry by value, so the computation can run without going
// back to the registry.
struct StartedSizing {
    DocumentOwnerModel model;
    std::vector<std::uint64_t> selected;
    std::optional<StoneSizeName> target;
    CancelFlag cancel;
};

std::expected<void, std::string> check_sizing_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kSizingCancelled);
    return {};
}

// The stones are passed apart from the model so that edited stones can be inspected with the
// options and mixed record of the unedited project.
std::expected<json, std::string> validate_sized_stones(const DocumentOwnerModel& model, const json& stones,
                                                       const CancelFlag& cancel) {
    return inspect_mixed_layout(shared_or_null(model.options), stones, shared_or_null(model.mixed), cancel,
                                "Invalid native mixed sizing geometry");
}

// Preview step 4, with no lock held.
std::expected<SizePreview, std::string> compute_sizes_preview(StartedSizing started) {
    if (auto live = check_sizing_cancelled(started.cancel); !live) return std::unexpected(std::move(live.error()));
    // Without a target size the member is written as null on each selected stone; it is not
    // removed.
    const json value = started.target ? stone_size_value(*started.target) : json(nullptr);
    // This is a copy. The stones in the job's model are shared and must keep their old sizes,
    // since a later preview starts from them again.
    json stones = shared_or_null(started.model.stones);
    for (const std::uint64_t index : started.selected) {
        if (auto live = check_sizing_cancelled(started.cancel); !live) return std::unexpected(std::move(live.error()));
        // The index is not checked again here. It relies on begin having tested the same selection
        // against the same stones.
        stones[static_cast<std::size_t>(index)]["size70a"] = value;
    }
    SizePreview preview;
    preview.stones = std::make_shared<const json>(std::move(stones));
    // Only the stones are swapped in this second model, so the radii follow the new sizes. The
    // unedited model is the one kept in the preview, with the new stones beside it.
    DocumentOwnerModel edited = started.model;
    edited.stones = preview.stones;
    auto radii = stone_hole_radii(edited);
    if (!radii) return std::unexpected(std::move(radii.error()));
    auto checks = validate_sized_stones(started.model, *preview.stones, started.cancel);
    if (!checks) return std::unexpected(std::move(checks.error()));
    if (auto live = check_sizing_cancelled(started.cancel); !live) return std::unexpected(std::move(live.error()));
    // The moves wait until the last check has passed, as the inspection and the cancel test above
    // still read these members.
    preview.model = std::move(started.model);
    preview.selected = std::move(started.selected);
    preview.radii = std::move(*radii);
    preview.checks = std::make_shared<const json>(std::move(*checks));
    preview.cancel = std::move(started.cancel);
    return preview;
}

json sizes_preview_reply(std::uint64_t job, const SizePreview& preview) {
    // A layout that fails inspection is still an answer: the report goes out with the stones, and
    // "canApply" tells whether it covers them all.
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedSizesAlgorithm},
        {"job", job},
        {"session", preview.model.session},
        {"revision", preview.model.revision},
        {"stones", *preview.stones},
        {"checks", *preview.checks},
        {"canApply", mixed_report_covers(*preview.checks, preview.stones->size())},
    };
    put_mixed_preview_lists(reply, shared_or_null(preview.model.layers), preview.radii);
    return reply;
}

// Apply step 3, with no lock held.
std::expected<void, std::string> finish_sizes_apply(const SizePreview& preview) {
    if (auto live = check_sizing_cancelled(preview.cancel); !live) return std::unexpected(std::move(live.error()));
    // The stored report is read first, so a preview already known to fail is refused without a
    // second inspection. A missing or non-boolean "pass" counts as a failure.
    const json* pass = member(shared_or_null(preview.checks), "pass");
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>()) {
        return fail("Native size change has unsafe cutting holes; project retained");
    }
    // The stones are inspected afresh, so the commit does not rest on the stored report alone.
    // This result must also cover the full number of stones.
    auto fresh = validate_sized_stones(preview.model, *preview.stones, preview.cancel);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!mixed_report_covers(*fresh, preview.stones->size())) return fail("Final native mixed size validation refused");
    // Tests the flag a last time, because the job may have been cancelled while the inspection
    // ran.
    return check_sizing_cancelled(preview.cancel);
}

}  // namespace

std::expected<SizesRequest, std::string> read_owned_sizes_request(const json& v, RepeatCursor at) {
    return read_preview_job_request<SizesBegin>(v, at, [](const json& value, RepeatCursor cursor) {
        return read_sizes_begin(value, cursor);
    });
}

std::expected<json, std::string> begin_owned_sizes(const OwnedSizesStates& states, std::string_view owner,
                                                   const SizesBegin& begin, MonotonicInstant now) {
    return begin_owned_job<SizeKind>(
        states.sessions, states.jobs, states.registry, owner, begin.session, begin.revision, now,
        [&](DocumentSessions& sessions) {
            // The read names the owner, session and revision of the request, so the job is built
            // from the state that the caller asked for.
            return read_document_owner_model(sessions, owner, begin.session, begin.revision);
        },
        [&](SizeRegistry& registry, DocumentOwnerModel model, const CancelFlag&) {
            return begin_sizes_job(registry, std::move(model), begin);
        });
}

std::expected<json, std::string> preview_owned_sizes(const OwnedSizesStates& states, std::string_view owner,
                                                     std::uint64_t job, const MonotonicClock& clock) {
    return preview_owned_job<SizeKind>(
        states.registry, states.sessions, states.jobs, owner, job, clock,
        [](OwnedEntry<SizeKind>& entry) {
            const SizeEditJob& state = *entry.state;
            // The state is copied, not moved, so the entry keeps its model and selection. The flag
            // goes along so that cancelling the job reaches the running computation.
            return StartedSizing{state.model, state.selected, state.target, entry.cancel};
        },
        compute_sizes_preview, [&](const SizePreview& preview) { return sizes_preview_reply(job, preview); });
}

std::expected<JsonText, std::string> apply_owned_sizes(const OwnedSizesStates& states, std::string_view owner,
                                                       std::uint64_t job, const MonotonicClock& clock,
                                                       const std::optional<std::string>& label) {
    return apply_owned_preview<SizeKind>(states.registry, states.sessions, states.jobs, owner, job, clock, label,
                                         [&](SizePreview preview,
                                             std::string name) -> std::expected<JsonText, std::string> {
        // The inspection comes before the sessions are read, so its running time is not spent
        // inside that access.
        if (auto finished = finish_sizes_apply(preview); !finished) return std::unexpected(std::move(finished.error()));
        // This copy is needed after the result has been moved into the transaction builder, since
        // the commit takes the flag as well.
        const CancelFlag cancel = preview.cancel;
        OwnedSizesJob result{std::move(preview.model), std::move(preview.stones), std::move(preview.selected),
                             cancel};
        // The transaction is built into values of its own from reads of the session, which it never
        // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
        auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
            return apply_owned_sizes_result_g157(data, std::move(result));
        });
        return commit_owned_step(states.sessions, std::move(transaction), cancel, std::move(name));
    });
}

void release_owned_sizes_job(const OwnedSizesStates& states, std::string_view owner, std::uint64_t job) {
    take_out_owned_job<SizeKind>(states.registry, states.jobs, owner, job);
}

}  // namespace corv
