/*
 * Runs Smart Repair over small synthetic stone layouts and compares the JSON it returns with
 * figures worked out by hand. Some tests go through run(), which forwards an operation name to the
 * entry point; others call the preset builder directly, skipping the choice of operation. Where a
 * proposal is validated, the test first produces it, then sends it back with identity texts for
 * the original and proposed stones, against the same stones and settings. The tests share two
 * constant option objects and some layout helpers but no mutable state, so they can run in any
 * order.
 */
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/redistribution_fixture.hpp"
#include "repair/redistribution_frame.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/smart_repair_entry.hpp"
#include "repair/smart_repair_proposal.hpp"
#include "repair/smart_repair_validation.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::outlined_repair_settings;
using test::reason;
using test::repair_json_text;
using test::repair_settings;
using test::repair_source;
using test::repair_stone;
using test::square_lattice;
using test::square_path;

// Fill mode with no explicit spacing, which leaves the pocket search open when the source also has
// an outline. The gate and preset tests close the search by changing one of these conditions at a
// time.
const json kFilledLayout = {{"mode", "fill"}};
// There is no "mode" here, so runs that use these settings get the balanced preset, as
// PresetAndGapFillingChoices checks.
const json kFreeStones = {{"protectManual", false}};

// Stones every 4 mm from 2 to 94 mm inside the square outline (0, 0)-(100, 100), with the stones at
// the listed centres left out.
std::vector<json> lattice_with_holes(std::initializer_list<std::pair<double, double>> holes) {
    // First centre, pitch and count per side: 2 + 4 x 23 = 94, so the full lattice has 24 x 24 =
    // 576 stones.
    std::vector<json> stones = square_lattice(2, 4, 24);
    // Centres are compared exactly, so a hole has to name a lattice point, such as 30 = 2 + 4 x 7.
    // Any other pair removes nothing and raises no error.
    std::erase_if(stones, [&](const json& s) {
        for (const auto& [x, y] : holes) {
            if (s["x"] == x && s["y"] == y) return true;
        }
        return false;
    });
    // The shared color becomes part of each stone's identity text, which the mismatched proof in
    // the propose test depends on.
    for (json& s : stones) s["color"] = 0;
    return stones;
}

// The holes lie far apart on the diagonal, so each keeps its full ring of lattice neighbours and
// can be filled independently of the other two. Three of 576 stones are gone, leaving 573.
std::vector<json> three_hole_lattice() { return lattice_with_holes({{30, 30}, {50, 50}, {70, 70}}); }

// The texts the page writes: each stone without its "x" and "y".
IdentityProof page_identity_proof(const std::vector<json>& original, const json& proposed) {
    // Stone j of the proposal must be original stone j, possibly moved. The loop stops at the
    // original count, so stones appended by the repair get no text. The proposal must hold at
    // least as many stones as the original, because indexing a const JSON array is not
    // bounds-checked.
    IdentityProof proof;
    for (const json& s : original) proof.original.push_back(repair_json_text(*stone_identity(s)));
    for (std::size_t j = 0; j < original.size(); ++j) {
        proof.proposed.push_back(repair_json_text(*stone_identity(proposed[j])));
    }
    return proof;
}

// The JSON text without the two timings, which are the only members that differ between runs.
std::string without_timings(json value) {
    // The argument is a copy, so erasing members leaves the caller's result intact. Checking
    // contains first lets one helper serve both proposals and analyses, and keeps operator[] from
    // inserting a null "metrics" into the text being compared.
    if (value.contains("repairMs")) value.erase("repairMs");
    if (value.contains("metrics") && value["metrics"].contains("analysisMs")) value["metrics"].erase("analysisMs");
    return repair_json_text(value);
}

// The null defaults suit "propose" and "analyze", which take no earlier proposal; "validate" needs
// both pointers. The missing-input cases use the defaults to reach the refusals.
std::expected<json, std::string> run(const std::vector<json>& stones, const SmartRepairSettings& settings,
                                     const json& run_settings, std::string_view operation,
                                     const json* proposal = nullptr, const IdentityProof* proofs = nullptr) {
    return build_smart_repair_proposal(stones, settings, run_settings, operation, proposal, proofs);
}

// Each hole is a lattice point 4 mm from its nearest neighbours, and the pair tests below show
// that 3.9 mm is enough. The three stones therefore fit without moving any other, which is why
// moves, removals and reasons are all expected empty.
TEST(SmartRepairEntry, ProposeFillsThreeHolesAndValidatesBack) {
    const SmartRepairSettings settings = outlined_repair_settings(kFilledLayout);
    const std::vector<json> stones = three_hole_lattice();
    const json run_settings = {{"mode", "balanced"}, {"protectManual", false}};
    const auto proposal = run(stones, settings, run_settings, "propose");
    ASSERT_TRUE(proposal) << proposal.error();
    const json& p = *proposal;
    EXPECT_EQ("3-gap-refinement-review", p["version"]);
    EXPECT_EQ("balanced", p["mode"]);
    EXPECT_EQ(3u, p["summary"]["added"].get<std::uint64_t>()) << repair_json_text(p["summary"]);
    EXPECT_EQ(json::array(), p["moves"]);
    EXPECT_EQ(json::array(), p["removals"]);
    EXPECT_EQ(json::array(), p["reasons"]);
    // Coverage grows by the area of the added stones: radius 1.5 mm gives 2.25 pi each, about
    // 7.0686, and three make 21.2058. The literal guards the formula on the next line, and the
    // formula allows a far tighter tolerance.
    EXPECT_NEAR(21.2058, p["summary"]["coverageChange"].get<double>(), 1e-4);
    EXPECT_NEAR(3 * std::numbers::pi * 2.25, p["summary"]["coverageChange"].get<double>(), 1e-12);
    ASSERT_EQ(3u, p["additions"].size());
    std::vector<std::pair<double, double>> centres;
    for (const json& added : p["additions"]) {
        // Compares the complete key list, so an extra member on an added stone fails as well as a
        // missing one. The JSON object iterates its keys in sorted order, hence the alphabetical
        // expectation.
        EXPECT_EQ((std::vector<std::string>{"color", "placementRole", "repairAdded", "x", "y"}),
                  [&] {
                      std::vector<std::string> keys;
                      for (const auto& [key, value] : added.items()) keys.push_back(key);
                      return keys;
                  }());
        EXPECT_EQ("packed", added["placementRole"]);
        EXPECT_EQ(true, added["repairAdded"]);
        centres.emplace_back(added["x"].get<double>(), added["y"].get<double>());
    }
    // Sorting by x, then y, keeps the order in which the pockets were filled out of the check.
    std::sort(centres.begin(), centres.end());
    EXPECT_EQ((std::vector<std::pair<double, double>>{{30, 30}, {50, 50}, {70, 70}}), centres);
    // The whole object is compared, so an accepted proposal must not carry a "reason" member.
    EXPECT_EQ((json{{"valid", true}}), p["applicationValidation"]);
    EXPECT_EQ(stones.size() + 3, p["stones"].size());
    EXPECT_TRUE(p["gaps"].is_object());
    EXPECT_TRUE(p["summary"]["coverageChange"].is_number_float());
    EXPECT_TRUE(p["summary"]["totalDisplacement"].is_number_float());

    // Sent back, as the page does, with the identity texts of both layouts.
    const json& proposed = p["stones"];
    // Gives 573 texts for each side, although the proposal has 576 stones; validation has to
    // accept the three additions without a text.
    const IdentityProof proofs = page_identity_proof(stones, proposed);
    const auto valid = run(stones, settings, run_settings, "validate", &p, &proofs);
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_EQ(true, (*valid)["valid"]) << repair_json_text(*valid);
    IdentityProof other_color = proofs;
    // assign replaces the whole list, leaving five texts for 573 stones, each with a color that no
    // stone has. The mismatch must come back as an error and not as a result with "valid" false.
    other_color.original.assign(5, R"({"color":1})");
    EXPECT_EQ("SmartRepair identity proof does not match records",
              reason(run(stones, settings, run_settings, "validate", &p, &other_color)));

    // The same request twice is the same text once the timing is removed.
    const auto again = run(stones, settings, run_settings, "propose");
    ASSERT_TRUE(again);
    EXPECT_EQ(without_timings(p), without_timings(*again));
}

// The table fixes the order of the checks: the operation name first, then the proposal, then the
// proofs. Names match exactly, so a capital letter or a trailing space is refused even when a
// proposal is supplied. The proposal's version selects which missing-proof message appears, and an
// object without a version gets the Smart Repair one.
TEST(SmartRepairEntry, OperationsAndMissingInputs) {
    const SmartRepairSettings settings = outlined_repair_settings(kFilledLayout);
    const std::vector<json> stones = square_lattice(40, 4, 3);
    const json review = {{"version", "3-gap-refinement-review"}, {"stones", stones}};
    const json r15 = {{"version", "redistribute-r15-v1"}};
    const json r16 = {{"version", "redistribute-r16-v1"}};
    const json bare = json::object();
    // The cases hold pointers to the JSON objects declared above, so those objects must outlive
    // the table.
    struct Case {
        const char* operation;
        const json* proposal;
        const char* want;
    } cases[] = {
        {"Propose", nullptr, "Unsupported SmartRepair operation"},
        {"Analyze", nullptr, "Unsupported SmartRepair operation"},
        {"validate ", &review, "Unsupported SmartRepair operation"},
        {"", nullptr, "Unsupported SmartRepair operation"},
        {"validate", nullptr, "Missing SmartRepair proposal"},
        {"validate", &r15, "Missing redistribution identity proof"},
        {"validate", &r16, "Missing redistribution identity proof"},
        {"validate", &review, "Missing SmartRepair identity proof"},
        {"validate", &bare, "Missing SmartRepair identity proof"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, reason(run(stones, settings, kFreeStones, c.operation, c.proposal))) << c.operation;
    }
    // With proofs, any version but the two redistribution tags goes to the apply validation.
    const IdentityProof proofs = page_identity_proof(stones, stones);
    // Once proofs are present, an unknown version is no longer an error: the call succeeds and the
    // refusal is reported inside the result as "valid" false.
    const json other = {{"version", "2-other"}, {"stones", stones}};
    const auto refused = run(stones, settings, kFreeStones, "validate", &other, &proofs);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(false, (*refused)["valid"]);

    // A cancelled session answers nothing else.
    const SmartRepairSettings cancelled = outlined_repair_settings(kFilledLayout);
    // The flag is raised on a separate settings object before any call. Even "nonsense" and a
    // "validate" without a proposal must then report the cancellation, so that check comes before
    // the name and input checks.
    raise_cancel_flag(cancelled.cancel);
    for (const char* operation : {"analyze", "propose", "validate", "redistribute", "nonsense"}) {
        EXPECT_EQ("Smart Repair cancelled", reason(run(stones, cancelled, kFreeStones, operation))) << operation;
    }
}

// Layouts and settings that close the pocket search: no pocket figures beyond the two counts.
TEST(SmartRepairEntry, AnalysisGate) {
    // The layout really has three pockets, so the zero counts below come from the closed gate and
    // not from an absence of holes. Each case changes a single condition: the mode, the spacing,
    // the fillGaps choice or the outline.
    const std::vector<json> stones = three_hole_lattice();
    const json no_fill = {{"protectManual", false}, {"fillGaps", false}};
    struct Case {
        const char* name;
        SmartRepairSettings settings;
        json run_settings;
    } cases[] = {
        {"outline", outlined_repair_settings({{"mode", "outline"}}), kFreeStones},
        {"spaceX 1.5", outlined_repair_settings({{"mode", "fill"}, {"spaceX", 1.5}}), kFreeStones},
        {"fillGaps false", outlined_repair_settings(kFilledLayout), no_fill},
        {"no paths", repair_settings(kFilledLayout, repair_source(json::object())), kFreeStones},
    };
    for (const Case& c : cases) {
        const auto analysis = run(stones, c.settings, c.run_settings, "analyze");
        ASSERT_TRUE(analysis) << c.name << ": " << analysis.error();
        const json& metrics = (*analysis)["metrics"];
        EXPECT_FALSE(analysis->contains("gaps")) << c.name;
        // These figures must be absent rather than zero, which separates a search that did not run
        // from one that found nothing.
        for (const char* key : {"uniqueGaps", "confirmedRepairable", "resolvedGaps"}) {
            EXPECT_FALSE(metrics.contains(key)) << c.name << " " << key;
        }
        EXPECT_EQ(0, metrics["supportedPockets"]) << c.name;
        EXPECT_EQ(0, metrics["suspectedGaps"]) << c.name;
        EXPECT_TRUE(metrics["analysisMs"].is_number_float()) << c.name;
        // A closed gate spends no tests and is not reported as limited. An incomplete assessment
        // also spends none, but sets "limited" to true.
        EXPECT_EQ((json{{"limited", false}, {"triangleTests", 0}}), (*analysis)["budget"]) << c.name;
    }
}

// 1,100 stones within a square of 2 mm: the assessment stops at its neighbour budget.
std::vector<json> crammed_stones() {
    std::vector<json> stones;
    // 33 columns and 34 rows at 0.06 mm span 1.92 by 1.98 mm. The diagonal is about 2.76 mm, below
    // the required 3.9 mm between centres, so every stone conflicts with every other: 1100 x 1099
    // / 2 = 604,450 pairs.
    for (int i = 0; i < 1100; ++i) stones.push_back(repair_stone(40 + (i % 33) * 0.06, 40 + (i / 33) * 0.06));
    return stones;
}

TEST(SmartRepairEntry, IncompleteAssessment) {
    const SmartRepairSettings settings = outlined_repair_settings(kFilledLayout);
    const std::vector<json> stones = crammed_stones();
    const auto analysis = run(stones, settings, kFreeStones, "analyze");
    ASSERT_TRUE(analysis) << analysis.error();
    // Running out of budget is a successful call with "complete" false, not an error. The pocket
    // search is skipped, so "limited" is true with no triangle tests spent.
    ASSERT_EQ(false, (*analysis)["complete"]);
    EXPECT_EQ((json{{"limited", true}, {"triangleTests", 0}}), (*analysis)["budget"]);
    EXPECT_FALSE(analysis->contains("gaps"));

    const auto proposal = build_preset_proposal(stones, settings, kFreeStones);
    ASSERT_TRUE(proposal) << proposal.error();
    const json& p = *proposal;
    EXPECT_EQ(json::array({kIncompleteAnalysisReason}), p["reasons"]);
    EXPECT_EQ(json::array(), p["unresolved"]);
    // The list of unresolved messages is empty, yet the count is at least one, so an unfinished
    // assessment does not read as a layout without problems.
    EXPECT_GE(p["summary"]["unresolved"].get<double>(), 1.0);
    EXPECT_EQ(false, p["summary"]["fillEnabled"]);
    // The number type needs its own check because the JSON library treats 0 and 0.0 as equal. A
    // completed proposal carries a floating-point value here, as the propose test checks.
    EXPECT_TRUE(p["summary"]["coverageChange"].is_number_integer());
    EXPECT_EQ((json{{"limit", 60000}, {"limited", true}, {"triangleTests", 0}}), p["budget"]);
    // With an incomplete assessment the stones come back unchanged, so the assessments before and
    // after must be identical.
    EXPECT_EQ(p["before"], p["after"]);
    EXPECT_EQ(json(stones), p["stones"]);
    EXPECT_FALSE(p.contains("gaps"));
}

TEST(SmartRepairEntry, AnalysisClassifiesPockets) {
    const SmartRepairSettings settings = outlined_repair_settings(kFilledLayout);
    const std::vector<json> stones = three_hole_lattice();
    const auto analysis = run(stones, settings, kFreeStones, "analyze");
    ASSERT_TRUE(analysis) << analysis.error();
    const json& gaps = (*analysis)["gaps"];
    ASSERT_TRUE(gaps.is_object()) << repair_json_text(*analysis);
    EXPECT_EQ(3, gaps["uniqueTargets"]);
    // Raw targets are the unique ones plus the duplicates: 9 raw targets with 3 unique would mean
    // 6 duplicates.
    EXPECT_EQ(gaps["rawTargets"].get<std::int64_t>() - 3, gaps["duplicateTargets"].get<std::int64_t>());
    EXPECT_EQ(3, gaps["confirmedRepairable"]);
    EXPECT_EQ(json::array(), gaps["remaining"]);
    for (const json& pocket : gaps["before"]) {
        EXPECT_EQ("already-valid", pocket["classification"]);
        EXPECT_EQ(true, pocket["confirmedRepairable"]);
        EXPECT_TRUE(pocket["measurements"].is_array());
    }
    const json& metrics = (*analysis)["metrics"];
    EXPECT_EQ(3, metrics["uniqueGaps"]);
    // Analysis confirms that the pockets can be filled but adds nothing, so none count as
    // resolved.
    EXPECT_EQ(0, metrics["resolvedGaps"]);
    // Each raw target is counted once, either as a supported pocket or as a suspected gap.
    EXPECT_EQ(gaps["rawTargets"], metrics["supportedPockets"].get<std::uint64_t>() + metrics["suspectedGaps"].get<std::uint64_t>());
    const auto again = run(stones, settings, kFreeStones, "analyze");
    ASSERT_TRUE(again);
    EXPECT_EQ(without_timings(*analysis), without_timings(*again));
}

// One pocket whose four neighbours lean 0.25 mm into it: only a preset that may shift neighbours
// can fill it.
TEST(SmartRepairEntry, NudgedPocketByPreset) {
    std::vector<json> stones = lattice_with_holes({{50, 50}});
    for (json& s : stones) {
        const double x = s["x"].get<double>();
        const double y = s["y"].get<double>();
        // The neighbour at x = 46 moves to 46.25 and the one at 54 to 53.75. Each is then 3.75 mm
        // from the pocket centre, 0.15 mm short of the required 3.9 mm, so a stone fits at the
        // centre only if they give way.
        if (y == 50.0 && std::fabs(x - 50.0) == 4.0) s["x"] = x + (x < 50 ? 0.25 : -0.25);
        if (x == 50.0 && std::fabs(y - 50.0) == 4.0) s["y"] = y + (y < 50 ? 0.25 : -0.25);
    }
    const SmartRepairSettings settings = outlined_repair_settings(kFilledLayout);
    // The stones and layout settings are the same in both passes, so the classification depends on
    // the preset alone.
    for (const auto& [mode, classification] : {std::pair{"balanced", "locally-repairable"},
                                               std::pair{"conservative", "physically-blocked"}}) {
        const auto analysis = run(stones, settings, {{"mode", mode}, {"protectManual", false}}, "analyze");
        ASSERT_TRUE(analysis) << analysis.error();
        const json& pockets = (*analysis)["gaps"]["before"];
        ASSERT_EQ(1u, pockets.size()) << mode;
        EXPECT_EQ(classification, pockets[0]["classification"]) << mode;
    }
}

// A proposal whose validation refuses it still comes back, for the page to show with Apply off.
TEST(SmartRepairEntry, ProposalWithARefusedValidation) {
    const SmartRepairSettings settings = repair_settings(kFilledLayout, repair_source(json::object()));
    std::vector<json> stones = square_lattice(20, 4, 3);
    // This is the tenth stone, index 9, and the message counts from one: "Boundary bead 10". Its
    // lock holds even with protectManual false, so it stays outside the frame and the validation
    // refuses the layout.
    stones.push_back(json{{"x", -1}, {"y", 60}, {"locked", true}});
    const auto proposal = run(stones, settings, kFreeStones, "propose");
    ASSERT_TRUE(proposal) << proposal.error();
    EXPECT_EQ((json{{"reason", "Unresolved physical or boundary problems must be corrected before Apply."}, {"valid", false}}),
              (*proposal)["applicationValidation"]);
    EXPECT_EQ(json::array({"Boundary bead 10 is protected."}), (*proposal)["unresolved"]);
}

// The builder's preset and gap-filling choices, as the proposal reports them.
TEST(SmartRepairProposal, PresetAndGapFillingChoices) {
    // An unknown, miscapitalised or non-string mode falls back to balanced. Only the boolean false
    // turns gap filling off through fillGaps; the string "false" and null leave it on. A spacing
    // of 2.5 closes the search while 0 does not.
    const std::vector<json> stones = three_hole_lattice();
    struct Case {
        const char* name;
        json options;
        json run_settings;
        const char* mode;
        bool fill;
    } cases[] = {
        {"Aggressive", kFilledLayout, {{"mode", "Aggressive"}, {"protectManual", false}}, "balanced", true},
        {"2", kFilledLayout, {{"mode", 2}, {"protectManual", false}}, "balanced", true},
        {"no mode", kFilledLayout, kFreeStones, "balanced", true},
        {"conservative", kFilledLayout, {{"mode", "conservative"}, {"protectManual", false}}, "conservative", true},
        {"fillGaps false", kFilledLayout, {{"fillGaps", false}, {"protectManual", false}}, "balanced", false},
        {"fillGaps \"false\"", kFilledLayout, {{"fillGaps", "false"}, {"protectManual", false}}, "balanced", true},
        {"fillGaps null", kFilledLayout, {{"fillGaps", nullptr}, {"protectManual", false}}, "balanced", true},
        {"outline", {{"mode", "outline"}}, kFreeStones, "balanced", false},
        {"contour", {{"mode", "contour"}}, kFreeStones, "balanced", false},
        {"spaceX 2.5", {{"mode", "fill"}, {"spaceX", 2.5}}, kFreeStones, "balanced", false},
        {"spaceX 0", {{"mode", "fill"}, {"spaceX", 0}}, kFreeStones, "balanced", true},
        {"spaceX empty", {{"mode", "fill"}, {"spaceX", ""}}, kFreeStones, "balanced", true},
    };
    for (const Case& c : cases) {
        const auto proposal = build_preset_proposal(stones, outlined_repair_settings(c.options), c.run_settings);
        ASSERT_TRUE(proposal) << c.name << ": " << proposal.error();
        const json& p = *proposal;
        EXPECT_EQ(c.mode, p["mode"]) << c.name;
        EXPECT_EQ(c.fill, p["summary"]["fillEnabled"]) << c.name;
        EXPECT_EQ(c.fill ? 3 : 0, p["summary"]["added"]) << c.name;
        const json& reasons = p["reasons"];
        // The off reason, the pocket report and the three additions all have to follow the same
        // switch, so each case checks them together.
        const bool says_off = std::find(reasons.begin(), reasons.end(), json(kGapFillingOffReason)) != reasons.end();
        EXPECT_EQ(!c.fill, says_off) << c.name << " " << reasons;
        EXPECT_EQ(c.fill, p["gaps"].is_object()) << c.name;
    }
}

// A clean layout without pockets: nothing to move, nothing to add.
TEST(SmartRepairProposal, CleanLayoutKeepsEveryPosition) {
    const SmartRepairSettings settings = outlined_repair_settings(kFilledLayout);
    // An empty hole list keeps all 576 stones. Their 4 mm spacing exceeds the required 3.9 mm, so
    // there is no conflict to settle and no pocket to fill.
    const std::vector<json> stones = lattice_with_holes({});
    const auto proposal = build_preset_proposal(stones, settings, kFreeStones);
    ASSERT_TRUE(proposal) << proposal.error();
    EXPECT_EQ(json::array(), (*proposal)["moves"]);
    EXPECT_EQ(json::array({kSpacingOnlyReason, kNoImprovementReason}), (*proposal)["reasons"]);
    EXPECT_EQ(0.0, (*proposal)["summary"]["maxDisplacement"].get<double>());
    EXPECT_TRUE((*proposal)["summary"]["maxDisplacement"].is_number_float());
}

// Boundary stones: brought back inside the frame, left with a message when protected or when no
// safe place is near.
TEST(SmartRepairProposal, BoundaryStage) {
    const SmartRepairSettings frame_only = repair_settings(kFilledLayout, repair_source(json::object()));
    std::vector<json> stones = square_lattice(20, 4, 3);
    // The centre lies 1 mm outside the frame's left edge. It has to come in to x = 1.5, one stone
    // radius from the edge, a move of 2.5 mm.
    stones.push_back(repair_stone(-1, 60));
    const auto moved = build_preset_proposal(stones, frame_only, kFreeStones);
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(1u, (*moved)["moves"].size()) << repair_json_text(*moved);
    EXPECT_EQ(1.5, (*moved)["moves"][0]["to"]["x"].get<double>());
    EXPECT_EQ(60.0, (*moved)["moves"][0]["to"]["y"].get<double>());
    // Array comparison includes the order, so the reasons must appear in this sequence. Without an
    // outline, gap filling is off even in fill mode.
    EXPECT_EQ(json::array({kNoGeometryReason, kGapFillingOffReason, kIsolatedReason}), (*moved)["reasons"]);

    std::vector<json> locked = square_lattice(20, 4, 3);
    // Inserting at index 3 shows that the message numbers a stone by its place in the input,
    // counted from one: bead 4.
    locked.insert(locked.begin() + 3, json{{"x", -1}, {"y", 60}, {"locked", true}});
    const auto kept = build_preset_proposal(locked, frame_only, kFreeStones);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(json::array({"Boundary bead 4 is protected."}), (*kept)["unresolved"]);
    EXPECT_EQ(json::array(), (*kept)["moves"]);

    // Far outside the frame: the nearest place inside is more than 1.05 pitches away.
    std::vector<json> far = square_lattice(20, 4, 3);
    // Reaching x = 1.5 from here would take 11.5 mm, against 2.5 mm for the stone that could be
    // moved.
    far.insert(far.begin() + 3, repair_stone(-10, 60));
    const auto stuck = build_preset_proposal(far, frame_only, kFreeStones);
    ASSERT_TRUE(stuck) << stuck.error();
    EXPECT_EQ(json::array({"Boundary bead 4 has no safe nearby position."}), (*stuck)["unresolved"]);

    // Inside the frame, 2 mm outside the outline: onto the outline, 0.00048 mm inside it.
    const SmartRepairSettings outlined = repair_settings(
        {{"mode", "fill"}, {"width", 200}, {"height", 200}}, repair_source({{"paths", {square_path(10, 10, 100, 100)}}}));
    std::vector<json> outside = square_lattice(20, 4, 3);
    outside.push_back(repair_stone(8, 60));
    const auto pulled = build_preset_proposal(outside, outlined, kFreeStones);
    ASSERT_TRUE(pulled) << pulled.error();
    ASSERT_EQ(1u, (*pulled)["moves"].size()) << repair_json_text(*pulled);
    // The outline's left edge is at x = 10, and 10.00048 comes out as 10.0005 at four decimals.
    // Unlike at the frame, the stone's centre and not its rim has to be inside, so no radius is
    // added.
    EXPECT_EQ(10.0005, (*pulled)["moves"][0]["to"]["x"].get<double>());
    EXPECT_EQ(60.0, (*pulled)["moves"][0]["to"]["y"].get<double>());
}

// Conflicting pairs: protected pairs are reported, coincident stones part along the fixed turn,
// one movable stone takes the whole deficit.
TEST(SmartRepairProposal, PairStage) {
    const SmartRepairSettings settings = outlined_repair_settings(kFilledLayout);
    // The centres are 2 mm apart where 3.9 mm is needed, but neither stone may move, so the
    // conflict is only reported.
    std::vector<json> both_fixed = {json{{"x", 40}, {"y", 40}, {"locked", true}},
                                    json{{"x", 42}, {"y", 40}, {"locked", true}}};
    const auto fixed = build_preset_proposal(both_fixed, settings, kFreeStones);
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ(json::array({"Protected beads 1 and 2 conflict."}), (*fixed)["unresolved"]);
    EXPECT_EQ(json::array(), (*fixed)["moves"]);

    const std::vector<json> one_fixed = {json{{"x", 40}, {"y", 40}, {"locked", true}}, repair_stone(42, 40)};
    const auto pushed = build_preset_proposal(one_fixed, settings, kFreeStones);
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ(1u, (*pushed)["moves"].size()) << repair_json_text(*pushed);
    // The "id" in a move is the index counted from zero, whereas the messages number beads from
    // one.
    EXPECT_EQ(1, (*pushed)["moves"][0]["id"]);
    // The locked stone stays at 40, so the other travels from 42 to 43.90048: the missing 1.9 mm
    // plus a margin of 0.00048 mm.
    EXPECT_NEAR(40 + 3.9 + 0.00048, (*pushed)["moves"][0]["to"]["x"].get<double>(), 0.0001);
    EXPECT_EQ(40.0, (*pushed)["moves"][0]["to"]["y"].get<double>());

    const std::vector<json> halves = {repair_stone(40, 40), repair_stone(42, 40)};
    const auto split = build_preset_proposal(halves, settings, kFreeStones);
    ASSERT_TRUE(split) << split.error();
    ASSERT_EQ(2u, (*split)["moves"].size()) << repair_json_text(*split);
    // Two free stones part evenly about their midpoint at 41, with 3.90048 / 2 = 1.95024 on each
    // side. They end near 39.0498 and 42.9502.
    EXPECT_NEAR(41 - (3.9 + 0.00048) / 2, (*split)["moves"][0]["to"]["x"].get<double>(), 0.0001);
    EXPECT_NEAR(41 + (3.9 + 0.00048) / 2, (*split)["moves"][1]["to"]["x"].get<double>(), 0.0001);

    // Coincident centres give no direction to push along, so the direction must come from the
    // stone indices, which also keeps the result repeatable.
    const std::vector<json> coincident = {repair_stone(40, 40), repair_stone(40, 40)};
    const auto parted = build_preset_proposal(coincident, settings, kFreeStones);
    ASSERT_TRUE(parted) << parted.error();
    ASSERT_EQ(2u, (*parted)["moves"].size()) << repair_json_text(*parted);
    // Stone b moves along (a + b + 1) x 2.399963 radians, stone a the opposite way.
    const double theta = std::remainder(2 * 2.399963, 2 * std::numbers::pi);
    const json& b = (*parted)["moves"][1]["to"];
    // With a = 0 and b = 1 the turn is 2 x 2.399963 = 4.799926 radians. std::remainder wraps it to
    // about -1.48326, inside the range atan2 returns; unwrapped, the two would differ by a full
    // turn.
    EXPECT_NEAR(std::atan2(b["y"].get<double>() - 40, b["x"].get<double>() - 40), theta, 0.001);
    const json& a = (*parted)["moves"][0]["to"];
    // Stone a goes the opposite way, so its offset is negated before the angle is compared with
    // the same theta.
    EXPECT_NEAR(std::atan2(40 - a["y"].get<double>(), 40 - a["x"].get<double>()), theta, 0.001);
}

// "redistribute" previews the count-preserving redistribution whatever proposal and proofs come
// with it; the preview comes back from the page with its integral numbers as integers and still
// validates.
TEST(SmartRepairEntry, RedistributeAndValidateThroughThePage) {
    const test::RedistributionLattice base = test::redistribution_lattice();
    const SmartRepairSettings context = test::redistribution_context();
    const json settings = test::redistribution_ids(base.patch(3, 8));
    // This version names the other kind of proposal, and the proofs are empty. Neither may
    // influence or block the preview.
    const json ignored = {{"version", "3-gap-refinement-review"}};
    const IdentityProof no_texts;
    const auto preview = run(base.stones, context, settings, "redistribute", &ignored, &no_texts);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ("redistribute-r16-v1", (*preview)["version"]);
    const json back = test::page_round_trip(*preview);
    const json texts = test::unchanged_identities(base.stones);
    IdentityProof proofs;
    for (const json& text : texts["original"]) proofs.original.push_back(text.get<std::string>());
    // Redistribution changes positions but keeps the stones, their order and their identities, so
    // one list of texts serves for both layouts.
    proofs.proposed = proofs.original;
    const auto valid = run(base.stones, context, settings, "validate", &back, &proofs);
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_EQ(R"({"reason":"","valid":true})", repair_json_text(*valid));
}

// 2,100 overlapping pairs 10 mm apart: the assessment names only the first 2,048, the pair stage
// settles the first of them until its 128 moves are spent, and the pairs left over that the first
// assessment did not name make the result look new: it is discarded, the design unchanged.
TEST(SmartRepairProposal, CappedPairListDiscardsTheResult) {
    const SmartRepairSettings settings =
        repair_settings({{"mode", "fill"}, {"width", 600}, {"height", 600}},
                        repair_source({{"paths", {square_path(0, 0, 600, 600)}}}));
    std::vector<json> stones;
    // 58 pairs fill a row, so 2,100 pairs need 37 rows and reach x = 582 and y = 370, inside the
    // 600 mm outline. Partners are 2 mm apart, while the next pair starts 8 mm further on, so
    // conflicts stay within a pair. The first assessment leaves 2,100 - 2,048 = 52 pairs unnamed.
    for (int k = 0; k < 2100; ++k) {
        const double x = 10 + 10 * (k % 58);
        const double y = 10 + 10 * (k / 58);
        stones.push_back(repair_stone(x, y));
        stones.push_back(repair_stone(x + 2, y));
    }
    const auto proposal = build_preset_proposal(stones, settings, kFreeStones);
    ASSERT_TRUE(proposal) << proposal.error();
    const json& p = *proposal;
    EXPECT_EQ(json(stones), p["stones"]);
    EXPECT_EQ(p["before"], p["after"]);
    EXPECT_EQ(json::array(), p["moves"]);
    EXPECT_EQ(json::array(), p["additions"]);
    // back() on an empty array is undefined, so this check has to stop the test first.
    ASSERT_FALSE(p["reasons"].empty());
    EXPECT_EQ(kDiscardedReason, p["reasons"].back());
    EXPECT_FALSE(p.contains("gaps"));
    EXPECT_TRUE(p["summary"]["totalDisplacement"].is_number_integer());
    // After a discard, the unresolved count has to describe the original layout and not the
    // attempted repair.
    EXPECT_EQ(unresolved_problem_count(p["before"]), p["summary"]["unresolved"].get<double>());
}

}  // namespace
}  // namespace corv
