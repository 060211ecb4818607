#include "studio_preview/preview_registry.hpp"

#include <cmath>
#include <utility>

#include "common/failure.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/json_access.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "document/default_project_options.hpp"
#include "document/format_check.hpp"
#include "document/owner_model.hpp"
#include "document/save_validation.hpp"
#include "document/session_history.hpp"
#include "document/step_label.hpp"
#include "project/cutting_machine.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

using nlohmann::json;

const RecordDecl<Binding, 2> kBindingDecl{
    "Binding", {field<&Binding::session, read_u64>("session"), field<&Binding::revision, read_u64>("revision")}};

using R = StudioPreviewRequest;
// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<R, 6> kRequestDecl{
    "Request",
    {field<&R::token, read_u64>("token"), field<&R::binding, read_nullable<Binding, read_binding>>("binding", false),
     field<&R::width, read_nullable<double, read_f64>>("width", false),
     field<&R::height, read_nullable<double, read_f64>>("height", false),
     field<&R::expansion, read_nullable<std::array<double, 2>, read_f64_pair>>("expansion", false),
     field<&R::intent, read_studio_intent>("intent")}};

std::expected<PoisonableMutex::Guard, std::string> lock_registry(StudioPreviewRegistry& registry) {
    auto guard = registry.mutex.lock();
    if (!guard) return fail(kPreviewUnavailable);
    return guard;
}

// Standalone lettering starts from new lettering alone: there is nothing yet to surround, show,
// recolour or remove.
bool adds_new_lettering(const StudioIntent& intent) {
    if (const auto* text = std::get_if<studio_intent::Text>(&intent)) return !text->layer;
    if (const auto* studio_text = std::get_if<studio_intent::StudioText>(&intent)) return !studio_text->layer;
    return false;
}

std::expected<StudioSessionView, std::string> bound_view(const Binding& binding, std::string_view owner,
                                                         DocumentSessionsState& sessions) {
    auto guard = sessions.mutex.lock();
    if (!guard) return fail(kStudioProjectUnavailable);
    // Only reads and copies run under the lock: one that finds no memory has changed no session, so
    // the lock is given back by hand instead of being poisoned for every project command.
    return release_on_throw(*guard, [&]() -> std::expected<StudioSessionView, std::string> {
        auto session = find_document_session(sessions.data, owner, binding.session, binding.revision);
        if (!session) return std::unexpected(std::move(session.error()));
        // The owner model's checks and settings, without its copies of the stones: the design is
        // copied whole just below.
        auto model = read_document_owner_settings(sessions.data, owner, binding.session, binding.revision);
        if (!model) return std::unexpected(std::move(model.error()));
        if (model->legacy) return fail(kLegacyStudioDocument);
        // Copies: the engine runs after the lock is released, on a design no later edit can touch.
        return StudioSessionView{.path = (*session)->body_path,
                                 .root = *(*session)->document,
                                 .options = model->options ? *model->options : json(nullptr),
                                 .mixed = model->mixed ? std::optional<json>(*model->mixed) : std::nullopt};
    });
}

std::expected<StudioSessionView, std::string> standalone_view(const StudioPreviewTask& task) {
    if (!adds_new_lettering(task.intent)) return fail(kStandaloneNeedsLettering);
    auto options = parse_default_project_options();
    if (!options || !options->is_object()) return fail(kDesignDefaultsUnavailable);
    const auto side = [](const std::optional<double>& v) {
        const double mm = v.value_or(kStandaloneSide);
        return finite_or_null(mm);
    };
    (*options)["width"] = side(task.width);
    (*options)["height"] = side(task.height);
    json root = {{"format", kPlainProjectFormat},
                 {"version", 1},
                 {"name", "Lettering"},
                 {"source", nullptr},
                 {"options", *options},
                 {"layers", json::array({json{{"color", "#7655c5"}, {"hidden", false}}})},
                 {"stones", json::array()}};
    if (task.expansion) return fail(kStandaloneExpansion);
    return StudioSessionView{
        .path = {}, .root = std::move(root), .options = std::move(*options), .mixed = std::nullopt};
}

}  // namespace

std::expected<Binding, std::string> read_binding(const json& v, RepeatCursor at) { return kBindingDecl.read(v, at); }

std::expected<StudioPreviewRequest, std::string> read_studio_preview_request(const json& v, RepeatCursor at) {
    return kRequestDecl.read(v, at);
}

std::expected<StudioPreviewOutcome, std::string> run_studio_preview_task(const StudioPreviewTask& task,
                                                                         DocumentSessionsState& sessions,
                                                                         LetteringCache& cache,
                                                                         const StudioPreviewEngines& engines,
                                                                         const CancelFlag& cancel) {
    // A bound design keeps its own size: only the expansion may enlarge it.
    auto view = task.binding ? bound_view(*task.binding, task.owner, sessions) : standalone_view(task);
    if (!view) return std::unexpected(std::move(view.error()));
    return compute_studio_preview(std::move(*view), task.intent, task.expansion, cache, engines, cancel);
}

std::expected<std::string, std::string> run_studio_preview_command(StudioPreviewRegistry& registry,
                                                                   std::string_view owner,
                                                                   StudioPreviewRequest request,
                                                                   const StudioPreviewComputation& compute) {
    if (request.token < 1 || request.token > kMaxPreviewToken) return fail(kInvalidPreviewIdentity);
    const std::uint64_t token = request.token;
    CancelFlag cancel = make_cancel_flag();
    // Everything the preview needs is made before its entry is marked busy: only the collection
    // below clears the mark, so nothing between the two may fail (no memory for the task's copies),
    // or every later preview would be refused until the program was started again.
    auto fresh = std::make_shared<StudioPreviewEntry>(StudioPreviewEntry{.binding = request.binding,
                                                                         .owner = std::string(owner),
                                                                         .result = std::nullopt,
                                                                         .cancel = cancel,
                                                                         .token = token,
                                                                         .busy = true});
    const StudioPreviewTask task{.binding = request.binding,
                                 .width = request.width,
                                 .height = request.height,
                                 .expansion = request.expansion,
                                 .intent = std::move(request.intent),
                                 .owner = std::string(owner)};
    // The refusal's sentence is made after the lock, so that a lack of memory for it cannot poison the
    // registry.
    std::string_view waiting;
    {
        auto guard = lock_registry(registry);
        if (!guard) return std::unexpected(std::move(guard.error()));
        if (const auto& held = registry.value; held && (held->busy || held->owner != owner || held->token >= token)) {
            waiting = kWaitForCurrentPreview;
        } else {
            // The old entry goes with any candidate it kept.
            registry.value = std::move(fresh);
        }
    }
    if (!waiting.empty()) return fail(waiting);
    // A fault of the computation still reaches the collection below, so that the entry stops being
    // busy and the next preview is accepted.
    std::optional<std::expected<StudioPreviewOutcome, std::string>> outcome;
    try {
        outcome.emplace(compute(task, cancel));
    } catch (...) {
        outcome.reset();
    }

    // The reply is written before the registry is locked again, where the step only checks and
    // moves: a reply that cannot be written (no memory for it) counts as a failed computation
    // instead of poisoning the registry with the entry still busy.
    std::string reply;
    if (outcome && *outcome) {
        try {
            reply = studio_preview_reply_text(token, (*outcome)->preview);
        } catch (...) {
            outcome.reset();
        }
    }

    // Under the lock the step only checks and moves; the refusal's sentence is made after it, so
    // that a lack of memory for it cannot poison the registry either.
    std::string_view refused;
    {
        auto guard = lock_registry(registry);
        if (!guard) return std::unexpected(std::move(guard.error()));
        const std::shared_ptr<StudioPreviewEntry>& entry = registry.value;
        if (!entry || entry->token != token) {
            refused = kPreviewSuperseded;
        } else {
            entry->busy = false;
            if (is_cancelled(entry->cancel)) {
                refused = kPreviewCanceled;
            } else if (!outcome) {
                refused = kPreviewWorkerFailed;
            } else if (*outcome && (*outcome)->preview.can_apply()) {
                entry->result = std::move(**outcome);
            }
        }
    }
    if (!refused.empty()) return fail(refused);
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    return reply;
}

std::expected<void, std::string> cancel_studio_preview(StudioPreviewRegistry& registry, std::string_view owner,
                                                       std::uint64_t token) {
    auto guard = lock_registry(registry);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (const auto& entry = registry.value; entry && entry->token == token && entry->owner == owner) {
        raise_cancel_flag(entry->cancel);
        entry->result.reset();
    }
    return {};
}

namespace {

std::expected<PoisonableMutex::Guard, std::string> lock_sessions(DocumentSessionsState& sessions) {
    auto guard = sessions.mutex.lock();
    if (!guard) return fail(kStudioProjectUnavailable);
    return guard;
}

// The save check's geometry inspection is the one the preview ran on this candidate when it would
// read the same stones, record and settings (same_mixed_inspection judges that): the request as the
// check builds it from the candidate's own members, under the preview's settings, with its report.
struct InspectedCandidate {
    RadiusRequest request;
    KnownSaveContract known;
};

void take_preview_inspection(InspectedCandidate& out, const json& document,
                             const std::shared_ptr<const PreviewInspection>& inspection) {
    const json* base = member(document, "base");
    const json* stones = member(base, "stones");
    const json* layers = member(base, "layers");
    const json* mixed = member(document, "mixed");
    if (!inspection || stones == nullptr || layers == nullptr || mixed == nullptr) return;
    out.request = RadiusRequest{.schema = 1,
                                .algorithm = std::string(kRadiusAlgorithm),
                                .operation = "inspect",
                                .points = borrow_shared_json(*stones),
                                .options = borrow_shared_json(inspection->options),
                                .model = borrow_shared_json(*mixed),
                                .layers = borrow_shared_json(*layers),
                                .mirror = false};
    out.known = KnownSaveContract{.inspection = &out.request, .report = &inspection->report};
}

// The document's project text, checked as saving it would be; the preview's own inspection stands
// in for a second one. `cannot_encode` is the caller's sentence for a document the writer refuses.
std::expected<std::string, std::string> saveable_preview_text(
    const json& document, const std::shared_ptr<const PreviewInspection>& inspection, std::string_view cannot_encode) {
    auto text = encode_ordered_project_json(document, nullptr);
    if (!text) return fail(cannot_encode);
    // The text was just written from the document: its verdict is the document's own.
    InspectedCandidate inspected;
    take_preview_inspection(inspected, document, inspection);
    if (auto saved = validate_encoded_project_save(*text, document, inspected.known); !saved)
        return std::unexpected(std::move(saved.error()));
    return text;
}

std::expected<JsonText, std::string> apply_to_session(json document,
                                                      std::shared_ptr<const PreviewInspection> inspection,
                                                      const Binding& binding, std::uint64_t token,
                                                      std::string_view owner, const CancelFlag& cancel,
                                                      StudioPreviewRegistry& registry, DocumentSessionsState& sessions,
                                                      const StudioApplyHook& after_history, std::string name) {
    ProjectTransaction transaction;
    // Under the sessions lock the candidate is checked and its history entry made, reading the
    // session without changing it: a step that fails by an exception (no memory for the text, the
    // order tree or the entry) gives the lock back by hand instead of poisoning it for every project
    // command.
    auto checked = [&]() -> std::expected<void, std::string> {
        if (auto live = check_transaction_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        auto found = find_document_session(sessions.data, owner, binding.session, binding.revision);
        if (!found) return std::unexpected(std::move(found.error()));
        const DocumentSession& session = **found;
        if (auto format = check_document_format(document); !format) return std::unexpected(std::move(format.error()));
        auto text = saveable_preview_text(document, inspection, kCannotEncodeUnifiedProject);
        if (!text) return std::unexpected(std::move(text.error()));
        auto order = parse_project_order_tree(*text);
        if (!order) return std::unexpected(std::move(order.error()));
        if (auto live = check_transaction_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        HistoryEntry entry;
        entry.target = HistoryTargetKind::whole_document;
        entry.value_before = session.document;
        entry.value_after = std::make_shared<const json>(std::move(document));
        entry.order_before = std::make_shared<OrderNode>(session.order);
        entry.order_after = std::make_shared<OrderNode>(std::move(*order));
        entry.label = std::move(name);
        auto recorded = record_session_history(std::move(entry));
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        transaction = ProjectTransaction{.operation = TransactionOperation::change,
                                         .entry = std::move(*recorded),
                                         .owner = std::string(owner),
                                         .session = binding.session,
                                         .expected_revision = binding.revision};
        return {};
    };
    {
        auto guard = lock_sessions(sessions);
        if (!guard) return std::unexpected(std::move(guard.error()));
        if (auto made = release_on_throw(*guard, checked); !made) return std::unexpected(std::move(made.error()));
    }
    if (after_history) after_history();

    std::expected<JsonText, std::string> committed;
    std::string_view refused;  // worded after the locks, like every refusal of the registry
    {
        // Registry before sessions, held across the commit: no newer preview can replace the entry
        // between the check and the change.
        auto held = lock_registry(registry);
        if (!held) return std::unexpected(std::move(held.error()));
        if (!registry.value || registry.value->token != token) {
            refused = kPreviewSuperseded;
        } else if (auto guard = sessions.mutex.lock_unless_poisoned(); !guard) {
            refused = kStudioProjectUnavailable;
        } else {
            // The commit changes nothing in the registry, which is given back by hand should the
            // commit leave by an exception (no memory for it); the commit gives the sessions lock
            // back itself, since a commit that fails has written nothing. Its snapshot is made
            // before it counts, so that a failure leaves the project as it was.
            release_on_throw(*held, [&] {
                committed = commit_and_snapshot_guarded(guard, sessions.data, std::move(transaction), cancel);
            });
        }
    }
    if (!refused.empty()) return fail(refused);
    return committed;
}

std::expected<JsonText, std::string> apply_as_new_session(const json& document,
                                                          const std::shared_ptr<const PreviewInspection>& inspection,
                                                          std::uint64_t token, std::string_view owner,
                                                          const CancelFlag& cancel, StudioPreviewRegistry& registry,
                                                          DocumentSessionsState& sessions) {
    auto text = saveable_preview_text(document, inspection, kCannotEncodeDesign);
    if (!text) return std::unexpected(std::move(text.error()));
    // The text is read without the sessions lock, which it needs not: a read that fails by an
    // exception (no memory for the session) cannot poison the lock of every project command.
    auto parsed = parse_native_document(owner, std::move(*text));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto id = register_studio_session(std::move(*parsed), token, cancel, registry, sessions);
    if (!id) return std::unexpected(std::move(id.error()));
    auto guard = lock_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The authority's snapshot of a session just inserted: should it fail, the session is closed
    // again, since the page would never learn its id, by an exception too, and the lock is then
    // given back by hand.
    return release_on_throw(*guard, [&] { return snapshot_new_session(sessions.data, owner, *id); });
}

}  // namespace

std::expected<JsonText, std::string> apply_studio_preview_task(std::uint64_t token, std::string_view owner,
                                                               StudioPreviewRegistry& registry,
                                                               DocumentSessionsState& sessions,
                                                               const StudioApplyHook& after_history,
                                                               const json* machine,
                                                               const std::optional<std::string>& label) {
    json document;
    std::shared_ptr<const PreviewInspection> inspection;
    std::optional<Binding> binding;
    CancelFlag cancel;
    bool refresh = false;  // the refusal is worded after the lock
    // A new session's machine is checked before the candidate is taken, so that a direct caller's
    // unacceptable machine leaves the preview to be applied again, as the page's own check does; a
    // bound apply never reads it.
    auto machine_checked = check_page_machine(machine);
    bool machine_refused = false;
    {
        auto guard = lock_registry(registry);
        if (!guard) return std::unexpected(std::move(guard.error()));
        const std::shared_ptr<StudioPreviewEntry>& entry = registry.value;
        if (!entry || entry->token != token || entry->owner != owner || is_cancelled(entry->cancel) || !entry->result) {
            refresh = true;
        } else if (!entry->binding && !machine_checked) {
            machine_refused = true;
        } else {
            // Taken for good: a failed apply needs a new preview too.
            document = std::move(entry->result->document);
            inspection = std::move(entry->result->inspection);
            entry->result.reset();
            binding = entry->binding;
            cancel = entry->cancel;
        }
    }
    if (refresh) return fail(kRefreshPreview);
    if (machine_refused) return std::unexpected(std::move(machine_checked.error()));
    // Read once the candidate is taken, so that a refused name costs the preview as any failed apply does.
    auto name = read_step_label(label);
    if (!name) return std::unexpected(std::move(name.error()));
    if (binding) {
        return apply_to_session(std::move(document), std::move(inspection), *binding, token, owner, cancel, registry,
                                sessions, after_history, std::move(*name));
    }
    if (auto held = hold_page_machine(document, machine); !held) return std::unexpected(std::move(held.error()));
    return apply_as_new_session(document, inspection, token, owner, cancel, registry, sessions);
}

std::expected<std::uint64_t, std::string> register_studio_session(DocumentSession parsed, std::uint64_t token,
                                                                  const CancelFlag& cancel,
                                                                  StudioPreviewRegistry& registry,
                                                                  DocumentSessionsState& sessions) {
    // Worded after the locks, like every refusal of the registry.
    std::string_view refused = kPreviewSuperseded;
    {
        auto held = lock_registry(registry);
        if (!held) return std::unexpected(std::move(held.error()));
        if (!is_cancelled(cancel) && registry.value && registry.value->token == token) {
            auto guard = sessions.mutex.lock_unless_poisoned();
            if (!guard) {
                refused = kStudioProjectUnavailable;
            } else {
                // An insert that fails by an exception (no memory for its refusal or for the session's
                // place) has changed nothing, neither here nor in the registry: both locks are given
                // back by hand instead of being poisoned.
                return release_on_throw(*held, [&] {
                    return release_on_throw(guard,
                                            [&] { return insert_document_session(sessions.data, std::move(parsed)); });
                });
            }
        }
    }
    return fail(refused);
}

}  // namespace corv
