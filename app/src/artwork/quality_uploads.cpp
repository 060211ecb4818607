/*
 * Carries a preview from the page to a measured quality result. A begin lists an empty upload
 * under the job id, chunks fill it, and take_quality_upload removes it from the registry and turns
 * it back into a QualityRequest with its pixels. run_quality_check70z then works on that request
 * alone, without touching either registry, and quality_finish_reply wraps its result. The job's
 * listing and its upload share the job id, and the cancel flag taken with the upload is the one
 * the check is given, so an abort can still reach a running check.
 */
#include "artwork/quality_uploads.hpp"

#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "artwork/source_preparation.hpp"
#include "artwork/upload_taking.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/project_formats.hpp"
#include "quality/preview_measurements.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kUnknownQualityUpload = "Unknown quality upload";
constexpr std::string_view kQualityUploadExpired = "Quality upload expired; check again";

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<QualityRequest, 7> kQualityRequestRecord{
    "Request",
    {field<&QualityRequest::schema, read_u32>("schema"), field<&QualityRequest::algorithm, read_string>("algorithm"),
     field<&QualityRequest::width, read_u64>("width"), field<&QualityRequest::height, read_u64>("height"),
     field<&QualityRequest::rgba, read_u8_sequence>("rgba"), field<&QualityRequest::options, read_any_json>("options"),
     field<&QualityRequest::config, read_any_json>("config")}};

// width x height, when it is a preview the check takes (1 to 1,000,000 pixels).
std::expected<std::uint64_t, std::string> preview_pixels(std::uint64_t width, std::uint64_t height) {
    // Testing the product for zero covers either side being zero. The upper limit also keeps the
    // later multiplication by 4 within 4,000,000 bytes, so callers do it unchecked.
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || pixels == 0 || pixels > kMaxQualityPreviewPixels)
        return fail(kQualityPreviewSize);
    return pixels;
}

// A missing key or a value that is not a boolean fails, with no default and no 0 or 1 accepted.
// The error text is left empty because each caller replaces it with a sentence of its own.
std::expected<bool, std::string> read_flag_option(const json& options, std::string_view key) {
    const auto it = options.find(key);
    if (it == options.end() || !it->is_boolean()) return std::unexpected(std::string());
    return it->get<bool>();
}

}  // namespace

std::expected<QualityRequest, std::string> read_quality_request(const json& v, RepeatCursor at) {
    return kQualityRequestRecord.read(v, at);
}

std::expected<void, std::string> begin_quality_upload(FilledJobs& jobs, QualityUploads& uploads,
                                                      const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                      QualityRequest request, MonotonicInstant now) {
    auto pixels = preview_pixels(request.width, request.height);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    // Pixels sent with the begin are refused, since the chunks are their only way in and
    // take_quality_upload later overwrites rgba with the collected bytes.
    if (request.schema != 1 || request.algorithm != kQualityContract || !request.rgba.empty())
        return fail("Unsupported quality upload contract");
    PendingUpload upload = new_pending_upload(*pixels * 4, now, true);
    // Kept type-erased until the finish, where take_quality_upload casts it back; the stored type
    // must stay exactly QualityRequest or that cast yields null.
    upload.declaration = std::move(request);
    return list_pending_upload(jobs, uploads, sweep, job_id, std::move(upload), now, kMaxFilledJobsForQualityBegin,
                               "Native quality job limit or duplicate ID");
}

std::expected<void, std::string> append_quality_chunk(FilledJobs& jobs, QualityUploads& uploads, std::uint64_t job_id,
                                                      std::uint64_t offset, std::string_view chunk,
                                                      MonotonicInstant now) {
    return with_listed_upload(
        jobs, uploads, job_id, {kUnknownQualityUpload, kQualityCancelled},
        [&](PendingUpload& upload) {
            return append_upload_chunk(upload, offset, chunk, now,
                                       {kQualityUploadExpired, "Invalid quality upload offset/chunk",
                                        "Quality upload exceeds declared dimensions"});
        });
}

std::expected<void, std::string> abort_quality_upload(FilledJobs& jobs, QualityUploads& uploads, std::uint64_t job_id) {
    // The page ends every check, and cancels every active one, through this call under the id it
    // chose: whatever job is listed there ends with it. The two registries are taken one after
    // the other, never together.
    {
        auto jobs_guard = jobs.mutex.lock();
        if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
        if (auto listed = jobs.jobs.find(job_id); listed != jobs.jobs.end()) {
            // Raised before the entry is erased: once the job is unlisted, its flag can no longer
            // be found here by the id.
            raise_cancel_flag(listed->second);
            jobs.jobs.erase(listed);
        }
    }
    // An error from this lock comes after the job was flagged and unlisted, so those effects
    // remain. Erasing an id that is not present does nothing, which lets an abort be repeated.
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    uploads.uploads.erase(job_id);
    return {};
}

std::expected<TakenQualityUpload, std::string> take_quality_upload(FilledJobs& jobs, QualityUploads& uploads,
                                                                   std::uint64_t job_id, MonotonicInstant now) {
    // Declared outside the block so that it outlives the guard. The lock is released before
    // check_taken_upload turns to the jobs, because holding it there would reverse the lock order.
    PendingUpload upload;
    {
        auto guard = uploads.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto pending = uploads.uploads.find(job_id);
        if (pending == uploads.uploads.end()) return fail(kUnknownQualityUpload);
        upload = std::move(pending->second);
        // Gone from the registry before it is checked: an upload that proves incomplete or expired
        // is not put back, and a second finish under the id finds nothing.
        uploads.uploads.erase(pending);
    }
    if (auto checked = check_taken_upload(jobs, job_id, upload, now,
                                          {kQualityUploadExpired, "Incomplete quality upload", kQualityCancelled});
        !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto* request = std::any_cast<QualityRequest>(&upload.declaration);
    if (request == nullptr) return fail(kUnknownQualityUpload);
    TakenQualityUpload taken{std::move(*request), std::move(upload.cancel)};
    taken.request.rgba = std::move(upload.bytes);
    return taken;
}

std::expected<json, std::string> run_quality_check70z(QualityRequest request, const CancelFlag& cancel) {
    if (request.schema != 1 || request.algorithm != kQualityContract) return fail("Unsupported quality contract");
    auto pixels = preview_pixels(request.width, request.height);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    // Four bytes per pixel, so a 2 by 3 preview needs exactly 24.
    if (request.rgba.size() != *pixels * 4) return fail("Invalid quality RGBA length");
    if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));

    // Lives until the program ends, so options can be a plain reference whether or not the request
    // carries any.
    static const json kNull = nullptr;
    const json& options = request.options ? *request.options : kNull;
    auto physical = read_quality_physical(options);
    if (!physical) return std::unexpected(std::move(physical.error()));

    SourcePreparationRequest prep;
    prep.preparation = std::string(kFilledMaskTag);
    prep.schema = 1;
    prep.job_id = 1;
    prep.trace = false;
    prep.width = request.width;
    prep.height = request.height;
    std::pair<std::string_view, double*> sensitivity[] = {{"threshold", &prep.settings.threshold},
                                                          {"brightness", &prep.settings.brightness},
                                                          {"contrast", &prep.settings.contrast},
                                                          {"white", &prep.settings.white}};
    // Stops at the first setting that cannot be read, so with several bad ones the order of the
    // table decides which refusal is answered.
    for (auto& [key, target] : sensitivity) {
        auto v = read_quality_number(options, key);
        if (!v) return std::unexpected(std::move(v.error()));
        *target = *v;
    }
    auto ignore_white = read_flag_option(options, "ignoreWhite");
    if (!ignore_white) return fail("Invalid quality background policy");
    auto invert = read_flag_option(options, "invert");
    if (!invert) return fail("Invalid quality inversion");
    const auto mode = options.find("mode");
    if (mode == options.end() || !mode->is_string()) return fail("Invalid quality mode");
    prep.settings.ignore_white = *ignore_white;
    prep.settings.invert = *invert;
    // Fixed at zero whatever the options hold, as are the two spacings below; none of the four is
    // read from the project.
    prep.settings.min_feature = 0;
    prep.settings.detail = 0;
    prep.mode = mode->get<std::string>();
    prep.physical.width = physical->width;
    prep.physical.height = physical->height;
    prep.physical.diameter = physical->diameter;
    prep.physical.hole_extra = physical->hole_extra;
    prep.physical.gap = physical->gap;
    prep.physical.density = physical->density;
    prep.physical.space_x = 0;
    prep.physical.space_y = 0;

    // Only the stencil foreground policy turns the artwork foreground off.
    bool artwork = true;
    // Any other shape of config, whether null, not an object or with a policy that is not a
    // string, keeps artwork on and is not an error.
    if (request.config && request.config->is_object()) {
        const auto policy = request.config->find("foreground70d");
        if (policy != request.config->end() && policy->is_string() && policy->get_ref<const std::string&>() == "stencil")
            artwork = false;
    }
    // Only the pixels move. options still refers to the request's data and is needed for the
    // measurements, while from here on the pixels are read through prep.
    prep.rgba = std::move(request.rgba);
    auto source = prepare_quality_source70y(prep, artwork, cancel);
    if (!source) return std::unexpected(std::move(source.error()));
    const QualityPreview preview{prep.rgba, source->mask, source->distance, static_cast<std::size_t>(request.width),
                                 static_cast<std::size_t>(request.height)};
    return measure_quality_preview(preview, *physical, options, cancel);
}

json quality_finish_reply(std::uint64_t job_id, double native_ms, json result) {
    return json{{"schema", 1},
                {"jobId", job_id},
                {"algorithm", std::string(kQualityContract)},
                {"nativeMS", finite_or_null(native_ms)},
                {"result", std::move(result)}};
}

}  // namespace corv
