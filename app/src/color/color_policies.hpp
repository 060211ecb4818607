#pragma once
// The final colour policies of a coloured layout: their shared inputs, the palette-relationship
// policy (CIELAB), the colour-fidelity policy (Oklab) and the single entry that checks a request
// and runs them. Policies move whole clusters to other named stone colours; stones never move.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/policy_math.hpp"

namespace corv {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// "Missing policy color" for a non-string (absent included), "Invalid policy hex" for a malformed
// string; otherwise the text unchanged.
std::expected<std::string, std::string> read_policy_hex_color(const nlohmann::json* value);

struct PolicyInputs {
    std::vector<nlohmann::json> clusters;
    std::vector<std::string> mappedHex;
    std::vector<std::string> sourceHex;
    std::vector<std::uint64_t> stoneCounts;
    std::vector<bool> manual;
    // The layout's stone array, read in place: the inputs live no longer than the layout they
    // were read from, and the policies change the layout only after they are done with them.
    const nlohmann::json* stones = nullptr;
    std::vector<std::string> palette;
    std::unordered_map<std::string, std::size_t> clusterIndexById;
    std::set<std::string> retainedColors;
    // Per stone, in stone order: its palette index, its cluster (-1 when unmapped), and whether
    // "locked", "repairProtected" or "perStoneManual59" protects it.
    std::vector<std::uint64_t> stoneColor;
    std::vector<std::int64_t> stoneCluster;
    std::vector<bool> stoneProtected;
};

// `fidelity` selects the colour-fidelity reading: the settings' clusters as a fallback list and
// protected stones' colours retained.
std::expected<PolicyInputs, std::string> read_policy_inputs(const nlohmann::json& layout, const nlohmann::json& settings,
                                                            bool fidelity);
// The inputs point into the layout: a temporary layout would leave them dangling.
std::expected<PolicyInputs, std::string> read_policy_inputs(nlohmann::json&& layout, const nlohmann::json& settings,
                                                            bool fidelity) = delete;

// The named stone colours the settings allow, in table order; empty when "onlySelected" is true and
// no listed name matches.
std::vector<std::string> allowed_policy_palette(const nlohmann::json& settings);

struct RemappedStones {
    std::vector<nlohmann::json> stones;
    std::vector<std::string> palette;
    std::vector<nlohmann::json> changes;  // {"x", "y", "id", "from", "to"} per recoloured stone
};

RemappedStones remap_policy_stones(const PolicyInputs& inputs, const std::vector<std::string>& assignment,
                                   bool honour_protection);

// The same remap without the stone copies: each stone's new palette index, in stone order. A policy
// that owns the layout writes them into its stones in place.
struct RemappedColors {
    std::vector<std::uint64_t> colors;
    std::vector<std::string> palette;
    std::vector<nlohmann::json> changes;  // as in RemappedStones
};

RemappedColors remap_policy_colors(const PolicyInputs& inputs, const std::vector<std::string>& assignment,
                                   bool honour_protection);

struct ClusterContact {
    std::size_t first;
    std::size_t second;
    std::uint64_t count;
};

// Stone pairs of different clusters at most d apart, per cluster pair in order of first
// appearance. A distance that is not finite and positive gives no rows.
std::expected<std::vector<ClusterContact>, std::string> count_cluster_contacts(const PolicyInputs& inputs, double d,
                                                                               const std::atomic<bool>& cancel);

// {"stones", "palette", "metrics"} of the palette-relationship policy (full or skipped), or a failure.
std::expected<nlohmann::json, std::string> apply_palette_relationships(const nlohmann::json& layout,
                                                                       const nlohmann::json& physical,
                                                                       const nlohmann::json& settings, bool enabled,
                                                                       PolicyColorCache& cache,
                                                                       const std::atomic<bool>& cancel);
nlohmann::json skip_palette_relationships(const nlohmann::json& layout, const std::string& text);

// The layout with its "color60" report (full or skipped), or a failure.
std::expected<nlohmann::json, std::string> apply_color_fidelity60(nlohmann::json layout, const nlohmann::json& physical,
                                                                  const nlohmann::json& settings,
                                                                  PolicyColorCache& cache,
                                                                  const std::atomic<bool>& cancel);
void skip_color_fidelity60(nlohmann::json& layout, const std::string& text);

// A colour request that asks for the color58 policy, which stays off.
inline constexpr std::string_view kColor58Disabled = "Color58 remains disabled; no unverified policy substitution";

// Built in memory by the caller. The three JSON values are owned by the request; an empty pointer
// stands for JSON null.
struct FinalColorPolicyRequest {
    std::string algorithm;
    std::string mathProfile;
    std::string mode;
    std::unique_ptr<nlohmann::json> layout;
    std::unique_ptr<nlohmann::json> physical;
    std::unique_ptr<nlohmann::json> settings;
    std::uint32_t schema = 0;
    bool enabled57b = false;
    bool enabled60 = false;
    bool color58 = false;
};

std::expected<nlohmann::json, std::string> merge_palette_relationships57b(nlohmann::json layout,
                                                                          const nlohmann::json& physical,
                                                                          const nlohmann::json& settings,
                                                                          bool enabled57b, PolicyColorCache& cache,
                                                                          const std::atomic<bool>& cancel);

// The gate every coloured layout passes before it returns to the editor.
std::expected<nlohmann::json, std::string> apply_color_policies70z(FinalColorPolicyRequest request, CancelFlag cancel);

}  // namespace corv
