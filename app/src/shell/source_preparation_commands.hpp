#pragma once
// The source preparation commands: finishing a source upload into both packed masks, finishing it
// into one preview mask, preparing a whole source sent in one call, the one-call mask preparation
// and the import advisory over a finished upload. The registries are `FilledJobs` (always taken
// first) and `SourceUploads`; a finish takes its upload out before the work starts and unlists its
// job after the work ends, whatever the outcome.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "artwork/source_preparation.hpp"
#include "common/command_table.hpp"
#include "common/typed_reader.hpp"
#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::size_t kMaxFilledJobsForPreparation = 4;

struct TakenSourceUpload {
    PendingUpload upload;
    CancelFlag cancel;  // the flag listed for the job in FilledJobs
};

// Under FilledJobs and then SourceUploads: the job's listed flag and its upload, which leaves the
// registry. A job that is not listed, or listed without a source upload (another kind of job under
// the same id, whose listing stays), answers `unknown`.
std::expected<TakenSourceUpload, std::string> take_listed_source_upload(FilledJobs& jobs, SourceUploads& uploads,
                                                                        std::uint64_t job_id,
                                                                        std::string_view unknown);

// The work of native_source_upload_finish once the upload is taken: freshness and completeness,
// both foregrounds, the reply text.
std::expected<std::string, std::string> finish_source_upload(TakenSourceUpload taken, MonotonicInstant now);

// The work of native_source_preview_finish once the upload is taken: the policy first, then as
// above for the chosen foreground only.
std::expected<std::string, std::string> finish_source_preview(TakenSourceUpload taken, const PreviewPolicy& policy,
                                                              MonotonicInstant now);

// Lists a fresh flag under `job_id` unless four jobs are listed already or the id is in use:
// "Native preparation job limit or duplicate job ID".
std::expected<CancelFlag, std::string> register_preparation_job(FilledJobs& jobs, std::uint64_t job_id);

// "struct PreviewPolicy with 4 elements" (at most these keys; the array form takes exactly four)
// and its `config`, "struct PreviewConfig with 1 element".
std::expected<PreviewPolicy, std::string> read_preview_policy(const nlohmann::json& v, RepeatCursor at = {});

// Rows: native_source_upload_finish, native_source_preview_finish, native_source_prepare,
// native_mask_prepare and native_import_policy_finish.
std::expected<void, std::string> register_source_preparation_commands(CommandTable& table);

}  // namespace corv
