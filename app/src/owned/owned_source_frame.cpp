#include "owned/owned_source_frame.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/project_formats.hpp"
#include "project/source_settings.hpp"

namespace corv {
namespace {

// 1000 x shorter / longer, multiplied before dividing as the page's raster does, so that both
// round the same double.
std::uint64_t proportional_side(double shorter, double longer) noexcept {
    const double pixels = std::round(1000.0 * shorter / longer);  // half away from zero
    if (!(pixels >= 1.0)) return 1;                        // zero, negative, NaN
    if (pixels >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pixels);
}

}  // namespace

OwnedSourceFrame owned_source_frame(double width_mm, double height_mm) noexcept {
    if (width_mm >= height_mm) return {kOwnedFrameLongSide, proportional_side(height_mm, width_mm)};
    return {proportional_side(width_mm, height_mm), kOwnedFrameLongSide};
}

nlohmann::json frame_source_request(std::uint64_t job, const OwnedSourceFrame& frame, const nlohmann::json& options,
                                    bool trace) {
    using nlohmann::json;
    return {
        {"schema", 1},
        {"jobId", job},
        {"preparation", kSourcePreparation},
        {"width", frame.width},
        {"height", frame.height},
        {"rgba", json::array()},
        {"physical",
         copied_members(options, {"width", "height", "diameter", "holeExtra", "gap", "density", "spaceX", "spaceY"})},
        {"settings", copied_members(options, {"threshold", "brightness", "contrast", "white", "ignoreWhite", "invert",
                                              "minFeature", "detail"})},
        {"mode", member_or_null(options, "mode")},
        {"trace", trace},
    };
}

std::expected<PendingUpload, std::string> begin_frame_upload(std::uint64_t job, const OwnedSourceFrame& frame,
                                                             const nlohmann::json& options, bool trace,
                                                             std::string_view unsupported, MonotonicInstant now) {
    auto request = read_source_preparation_request(frame_source_request(job, frame, options, trace));
    if (!request) return fail(unsupported);
    // The upload is the same whether or not the preparation traces; the page's own source uploads are
    // the ones that may not ask for a trace.
    SourceUploadContract contract = source_upload_contract(*request);
    contract.trace = false;
    auto upload = begin_source_upload70y(contract, {}, now);
    // Each alternative returned on its own: clang cannot decide whether the whole expected converts
    // (its payload's std::any takes anything), so `return upload;` builds with g++ alone.
    if (!upload) return std::unexpected(std::move(upload.error()));
    upload->declaration = std::move(*request);  // only now: the contract views the request's texts
    return std::move(*upload);
}

std::expected<SourcePreparationRequest, std::string> finish_frame_upload(std::optional<PendingUpload>& upload,
                                                                         std::string_view missing,
                                                                         MonotonicInstant now) {
    if (!upload) return fail(missing);
    PendingUpload taken = std::move(*upload);
    upload.reset();  // taken even when finishing fails
    return finished_source_request(std::move(taken), now, missing);
}

}  // namespace corv
