#pragma once
// Beginning a source upload, and finishing it on the blocking pool: both packed masks of a finished upload, or one
// preview mask under the page's preview policy. The upload has already left its registry
// (jobs/source_uploads); the job is unlisted by the caller after the work ends, whatever the outcome.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "artwork/source_preparation.hpp"
#include "common/typed_reader.hpp"
#include "jobs/source_uploads.hpp"

namespace corv {

// The pending upload of native_source_upload_begin for a declaration whose contract holds: its
// reader takes the thresholds of the pixels as they arrive, for whichever finish follows.
std::expected<PendingUpload, std::string> begin_source_upload(SourcePreparationRequest request, MonotonicInstant now);

// The work of native_source_upload_finish once the upload is taken: freshness and completeness,
// both foregrounds, the reply text.
std::expected<std::string, std::string> finish_source_upload(TakenSourceUpload taken, MonotonicInstant now);

// The work of native_source_preview_finish once the upload is taken: the policy first, then as
// above for the chosen foreground only.
std::expected<std::string, std::string> finish_source_preview(TakenSourceUpload taken, const PreviewPolicy& policy,
                                                              MonotonicInstant now);

// "struct PreviewPolicy with 4 elements" (at most these keys; the array form takes exactly four)
// and its `config`, "struct PreviewConfig with 1 element".
std::expected<PreviewPolicy, std::string> read_preview_policy(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
