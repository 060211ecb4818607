#pragma once
// The computation of a Repair Stones preview: the one stone edit of the job turned into a change
// set over the captured stones with exact 0.0001 mm arithmetic, then the protection test, the exact
// clearance checks of the edited layout, the source-edge warning against the uploaded frame, and the
// resulting layout the preview shows and apply commits. Runs with no lock held; nothing in the
// project changes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "artwork/source_request.hpp"
#include "artwork/source_warning.hpp"
#include "common/job_registry.hpp"
#include "owned/stone_edit_intent.hpp"
#include "project/repair_stones_plan.hpp"

namespace corv {

inline constexpr std::string_view kStonesCancelled = "Native Repair Stones cancelled";
inline constexpr std::size_t kMaxStonesForAdd = 50'000;
// The warning check takes at most this many proposed stones a call.
inline constexpr std::size_t kWarningGroup = 128;

// The exact checks of a whole stone list (begin's starting layout, apply's final check).
using StoneLayoutCheck =
    std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json& stones,
                                                              const nlohmann::json& options, const CancelFlag&)>;
// The source-edge warning of one group of proposed stones.
using StoneWarningCheck = std::function<std::expected<std::optional<std::string>, std::string>(
    double width_mm, double height_mm, std::optional<InkMaskView> mask, std::span<const SourceFootprint> before,
    std::span<const SourceFootprint> after, const CancelFlag&)>;

// What the job's steps call besides the frame; tests replace a check or the clock.
struct OwnedStonesServices {
    StoneLayoutCheck layout_check;   // empty: build_repair_stones_context
    StoneWarningCheck warning;       // empty: check_source_warning70z
    MonotonicClock clock = steady_monotonic_clock();
};

// One change: the original index of the stone it replaces, or -1 for a new stone, and the whole
// new stone.
struct StoneChange {
    std::int64_t key = -1;
    nlohmann::json stone;
};

struct StoneChangeSet {
    std::vector<StoneChange> changes;
    std::vector<bool> removed;  // by original index
    bool restore = false;       // "original"
    bool strict = false;        // "even": a source warning can never be allowed
};

// The job's copy for one run.
struct StonesRun {
    Intent intent;
    RepairStonesPlan context;
    std::optional<SourcePreparationRequest> source;  // the finished upload (pixels in rgba), if any
    CancelFlag cancel;
};

// The stored preview.
struct StoneEditPreview {
    RepairStonesPlan context;
    nlohmann::json stones = nlohmann::json::array();   // in result order
    nlohmann::json palette = nlohmann::json::array();  // layer records
    std::vector<std::uint64_t> kept;                   // original indices that remain, ascending
    nlohmann::json warning;                            // null or the warning text
    nlohmann::json checks;                             // the exact check report, {"pass", ...}
    bool restore = false;
    bool strict = false;
};

std::expected<void, std::string> check_stones_cancelled(const CancelFlag& cancel);

// The change set of `intent` over `context`'s stones; `radius` is the hole radius.
std::expected<StoneChangeSet, std::string> build_stone_changes(const Intent& intent, const RepairStonesPlan& context,
                                                               double radius, const CancelFlag& cancel);

// The kept original indices and the resulting stones: kept stones (replaced by the last change
// with their key) followed by the new stones in change order.
std::pair<std::vector<std::uint64_t>, nlohmann::json> assemble_repair_stones(const nlohmann::json& stones,
                                                                             const StoneChangeSet& set);

std::expected<StoneEditPreview, std::string> run_owned_stones(StonesRun run, const OwnedStonesServices& services);

// The whole-layout check the services name (their own or the exact one).
std::expected<nlohmann::json, std::string> check_stone_layout(const OwnedStonesServices& services,
                                                              const nlohmann::json& stones,
                                                              const nlohmann::json& options,
                                                              const CancelFlag& cancel);

// True when the report's "pass" is the boolean true.
bool stone_checks_pass(const nlohmann::json& report);

}  // namespace corv
