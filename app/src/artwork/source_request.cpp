/*
 * Checks a source preparation request and derives the scale and lengths that follow from it.
 * validate_source70y_request tests size, contract and value ranges in that order and stops at the
 * first failure; the range helpers can also be called alone. finished_source_request turns a
 * completed upload back into the request it was declared with and gives it the received bytes as
 * pixels. The arithmetic at the end checks nothing itself and divides by the physical width,
 * height and density, so it relies on values that have passed the ranges.
 */
#include "artwork/source_request.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <cmath>
#include <utility>

#include "common/failure.hpp"
#include "common/finite_range.hpp"

namespace corv {

namespace {

bool frame_side_ok(double v) noexcept { return std::isfinite(v) && v > 0 && v <= 600; }

constexpr std::array<std::string_view, 4> kModes = {"silhouette", "outline", "contour", "fill"};

}  // namespace

bool source_physical_in_range(const PhysicalSettings& p) noexcept {
    return frame_side_ok(p.width) && frame_side_ok(p.height) && finite_within(p.diameter, 0.8, 12) &&
           finite_within(p.hole_extra, 0, 2) && finite_within(p.gap, 0.1, 10) && finite_within(p.density, 10, 100);
}

bool source_values_in_range(const PhysicalSettings& p, const SourceSettings& s) noexcept {
    return source_physical_in_range(p) && finite_within(p.space_x, 0, 10) && finite_within(p.space_y, 0, 10) &&
           finite_within(s.threshold, 0, 255) && finite_within(s.brightness, -100, 100) && finite_within(s.contrast, -100, 100) &&
           finite_within(s.white, 0, 255) && finite_within(s.min_feature, 0, 20) && finite_within(s.detail, 0, 100);
}

std::expected<void, std::string> validate_source70y_request(const SourcePreparationRequest& r) {
    std::uint64_t pixels = 0;
    // Both sides come straight from the request, so without this test a wrapped product could look
    // like a small image and pass the limit below.
    if (__builtin_mul_overflow(r.width, r.height, &pixels)) {
        return std::unexpected(std::string("Native source dimensions overflow"));
    }
    bool mode_known = false;
    for (const auto m : kModes) mode_known = mode_known || r.mode == m;
    // pixels <= 4,000,000 is checked first, so pixels * 4 cannot overflow where it is compared.
    if (r.schema != 1 || r.preparation != kSourcePreparation || r.width == 0 || r.height == 0 ||
        pixels > kSourcePixelLimit || r.rgba.size() != pixels * 4 || !mode_known) {
        return std::unexpected(std::string("Unsupported native source contract/dimensions/mode"));
    }
    if (!source_values_in_range(r.physical, r.settings)) {
        return std::unexpected(std::string("Unsupported native source settings"));
    }
    return {};
}

SourceUploadContract source_upload_contract(const SourcePreparationRequest& r) noexcept {
    SourceUploadContract c;
    c.schema = r.schema;
    c.preparation = r.preparation;
    c.width = r.width;
    c.height = r.height;
    c.rgba_size = r.rgba.size();
    c.trace = r.trace;
    return c;
}

std::expected<SourcePreparationRequest, std::string> finished_source_request(
    PendingUpload&& upload, MonotonicInstant now, std::string_view undeclared,
    std::shared_ptr<UploadPieceReader>* reader) {
    auto finished = finish_native_upload(std::move(upload), now);
    if (!finished) return std::unexpected(std::move(finished.error()));
    // The pointer form of any_cast gives null for another type instead of throwing. The pointer
    // leads into finished->declaration, so finished must live until the request has been moved
    // out.
    auto* request = std::any_cast<SourcePreparationRequest>(&finished->declaration);
    if (request == nullptr) return fail(undeclared);
    request->rgba = std::move(finished->bytes);
    if (reader != nullptr) *reader = std::move(finished->reader);
    return std::move(*request);
}

double source_pixels_per_mm(std::uint64_t width, std::uint64_t height, const PhysicalSettings& p) noexcept {
    // The tighter axis decides: 1000 by 500 pixels over 100 by 100 mm give 10 and 5, so the result
    // is 5.
    return std::min(static_cast<double>(width) / p.width, static_cast<double>(height) / p.height);
}

double source_hole_radius(const PhysicalSettings& p) noexcept { return (p.diameter + p.hole_extra) / 2; }

double source_pitch(const PhysicalSettings& p) noexcept {
    // Density acts through its square root: 3 + 0.2 + 0.3 gives 3.5 mm at density 100 and 7 mm at
    // density 25.
    return (p.diameter + p.hole_extra + p.gap) / std::sqrt(p.density / 100);
}

double source_trace_level(double detail, double pixels_per_mm, double hole_radius) noexcept {
    // Detail 0 to 100 becomes a share of 0.3 to 1 of the hole radius in pixels: detail 50 gives
    // 0.65, which at 10 pixels per mm and a 1.5 mm radius makes 9.75.
    const double level = (detail / 100 * 0.7 + 0.3) * pixels_per_mm * hole_radius;
    // A product that is not a number falls back to the floor too.
    return level > 0.51 ? level : 0.51;
}

}  // namespace corv
