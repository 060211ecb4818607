/*
 * Decodes the JSON request of a local detail repair and carries its upload from begin to take or
 * abort. The declared tables check the JSON's shape, while begin checks the size and contract that
 * the tables do not. Begin lists a job and a pending upload under one id, append adds bytes to
 * that upload, and take removes it and hands it to the caller with its cancel flag. Abort may come
 * at any point, as it accepts an id that is no longer listed.
 */
#include "artwork/local_detail_upload.hpp"

#include <utility>

#include "common/json.hpp"

#include "artwork/upload_taking.hpp"
#include "common/failure.hpp"

namespace corv {

using nlohmann::json;

namespace {

// Append and take share these sentences, so the same failure reads alike at either step.
constexpr std::string_view kLocalDetailUnknown = "Unknown local detail upload";
constexpr std::string_view kLocalDetailCancelled = "Native local detail check cancelled";
constexpr std::string_view kLocalDetailExpired = "Local detail upload expired; preview again";

// The area: an array of exactly four numbers.
std::expected<std::array<double, 4>, std::string> read_local_region(const json& v, RepeatCursor at) {
    // Elements are read before the count is checked, so a value that is not a number is reported
    // ahead of a wrong length. An array of three numbers passes here and fails below with the
    // length 3.
    auto values = read_sequence_of<double>(v, at, [](const json& e, RepeatCursor) { return read_f64(e); });
    if (!values) return std::unexpected(std::move(values.error()));
    if (values->size() != 4) return std::unexpected(invalid_length(values->size(), "an array of length 4"));
    return std::array<double, 4>{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
}

std::expected<SharedJson, std::string> read_local_previous(const json& v, RepeatCursor) {
    // JSON null becomes an empty handle, so later code has a single test for having no saved
    // recipe.
    if (v.is_null()) return SharedJson{};
    return make_shared_json(v);
}

// The field order is also the order of the array form, so moving an entry changes what such a
// request means.
const RecordDecl<LocalDetailState, 4> kLocalDetailStateDecl{
    "State",
    {field<&LocalDetailState::points, read_any_sequence>("points"),
     field<&LocalDetailState::layers, read_any_sequence>("layers"),
     field<&LocalDetailState::model, read_any_json>("model"),
     field<&LocalDetailState::options, read_any_json>("options")}};

const RecordDecl<LocalDetailRequest, 14> kLocalDetailRequestDecl{
    "Request",
    {field<&LocalDetailRequest::schema, read_u32>("schema"),
     field<&LocalDetailRequest::algorithm, read_string>("algorithm"),
     field<&LocalDetailRequest::state, read_local_detail_state>("state"),
     field<&LocalDetailRequest::width, read_u64>("width"), field<&LocalDetailRequest::height, read_u64>("height"),
     field<&LocalDetailRequest::rgba, read_u8_sequence>("rgba"),
     field<&LocalDetailRequest::region, read_local_region>("region"),
     field<&LocalDetailRequest::scale, read_f64>("scale"), field<&LocalDetailRequest::offset_x, read_f64>("offsetX"),
     field<&LocalDetailRequest::offset_y, read_f64>("offsetY"), field<&LocalDetailRequest::size, read_string>("size"),
     field<&LocalDetailRequest::id_prefix, read_string>("idPrefix"),
     field<&LocalDetailRequest::require_smaller, read_bool>("requireSmaller"),
     field<&LocalDetailRequest::previous, read_local_previous>("previous", false)},
    13};

}  // namespace

std::expected<LocalDetailState, std::string> read_local_detail_state(const json& v, RepeatCursor at) {
    return kLocalDetailStateDecl.read(v, at);
}

std::expected<LocalDetailRequest, std::string> read_local_detail_request(const json& v, RepeatCursor at) {
    return kLocalDetailRequestDecl.read(v, at);
}

std::expected<void, std::string> begin_local_detail_upload(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                           const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                           LocalDetailRequest request, MonotonicInstant now) {
    // Both checks come before any lock, so an oversized request never counts against the job limit.
    const std::uint64_t w = request.width;
    const std::uint64_t h = request.height;
    // Dividing instead of multiplying keeps huge sizes from wrapping around, and the zero test has
    // to come first to protect the division. For w = 1500 the quotient is 666: h = 666 gives
    // 999,000 pixels and passes, h = 667 is refused.
    if (w == 0 || h == 0 || w > kMaxLocalDetailPixels || h > kMaxLocalDetailPixels / w)
        return fail("Local detail uses the existing preview, up to one million pixels.");
    // An empty handle counts as zero, which the contract accepts for points but refuses for
    // layers.
    const std::size_t points = request.state.points ? request.state.points->size() : 0;
    const std::size_t layers = request.state.layers ? request.state.layers->size() : 0;
    if (request.schema != 1 || request.algorithm != kLocalDetailAlgorithm || !request.rgba.empty() ||
        points > kMaxLocalDetailPoints || layers < 1 || layers > kMaxLocalDetailLayers)
        return fail("Unsupported local detail upload contract");
    PendingUpload upload = new_pending_upload(w * h * 4, now, true);
    // Moved only after the checks have read it, and before listing, so the listed upload already
    // carries its declaration.
    upload.declaration = std::move(request);
    return list_pending_upload(jobs, uploads, sweep, job_id, std::move(upload), now, kMaxJobsForLocalDetail,
                               "Native local detail job limit or duplicate ID");
}

std::expected<void, std::string> append_local_detail_chunk(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                           std::uint64_t job_id, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now) {
    return with_listed_upload(
        jobs, uploads, job_id, {kLocalDetailUnknown, kLocalDetailCancelled},
        [&](PendingUpload& upload) -> std::expected<void, std::string> {
            return append_upload_chunk(upload, offset, chunk, now,
                                       {kLocalDetailExpired, "Invalid local detail upload offset/chunk",
                                        "Local detail upload exceeds declared dimensions"});
        });
}

std::expected<TakenUpload, std::string> take_local_detail_upload(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                                 std::uint64_t job_id, MonotonicInstant now) {
    // The upload leaves the registry before it is checked, and nothing here puts it back: after a
    // failed check the page has to begin again.
    auto taken = take_pending_upload(uploads, job_id, kLocalDetailUnknown);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (auto checked = check_taken_upload(jobs, job_id, *taken, now,
                                          {kLocalDetailExpired, "Incomplete local detail upload", kLocalDetailCancelled});
        !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Copied out first, because the braces below evaluate left to right and the upload is moved
    // before the flag would be read.
    CancelFlag cancel = taken->cancel;
    return TakenUpload{std::move(*taken), std::move(cancel)};
}

std::expected<void, std::string> abort_local_detail_upload(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                           std::uint64_t job_id) {
    // Declared ahead of both guards so that it is destroyed after them, which releases the flag
    // handle outside the locks.
    CancelFlag dropped;
    {
        auto guard = jobs.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        if (auto listed = jobs.jobs.find(job_id); listed != jobs.jobs.end()) {
            // The flag is raised before its handle is moved away and the entry erased, since a
            // running finish can no longer be reached through the id afterwards.
            raise_cancel_flag(listed->second);
            dropped = std::move(listed->second);
            jobs.jobs.erase(listed);
        }
    }
    auto guard = uploads.mutex.lock();
    // On this failure the job is already cancelled and unlisted; only the pending upload stays
    // behind.
    if (!guard) return std::unexpected(std::move(guard.error()));
    uploads.uploads.erase(job_id);
    return {};
}

}  // namespace corv
