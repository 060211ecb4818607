#pragma once
// The source request: one raster with the image settings and the physical design it is prepared
// for, its validation before any preparation, and the quantities every preparation derives from it.
// The JSON readers of these records stand with the project's other request readers.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.hpp"
#include "common/upload_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/project_formats.hpp"

namespace corv {

// "struct Settings with 8 elements"; every member required.
struct SourceSettings {
    double threshold = 0;
    double brightness = 0;
    double contrast = 0;
    double white = 0;
    bool ignore_white = false;
    bool invert = false;
    double min_feature = 0;
    double detail = 0;
};

// "struct Request with 10 elements".
struct SourcePreparationRequest {
    std::uint32_t schema = 0;
    std::uint64_t job_id = 0;
    std::string preparation;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    ByteBuffer rgba;  // 4 bytes a pixel, top row first
    PhysicalSettings physical;       // the spaced shape: size is not part of it
    SourceSettings settings;
    std::string mode;
    bool trace = false;
};
using SourceRequest = SourcePreparationRequest;

inline constexpr std::uint64_t kSourcePixelLimit = 4'000'000;

// "Native source dimensions overflow", "Unsupported native source contract/dimensions/mode",
// "Unsupported native source settings", in that order of checks.
std::expected<void, std::string> validate_source70y_request(const SourcePreparationRequest& r);

// Only the value ranges of the settings and of the physical design (the last check above).
bool source_values_in_range(const PhysicalSettings& p, const SourceSettings& s) noexcept;
// The six physical values a preparation reads (not the two spacing values).
bool source_physical_in_range(const PhysicalSettings& p) noexcept;

// The members of a declaration that decide whether it may be uploaded; views the request's texts.
SourceUploadContract source_upload_contract(const SourcePreparationRequest& r) noexcept;

// The source request an upload was declared with, its pixels now the received bytes, and the
// upload's reader into `reader` when one is asked for: the finish's own refusals (stale,
// incomplete), `undeclared` when the upload was declared with anything but a source request.
std::expected<SourcePreparationRequest, std::string> finished_source_request(
    PendingUpload&& upload, MonotonicInstant now, std::string_view undeclared,
    std::shared_ptr<UploadPieceReader>* reader = nullptr);

// Pixels per millimetre: the smaller of the two axes.
double source_pixels_per_mm(std::uint64_t width, std::uint64_t height, const PhysicalSettings& p) noexcept;
// (diameter + hole allowance) / 2, millimetres.
double source_hole_radius(const PhysicalSettings& p) noexcept;
// (diameter + hole allowance + gap) / sqrt(density / 100), millimetres.
double source_pitch(const PhysicalSettings& p) noexcept;
// How far inside the edge the outline is traced, in pixels; never below 0.51.
double source_trace_level(double detail, double pixels_per_mm, double hole_radius) noexcept;

}  // namespace corv
