#pragma once
// The blocking task of the project image import: reads the chosen file, decodes it into a source
// record, and commits that record as the project's "source" in one undoable edit, only while the
// project is an empty uniform project. The reply is the session snapshot at the new revision.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/file_access.hpp"
#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"

#include "common/typed_reader.hpp"

namespace corv {

struct DocumentSessionsState;
struct DocumentSession;

inline constexpr std::uint64_t kMaxImportJobId = (std::uint64_t{1} << 53) - 1;
inline constexpr std::uint64_t kImportReadLimit = 11'999'900;

struct ProjectImageImport {
    std::string owner;
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    UniqueFd file;  // taken out of the file grant; closed by the task on every path
    CancelFlag cancel;
    // The Text Studio's sealed draft of lettering the page drew, written into the new source as
    // its `textStudioTS07` in the same edit, so that the lettering can be edited again from the
    // project; null for any other artwork.
    SharedJson sealed_draft;
    // The page's name for the import's step (step_label.hpp), empty for none.
    std::string step_label{};
};

// "Invalid native artwork import job" unless 1 <= job id <= 2^53 - 1.
std::expected<void, std::string> check_image_import_job_id(std::uint64_t job_id);

// Whether the session may take an image import: a plain project at the document root, no stones,
// no wrapped layout. Failures: "Native document path corrupted", "Native artwork import requires
// empty uniform artwork; existing project retained".
std::expected<void, std::string> check_empty_uniform_project(const DocumentSession& session);

// ---- the command around the task ----

struct ImageImportRequest {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    std::uint64_t grant = 0;
    std::uint64_t job_id = 0;
};

// Takes the chosen file out of the pending file grant with this id: locks the file grants
// ("Native artwork grant unavailable") and consumes the grant, or fails with "File grant expired;
// select it again" leaving it in place.
inline constexpr const char* kArtworkGrantUnavailable = "Native artwork grant unavailable";

// The `request` argument {session, revision, grant, jobId}, or the same four values as an array.
std::expected<ImageImportRequest, std::string> read_image_import_request(const nlohmann::json& v,
                                                                         RepeatCursor at = {});

using TakeFileGrant = std::function<std::expected<UniqueFd, std::string>(std::uint64_t grant)>;

// Everything the blocking task needs, and the job it runs as.
struct StartedImageImport {
    ProjectImageImport task;
    std::uint64_t job_id = 0;
};

// The command's steps before the task, in order: the job id, the step label ("Unsupported native
// step label"), the sealed draft's envelope when one is given (check_sealed_draft), the session (owner and revision; the grant is not consumed when
// these fail), the grant, and the job's registration in `jobs` with a fresh cancel flag ("Native
// jobs unavailable", "Native artwork job limit reached" when four jobs are registered or the id is
// taken; the file is closed and the grant stays consumed).
std::expected<StartedImageImport, std::string> start_project_image_import(DocumentSessionsState& sessions,
                                                                          FilledJobs& jobs, std::string owner,
                                                                          const ImageImportRequest& request,
                                                                          const TakeFileGrant& take_grant,
                                                                          SharedJson sealed_draft = {},
                                                                          const std::optional<std::string>& step_label = {});

// The command's step after the task, whatever it returned: unlists the job while it still holds this
// flag, then answers the task's result. A committed import is answered even when the registry
// lock is unusable; any other outcome then gives "Native jobs unavailable". A task that ended
// without a result (pass nullopt) gives "Native image import worker failed".
// Only a commit whose answer and then its take-back find no memory stays committed under a failed answer.
std::expected<JsonText, std::string> finish_project_image_import(
    FilledJobs& jobs, std::uint64_t job_id, const CancelFlag& cancel,
    std::optional<std::expected<JsonText, std::string>> task_result);

// Runs the whole task, answering the text of the session snapshot after the commit; takes and
// releases the sessions lock itself (never while reading or decoding). Failures are the reader's,
// the decoder's and the session steps' sentences, and "The saved lettering draft no longer matches
// its artwork." for a sealed draft whose digest is not that of the decoded source's data.
std::expected<JsonText, std::string> run_project_image_import(DocumentSessionsState& sessions,
                                                              ProjectImageImport task);

}  // namespace corv
