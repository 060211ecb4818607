#include "repair/smart_repair_validation.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_scoring.hpp"
#include "repair/source_context.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kIncompleteProposal = "Unsupported or incomplete proposal.";
constexpr const char* kIncompleteAnalysis =
    "Dense-neighborhood analysis reached its safety budget. No incomplete validation can be applied.";
constexpr const char* kUnresolvedProblems = "Unresolved physical or boundary problems must be corrected before Apply.";
constexpr const char* kExportedPointContract = "Unsupported Smart Repair finite point contract";
constexpr double kOneSizeTolerance = 0.000000001;
constexpr double kFrameAllowance = 0.001;
constexpr double kValidatorGapCap = 0.1;
constexpr double kValidatorTolerance = 0.0002;

std::unexpected<std::string> validation_failure(std::string text) { return std::unexpected(std::move(text)); }

json refusal_with_after(std::string_view text, json after) {
    json answer = validation_refusal(text);
    answer["after"] = std::move(after);
    return answer;
}

bool same_coordinate(const json* a, const json* b) {
    const bool a_number = a != nullptr && a->is_number();
    const bool b_number = b != nullptr && b->is_number();
    if (a_number && b_number) return a->get<double>() == b->get<double>();
    return !a_number && !b_number;
}

// Each text must be one JSON value with nothing but white space after it.
std::expected<json, std::string> read_proof_text(const std::string& text, const char* refusal) {
    auto value = read_json(text);
    if (!value) return validation_failure(refusal);
    return std::move(*value);
}

std::expected<void, std::string> check_identity_proof(std::span<const json> original, std::span<const json> proposed,
                                                      const IdentityProof& proof) {
    const std::size_t n = original.size();
    if (proof.original.size() != n || proof.proposed.size() != n) {
        return validation_failure("Incomplete SmartRepair identity proof");
    }
    for (std::size_t j = 0; j < n; ++j) {
        const auto claimed_original = read_proof_text(proof.original[j], "Unsupported SmartRepair original identity proof");
        if (!claimed_original) return validation_failure(claimed_original.error());
        const auto claimed_proposed = read_proof_text(proof.proposed[j], "Unsupported SmartRepair proposed identity proof");
        if (!claimed_proposed) return validation_failure(claimed_proposed.error());
        const auto original_identity = stone_identity(original[j]);
        if (!original_identity) return validation_failure(original_identity.error());
        const auto proposed_identity = stone_identity(proposed[j]);
        if (!proposed_identity) return validation_failure(proposed_identity.error());
        if (!json_equal_exact(*original_identity, *claimed_original) ||
            !json_equal_exact(*proposed_identity, *claimed_proposed)) {
            return validation_failure("SmartRepair identity proof does not match records");
        }
    }
    return {};
}

// Every stone as the cutting file will carry it: centre and hole diameter on the 0.0001 mm grid.
std::expected<std::vector<json>, std::string> exported_copies(std::span<const json> stones,
                                                              const SmartRepairSettings& settings) {
    std::vector<json> copies;
    copies.reserve(stones.size());
    for (const json& stone : stones) {
        const auto p = read_repair_point(stone);
        if (!p) return validation_failure(kExportedPointContract);
        json copy = stone_at_point(stone, p->x, p->y);
        const auto r = repair_hole_radius(copy, settings.options);
        if (!r) return validation_failure(r.error());
        copy["holeDiameter"] = 2.0 * round_to_4_decimals(*r);
        copies.push_back(std::move(copy));
    }
    return copies;
}

std::uint64_t geometry_problem_count(const json& assessment) {
    const json& metrics = member_or_null(assessment, "metrics");
    return count_field_or_zero(metrics, "collisions") + count_field_or_zero(metrics, "spacingViolations") +
           count_field_or_zero(metrics, "boundaryViolations");
}

bool is_complete(const json& assessment) {
    const json* complete = member(assessment, "complete");
    return complete != nullptr && complete->is_boolean() && complete->get<bool>();
}

}  // namespace

bool same_stone_position(const json& a, const json& b) {
    return same_coordinate(member(a, "x"), member(b, "x")) && same_coordinate(member(a, "y"), member(b, "y"));
}

std::expected<json, std::string> stone_identity(const json& stone) {
    if (!stone.is_object()) return validation_failure("Unsupported repair identity");
    json identity = stone;
    identity.erase("x");
    identity.erase("y");
    return identity;
}

json validation_refusal(std::string_view text) { return json{{"reason", std::string(text)}, {"valid", false}}; }

std::expected<bool, std::string> existing_geometry_accepts(std::span<const json> stones,
                                                           const SmartRepairSettings& settings) {
    const double r0 = settings.standard_hole_radius;
    const double d0 = 2.0 * r0;
    const double reach = d0 + std::min(settings.gap, kValidatorGapCap);
    const double too_close = (reach - kValidatorTolerance) * (reach - kValidatorTolerance);
    SpatialHash grid = new_point_grid(d0);
    std::vector<PlanePoint> centres;
    centres.reserve(stones.size());
    for (std::size_t j = 0; j < stones.size(); ++j) {
        const auto p = read_repair_point(stones[j]);
        if (!p) return validation_failure(p.error());
        const auto [x, y] = *p;
        if (x < r0 - kFrameAllowance || y < r0 - kFrameAllowance || x > settings.width - r0 + kFrameAllowance ||
            y > settings.height - r0 + kFrameAllowance) {
            return false;
        }
        for (const std::uint64_t k : spatial_hash_query(grid, x, y, reach)) {
            const double dx = x - centres[k].x;
            const double dy = y - centres[k].y;
            if (dx * dx + dy * dy < too_close) return false;
        }
        spatial_hash_insert(grid, x, y, j);
        centres.push_back(*p);
    }
    return true;
}

std::expected<json, std::string> validate_repair_proposal(std::span<const json> original, const json& proposal,
                                                          const SmartRepairSettings& settings,
                                                          const json& run_settings, const IdentityProof* proof) {
    const std::size_t n = original.size();
    const json* listed = member(proposal, "stones");
    if (!proposal.is_object() || proposal.empty() || listed == nullptr || !listed->is_array() ||
        !text_equals(member(proposal, "version"), kReviewProposalVersion) || listed->size() < n ||
        listed->size() > kMaxProposalStones) {
        return validation_refusal(kIncompleteProposal);
    }
    const std::span<const json> stones(listed->get_ref<const json::array_t&>());
    if (proof != nullptr) {
        if (auto proven = check_identity_proof(original, stones.first(n), *proof); !proven) {
            return validation_failure(proven.error());
        }
    }

    auto before = assess_repair_layout(original, settings, run_settings);
    if (!before) return validation_failure(std::move(before.error()));
    auto after = assess_repair_layout(stones, settings, run_settings);
    if (!after) return validation_failure(std::move(after.error()));
    if (!is_complete(*after)) return refusal_with_after(kIncompleteAnalysis, std::move(*after));
    if (unresolved_problem_count(*after) != 0.0) return refusal_with_after(kUnresolvedProblems, std::move(*after));

    std::vector<std::uint8_t> moved(stones.size(), 1);
    for (std::size_t j = 0; j < n; ++j) {
        moved[j] = !same_stone_position(original[j], stones[j]);
        if (moved[j]) {
            const auto fixed = read_stone_protection(original[j], run_settings);
            if (!fixed) return validation_failure(fixed.error());
            if (*fixed) return validation_refusal("A protected position changed.");
        }
        bool same_identity = false;
        if (proof != nullptr) {
            same_identity = proof->original[j] == proof->proposed[j];
        } else {
            const auto was = stone_identity(original[j]);
            if (!was) return validation_failure(was.error());
            const auto is = stone_identity(stones[j]);
            if (!is) return validation_failure(is.error());
            same_identity = json_equal_exact(*was, *is);
        }
        if (!same_identity) return validation_refusal("Existing bead identity or properties changed.");
        if (moved[j]) {
            const auto fits = stone_source_color(settings, stones[j], &original[j]);
            if (!fits) return validation_failure(fits.error());
            if (!*fits) return validation_refusal("Source feature or color protection failed.");
        }
    }
    for (std::size_t j = n; j < stones.size(); ++j) {
        const auto fits = stone_source_color(settings, stones[j], nullptr);
        if (!fits) return validation_failure(fits.error());
        if (!*fits) return validation_refusal("Added bead violates source, color or excluded-region protection.");
    }

    const auto copies = exported_copies(stones, settings);
    if (!copies) return validation_failure(copies.error());
    const auto exported = assess_repair_layout(*copies, settings, run_settings);
    if (!exported) return validation_failure(exported.error());
    // The rounded hole diameters can reach a little further than the stones themselves, and past
    // the neighbour budget: an assessment that stopped early cannot vouch for the stones it
    // skipped.
    if (!is_complete(*exported)) return validation_refusal(kIncompleteAnalysis);
    if (geometry_problem_count(*exported) > 0) return validation_refusal("Exported precision would violate geometry.");

    const auto index = index_repair_stones(*copies, settings);
    if (!index) return validation_failure(index.error());
    for (std::size_t j = 0; j < copies->size(); ++j) {
        if (!moved[j]) continue;
        const auto clear = stone_clearance_neighbours(*index, (*copies)[j], {j}, settings);
        if (!clear) return validation_failure(clear.error());
        if (!*clear) return validation_refusal("Changed geometry must satisfy nominal spacing at exported precision.");
    }

    bool one_size = true;
    for (const json& stone : stones) {
        const auto r = repair_hole_radius(stone, settings.options);
        if (!r) return validation_failure(r.error());
        one_size = one_size && std::fabs(*r - settings.standard_hole_radius) < kOneSizeTolerance;
    }
    if (one_size) {
        const auto accepted = existing_geometry_accepts(stones, settings);
        if (!accepted) return validation_failure(accepted.error());
        if (!*accepted) return validation_refusal("Existing geometry validator rejected the proposal.");
    }
    return json{{"after", std::move(*after)}, {"before", std::move(*before)}, {"valid", true}};
}

}  // namespace corv
