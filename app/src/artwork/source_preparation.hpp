#pragma once
// The entry points of source preparation: what each caller gets from a source request (masks,
// outline paths, distance fields, diagnostics), and the two threshold variants, "stencil" (the plain
// threshold) and "artwork" (35 levels more lenient). Each call is one blocking computation under the
// job's cancel flag, with a work budget of its own shared by all its stages.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artwork/source_masks.hpp"
#include "artwork/source_paths.hpp"
#include "artwork/source_request.hpp"
#include "common/job_registry.hpp"

namespace corv {

// Copies of intermediate results, kept only when the request asks for a trace.
struct PreparedDiagnostics {
    std::vector<std::uint8_t> initial;
    std::vector<std::uint8_t> before_small;
    std::vector<std::uint32_t> distance_bits;  // the distance field's floats as bit patterns
    std::vector<SourcePath> raw_paths;         // traced, before clamping, resampling and smoothing
};

struct PreparedVariant {
    std::vector<std::uint8_t> mask;
    std::vector<SourcePath> paths;                // smoothed, millimetres, longest first
    std::optional<std::vector<float>> distance;   // only in "contour" mode
    std::optional<PreparedDiagnostics> diagnostics;
    double level = 0;                             // tracing level, pixels
};

struct SourcePreparation {
    std::string preparation;
    PreparedVariant stencil;
    PreparedVariant artwork;
    std::uint64_t job_id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double native_ms = 0;
    std::uint32_t schema = 1;
};

struct SourcePreview {
    std::vector<std::uint8_t> mask;
    std::uint64_t job_id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double native_ms = 0;
    std::uint32_t schema = 1;
};

struct ColorSourcePreparation {
    PreparedVariant variant;
    double native_ms = 0;
};

struct QualitySource {
    std::vector<std::uint8_t> mask;
    std::vector<float> distance;
};

struct PreviewConfig {
    std::optional<std::string> foreground70d;
};

struct PreviewPolicy {
    double colors = 0;
    std::optional<std::string> foreground70d;
    bool independent_foreground = false;
    std::optional<PreviewConfig> config;
};

inline constexpr std::uint64_t kQualitySourcePixelLimit = 1'000'000;
inline constexpr std::size_t kPolicyTextLimit = 32;

// Both variants, stencil first, on one budget; masks, paths and level in every mode. `received`
// here and below: the reader of the source's upload, if any (see run_source70y_stages).
std::expected<SourcePreparation, std::string> prepare_source70y(const SourcePreparationRequest& request,
                                                                const CancelFlag& cancel,
                                                                UploadPieceReader* received = nullptr);

// Artwork (true) or stencil (false), or "Unsupported preview foreground policy".
std::expected<bool, std::string> check_preview_foreground_policy(const PreviewPolicy& policy);

// The mask of one variant only.
std::expected<SourcePreview, std::string> prepare_source_preview70y(const SourcePreparationRequest& request,
                                                                    bool artwork, const CancelFlag& cancel,
                                                                    UploadPieceReader* received = nullptr);

// One variant, kept as prepare_source70y keeps it, timed over the whole call.
std::expected<ColorSourcePreparation, std::string> prepare_color_source70y(const SourcePreparationRequest& request,
                                                                           bool artwork, const CancelFlag& cancel,
                                                                           UploadPieceReader* received = nullptr);

// Mask and distance field of a source of at most 1,000,000 pixels whose minimum feature is 0; its
// other settings and physical values are not bounded here.
std::expected<QualitySource, std::string> prepare_quality_source70y(const SourcePreparationRequest& request,
                                                                    bool artwork, const CancelFlag& cancel);

// The field the outline was traced from and the level it was traced at, in pixels: where the
// field reaches the level is inside the unsmoothed outline.
struct TracedInterior {
    std::vector<float> distance;
    double level = 0.0;
};

// Smoothed outline paths of a finished mask (non-zero foreground) for the design `physical`; with
// `interior`, the traced field and level are left there too.
std::expected<std::vector<SourcePath>, std::string> prepare_research_source70y(std::span<const std::uint8_t> mask,
                                                                               std::uint64_t width,
                                                                               std::uint64_t height,
                                                                               const PhysicalSettings& physical,
                                                                               double detail, const CancelFlag& cancel,
                                                                               TracedInterior* interior = nullptr);

}  // namespace corv
