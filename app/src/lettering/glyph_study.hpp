#pragma once
// The glyph study: rendered lettering looked at the way a stone setter would. The page's alpha
// raster is resampled onto a millimetre grid of the design frame, thinned to a one-pixel skeleton,
// and measured with chamfer distance fields (stroke widths, enclosed counters). Eight stone layouts
// are then built for the same ink, four hexagonal grids in different phases and four seeded from
// the centre lines in four sweep orders, and each of them, and the layout the page already has, is
// scored by how well it covers the skeleton, the stroke ends and the ink.
//
// Grid pixel (c, row) stands for (c × pixelXMM, row × pixelYMM); a point falls on the pixel
// ⌊gridW × x / width + 0.5⌋, ⌊gridH × y / height + 0.5⌋. The grid's border is always background.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"
#include "common/job_registry.hpp"
#include "lettering/lettering_records.hpp"
#include "lettering/work_budget.hpp"

namespace corv {

inline constexpr std::string_view kGlyphStudyAlgorithm = "glyph66-study-v1";
inline constexpr WorkBudgetKind kGlyphStudyBudget{100'000'000, "Native glyph study cancelled",
                                                  "Native glyph study work limit"};
inline constexpr std::uint32_t kGlyphThinningPassLimit = 128;

// One skeleton pixel: position (mm), its count of skeleton neighbours, the local stroke width.
struct SkeletonPoint {
    double x = 0;
    double y = 0;
    double stroke_width_mm = 0;
    std::uint32_t degree = 0;
};

struct GlyphCounter {
    double x = 0;
    double y = 0;
    double area_mm2 = 0;
    double inradius_mm = 0;
};

struct CandidateMetrics {
    double skeleton_coverage = 1;
    double terminal_coverage = 1;
    double ink_coverage = 1;
    std::uint64_t skeleton_samples = 0;
    std::uint64_t missing_samples = 0;
    std::vector<SkeletonPoint> missing;  // at most 80, sampled evenly from the first
    double score = 0;
};

struct GlyphCandidate {
    std::string method;
    std::vector<PlanePoint> points;
    CandidateMetrics metrics;
};

struct GlyphStudyContext {
    std::vector<std::uint8_t> mask;  // 1 for ink, grid_w × grid_h
    std::vector<SkeletonPoint> skeleton;
    std::uint64_t grid_w = 0;
    std::uint64_t grid_h = 0;
    double frame_width = 0;
    double frame_height = 0;
    double pixel_x = 0;
    double pixel_y = 0;
    double r = 0;  // hole radius
    double p = 0;  // pitch
    double s = 0;  // placement spacing
};

// The study's findings. `alternatives` lists grid phases 0..3, then centre lines 0..3; `best`
// indexes it.
struct GlyphStudy {
    std::vector<GlyphCandidate> alternatives;
    std::size_t best = 0;
    CandidateMetrics baseline;
    std::vector<SkeletonPoint> skeleton;
    std::vector<GlyphCounter> counters;
    std::uint64_t grid_w = 0;
    std::uint64_t grid_h = 0;
    double pixel_x = 0;
    double pixel_y = 0;
    std::uint32_t iterations = 0;
    bool iteration_limit_reached = false;
    double elapsed_ms = 0;
};

// One unit of study work (cancel first, then the charge limit and the time limit).
std::expected<void, std::string> charge_glyph_study_work(WorkBudget& budget);

// The contract check of a request, without the work charge.
bool glyph_study_request_in_contract(const GlyphStudyRequest& request);

struct GlyphGrid {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
// The grid of a frame (mm), or "Unsupported glyph resampling dimensions".
std::expected<GlyphGrid, std::string> glyph_study_grid(double frame_width, double frame_height);

struct GlyphThinning {
    std::vector<std::uint8_t> pixels;
    std::uint32_t iterations = 0;  // passes that removed pixels
    bool limit_reached = false;
};
// Zhang–Suen passes over the shared sub-pass test until a pass clears nothing or 128 passes have
// cleared pixels. The budget is charged once per row of every sub-pass.
std::expected<GlyphThinning, std::string> thin_glyph_mask(std::span<const std::uint8_t> mask, std::uint64_t grid_w,
                                                          std::uint64_t grid_h, WorkBudget& budget);

// Pixels distance to the nearest unset pixel (set pixels start at 10,000), interior only.
std::expected<std::vector<float>, std::string> chamfer_distance_field(std::span<const std::uint8_t> mask,
                                                                      std::uint64_t grid_w, std::uint64_t grid_h,
                                                                      WorkBudget& budget);

// The skeleton in the order a centre-line candidate offers it: stroke ends and isolated points,
// then junctions, then stroke points; within a class by the sweep of `phase` (y up, y down, x up,
// x down), then by the other coordinate ascending. Stable; a tie needs a difference of exactly 0.
std::vector<SkeletonPoint> order_centerline_nodes(std::span<const SkeletonPoint> skeleton, std::uint32_t phase);

// The acceptance step of placement: rounded to 0.0001 mm, inside the frame by a hole radius, on an
// ink pixel and no accepted point strictly closer than s. Appends and files the point when accepted.
bool try_place_candidate(const GlyphStudyContext& context, double x, double y, std::vector<PlanePoint>& accepted,
                         SpatialHash& index);
std::expected<std::vector<PlanePoint>, std::string> place_candidate_stones(const GlyphStudyContext& context,
                                                                           std::span<const PlanePoint> points,
                                                                           bool fill, WorkBudget& budget);
std::expected<CandidateMetrics, std::string> score_candidate(const GlyphStudyContext& context,
                                                             std::span<const PlanePoint> points, WorkBudget& budget);
// The first candidate, replaced only by a later one scoring more than 1e-9 above the best so far.
std::size_t choose_glyph_candidate(std::span<const GlyphCandidate> candidates);
// Which uncovered points the metrics list: step max(1, ⌊n / 80⌋) from the first, at most 80.
std::vector<std::size_t> sample_missing_points(std::size_t uncovered);

// The study itself, or the first failing step's sentence.
std::expected<GlyphStudy, std::string> run_glyph_study(const GlyphStudyRequest& request, const CancelFlag& cancel);
// The study as the command and the page read it.
std::expected<nlohmann::json, std::string> study_glyphs(const GlyphStudyRequest& request, const CancelFlag& cancel);

nlohmann::json write_glyph_study(const GlyphStudy& study);
nlohmann::json write_glyph_counters(std::span<const GlyphCounter> counters);
nlohmann::json write_mask_info(const GlyphStudy& study);
nlohmann::json write_candidate_metrics(const CandidateMetrics& metrics, bool with_missing = true);
nlohmann::json summarize_candidates(std::span<const GlyphCandidate> candidates);
// A skeleton node as the study writes it: {x, y, degree, strokeWidthMM}.
nlohmann::json read_fit_candidates(const SkeletonPoint& point);
nlohmann::json write_plane_points(std::span<const PlanePoint> points);

}  // namespace corv
