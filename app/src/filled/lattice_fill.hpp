#pragma once
// The filled layout engine's entry: checks a request against every limit, lays a slightly widened
// hexagonal lattice inside the area, relaxes it, separates and accepts the stones, fills gaps, evens out
// the neighbour spacing and repairs pockets. Returns the stone centres with a report, or one sentence.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/project_formats.hpp"

#include "filled/fill_context.hpp"

namespace corv {

inline constexpr const char* kFilledKernel = "integrated-packed70w-v1";
inline constexpr const char* kFilledAreaTag = "inherited70j-area-v1";
inline constexpr std::uint64_t kFilledJobIdLimit = 9'007'199'254'740'992ull;  // 2^53, refused
inline constexpr double kFilledCellLimit = 240000.0;
inline constexpr std::size_t kFilledRingLimit = 4096;
inline constexpr std::uint64_t kFilledPointLimit = 200'000;
inline constexpr std::uint64_t kFilledRingPointProductLimit = 8'000'000;
inline constexpr double kFilledCoordinateLimit = 1200.0;
inline constexpr std::uint64_t kFilledPlanePixelLimit = 4'000'000;
inline constexpr std::uint8_t kFilledPlaneLabelLimit = 32;
inline constexpr std::size_t kFilledSeedLimit = 100'000;
inline constexpr std::size_t kFilledStoneLimit = 50'000;

inline constexpr const char* kFilledContractRefused =
    "Unsupported native Filled contract or method; no implicit method substitution";
inline constexpr const char* kFilledPhysicalRefused = "Unsupported native Filled physical settings";
inline constexpr const char* kFilledSpacingRefused =
    "Native Filled requires normalized minimum spacing; it does not silently clamp";
inline constexpr const char* kFilledGridRefused = "Design exceeds existing candidate-grid limit";
inline constexpr const char* kFilledContoursRefused = "Invalid or excessive prepared contours";
inline constexpr const char* kFilledPlaneRefused = "Invalid source-region plane";
inline constexpr const char* kFilledPitchRefused = "Unsupported non-finite or underflowed physical pitch/radius";
inline constexpr const char* kFilledSeedsExceeded = "Native seed budget exceeded";
inline constexpr const char* kFilledTooManyStones = "Too many stones; existing 50000-stone limit";

struct FilledRequest : FramePhysical {
    std::uint32_t contract_version = 1;
    std::string kernel = kFilledKernel;
    std::string area = kFilledAreaTag;
    std::string mask = std::string(kFilledMaskTag);
    std::string method = "fill";
    std::vector<PlaneRing> contours;
    std::optional<SourceRegionPlane> plane;
    std::uint64_t job_id = 0;
    bool trace = false;
};

struct TraceSnapshot {
    std::string name;
    std::vector<PlanePoint> points;
};

// Written by its caller as a JSON object whose keys follow the field order.
struct FilledResult {
    std::uint32_t schema = 1;
    std::uint64_t job_id = 0;
    std::string kernel = kFilledKernel;
    std::vector<PlanePoint> points;
    std::uint64_t candidate_tests = 0;
    std::uint64_t relaxations = 0;
    std::uint64_t repair_added = 0;
    nlohmann::json cleanup;
    double native_ms = 0.0;
    std::vector<TraceSnapshot> trace;
};

// The smallest gap a hole of this diameter allows: 10 % of it, at least 0.508 mm, up to the next 0.01.
double minimum_filled_gap(double hole);

// True when some listed index i has a squared distance to point strictly below t; list order, first hit.
bool any_stone_within(const std::vector<std::uint64_t>& indices, const std::vector<PlanePoint>& positions,
                      PlanePoint point, double t);

// What a generation cost, for measurements: the work counter at the end and the milliseconds of
// each stage in order (lattice, relaxation, separation and acceptance, gap pass, relaxation,
// separation and acceptance, neighbour spacing, pocket repair).
struct FilledRunStats {
    std::uint64_t work = 0;
    std::vector<double> stage_ms;
    std::vector<std::uint64_t> stage_work;  // the counter after each stage
};

// cancel may be null. processors is what the threaded stages may use (the reported count by default).
std::expected<FilledResult, std::string> generate_filled_v3(const FilledRequest& request,
                                                            std::shared_ptr<std::atomic<bool>> cancel,
                                                            std::size_t processors, FilledRunStats* stats = nullptr);
std::expected<FilledResult, std::string> generate_filled_v3(const FilledRequest& request,
                                                            std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace corv
