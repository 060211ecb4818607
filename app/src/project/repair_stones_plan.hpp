#pragma once
// Whether Repair Stones may touch a session's document at all, and everything its job needs when it
// may: the current stones and layers, the merged options and their key text, the source, and the
// baseline layout the design can be restored to. Only uniform legacy image and sample designs are
// admitted; the baseline must be physically valid. Nothing in the session changes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"

namespace corv {

inline constexpr std::string_view kRepairWrapperFormat = "Corvenstead70SRepair";
inline constexpr std::size_t kMaxRepairStonesLayout = 50'000;
inline constexpr std::size_t kMaxRepairLayers = 8;

// The layout a design can be restored to. A design repaired before saved one: `saved` is that
// record's object as it is, and `stones` and `layers` view its members. A design never repaired
// saved none; its baseline is its current layout, so `stones` and `layers` are the plan's own
// captured arrays, shared rather than captured a second time.
struct RepairBaseline {
    SharedJson stones;
    SharedJson layers;
    SharedJson saved;  // null while the baseline is the current layout
};

// The baseline as a repair record keeps it: the saved object, or {"stones", "layers"}.
nlohmann::json repair_baseline_value(const RepairBaseline& baseline);

struct RepairStonesPlan {
    std::string owner;
    SharedJson stones;         // the body's stones, copied
    SharedJson layers;         // the body's layers, copied
    std::string options_text;  // the merged options as compact text in the defaults' key order
    SharedJson options;        // the merged options
    SharedJson source;         // the body's source (null when absent)
    RepairBaseline original;
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};

// The caller holds the sessions lock for the whole call.
std::expected<RepairStonesPlan, std::string> plan_repair_stones_g154(DocumentSessions& sessions, std::string_view owner,
                                                                     std::uint64_t session_id, std::uint64_t revision);

// Stones that carry a home position or a generation identity must carry all of it, inside the frame
// less the hole radius (within 0.00005 mm), with identity texts of bounded length.
std::expected<void, std::string> check_position_identities(const nlohmann::json& stones, const nlohmann::json& options);

// Plans equal member by member (JSON values exactly, the options text byte for byte; baselines as
// the objects a repair record keeps).
bool repair_stones_plans_equal(const RepairStonesPlan& a, const RepairStonesPlan& b);

}  // namespace corv
