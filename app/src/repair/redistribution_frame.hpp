#pragma once
// Count-preserving redistribution, the frame its two generations share: the request's checks, which
// selected stones may move, the sample and candidate tests, the coverage measures, the acceptance,
// the proposal and the validation of a stored proposal. These are the spacing tools'
// redistribution; they live beside the Smart Repair layer they read (settings, stone index, region
// test, protection reader, clearance test, assessment) and the proposal entry that calls them.
//
// Other names of the same things: the prepared context that redistribution reads is the Smart
// Repair settings record (`SmartRepairSettings`, also called the repair context); the stone index is
// `RepairContext`; the clearance test `stone_clears_neighbours` is `stone_clearance_neighbours`;
// `move_repair_stone` is `index_repair_moves`; the assessment `assess_for_redistribution` is
// `assess_repair_layout`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "common/json.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::string_view kRedistributeR15 = "redistribute-r15-v1";
inline constexpr std::string_view kRedistributeR16 = "redistribute-r16-v1";
inline constexpr std::size_t kMaxRedistributionStones = 50000;
inline constexpr std::size_t kMaxRedistributionRingPoints = 10000;
inline constexpr std::size_t kMinRedistributionSelection = 3;
inline constexpr std::size_t kMaxRedistributionSelection = 48;
inline constexpr double kMaxSelectionBoxPitches = 12.0;
inline constexpr double kBoundaryMarginPitches = 0.75;
inline constexpr std::size_t kMinRedistributionSamples = 9;
inline constexpr double kNearestSearchPitches = 2.0;
inline constexpr std::size_t kBoundaryCancelStride = 1024;
inline constexpr double kRedistributionPrecisionMovementMM = 0.001;

inline constexpr std::string_view kRedistributionInsufficientSentence =
    "Insufficient supported interior area for safe redistribution.";
inline constexpr std::string_view kRedistributionNotImprovedSentence =
    "No safe count-preserving improvement found. Try added stones, smaller stones or enlargement; original "
    "positions retained.";

// One redistribution call after its preconditions: the input, the selection and its box.
struct RedistributionFrame {
    std::span<const nlohmann::json> stones;
    const SmartRepairSettings* context = nullptr;
    nlohmann::json settings;                 // the run settings with "protectManual" true
    std::vector<std::uint64_t> selection;    // ascending
    nlohmann::json color;                    // of the lowest selected identity; null when absent
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    double pitch = 0;
    // The source rings, read at the first boundary scan.
    mutable std::optional<std::vector<PlaneRing>> rings;
};

// Preconditions A1 to A14, in order; the first failure is the result.
std::expected<RedistributionFrame, std::string> check_redistribution_request(std::span<const nlohmann::json> stones,
                                                                              const SmartRepairSettings& context,
                                                                              const nlohmann::json& settings);

// The source rings' distance to a point (infinity without rings); polls the cancel flag before ring
// points 0, 1,024, 2,048, ... of every ring.
std::expected<double, std::string> distance_to_source_boundary(const RedistributionFrame& frame, PlanePoint point);

// Whether (x, y) is a sample point: on the selection's colour region and at least 0.75 pitch from
// the source boundary.
std::expected<bool, std::string> sample_qualifies(const RedistributionFrame& frame, double x, double y);

// Whether the selected stone may move (its input object).
std::expected<bool, std::string> classify_redistribution_stone(const RedistributionFrame& frame, std::uint64_t id);
// The movable test for every selected stone in selection order, 1 movable, 0 fixed.
std::expected<std::vector<std::uint8_t>, std::string> collect_stone_classes(const RedistributionFrame& frame);

// The squared distance from (x, y) to the nearest indexed stone (other than `ignore`), capped at
// (2 x pitch)^2.
double nearest_neighbour_sq_distance(const RepairContext& index, PlanePoint point, double pitch,
                                     std::optional<std::uint64_t> ignore = std::nullopt);

struct SampleCoverage {
    double squared_distance = 0;  // sum over the samples
    double empty_radius = 0;      // sqrt of the largest
};
std::expected<SampleCoverage, std::string> measure_sample_coverage(const SmartRepairSettings& context,
                                                                   const RepairContext& index,
                                                                   std::span<const PlanePoint> samples, double pitch);

// Candidate admission: the region test against the input stone, the clearance test without the
// moving stone, and the path test at 0.25, 0.5 and 0.75 of the way from `from`.
std::expected<bool, std::string> admit_redistribution_candidate(const RedistributionFrame& frame,
                                                                const RepairContext& index, std::uint64_t id,
                                                                const nlohmann::json& candidate, PlanePoint from);

// The stone's working object with new "x" and "y".
nlohmann::json candidate_stone(const nlohmann::json& working, double x, double y);

// Moves stone `id` of the working copy and the index to the candidate.
std::expected<void, std::string> apply_redistribution_move(std::vector<nlohmann::json>& working, RepairContext& index,
                                                           std::uint64_t id, const nlohmann::json& candidate);

// The precision contract's "inspect" of a layout under the context's options; the reply's "pass".
std::expected<bool, std::string> inspect_redistribution_layout(std::span<const nlohmann::json> stones,
                                                               const SmartRepairSettings& context);

// What a generation found, for the proposal.
struct RedistributionOutcome {
    std::string_view version;
    bool improved = false;
    std::vector<nlohmann::json> working;  // the proposed stones (the input when not improved)
    std::size_t samples = 0;
    SampleCoverage before;
    SampleCoverage after;
    std::optional<double> before_cv;      // r16 only
    std::optional<double> after_cv;
    double max_movement = 0;
    bool limited = false;
    std::uint64_t candidate_tests = 0;
    std::uint64_t sample_visits = 0;
    std::optional<std::uint64_t> iterations;  // r16 only
    bool numeric_moves = false;           // r16 compares centres as numbers, r15 as JSON values
    std::string_view improved_sentence;
};

// An outcome whose working copy is the input stones.
RedistributionOutcome open_redistribution_outcome(std::string_view version, std::string_view improved_sentence,
                                                  std::size_t samples, double max_movement,
                                                  std::span<const nlohmann::json> stones);
// The coverage test every generation's result must pass: a smaller mean squared distance and a
// smaller empty radius than before.
bool sample_coverage_improved(const SampleCoverage& before, const SampleCoverage& after);
// Records the measures: the working copy and the after measure when improved, otherwise the input
// stones and the before measure.
void settle_redistribution(RedistributionOutcome& outcome, std::span<const nlohmann::json> stones, bool improved,
                           const SampleCoverage& before, const SampleCoverage& after);

// Precision re-check of the proposed stones, moves, assessments and the proposal (I to L).
std::expected<nlohmann::json, std::string> assemble_redistribution(const RedistributionFrame& frame,
                                                                   RedistributionOutcome outcome);

// Sum of collisions, spacingViolations, boundaryViolations and invalidCoordinates under "metrics",
// each only when it is an unsigned integer.
std::uint64_t read_violation_metrics(const nlohmann::json& report);
// True when some stone carries "holeDiameter", "size70a" or "radius".
bool any_stone_has_own_size(std::span<const nlohmann::json> stones);

struct RedistributionValidation {
    bool valid = false;
    std::string reason;
};
nlohmann::json redistribution_validation_json(const RedistributionValidation& validation);

using RedistributionCore = std::expected<nlohmann::json, std::string> (*)(std::span<const nlohmann::json>,
                                                                          const SmartRepairSettings&,
                                                                          const nlohmann::json&);
// The validation entry of a generation: the identity proof, a fresh run, and the comparison under
// "stones", "moves", "additions", "removals", "summary" and "redistribution" (numbers as doubles,
// an absent key as null).
std::expected<RedistributionValidation, std::string> validate_redistribution(
    std::string_view version, RedistributionCore core, std::span<const nlohmann::json> stones,
    const SmartRepairSettings& context, const nlohmann::json& settings, const nlohmann::json& proposal,
    const nlohmann::json& identities);

}  // namespace corv
