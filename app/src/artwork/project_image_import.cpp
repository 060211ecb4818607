#include "artwork/project_image_import.hpp"

#include <array>
#include <span>
#include <utility>

#include "common/json.hpp"

#include "artwork/image_source_import.hpp"
#include "artwork/plain_project_checks.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "document/document_sessions.hpp"
#include "document/step_label.hpp"
#include "studio/sealed_draft.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kNotEmptyUniform =
    "Native artwork import requires empty uniform artwork; existing project retained";

// Everything the first holding of the sessions lock prepares for the commit.
std::expected<ProjectTransaction, std::string> import_transaction(DocumentSessions& data,
                                                                  const ProjectImageImport& task, const json& record) {
    if (auto ok = check_transaction_cancelled(task.cancel); !ok) return std::unexpected(ok.error());
    auto found = find_document_session(data, task.owner, task.session, task.revision);
    if (!found) return std::unexpected(found.error());
    const DocumentSession& session = **found;
    if (auto ok = check_empty_uniform_project(session); !ok) return std::unexpected(ok.error());

    auto after = std::make_shared<json>(*session.document);
    (*after)["source"] = record;

    const OrderNode* body_order = order_tree_get(session.order, session.body_path);
    if (body_order == nullptr) return std::unexpected("Missing source body order");
    auto order_after = std::make_shared<OrderNode>(*body_order);
    auto text = encode_ordered_project_json(record, nullptr);
    if (!text) return std::unexpected("Native source order encoding");
    auto source_order = parse_project_order_tree(*text);
    if (!source_order) return std::unexpected(source_order.error());
    const std::array<std::string, 1> source_path = {"source"};
    if (auto set = order_tree_set(*order_after, source_path, std::make_shared<OrderNode>(std::move(*source_order)));
        !set) {
        return std::unexpected(set.error());
    }
    if (auto ok = check_transaction_cancelled(task.cancel); !ok) return std::unexpected(ok.error());

    const OrderNode* order_before = order_tree_get(session.order, session.body_path);
    if (order_before == nullptr) return std::unexpected("Missing source order");
    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    // Read only while the entry is recorded below, under this lock; the recorded entry keeps copies of
    // the changed members alone.
    entry.value_before = session.document;
    entry.value_after = std::move(after);
    entry.order_before = std::make_shared<OrderNode>(*order_before);
    entry.order_after = std::move(order_after);
    auto recorded = record_session_history(std::move(entry));
    if (!recorded) return std::unexpected(recorded.error());

    ProjectTransaction transaction;
    transaction.operation = TransactionOperation::change;
    transaction.entry = std::move(*recorded);
    transaction.owner = task.owner;
    transaction.session = task.session;
    transaction.expected_revision = task.revision;
    return transaction;
}

// The transaction is built into values of its own from reads of the session, which it never
// changes: a build that fails by an exception (no memory for it) gives the lock back by hand.
std::expected<ProjectTransaction, std::string> prepare_import_transaction(DocumentSessionsState& state,
                                                                          const ProjectImageImport& task,
                                                                          const json& record) {
    return read_document_sessions(state,
                                  [&](DocumentSessions& data) { return import_transaction(data, task, record); });
}

}  // namespace

std::expected<void, std::string> check_image_import_job_id(std::uint64_t job_id) {
    if (job_id == 0 || job_id > kMaxImportJobId) return std::unexpected("Invalid native artwork import job");
    return {};
}

std::expected<void, std::string> check_empty_uniform_project(const DocumentSession& session) {
    const json& document = *session.document;
    // A project inside an envelope never takes an image import, even when its path still resolves.
    if (auto ok = require_root_body(document, session.body_path, kNotEmptyUniform); !ok) {
        return std::unexpected(ok.error());
    }
    if (!text_equals(member(document, "format"), kPlainProjectFormat) || !is_empty_array(member(document, "stones")) ||
        is_wrapped_body(document)) {
        return std::unexpected(kNotEmptyUniform);
    }
    return {};
}

std::expected<StartedImageImport, std::string> start_project_image_import(DocumentSessionsState& sessions,
                                                                          FilledJobs& jobs, std::string owner,
                                                                          const ImageImportRequest& request,
                                                                          const TakeFileGrant& take_grant,
                                                                          SharedJson sealed_draft,
                                                                          const std::optional<std::string>& step_label) {
    if (auto ok = check_image_import_job_id(request.job_id); !ok) return std::unexpected(ok.error());
    auto label = read_step_label(step_label);
    if (!label) return std::unexpected(std::move(label.error()));
    if (sealed_draft) {
        if (auto ok = check_sealed_draft(*sealed_draft); !ok) return std::unexpected(ok.error());
    }
    {
        auto found = read_document_sessions(sessions, [&](DocumentSessions& data) {
            return find_document_session(data, owner, request.session, request.revision);
        });
        if (!found) return std::unexpected(found.error());
    }
    auto file = take_grant(request.grant);
    if (!file) return std::unexpected(file.error());

    CancelFlag cancel = make_cancel_flag();
    switch (list_job_unless_full(jobs, request.job_id, cancel)) {
        case FilledJobListing::listed:
            break;
        case FilledJobListing::refused:
            return std::unexpected("Native artwork job limit reached");
        case FilledJobListing::unusable:
            return std::unexpected("Native jobs unavailable");
    }
    StartedImageImport started;
    started.task = ProjectImageImport{std::move(owner), request.session, request.revision, std::move(*file),
                                      std::move(cancel), std::move(sealed_draft), std::move(*label)};
    started.job_id = request.job_id;
    return started;
}

std::expected<JsonText, std::string> finish_project_image_import(
        FilledJobs& jobs, std::uint64_t job_id, const CancelFlag& cancel,
        std::optional<std::expected<JsonText, std::string>> task_result) {
    // A committed import is answered whatever the job table meets (the project has changed); any
    // other outcome of a job that cannot be unlisted is "Native jobs unavailable".
    const bool unlisted = remove_job_if_current(jobs, job_id, cancel);
    if (task_result && *task_result) return std::move(*task_result);
    if (!unlisted) return std::unexpected("Native jobs unavailable");
    if (!task_result) return std::unexpected("Native image import worker failed");
    return std::move(*task_result);
}

std::expected<JsonText, std::string> run_project_image_import(DocumentSessionsState& state, ProjectImageImport task) {
    auto bytes = read_selected_file_bounded(std::move(task.file), kImportReadLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = import_image_source_g147(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        task.cancel);
    if (!record) return std::unexpected(record.error());
    *bytes = std::string();
    if (task.sealed_draft) {
        // The digest was taken of the data text the page expects the decoder to write; any other
        // text is other artwork, and the draft would be refused each time it is read back.
        if (!sealed_draft_matches(task.sealed_draft.get(), string_or_empty(member(*record, "data")))) {
            return std::unexpected(std::string(kSealedDraftMismatch));
        }
        (*record)["textStudioTS07"] = *task.sealed_draft;
    }

    auto transaction = prepare_import_transaction(state, task, *record);
    if (!transaction) return std::unexpected(transaction.error());
    record.value() = json();
    transaction->entry.label = std::move(task.step_label);

    // The snapshot is made before the commit counts, so that a failure leaves the project as it was.
    return commit_and_snapshot(state, std::move(*transaction), task.cancel);
}

const RecordDecl<ImageImportRequest, 4> kImportRequest{
    "ImportRequest",
    {field<&ImageImportRequest::session, read_u64>("session"),
     field<&ImageImportRequest::revision, read_u64>("revision"),
     field<&ImageImportRequest::grant, read_u64>("grant"), field<&ImageImportRequest::job_id, read_u64>("jobId")},
    4};

std::expected<ImageImportRequest, std::string> read_image_import_request(const json& v, RepeatCursor at) {
    return kImportRequest.read(v, at);
}

}  // namespace corv
