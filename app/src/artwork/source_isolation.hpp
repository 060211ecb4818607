#pragma once
// Bounded source component isolation: finds the stones of a generated layout that have no other
// stone within 1.85 pitches and decides which of them stay. Without the exact check every such
// stone is dropped; with it, each is kept only when the source image carries a small, coherent,
// enclosed patch under its whole cutting hole (isolation_support_check.hpp). Runs on the calling
// job's thread; the cancel flag is the only thing shared with other threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/isolation_filters.hpp"
#include "color/oklab.hpp"
#include "common/geometry_indexes.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kIsolationContract = "bounded-source-component-70e-v2";
inline constexpr std::string_view kLegacyByteProfile = "v8-legacy-byte-v1";
inline constexpr std::string_view kRoundedByteProfile = "v8-rounded-byte-v1";

inline constexpr std::uint64_t kMaxIsolationPixels = 4'000'000;
inline constexpr std::size_t kMaxIsolationSeeds = 100'000;
inline constexpr std::size_t kMaxIsolationColors = 100'000;
inline constexpr double kMaxIsolationCoordinate = 1200.0;
inline constexpr std::uint64_t kIsolationWorkLimit = 10'000'000;
inline constexpr std::size_t kMaxExaminedIsolatedSeeds = 64;
inline constexpr std::uint64_t kIsolationVisitLimit = 100'000;
// A computed colour enters the table only while it holds at most this many entries.
inline constexpr std::size_t kColorTableStoreLimit = 8'191;

inline constexpr std::string_view kIsolationCancelledText = "Native isolation cancelled";
inline constexpr std::string_view kIsolationBudgetText = "Native isolation work budget exceeded";
inline constexpr std::string_view kInvalidIsolationPointText = "Invalid isolation point";
inline constexpr std::string_view kColorMissingPrefix = "Prepared source color missing: ";

// An explicit pixel colour: Oklab components and the packed 0xRRGGBB it stands for.
struct PreparedSourceColor {
    double l = 0;
    double a = 0;
    double b = 0;
    std::uint32_t rgb = 0;
};

// In-memory only. The spans must outlive the call.
struct IsolationRequest {
    std::uint32_t version = 0;
    std::string contract;
    std::uint64_t width = 0;   // pixels
    std::uint64_t height = 0;  // pixels
    std::span<const std::uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
    std::span<const std::uint8_t> mask;  // one byte per pixel, 0 or 1
    std::span<const nlohmann::json> seeds;  // the layout's stone objects, `x` and `y` in mm
    std::vector<PreparedSourceColor> colors;
    std::optional<std::string> source_math_profile;
    double width_mm = 0;
    double height_mm = 0;
    double diameter = 0;      // mm
    double allowance_mm = 0;  // hole allowance
    double gap = 0;           // mm
    double density = 0;       // percent
    double white = 0;         // background level on the 0..255 channel scale
    bool exact_check = false;
};

// Values derived once per call.
struct IsolationGeometry {
    double pitch = 0;        // mm
    double hole_radius = 0;  // mm
    double hole_mm = 0;      // hole diameter
    double hole_area = 0;    // mm^2
    double px_w = 0;         // mm per pixel, horizontally
    double px_h = 0;         // mm per pixel, vertically
};

// Seed indices bucketed in square cells of side `pitch`; each cell keeps its indices in insertion
// order. Cells are kept sorted by row, then column, so a query finds each row of cells it covers
// with one binary search.
struct SeedGrid {
    double pitch = 1;
    std::vector<CellKey> cells;        // one per entry, ascending by (row, column)
    std::vector<std::size_t> indices;  // the entry's seed index
};

SeedGrid build_seed_grid(std::span<const IsolationPoint> seeds, std::span<const std::size_t> indices, double pitch);
// Replaces `out` with the indices of the (2k+1)^2 cells around (x, y), k = ceil(radius / pitch),
// rows of cells top to bottom, cells left to right.
void query_seed_grid(const SeedGrid& grid, double x, double y, double radius, std::vector<std::size_t>& out);

// One call's cancel flag and work counter.
struct IsolationBudget {
    CancelFlag cancel;
    std::uint64_t work = 1;
};
// Counts one unit of work: "Native isolation cancelled" when the flag is set, else "Native
// isolation work budget exceeded" once the counter passes 10,000,000.
std::expected<void, std::string> tick_isolation_budget(IsolationBudget& budget);

// (x, y) of a stone object, or "Invalid isolation point": both members must be finite numbers of
// magnitude at most 1200.
std::expected<IsolationPoint, std::string> read_isolation_point(const nlohmann::json& value);

std::uint32_t packed_rgb_at(std::span<const std::uint8_t> rgba, std::size_t pixel);

// Colours of one call: the explicit ones first, then computed ones while there is room.
struct PixelColorTable {
    std::unordered_map<std::uint32_t, Oklab> colors;
};

// The pixel's Oklab colour from the table, or computed under the request's profile, or "Prepared
// source color missing: " and the packed RGB in decimal when there is neither.
std::expected<Oklab, std::string> isolation_pixel_oklab(PixelColorTable& table, const IsolationRequest& request,
                                                        std::size_t pixel);

// The Oklab colour of three bytes as the two byte profiles compute it: sRGB decoding by table,
// then the correctly rounded cube root (rounded) or the polynomial one.
Oklab isolation_bytes_oklab(std::uint8_t r, std::uint8_t g, std::uint8_t b, bool rounded);

// The result object {metrics, points, retainedIds}, or one failure sentence.
std::expected<nlohmann::json, std::string> isolate_source_component70e(const IsolationRequest& request,
                                                                       const CancelFlag& cancel);

}  // namespace corv
