/*
 * Carries an activation job through begin, preview, apply and cancel. Each step hands the shared
 * owned-job frame the lambdas that hold what is particular to activation. Begin captures the
 * project context and stores it in a registry entry under a new identity. Preview copies that
 * context out, runs the activation on it and answers with the stones, the model and the report.
 * Apply takes the stored preview, inspects it afresh and turns it into a session transaction. The
 * steps are tied together by the job identity alone, so apply needs an earlier successful preview.
 */
#include "owned/owned_enable_job.hpp"

#include <array>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/save_validation.hpp"
#include "owned/activated_document.hpp"
#include "owned/mixed_hole_check.hpp"
#include "project/owned_applies.hpp"

namespace corv {
namespace {

using nlohmann::json;


// Builds the page's answer from copies, because the stored preview is still needed whole by apply.
// The check, stones and model must be set, as they are dereferenced without a test; a null
// captured document is tolerated and read as JSON null.
json preview_reply(std::uint64_t job, const EnablePreview& preview) {
    const json& check = *preview.check;
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedEnableAlgorithm},
        {"job", job},
        {"session", preview.context.session},
        {"revision", preview.context.revision},
        {"stones", *preview.stones},
        {"model", *preview.model},
        {"check", check},
        {"canApply", activation_report_complete(check, preview.stones->size())},
    };
    const json& root = preview.context.document ? *preview.context.document : null_json();
    // The layers come from the captured document, not the activated one, and are found through the
    // body path recorded with it.
    put_mixed_preview_lists(reply, member_or_null(activation_body(root, preview.context.body_path), "layers"),
                            preview.radii);
    return reply;
}

// Begin steps 4 to 7, under all three locks.
std::expected<OwnedBeginStep<EnableEditJob>, std::string> begin_enable_job(EnableRegistry& registry,
                                                                           ActivationContext context) {
    // The resident check comes first, so a refused caller pays for no encoding of the document.
    if (auto resident = check_owned_resident<EnableKind>(registry, context.owner, context.session); !resident) {
        return std::unexpected(std::move(resident.error()));
    }
    // The snapshot is only measured.
    auto text = encode_ordered_project_json(*context.document, &context.order);
    if (!text) return fail("Native activation input encoding");
    // The limit is decimal and inclusive: 16,000,000 bytes pass and 16,000,001 are refused.
    if (text->size() > kMaxActivationSnapshotBytes) return fail("Native activation snapshot exceeds16MB");
    // The identity is drawn only after the snapshot has passed, so a refused begin uses up no
    // number.
    auto id = next_owned_identity(registry.counter, EnableKind::identity, EnableKind::texts.exhausted);
    if (!id) return std::unexpected(std::move(id.error()));
    // Session and revision are read here, before the context is moved into the job state below.
    json reply = {{"schema", 1},
                  {"algorithm", kOwnedEnableAlgorithm},
                  {"job", *id},
                  {"session", context.session},
                  {"revision", context.revision}};
    auto state = std::make_shared<EnableEditJob>();
    state->context = std::move(context);
    return OwnedBeginStep<EnableEditJob>{*id, std::move(state), std::move(reply)};
}

// What the activation run reads, copied when the preview starts.
struct StartedEnable {
    // The run reads this copy, so it needs no access to the registry entry while it works.
    ActivationContext context;
    CancelFlag cancel;
};

}  // namespace

// The shared reader handles the operations common to preview jobs; the lambda supplies the one
// part that differs, the session begin.
std::expected<EnableRequest, std::string> read_owned_enable_request(const json& v, RepeatCursor at) {
    return read_preview_job_request<SessionBegin>(v, at, [](const json& value, RepeatCursor cursor) {
        return read_session_begin(value, "Request::Begin", cursor);
    });
}

std::expected<void, std::string> check_activated_project_size(std::size_t bytes) {
    if (bytes > kMaxActivatedProjectBytes) return fail("Native activated project exceeds 60MB");
    return {};
}

// The tests run from cheap to costly: flag, presence of the parts, stored verdict, then a new
// inspection, the encoding and the save validation. The first failure ends the sequence with its
// own sentence.
std::expected<std::size_t, std::string> finish_enable_apply(const EnablePreview& preview) {
    if (auto live = check_activation_cancelled(preview.cancel); !live) return std::unexpected(std::move(live.error()));
    if (!preview.check || !preview.stones || !preview.model || !preview.document) {
        return fail("Native mixed activation has unsafe cutting holes");
    }
    const json* stored_pass = member(*preview.check, "pass");
    // Only the JSON boolean true passes; a missing member, the number 1 or the string "true" is
    // refused.
    if (stored_pass == nullptr || *stored_pass != true) return fail("Native mixed activation has unsafe cutting holes");
    const json& options = preview.context.options ? *preview.context.options : null_json();
    auto fresh = preview_owned_enable(options, *preview.stones, *preview.model, preview.cancel);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // The fresh report must be complete as well as passing: for 500 stones, one with "checked" at
    // 499 is refused even if "pass" is true.
    if (!activation_report_complete(*fresh, preview.stones->size())) {
        return fail("Final native activation validation refused");
    }
    // One encoded text serves both the size limit and the save validation, so both judge the same
    // bytes.
    auto text = encode_ordered_project_json(*preview.document, &preview.order);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto size = check_activated_project_size(text->size()); !size) return std::unexpected(std::move(size.error()));
    if (auto valid = validate_project_save_g139(*text); !valid) return std::unexpected(std::move(valid.error()));
    // The flag is read again because inspection, encoding and validation take time, and a cancel
    // raised meanwhile must still stop the commit.
    if (auto live = check_activation_cancelled(preview.cancel); !live) return std::unexpected(std::move(live.error()));
    return text->size();
}

std::expected<json, std::string> begin_owned_enable(const OwnedEnableStates& states, std::string_view owner,
                                                    std::uint64_t session, std::uint64_t revision,
                                                    MonotonicInstant now) {
    return begin_owned_job<EnableKind>(
        states.sessions, states.jobs, states.registry, owner, session, revision, now,
        [&](DocumentSessions& sessions) { return capture_activation_context(sessions, owner, session, revision); },
        [&](EnableRegistry& registry, ActivationContext context, const CancelFlag&) {
            // This callback ignores the frame's cancel flag, as it only measures and registers.
            return begin_enable_job(registry, std::move(context));
        });
}

std::expected<json, std::string> preview_owned_enable_job(const OwnedEnableStates& states, std::string_view owner,
                                                          std::uint64_t job, const OwnedEnableServices& services) {
    const MonotonicClock& clock = services.clock;
    // The first lambda copies the inputs out of the entry, the second does the long work on them,
    // and the third shapes the reply from the resulting preview.
    return preview_owned_job<EnableKind>(
        states.registry, states.sessions, states.jobs, owner, job, clock,
        [](OwnedEntry<EnableKind>& entry) { return StartedEnable{entry.state->context, entry.cancel}; },
        [&](StartedEnable started) { return services.run(started.context, started.cancel); },
        [&](const EnablePreview& preview) { return preview_reply(job, preview); });
}

std::expected<JsonText, std::string> apply_owned_enable(const OwnedEnableStates& states, std::string_view owner,
                                                        std::uint64_t job, const MonotonicClock& clock,
                                                        const std::optional<std::string>& label) {
    return apply_owned_preview<EnableKind>(states.registry, states.sessions, states.jobs, owner, job, clock, label,
                                           [&](EnablePreview preview,
                                               std::string name) -> std::expected<JsonText, std::string> {
        // Only success matters here; the encoded length it yields is dropped.
        if (auto finished = finish_enable_apply(preview); !finished) {
            return std::unexpected(std::move(finished.error()));
        }
        const ActivationContext& context = preview.context;
        // Only the order and the activated document are moved out of the preview. Its context,
        // read through the reference above, and its cancel flag stay intact, and the flag is used
        // again for the commit.
        OwnedDocumentJob result{context.owner,     context.document,          context.session, context.revision,
                                std::move(preview.order), std::move(preview.document), preview.cancel};
        // The transaction is built into values of its own from reads of the session, which it never
        // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
        auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
            return apply_owned_enable_result_g158(data, std::move(result));
        });
        return commit_owned_step(states.sessions, std::move(transaction), preview.cancel, std::move(name));
    });
}

// Removes the job's entry and returns nothing, so the caller can't tell a cancelled job from an
// unknown one.
void lock_enable_jobs(const OwnedEnableStates& states, std::string_view owner, std::uint64_t job) {
    take_out_owned_job<EnableKind>(states.registry, states.jobs, owner, job);
}

}  // namespace corv
