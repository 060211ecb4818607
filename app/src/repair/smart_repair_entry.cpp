/*
 * Checks for cancellation, then routes one named operation to its calculation and passes the first
 * failure sentence straight up. A proposal is built and validated in one go, while a proposal
 * handed in goes to the check its version selects. The analysis runs in stages that feed each
 * other: assessment, discovery, grouping into pockets, then scoring and measuring each pocket on
 * the unchanged stones. Discovery and what follows it run only when the assessment is complete,
 * source paths are present and gap filling is requested; otherwise the figures come from an empty
 * discovery.
 */
#include "repair/smart_repair_entry.hpp"

#include <chrono>
#include <utility>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/redistribution_area_balance.hpp"
#include "repair/redistribution_coverage.hpp"
#include "repair/redistribution_frame.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_discovery.hpp"
#include "repair/smart_repair_local_solve.hpp"
#include "repair/smart_repair_proposal.hpp"
#include "repair/smart_repair_scoring.hpp"
#include "repair/smart_repair_validation.hpp"

namespace corv {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Milliseconds since start, never negative. Whole seconds and leftover nanoseconds are converted
// apart and then joined: 1234567890 ns gives 1 s and 234567890 ns, so 1.23456789 x 1000 =
// 1234.56789.
double analysis_ms(Clock::time_point start) {
    const auto span = Clock::now() - start;
    if (span.count() < 0) return 0.0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
    return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1000000000.0) * 1000.0;
}

// The page's identity texts as the redistribution validators read them.
json texts_json(const TextList& texts) {
    // Starting from an array, not a null value, makes an empty text list come out as [].
    json list = json::array();
    json::array_t& items = list.get_ref<json::array_t&>();
    items.reserve(texts.size());
    for (const std::string_view text : texts) items.emplace_back(std::string(text));
    return list;
}

json proof_json(const IdentityProof& proofs) {
    return json{{"original", texts_json(proofs.original)}, {"proposed", texts_json(proofs.proposed)}};
}

using RedistributionCheck = std::expected<RedistributionValidation, std::string> (*)(
    std::span<const json>, const SmartRepairSettings&, const json&, const json&, const json&);

// Picks the check by the proposal's version. Either redistribution version selects its own
// validator; anything else falls through to the gap refinement check. Both ways need identity
// proofs, but each has its own sentence when they are missing.
std::expected<json, std::string> validate_proposal(std::span<const json> stones, const SmartRepairSettings& settings,
                                                   const json& run_settings, const json* proposal,
                                                   const IdentityProof* proofs) {
    if (proposal == nullptr) return fail("Missing SmartRepair proposal");
    const json* version = member(*proposal, "version");
    RedistributionCheck redistribution = nullptr;
    if (text_equals(version, kRedistributeR15)) redistribution = validate_redistribution_r15;
    if (text_equals(version, kRedistributeR16)) redistribution = validate_redistribution_r16;
    if (redistribution != nullptr) {
        if (proofs == nullptr) return fail("Missing redistribution identity proof");
        // The redistribution validators read the proofs as JSON, whereas validate_repair_proposal
        // below takes the pointer itself.
        auto checked = redistribution(stones, settings, run_settings, *proposal, proof_json(*proofs));
        if (!checked) return fail(checked.error());
        return redistribution_validation_json(*checked);
    }
    if (proofs == nullptr) return fail("Missing SmartRepair identity proof");
    auto answer = validate_repair_proposal(stones, *proposal, settings, run_settings, proofs);
    if (!answer) return fail(answer.error());
    // A cancellation that arrives during the validation wins over the finished answer.
    if (auto c = check_repair_cancelled(settings); !c) return fail(c.error());
    return answer;
}

std::expected<json, std::string> propose(std::span<const json> stones, const SmartRepairSettings& settings,
                                         const json& run_settings) {
    // One object is handed to the builder and then to the validation, so it has to outlive both
    // calls and the builder has to run first.
    KnownAssessments assessed;
    auto proposal = build_preset_proposal(stones, settings, run_settings, &assessed);
    if (!proposal) return fail(proposal.error());
    auto answer = validate_repair_proposal(stones, *proposal, settings, run_settings, nullptr, &assessed);
    if (!answer) return fail(answer.error());
    // Only the verdict, and the reason if there is one, is attached. A refused proposal is
    // therefore still returned, with the refusal inside it; only a failed validation ends the
    // call.
    json validation = {{"valid", member_or_null(*answer, "valid")}};
    if (const json* reason = member(*answer, "reason")) validation["reason"] = *reason;
    (*proposal)["applicationValidation"] = std::move(validation);
    if (auto c = check_repair_cancelled(settings); !c) return fail(c.error());
    return proposal;
}

}  // namespace

std::expected<json, std::string> analyze_smart_repair(std::span<const json> stones, const SmartRepairSettings& settings,
                                                      const json& run_settings) {
    // Started before the assessment, so analysisMs covers the whole analysis and not just the
    // pocket search.
    const Clock::time_point start = Clock::now();
    auto assessed = assess_repair_layout(stones, settings, run_settings);
    if (!assessed) return fail(assessed.error());
    json report = std::move(*assessed);
    const bool complete = is_true_boolean(member(report, "complete"));
    // Unlike a proposal, an analysis looks for pockets even where the source colours are ambiguous.
    const bool gate = complete && settings.paths != nullptr && gap_filling_requested(settings, run_settings);
    const RepairPresetLimits preset = choose_repair_preset(run_settings);
    json discovery;
    if (gate) {
        auto found = discover_repair_candidates(stones, settings, preset.test_budget);
        if (!found) return fail(found.error());
        discovery = std::move(*found);
    } else {
        // Carries the fields read below whether or not discovery ran. With no walk made, "limited"
        // is true only if the assessment was incomplete. "exclusions" can be left out because it
        // is read only behind the gate.
        discovery = json{{"candidates", json::array()}, {"tests", 0}, {"limited", !complete}};
    }
    const json* candidates = member(discovery, "candidates");
    if (candidates == nullptr || !candidates->is_array()) return fail("Unsupported Smart Repair array");
    const json::array_t& found = candidates->get_ref<const json::array_t&>();
    std::uint64_t supported = 0;
    // Counts raw candidates, before grouping. With 5 candidates of which 3 are valid,
    // supportedPockets is 3 and suspectedGaps 2; the subtraction cannot wrap because the supported
    // ones are a subset.
    for (const json& candidate : found) supported += is_true_boolean(member(candidate, "valid")) ? 1 : 0;
    // This reference is still written to after "gaps" is inserted into the report. That works
    // because nlohmann::json keeps objects in a std::map, where an insertion leaves references to
    // other members valid.
    json& metrics = report["metrics"];
    metrics["supportedPockets"] = supported;
    metrics["suspectedGaps"] = static_cast<std::uint64_t>(found.size()) - supported;

    if (gate) {
        // Scoring and measuring need an index of their own, as discovery returns only its report
        // and not its state.
        auto context = index_repair_stones(stones, settings);
        if (!context) return fail(context.error());
        auto targets = group_repair_targets(found, settings.pitch);
        if (!targets) return fail(targets.error());
        if (!targets->is_array()) return fail("Unsupported Smart Repair array");
        RepairTrigCache cache;
        json pockets = json::array();
        for (const json& target : *targets) {
            // The same stones serve as working and as original layout, since an analysis moves
            // nothing.
            auto score = score_repair_target(target, stones, stones, settings, run_settings, preset.shift_limit,
                                             preset.rounds, *context, cache);
            if (!score) return fail(score.error());
            const bool already_valid = is_true_boolean(member(target, "alreadyValid"));
            const json* best = member(*score, "best");
            const bool found_repair = best != nullptr && !best->is_null();
            auto measurements = measure_target_neighbours(member_or_null(target, "p"), *context, settings);
            if (!measurements) return fail(measurements.error());
            // An already valid pocket keeps that label whatever its score says; the score only
            // decides between repairable and blocked for the others.
            const char* classification =
                already_valid ? "already-valid" : (found_repair ? "locally-repairable" : "physically-blocked");
            pockets.push_back(json{{"id", member_or_null(target, "id")},
                                   {"p", member_or_null(target, "p")},
                                   {"classification", classification},
                                   {"confirmedRepairable", already_valid || found_repair},
                                   {"measurements", std::move(*measurements)}});
        }
        // Has to be counted before the pockets are moved into the report below.
        const std::uint64_t confirmed = count_confirmed_repairable(pockets.get_ref<const json::array_t&>());
        const std::uint64_t raw = found.size();
        const std::uint64_t unique = targets->size();
        // The difference is taken in signed numbers: 7 raw targets in 5 pockets give 2 duplicates.
        // "remaining" is empty and resolvedGaps is 0 because an analysis applies no repair.
        report["gaps"] = json{{"rawTargets", raw},
                              {"uniqueTargets", unique},
                              {"duplicateTargets", static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(unique)},
                              {"confirmedRepairable", confirmed},
                              {"before", std::move(pockets)},
                              {"remaining", json::array()},
                              {"sourceExcluded", member_or_null(discovery, "exclusions")}};
        metrics["uniqueGaps"] = unique;
        metrics["confirmedRepairable"] = confirmed;
        metrics["resolvedGaps"] = 0;
    }
    metrics["analysisMs"] = finite_or_null(analysis_ms(start));
    report["budget"] = json{{"triangleTests", member_or_null(discovery, "tests")},
                            {"limited", member_or_null(discovery, "limited")}};
    // Checked last, so a run cancelled at any stage returns the failure and not a report.
    if (auto c = check_repair_cancelled(settings); !c) return fail(c.error());
    return report;
}

// Cancellation is tested before the operation name, so a cancelled run with an unknown name still
// reports the cancellation. The proposal and proofs are looked at by "validate" alone and may be
// null for the other operations.
std::expected<json, std::string> build_smart_repair_proposal(std::span<const json> stones,
                                                             const SmartRepairSettings& settings,
                                                             const json& run_settings, std::string_view operation,
                                                             const json* proposal, const IdentityProof* proofs) {
    if (auto c = check_repair_cancelled(settings); !c) return fail(c.error());
    if (operation == "redistribute") return redistribute_r16_core(stones, settings, run_settings);
    if (operation == "validate") return validate_proposal(stones, settings, run_settings, proposal, proofs);
    if (operation == "analyze") return analyze_smart_repair(stones, settings, run_settings);
    if (operation == "propose") return propose(stones, settings, run_settings);
    return fail("Unsupported SmartRepair operation");
}

}  // namespace corv
