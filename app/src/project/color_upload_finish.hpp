#pragma once
// The finish of a colour upload: the completed upload, taken out of ColorUploads, runs its request
// as a colour job ("analysis", "original" or "configured"), replying with the timed envelope.

#include <expected>
#include <string>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::string_view kColorUploadTransport = "color-upload70z-v1";

// The job: checks, reading of the request (the received bytes are released right after), the
// operation and the envelope {"nativeMS", "operation", "result", "schema", "transport"} without
// "jobId". `now` reads the clock the upload's activity was stamped with.
std::expected<nlohmann::json, std::string> finish_color_upload(PendingUpload upload, const CancelFlag& cancel,
                                                               const MonotonicClock& now);

}  // namespace corv
