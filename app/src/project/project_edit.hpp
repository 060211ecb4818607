#pragma once
// The project edit command: one Edit applied to a session as a registered job. The task reads the
// session under the sessions lock, computes the replacement, builds the undo entry and commits it
// as a transaction under a second holding of the lock (which re-checks owner and revision); the
// snapshot comes from a third. The job registry and the sessions lock are never held together.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "document/document_sessions.hpp"
#include "project/edit_actions.hpp"

namespace corv {


struct ProjectEditArgs {
    std::string owner;
    std::uint64_t session = 0;
    std::uint64_t expected_revision = 0;
    std::uint64_t job_id = 0;
    Edit edit;
    // The page's name for the step a change makes (step_label.hpp); missing or empty for none. An
    // undo or redo moves a step with the label it was made with, and ignores this one.
    std::optional<std::string> label{};
};

// What the edit task commits for an action's outcome, under the first holding of the sessions lock:
// no change when the outcome equals the session's current value of its target, otherwise a change
// with the undo entry recorded. The body's stones are held shared with the session (an outcome's
// plain stones array is shared with the session's where they agree). Failures: "Native document
// path corrupted", "Layer outside native project", "Native history encoding failed" and the
// sentences of record_session_history. Owner, session and expected revision are the caller's.
std::expected<ProjectTransaction, std::string> transaction_for_outcome(DocumentSession& session,
                                                                       const EditOutcome& outcome);

// The edit task: the snapshot's text after the commit, `members` written in besides as for
// commit_and_snapshot; a change's step takes `label` (already checked). Leaves the session exactly
// as it was on failure.
std::expected<JsonText, std::string> run_project_edit_task(DocumentSessionsState& sessions, const CancelFlag& cancel,
                                                           std::string_view owner, std::uint64_t session,
                                                           std::uint64_t expected_revision, const Edit& edit,
                                                           std::span<const SnapshotMember> members = {},
                                                           std::string label = {});

// The whole command after its arguments are read: job identity and step label checks ("Unsupported
// native step label"), registration in the job
// table, the task, unlisting the job (only while the table still holds this job's flag), and the
// snapshot's text with "jobId" written in. A task that ends by an exception answers "Native project edit task
// failed". A committed edit is answered even when the job table's lock is broken meanwhile; any
// other outcome then answers "Native job map unavailable".
// Only a commit whose answer and then its take-back find no memory stays committed under a failed answer.
std::expected<JsonText, std::string> run_project_edit(FilledJobs& jobs, DocumentSessionsState& sessions,
                                                      const ProjectEditArgs& args);

}  // namespace corv
