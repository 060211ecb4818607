#include "repair/smart_repair_validation.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "common/failure.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_scoring.hpp"
#include "repair/smart_repair_source.hpp"
#include "repair/source_context.hpp"
#include "repair/stone_cell_grid.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kIncompleteProposal = "Unsupported or incomplete proposal.";
constexpr const char* kIncompleteAnalysis =
    "Dense-neighborhood analysis reached its safety budget. No incomplete validation can be applied.";
constexpr const char* kUnresolvedProblems = "Unresolved physical or boundary problems must be corrected before Apply.";
constexpr const char* kUnsupportedIdentity = "Unsupported repair identity";
constexpr double kOneSizeTolerance = 0.000000001;
constexpr double kFrameAllowance = 0.001;
constexpr double kValidatorGapCap = 0.1;
constexpr double kValidatorTolerance = 0.0002;

json refusal_with_after(std::string_view text, json after) {
    json answer = validation_refusal(text);
    answer["after"] = std::move(after);
    return answer;
}

bool is_position_key(const std::string& key) { return key == "x" || key == "y"; }

// Whether stone_identity(stone) equals `value` (or stone_identity(value) when `value_is_stone`) by
// json_equal_exact, without copying either: members are kept sorted by name, so the two member
// lists are walked side by side, passing over "x" and "y".
bool identity_equals(const json& stone, const json& value, bool value_is_stone) {
    const auto* other = value.get_ptr<const json::object_t*>();
    if (other == nullptr) return false;
    auto j = other->begin();
    const auto skip_position = [&] {
        while (value_is_stone && j != other->end() && is_position_key(j->first)) ++j;
    };
    for (const auto& [key, member_value] : stone.get_ref<const json::object_t&>()) {
        if (is_position_key(key)) continue;
        skip_position();
        if (j == other->end() || j->first != key || !json_equal_exact(member_value, j->second)) return false;
        ++j;
    }
    skip_position();
    return j == other->end();
}

// Each text must be one JSON value with nothing but white space after it.
std::expected<json, std::string> read_proof_text(std::string_view text, const char* refusal) {
    auto value = read_json(text);
    if (!value) return fail(refusal);
    return std::move(*value);
}

std::expected<void, std::string> check_identity_proof(std::span<const json> original, std::span<const json> proposed,
                                                      const IdentityProof& proof) {
    const std::size_t n = original.size();
    if (proof.original.size() != n || proof.proposed.size() != n) {
        return fail("Incomplete SmartRepair identity proof");
    }
    std::expected<json, std::string> claimed_proposed;
    for (std::size_t j = 0; j < n; ++j) {
        const auto claimed_original = read_proof_text(proof.original[j], "Unsupported SmartRepair original identity proof");
        if (!claimed_original) return fail(claimed_original.error());
        // An unchanged stone's two texts are one text, which reads as one value.
        const bool one_text = proof.proposed[j] == proof.original[j];
        if (!one_text) {
            claimed_proposed = read_proof_text(proof.proposed[j], "Unsupported SmartRepair proposed identity proof");
            if (!claimed_proposed) return fail(claimed_proposed.error());
        }
        if (!original[j].is_object() || !proposed[j].is_object()) return fail(kUnsupportedIdentity);
        if (!identity_equals(original[j], *claimed_original, false) ||
            !identity_equals(proposed[j], one_text ? *claimed_original : *claimed_proposed, false)) {
            return fail("SmartRepair identity proof does not match records");
        }
    }
    return {};
}

// Every stone as the cutting file will carry it: centre and hole diameter on the 0.0001 mm grid,
// with the hole radius a copy carrying that diameter reads back (0 when the diameter rounds to
// nothing, which the exported assessment refuses as the copy's reading would). A copy differs
// from its stone only in "x", "y" and "holeDiameter"; the hole radii read on the way (before
// rounding) are the stones' own. A centre that does not stay finite once rounded is not placed
// (its copy's centre is null).
struct ExportedLayout {
    std::vector<PlanePoint> centre;
    std::vector<std::uint8_t> placed;
    std::vector<double> exported_radius;
    std::vector<double> hole_radius;
    std::vector<std::uint8_t> held;
};

// From the proposal's own assessment's readings when there are some (every centre read, or that
// assessment would have refused the proposal), otherwise read from the stones.
std::expected<ExportedLayout, std::string> exported_layout(std::span<const json> stones,
                                                          const SmartRepairSettings& settings,
                                                          const RepairAssessReadings* readings) {
    ExportedLayout out;
    out.centre.reserve(stones.size());
    out.placed.reserve(stones.size());
    out.exported_radius.reserve(stones.size());
    out.hole_radius.reserve(stones.size());
    out.held.reserve(stones.size());
    for (std::size_t j = 0; j < stones.size(); ++j) {
        PlanePoint p;
        double r = 0.0;
        if (readings != nullptr) {
            if (!readings->valid[j]) return fail(kFinitePointContract);
            p = readings->centre[j];
            r = readings->radius[j];
        } else {
            const auto point = read_repair_point(stones[j]);
            if (!point) return fail(kFinitePointContract);
            const auto radius = repair_hole_radius(stones[j], settings.options);
            if (!radius) return fail(radius.error());
            p = *point;
            r = *radius;
        }
        const PlanePoint at{round_to_4_decimals(p.x), round_to_4_decimals(p.y)};
        const double diameter = 2.0 * round_to_4_decimals(r);
        out.centre.push_back(at);
        out.placed.push_back(std::isfinite(at.x) && std::isfinite(at.y) ? 1 : 0);
        out.exported_radius.push_back(diameter * 0.5);
        out.hole_radius.push_back(r);
        out.held.push_back(readings != nullptr ? readings->held[j]
                                               : held_to_ink(settings.source.interior.get(), stones[j]));
    }
    return out;
}

// The exported copies themselves, for the clearance queries of the stones that moved.
std::vector<json> exported_copies(std::span<const json> stones, const ExportedLayout& layout) {
    std::vector<json> copies;
    copies.reserve(stones.size());
    for (std::size_t j = 0; j < stones.size(); ++j) {
        const auto p = read_repair_point(stones[j]);  // read by exported_layout
        json copy = stone_at_point(stones[j], p->x, p->y);
        copy["holeDiameter"] = 2.0 * round_to_4_decimals(layout.hole_radius[j]);
        copies.push_back(std::move(copy));
    }
    return copies;
}

// existing_geometry_accepts over centres already read, in stone order.
bool centres_pass_existing_geometry(const std::vector<PlanePoint>& centres, const SmartRepairSettings& settings) {
    const double r0 = settings.standard_hole_radius;
    const double d0 = 2.0 * r0;
    const double reach = d0 + std::min(settings.gap, kValidatorGapCap);
    const double too_close = (reach - kValidatorTolerance) * (reach - kValidatorTolerance);
    // Cells one reach wide: a pair the rule refuses lies in neighbouring cells, so 3 x 3 cells a
    // stone are searched instead of the 5 x 5 of cells one hole wide, with the same answer.
    const StoneCellGrid grid(centres, std::vector<std::uint8_t>(centres.size(), 1), reach);
    for (std::size_t j = 0; j < centres.size(); ++j) {
        const auto [x, y] = centres[j];
        if (x < r0 - kFrameAllowance || y < r0 - kFrameAllowance || x > settings.width - r0 + kFrameAllowance ||
            y > settings.height - r0 + kFrameAllowance) {
            return false;
        }
        bool near = false;
        grid.for_each_candidate(centres[j], reach, [&](std::size_t k) {
            if (k >= j) return;
            const double dx = x - centres[k].x;
            const double dy = y - centres[k].y;
            if (dx * dx + dy * dy < too_close) near = true;
        });
        if (near) return false;
    }
    return true;
}

bool is_complete(const json& assessment) {
    const json* complete = member(assessment, "complete");
    return is_true_boolean(complete);
}

}  // namespace

bool same_stone_position(const json& a, const json& b) {
    return same_number_or_neither(member(a, "x"), member(b, "x")) &&
           same_number_or_neither(member(a, "y"), member(b, "y"));
}

std::expected<json, std::string> stone_identity(const json& stone) {
    if (!stone.is_object()) return fail(kUnsupportedIdentity);
    json identity = stone;
    identity.erase("x");
    identity.erase("y");
    return identity;
}

json validation_refusal(std::string_view text) { return json{{"reason", std::string(text)}, {"valid", false}}; }

std::expected<bool, std::string> existing_geometry_accepts(std::span<const json> stones,
                                                           const SmartRepairSettings& settings) {
    // The stones are judged in order, each against the stones before it; a centre that cannot be
    // read fails only when no stone before it was refused, so the centres are read up to it first.
    std::vector<PlanePoint> centres;
    centres.reserve(stones.size());
    std::expected<PlanePoint, std::string> unreadable;
    for (const json& stone : stones) {
        unreadable = read_repair_point(stone);
        if (!unreadable) break;
        centres.push_back(*unreadable);
    }
    if (!centres_pass_existing_geometry(centres, settings)) return false;
    if (!unreadable) return fail(unreadable.error());
    return true;
}

std::expected<json, std::string> validate_repair_proposal(std::span<const json> original, const json& proposal,
                                                          const SmartRepairSettings& settings,
                                                          const json& run_settings, const IdentityProof* proof,
                                                          KnownAssessments* known) {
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
            return fail(proven.error());
        }
    }

    // The three assessments share one reading of the source outline.
    RepairAssessOutline outline;
    RepairAssessReadings read_before;
    std::expected<json, std::string> before =
        known != nullptr ? std::move(known->before)
                         : assess_repair_layout(original, settings, run_settings, &outline, &read_before);
    if (!before) return std::unexpected(std::move(before.error()));
    // What the proposal's assessment reads of its stones serves the exported and existing-geometry
    // checks of the same stones.
    RepairAssessReadings read;
    std::expected<json, std::string> after =
        known != nullptr ? std::move(known->after) : assess_repair_layout(stones, settings, run_settings, &outline, &read);
    const RepairAssessReadings* readings = known != nullptr ? nullptr : &read;
    if (!after) return std::unexpected(std::move(after.error()));
    if (!is_complete(*after)) return refusal_with_after(kIncompleteAnalysis, std::move(*after));
    if (unresolved_problem_count(*after) != 0.0) return refusal_with_after(kUnresolvedProblems, std::move(*after));

    // With both assessments' readings, a stone kept its position exactly when its original centre
    // read and equals the proposal's (every proposal centre read): same_stone_position compares
    // the members as doubles, and a centre that does not read differs from one that does.
    const auto kept_position = [&](std::size_t j) {
        if (readings == nullptr) return same_stone_position(original[j], stones[j]);
        const PlanePoint a = read_before.centre[j];
        const PlanePoint b = readings->centre[j];
        return read_before.valid[j] != 0 && a.x == b.x && a.y == b.y;
    };
    std::vector<std::uint8_t> moved(stones.size(), 1);
    for (std::size_t j = 0; j < n; ++j) {
        moved[j] = !kept_position(j);
        if (moved[j]) {
            const auto fixed = read_stone_protection(original[j], run_settings);
            if (!fixed) return fail(fixed.error());
            if (*fixed) return validation_refusal("A protected position changed.");
        }
        bool same_identity = false;
        if (proof != nullptr) {
            same_identity = proof->original[j] == proof->proposed[j];
        } else {
            if (!original[j].is_object() || !stones[j].is_object()) return fail(kUnsupportedIdentity);
            same_identity = identity_equals(original[j], stones[j], true);
        }
        if (!same_identity) return validation_refusal("Existing bead identity or properties changed.");
        if (moved[j]) {
            const auto fits = stone_source_color(settings, stones[j], &original[j]);
            if (!fits) return fail(fits.error());
            if (!*fits) return validation_refusal("Source feature or color protection failed.");
        }
    }
    for (std::size_t j = n; j < stones.size(); ++j) {
        const auto fits = stone_source_color(settings, stones[j], nullptr);
        if (!fits) return fail(fits.error());
        if (!*fits) return validation_refusal("Added bead violates source, color or excluded-region protection.");
    }

    const auto layout = exported_layout(stones, settings, readings);
    if (!layout) return fail(layout.error());
    const auto exported = assess_repair_geometry(layout->centre, layout->placed,
                                                 layout->exported_radius, layout->held, settings, &outline);
    if (!exported) return fail(exported.error());
    // The rounded hole diameters can reach a little further than the stones themselves, and past
    // the neighbour budget: an assessment that stopped early cannot vouch for the stones it
    // skipped.
    if (!exported->complete) return validation_refusal(kIncompleteAnalysis);
    if (exported->collisions + exported->spacing_violations + exported->boundary_violations > 0)
        return validation_refusal("Exported precision would violate geometry.");

    // Only moved and added stones are checked here. Without any, the index would only be built:
    // its failures (stone count, hole radius) are those the exported assessment has just passed.
    if (std::find(moved.begin(), moved.end(), std::uint8_t{1}) != moved.end()) {
        const std::vector<json> copies = exported_copies(stones, *layout);
        const auto index = index_repair_stones(copies, settings);
        if (!index) return fail(index.error());
        for (std::size_t j = 0; j < copies.size(); ++j) {
            if (!moved[j]) continue;
            const auto clear = stone_clearance_neighbours(*index, copies[j], {j}, settings);
            if (!clear) return fail(clear.error());
            if (!*clear) return validation_refusal("Changed geometry must satisfy nominal spacing at exported precision.");
        }
    }

    bool one_size = true;
    for (const double r : layout->hole_radius) {
        one_size = one_size && std::fabs(r - settings.standard_hole_radius) < kOneSizeTolerance;
    }
    if (one_size) {
        if (readings != nullptr) {
            if (!centres_pass_existing_geometry(readings->centre, settings))
                return validation_refusal("Existing geometry validator rejected the proposal.");
        } else {
            const auto accepted = existing_geometry_accepts(stones, settings);
            if (!accepted) return fail(accepted.error());
            if (!*accepted) return validation_refusal("Existing geometry validator rejected the proposal.");
        }
    }
    return json{{"after", std::move(*after)}, {"before", std::move(*before)}, {"valid", true}};
}

}  // namespace corv
