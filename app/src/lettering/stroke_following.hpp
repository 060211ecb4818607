#pragma once
// Stroke following: stones laid singly along the centre lines of thin lettering and line art
// instead of filling the shapes. The mask is thinned to a one-pixel skeleton, the skeleton traced
// into centre-line paths, and every path walked at a fixed spacing in four phase offsets; the phase
// that covers the centre lines best while putting the least of each hole outside the ink is kept.
// The main form then adds a stone for each detached dot, proves the layout with the exact
// clearance check and attaches the thin-line diagnostic; the reduced form used by the local detail
// repair stops after the phase choice and the exact check.
//
// Kept paths are walked longest first (ties in extraction order); the phase summaries are listed by
// descending score, ties by ascending phase.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


#include "artwork/local_detail.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json.hpp"  // the phase records hold their metrics by value
#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "lettering/stroke_geometry.hpp"

namespace corv {

inline constexpr std::string_view kStrokeMainAlgorithm = "70f-center-only-four-phase+70g-v1";
inline constexpr double kDefaultStrokeDetail = 65;
inline constexpr std::uint32_t kThinningPassLimit = 512;
inline constexpr std::size_t kSkeletonPixelLimit = 20'000;
inline constexpr std::uint64_t kStrokeSourcePixelLimit = 1'000'000;
inline constexpr double kStrokeInkLimit = 0.15;

// The page's request: `detail` may be left out (array form: seven values) or null.
struct StrokeRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> mask;  // row-major; the decoder takes 0..255, the engine 0 or 1
    PhysicalSettings physical;       // with spaceX and spaceY
    std::string size;
    std::optional<double> detail;
};

std::expected<StrokeRequest, std::string> read_stroke_request(const nlohmann::json& v, RepeatCursor at = {});

// The same request over a mask held elsewhere.
struct StrokeSource {
    std::uint32_t schema = 0;
    std::string_view algorithm;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::span<const std::uint8_t> mask;
    PhysicalSettings physical;
    std::string_view size;
    std::optional<double> detail;
};

// The main reply {alternatives, algorithm, centerPoints, components, diagnostic, dots, metrics,
// nativeMs, phase, points, schema} or the reduced one {algorithm, metrics, nativeMs, phase, points,
// schema}, chosen by the request's algorithm; or the first failing step's sentence.
std::expected<nlohmann::json, std::string> generate_stroke_centers(const StrokeRequest& request,
                                                                   const CancelFlag& cancel);
std::expected<nlohmann::json, std::string> generate_stroke_centers(const StrokeSource& source,
                                                                   const CancelFlag& cancel);
// The local detail repair's generator.
std::expected<nlohmann::json, std::string> generate_local_stroke_centers(const StrokeCenterRequest& request,
                                                                         const CancelFlag& cancel);

// ---- the steps, in the order the engine runs them ----

// The validation sentences, in their order; passes when the request may be laid.
std::expected<void, std::string> validate_stroke_source(const StrokeSource& source);

struct ThinnedMask {
    std::vector<std::uint8_t> pixels;
    std::uint32_t passes = 0;  // including the last one, which changed nothing
};
// Two-sub-iteration thinning to convergence; a raster 2 pixels wide or high comes back as it is
// after one pass. Fails when pass `pass_limit` still cleared pixels.
std::expected<ThinnedMask, std::string> thin_stroke_mask(std::span<const std::uint8_t> mask, std::uint64_t width,
                                                         std::uint64_t height, WorkBudget& budget,
                                                         std::uint32_t pass_limit = kThinningPassLimit);

// Indices of the set pixels, raster order; more than kSkeletonPixelLimit fails.
std::expected<std::vector<std::uint64_t>, std::string> list_skeleton_pixels(std::span<const std::uint8_t> thinned);

struct CenterlinePath {
    std::vector<PlanePoint> points;  // pixel centres, mm, in walk order
    std::vector<double> cumulative;  // arc length at each point, first 0
    std::uint64_t order = 0;         // discovery order among kept paths
    double length = 0;
};

struct CenterlineTrace {
    std::vector<CenterlinePath> paths;  // kept paths, longest first, ties in discovery order
    std::uint64_t omitted_short_chains = 0;
    std::vector<std::uint32_t> degree;  // per skeleton pixel, in the skeleton's order
};

std::expected<CenterlineTrace, std::string> trace_centerlines(std::span<const std::uint8_t> thinned,
                                                              std::span<const std::uint64_t> skeleton,
                                                              const StrokeGeometry& g, WorkBudget& budget);

PlanePoint point_at_arc_length(const CenterlinePath& path, double s);

// One candidate position of a phase: inside the frame by a hole radius, on ink, and no stone of
// `index` (cell = pitch) strictly closer than the clearance.
bool stroke_candidate_clear(const StrokeGeometry& g, std::span<const std::uint8_t> mask, const SpatialHash& index,
                            std::span<const PlanePoint> stones, const PlanePoint& p);
// A centre-line sample with a stone of `index` within the hole radius (distance <= r).
bool centerline_sample_covered(const StrokeGeometry& g, const SpatialHash& index, std::span<const PlanePoint> stones,
                               const PlanePoint& sample);

// The precision contract's "inspect" over the point objects, with the effective gap in force; a
// report that does not pass answers `refused`.
std::expected<void, std::string> prove_stroke_clearance(const nlohmann::json& points, const StrokeGeometry& g,
                                                        const PhysicalSettings& physical, const CancelFlag& cancel,
                                                        std::string_view refused);

struct PhaseAlternative {
    std::uint32_t phase = 0;
    std::uint64_t count = 0;
    double score = 0;
    nlohmann::json metrics;
};
// The outcome of the four phases: the alternatives in the reply's order, the chosen phase with its
// metrics and its stones in placement order.
struct StrokePhases {
    std::vector<PhaseAlternative> alternatives;
    std::uint32_t chosen = 0;
    nlohmann::json metrics;
    std::vector<PlanePoint> stones;
};
// Samples every kept path at pitch / 8, keeps the skeleton's isolated pixels that hold a whole
// hole, then walks the paths in four phase offsets and chooses.
std::expected<StrokePhases, std::string> walk_stroke_phases(std::span<const std::uint8_t> mask,
                                                            const StrokeGeometry& g, const CenterlineTrace& trace,
                                                            std::span<const std::uint64_t> skeleton,
                                                            WorkBudget& budget);

// Descending score (total order of doubles), then ascending phase.
void score_stroke_phase(std::vector<PhaseAlternative>& alternatives);
// The first phase whose score is strictly greater than every earlier one.
std::uint32_t choose_stroke_phase(std::span<const double> scores);

}  // namespace corv
