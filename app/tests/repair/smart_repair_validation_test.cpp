/*
 * Checks what validate_repair_proposal answers when a proposed layout of stones is set against the
 * original one. Stones, settings and proposals are built as JSON, and refusal_of folds each answer
 * into one string: an error, a refusal with its reason, or "valid". The refusal texts are compared
 * word for word, so rewording one in the validator breaks these tests. Later tests take the
 * validator's parts on their own: identity proofs, the analysis of the rounded copy, the check of
 * the existing geometry, and the comparison of positions and identities. A seeded generator then
 * runs whole proposals through and pins the answers by digest.
 */
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "common/sha256.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/repair_fixture.hpp"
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

// The run options that every validation and assessment here is given.
const json kRun = {{"protectManual", false}};

// Wraps stones in the one version string the validator takes; the cases for another version or for
// no stones build their object by hand instead.
json review(std::vector<json> stones) { return {{"version", "3-gap-refinement-review"}, {"stones", std::move(stones)}}; }

// The texts the page writes: each stone without its "x" and "y".
IdentityProof proof_of(const std::vector<json>& original, const std::vector<json>& proposed) {
    // Both lists follow the order of the original stones, so text j of one is set against text j
    // of the other.
    IdentityProof proof;
    for (const json& s : original) proof.original.push_back(repair_json_text(*stone_identity(s)));
    // The bound is the original's size: stones appended to the proposal get no text, and a
    // proposal shorter than the original would be read past its end.
    for (std::size_t j = 0; j < original.size(); ++j) proof.proposed.push_back(repair_json_text(*stone_identity(proposed[j])));
    return proof;
}

// An error in the expected and a refusal are different outcomes: the first gets the prefix
// "failure: ", the second is a JSON object whose "reason" is returned bare. An object without a
// reason counts as valid.
std::string refusal_of(const std::expected<json, std::string>& answer) {
    if (!answer) return "failure: " + answer.error();
    const json* why = answer->contains("reason") ? &(*answer)["reason"] : nullptr;
    return why != nullptr ? why->get<std::string>() : "valid";
}

// Integer coordinates 40 .. 56 every 4 mm.
std::vector<json> clean_lattice() { return square_lattice(40, 4, 5); }

TEST(RepairValidation, Refusals) {
    const SmartRepairSettings outlined = outlined_repair_settings();
    const std::vector<json> lattice = clean_lattice();
    // Copies the lattice and swaps out stone j, leaving the shared lattice as it is for the other
    // cases.
    const auto with = [&](std::size_t j, json stone) {
        std::vector<json> stones = lattice;
        stones[j] = std::move(stone);
        return stones;
    };
    std::vector<json> locked = lattice;
    locked[0]["locked"] = true;
    std::vector<json> colored = lattice;
    colored[3]["color"] = 2;
    // The path runs from 10 to 90, so the stone of the edge case at x = 10.39 stands 0.39 mm
    // inside its left side; the proposal moves it to 10.585.
    const SmartRepairSettings inner =
        repair_settings(json::object(), repair_source({{"paths", {square_path(10, 10, 90, 90)}}}));
    // Colour 3 is excluded here, and it is the colour of the stone added further down.
    const SmartRepairSettings excluding = repair_settings(
        json::object(), repair_source({{"paths", {square_path(0, 0, 100, 100)}}, {"excludedColors", {3}}}));
    const SmartRepairSettings sparse = outlined_repair_settings({{"density", 81}});
    // At the exported four decimals 14.3331433 becomes 14.3331, which draws the pair 0.0000433 mm
    // closer. The exact positions pass and the rounded ones do not.
    const std::vector<json> sparse_pair = {repair_stone(10, 50), repair_stone(14.3331433, 50)};
    // Holes of 2.999902 mm, whose radii round to 1.5 in the exported copies: the pair's spacing
    // widens past its distance.
    std::vector<json> rounded_holes = {repair_stone(10, 50), repair_stone(14.3331, 50)};
    // The radius is 1.499951, so rounding lengthens it by 0.000049 mm, while the positions are
    // already on the 0.0001 mm grid and stay put.
    for (json& stone : rounded_holes) stone["holeDiameter"] = 2.999902;
    const std::vector<json> edge = {repair_stone(10 + 0.1 * 3.9, 50)};
    std::vector<json> dense;
    // Rows of 33 stones 0.1 mm apart; the integer division i / 33 gives the row. The 1100 stones
    // crowd into about 3.2 by 3.3 mm, so each has a great many neighbours.
    for (int i = 0; i < 1100; ++i) dense.push_back(repair_stone(50 + (i % 33) * 0.1, 50 + (i / 33) * 0.1));
    const std::vector<json> colliding = {repair_stone(50, 50), repair_stone(51, 50)};
    std::vector<json> added = lattice;
    // Stands 14 mm clear of the lattice's last column and row, so spacing gives no cause to refuse
    // it.
    added.push_back(json{{"x", 70}, {"y", 70}, {"color", 3}});

    struct Case {
        const char* name;
        // Points at one of the settings above, which must outlive the table.
        const SmartRepairSettings* settings;
        std::vector<json> original;
        json proposal;
        const char* want;
        // Whether the refusal also carries the assessment of the proposal under "after". The cases
        // that set it are refused on what the assessment found.
        bool with_after = false;
    } cases[] = {
        {"fewer stones", &outlined, lattice, review({lattice.begin(), lattice.end() - 1}), "Unsupported or incomplete proposal."},
        {"too many stones", &outlined, {}, review(std::vector<json>(50001, repair_stone(1, 1))), "Unsupported or incomplete proposal."},
        {"no stones", &outlined, lattice, json{{"version", "3-gap-refinement-review"}}, "Unsupported or incomplete proposal."},
        {"another version", &outlined, lattice, json{{"version", "redistribute-r15-v1"}, {"stones", lattice}},
         "Unsupported or incomplete proposal."},
        {"not an object", &outlined, {}, json::array(), "Unsupported or incomplete proposal."},
        {"too dense to analyse", &outlined, dense, review(dense),
         "Dense-neighborhood analysis reached its safety budget. No incomplete validation can be applied.", true},
        {"a collision already there", &outlined, colliding, review(colliding),
         "Unresolved physical or boundary problems must be corrected before Apply.", true},
        {"a protected stone moved", &outlined, locked, review([&] {
             auto s = locked;
             // Moves the stone away from the lattice, from x = 40 to 20, so that the lock is
             // broken without a collision.
             s[0]["x"] = 20;
             return s;
         }()),
         "A protected position changed."},
        {"a protected stone moved along y only", &outlined, locked, review([&] {
             auto s = locked;
             s[0]["y"] = 20;
             return s;
         }()),
         "A protected position changed."},
        {"a property changed", &outlined, lattice, review(colored), "Existing bead identity or properties changed."},
        {"an edge stone left its edge", &inner, edge, review({repair_stone(10 + 0.15 * 3.9, 50)}),
         "Source feature or color protection failed."},
        {"an added stone of an excluded colour", &excluding, lattice, review(added),
         "Added bead violates source, color or excluded-region protection."},
        {"inside the spacing once rounded", &sparse, sparse_pair, review(sparse_pair), "Exported precision would violate geometry."},
        {"holes that grow once rounded", &sparse, rounded_holes, review(rounded_holes),
         "Exported precision would violate geometry."},
        {"a moved stone just inside the nominal spacing", &outlined, lattice, review(with(1, repair_stone(43.8999, 40))),
         "Changed geometry must satisfy nominal spacing at exported precision."},
        {"x 10 read as 10.0", &outlined, lattice, review(with(0, repair_stone(40.0, 40.0))), "valid"},
    };
    for (const Case& c : cases) {
        const auto answer = validate_repair_proposal(c.original, c.proposal, *c.settings, kRun, nullptr);
        EXPECT_EQ(c.want, refusal_of(answer)) << c.name;
        // A failure has no object to look into, and a valid answer is no refusal; the checks below
        // are for refusals.
        if (!answer || std::string(c.want) == "valid") continue;
        EXPECT_EQ(c.with_after, answer->contains("after")) << c.name;
        if (!c.with_after) {
            // Comparing the whole text shows that such a refusal holds nothing beyond what
            // validation_refusal writes.
            EXPECT_EQ(repair_json_text(validation_refusal(c.want)), repair_json_text(*answer)) << c.name;
        }
    }
    // A caller that hands in its assessments of both layouts gets the same answer.
    for (const Case& c : cases) {
        // These proposals have no list of stones to assess. The test for the key must come before
        // the indexing, since [] on a const object needs the key to exist.
        if (!c.proposal.is_object() || !c.proposal.contains("stones") || !c.proposal["stones"].is_array()) continue;
        const std::vector<json> listed = c.proposal["stones"];
        const auto before = assess_repair_layout(c.original, *c.settings, kRun);
        const auto after = assess_repair_layout(listed, *c.settings, kRun);
        if (!before || !after) continue;  // refused before any assessment
        // The original's assessment comes first, the proposal's second.
        KnownAssessments known{*before, *after};
        const auto answer = validate_repair_proposal(c.original, c.proposal, *c.settings, kRun, nullptr);
        const auto handed = validate_repair_proposal(c.original, c.proposal, *c.settings, kRun, nullptr, &known);
        ASSERT_TRUE(answer && handed) << c.name;
        EXPECT_EQ(repair_json_text(*answer), repair_json_text(*handed)) << c.name;
    }
    // The handed-in assessment of the proposal is the one judged.
    const auto sound = assess_repair_layout(lattice, outlined, kRun);
    // The proposal below is the unchanged lattice, which would be valid if assessed afresh. The
    // collision can be reported only if the validator reads the second assessment it was handed.
    const auto collision = assess_repair_layout(colliding, outlined, kRun);
    ASSERT_TRUE(sound && collision);
    KnownAssessments known{*sound, *collision};
    EXPECT_EQ("Unresolved physical or boundary problems must be corrected before Apply.",
              refusal_of(validate_repair_proposal(lattice, review(lattice), outlined, kRun, nullptr, &known)));
}

// A radius of 0.00004 mm is above zero but becomes 0.0000 at four decimals. The outcome is an
// error and not a refusal, hence the "failure: " in front.
TEST(RepairValidation, AHoleThatRoundsToNothingFailsAsItsCopyWould) {
    std::vector<json> stones = clean_lattice();
    stones[0]["holeDiameter"] = 0.00008;
    EXPECT_EQ("failure: Invalid hole diameter.",
              refusal_of(validate_repair_proposal(stones, review(stones), outlined_repair_settings(), kRun, nullptr)));
}

TEST(RepairValidation, IdentityProofs) {
    const SmartRepairSettings settings = outlined_repair_settings();
    std::vector<json> lattice = clean_lattice();
    // Gives each stone the identity text {"color":1}, which the hand-written texts below are
    // variations of.
    for (json& s : lattice) s["color"] = 1;
    const json proposal = review(lattice);
    const IdentityProof good = proof_of(lattice, lattice);

    const auto valid = validate_repair_proposal(lattice, proposal, settings, kRun, &good);
    ASSERT_TRUE(valid) << valid.error();
    // A JSON object of this library iterates in key order, so the names come out sorted whatever
    // order they were written in.
    EXPECT_EQ((std::vector<std::string>{"after", "before", "valid"}),
              (std::vector<std::string>{valid->begin().key(), std::next(valid->begin()).key(), std::next(valid->begin(), 2).key()}));
    EXPECT_TRUE((*valid)["valid"].get<bool>());
    EXPECT_EQ(0.0, unresolved_problem_count((*valid)["before"]));

    IdentityProof short_proof = good;
    // Leaves 24 proposed texts for 25 stones.
    short_proof.proposed.pop_back();
    IdentityProof broken_original = good;
    // The cases from here on replace the text at index 2 and rely on the number of texts staying
    // whole, since a short list is reported as incomplete instead.
    broken_original.original.assign(2, "{");
    IdentityProof trailing = good;
    // The text begins with a complete, correct value, so a parser that stopped after the first
    // value would accept it.
    trailing.proposed.assign(2, std::string(good.proposed[2]) + " 1");
    IdentityProof other_color = good;
    other_color.proposed.assign(2, R"({"color":2})");
    IdentityProof float_color = good;
    // The JSON library's own == holds 1 and 1.0 equal, so this case fails if records and proofs
    // are compared with it alone.
    float_color.original.assign(2, R"({"color":1.0})");
    struct Case {
        const char* name;
        const IdentityProof* proof;
        const char* want;
    } cases[] = {
        {"n - 1 texts", &short_proof, "Incomplete SmartRepair identity proof"},
        {"not JSON", &broken_original, "Unsupported SmartRepair original identity proof"},
        {"something after the value", &trailing, "Unsupported SmartRepair proposed identity proof"},
        {"another colour", &other_color, "SmartRepair identity proof does not match records"},
        {"1.0 for 1", &float_color, "SmartRepair identity proof does not match records"},
    };
    for (const Case& c : cases) {
        // A proof that doesn't fit is an error, read by reason(), and not a refusal object.
        EXPECT_EQ(c.want, reason(validate_repair_proposal(lattice, proposal, settings, kRun, c.proof))) << c.name;
    }

    // With proofs, identity is the texts byte for byte: the same record written differently is a
    // change, even where the records agree.
    IdentityProof respelled = good;
    respelled.proposed.assign(2, R"({ "color":1})");
    // Here the texts differ between original and proposal although both parse to the same record,
    // and the outcome is a refusal, unlike the errors above.
    EXPECT_EQ("Existing bead identity or properties changed.",
              refusal_of(validate_repair_proposal(lattice, proposal, settings, kRun, &respelled)));
    std::vector<json> not_stones = lattice;
    // The proof still has its 25 texts; the record itself is at fault, being a number where an
    // object is needed.
    not_stones[0] = json(5);
    EXPECT_EQ("Unsupported repair identity",
              reason(validate_repair_proposal(not_stones, review(not_stones), settings, kRun, &good)));
}

TEST(RepairValidation, ExportedAnalysisMustBeComplete) {
    // One large-holed stone sets the neighbour reach for everyone. Its radius 5.00006 mm rounds up
    // to 5.0001 in the exported copy, which widens the reach by 0.0002 mm and brings the lattice's
    // eight neighbours at sqrt(41) spacings into it: past the neighbour budget for the copy only.
    const SmartRepairSettings settings = repair_settings({{"width", 600}, {"height", 600}}, empty_smart_repair_source());
    // About 27.2503 mm before rounding and 27.2505 mm after.
    const double reach_before = 2.5 * (2 * 5.00006 + 0.9);
    const double reach_after = 2.5 * (2 * 5.0001 + 0.9);
    // Neighbours 4 columns and 5 rows away, or 5 and 4, lie sqrt(41) steps off. Halfway between
    // the two reaches that distance is about 27.2504 mm: outside the first and inside the second.
    const double step = (reach_before + reach_after) / 2 / std::sqrt(41.0);
    // The lattice has to keep the nominal spacing, or the spacing rules could refuse it before the
    // budget matters.
    ASSERT_GT(step, 3.9);
    // Ordered pairs in reach on a full lattice of `columns` x `rows`.
    const auto pairs = [&](int columns, int rows, double reach) {
        std::uint64_t total = 0;
        for (int dy = -rows + 1; dy < rows; ++dy) {
            for (int dx = -columns + 1; dx < columns; ++dx) {
                if ((dx != 0 || dy != 0) && std::hypot(dx * step, dy * step) <= reach) {
                    // An offset of dx columns and dy rows fits into the lattice (columns - |dx|) *
                    // (rows - |dy|) times. Both signs are visited, so each pair counts twice: 2
                    // columns by 1 row give 2.
                    total += static_cast<std::uint64_t>(columns - std::abs(dx)) * static_cast<std::uint64_t>(rows - std::abs(dy));
                }
            }
        }
        return total;
    };
    const int columns = 80;
    // Rows are added until the rounded copy is more than 1000 pairs over the budget; the check
    // below then makes sure that the same lattice unrounded is still more than 1000 under it.
    int rows = 1;
    while (pairs(columns, rows, reach_after) <= kAssessNeighbourBudget + 1000) ++rows;
    ASSERT_LT(pairs(columns, rows, reach_before), kAssessNeighbourBudget - 1000);
    std::vector<json> stones;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) stones.push_back(repair_stone(3 + column * step, 3 + row * step));
    }
    // The lattice ends near x = 339, some 250 mm away, so this stone adds no pairs of its own and
    // acts through its radius alone.
    stones.push_back(json{{"x", 590}, {"y", 590}, {"holeDiameter", 10.00012}});
    const auto answer = validate_repair_proposal(stones, review(stones), settings, kRun, nullptr);
    ASSERT_TRUE(answer) << answer.error();
    // This refusal comes without "after", unlike the one for a layout that is already too dense
    // before rounding.
    EXPECT_EQ(repair_json_text(validation_refusal(
                  "Dense-neighborhood analysis reached its safety budget. No incomplete validation can be applied.")),
              repair_json_text(*answer));
}

TEST(RepairValidation, ExistingGeometryOnItsOwn) {
    const SmartRepairSettings settings = repair_settings(json::object(), empty_smart_repair_source());
    const double r0 = settings.standard_hole_radius;
    // The distance 3.0998 mm. Doubling a double is exact, so stones at close and 2 * close are
    // apart by precisely this value, and nextafter takes off the smallest possible step.
    const double close = 3.0 + 0.1 - 0.0002;
    struct Case {
        const char* name;
        std::vector<json> stones;
        bool accepted;
    } cases[] = {
        {"0.001 mm outside the inset frame", {repair_stone(r0 - 0.001, 50), repair_stone(50, settings.height - r0 + 0.001)}, true},
        {"0.0011 mm outside on the left", {repair_stone(r0 - 0.0011, 50)}, false},
        {"0.0011 mm outside at the top", {repair_stone(50, settings.height - r0 + 0.0011)}, false},
        {"exactly the allowed distance", {repair_stone(close, 50), repair_stone(2 * close, 50)}, true},
        {"closer than that", {repair_stone(close, 50), repair_stone(std::nextafter(2 * close, 0.0), 50)}, false},
    };
    for (const Case& c : cases) {
        const auto accepted = existing_geometry_accepts(c.stones, settings);
        // A missing value would mean that the stones could not be read, which is a different
        // outcome from false; it must be ruled out before the dereference.
        ASSERT_TRUE(accepted) << c.name;
        EXPECT_EQ(c.accepted, *accepted) << c.name;
    }
    // A stone without "y" gives an error and not a plain no.
    EXPECT_EQ("Unsupported Smart Repair finite point contract",
              reason(existing_geometry_accepts(std::vector<json>{json{{"x", 1}}}, settings)));

    // A small-holed stone may stand where the frame rule for standard holes would refuse it: a
    // layout of mixed hole sizes skips that rule.
    const std::vector<json> mixed = {json{{"x", 1.2}, {"y", 50}, {"holeDiameter", 2}}, repair_stone(10, 50)};
    // The stones are 8.8 mm apart, so the frame is what refuses them: x = 1.2 leaves room for the
    // small stone's own radius of 1 mm but not for the standard one.
    EXPECT_FALSE(*existing_geometry_accepts(mixed, settings));
    EXPECT_EQ("valid", refusal_of(validate_repair_proposal(mixed, review(mixed), settings, kRun, nullptr)));
}

// Proposals drawn from a seed over a clean lattice with a few stones missing and coloured, locked
// and own-hole stones: unchanged ones, large and small moves, moves off the 0.0001 mm grid, moves
// to within a few ten-thousandths of the nominal spacing, stones added in the gaps or anywhere, a
// changed colour, with and without the page's identity proofs. Their answers are pinned by the
// digest of their texts as the validation that copied every identity and indexed every exported
// copy wrote them.
TEST(RepairValidation, GeneratedProposalsKeepTheirAnswers) {
    struct Case {
        std::uint64_t seed;
        bool own_holes;
        // Covers the 40 answers of a seed in order, so a single changed byte in one of them
        // changes it.
        const char* digest;
    };
    const Case cases[] = {
        {31, false, "7c3f5fe7d3e7c88f2bd33c626a554e4eb0af4d1de6ea92d4e447bb6591ed319a"},
        {32, false, "359bd4e2f8f256145969302f1a2302fe3bf79c7d6c516ec748b28b8a4bb9e35a"},
        {33, true, "d000cfd1b6549d73f0486e32fcef8358af0d45ea7304a5387269302221aa81e9"},
    };
    const SmartRepairSettings settings = outlined_repair_settings();
    for (const Case& c : cases) {
        std::uint64_t state = c.seed;
        const auto next = [&](std::uint64_t below) {
            // Unsigned arithmetic wraps at 64 bits by design. The low bits of such a generator
            // repeat quickly, so the top 31 are used. Each draw depends on those before it:
            // adding, dropping or reordering a call to next shifts the rest and changes the
            // digests.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (state >> 33) % below;
        };
        // Runs from -reach to +reach in 2001 steps: a draw of 500 with reach 1.2 gives -0.6.
        const auto offset = [&](double reach) { return (static_cast<double>(next(2001)) / 1000.0 - 1.0) * reach; };
        std::vector<json> original;
        std::vector<json> gaps;
        for (json& stone : square_lattice(2, 4, 24)) {
            // Of 25 values, 0 leaves a gap, 1 locks the stone, 2 to 4 colour it and 5 gives it its
            // own hole where the case asks for that. The rest stay plain.
            const auto kind = next(25);
            if (kind == 0) {
                // Keeps the place for the additions below.
                gaps.push_back(std::move(stone));
                continue;
            }
            if (kind == 1) stone["locked"] = true;
            else if (kind < 5) stone["color"] = kind == 2 ? json("a") : json(2);
            else if (kind == 5 && c.own_holes) stone["holeDiameter"] = 2.9;
            original.push_back(std::move(stone));
        }
        std::string answers;
        std::map<std::string, int> outcomes;
        for (int variant = 0; variant < 40; ++variant) {
            std::vector<json> proposed = original;
            // One proposal in four moves nothing; the others make one to three moves, which may
            // fall on the same stone and add up.
            const std::uint64_t moves = next(4) == 0 ? 0 : 1 + next(3);
            for (std::uint64_t m = 0; m < moves; ++m) {
                json& stone = proposed[next(proposed.size())];
                const auto kind = next(6);
                if (kind == 5) {  // towards the next stone on the right: 3.9 mm less 0 to 0.0003 mm
                    // Stones 4 mm apart come to 3.9 mm with the 0.1, and 0 to 6 steps of 0.00005
                    // mm take them to or just below the nominal spacing.
                    stone["x"] = stone["x"].get<double>() + 0.1 + 0.00005 * static_cast<double>(next(7));
                    continue;
                }
                // Kind 0 moves far, 1 and 2 moderately, 3 and 4 by a few steps of the export grid.
                const double reach = kind == 0 ? 1.2 : kind < 3 ? 0.06 : 0.0006;
                stone["x"] = stone["x"].get<double>() + offset(reach);
                stone["y"] = stone["y"].get<double>() + offset(reach);
            }
            // 0 fills a gap, 1 adds a stone anywhere, 2 adds none.
            if (const auto added = next(3); added == 0 && !gaps.empty()) {
                const json& gap = gaps[next(gaps.size())];
                proposed.push_back(repair_stone(gap["x"].get<double>() + offset(0.0006), gap["y"].get<double>()));
            } else if (added == 1) {
                // Places from 2 to 97.9999 mm, on the 0.0001 mm grid.
                proposed.push_back(repair_stone(2 + static_cast<double>(next(960'000)) / 10'000,
                                                2 + static_cast<double>(next(960'000)) / 10'000));
            }
            // The index stays below the original's size, so an existing stone is recoloured and
            // never the added one.
            if (next(8) == 0) proposed[next(original.size())]["color"] = "b";
            // Built after the recolouring, so the texts agree with the records and a changed
            // colour is refused as a change and not as a false proof.
            const IdentityProof proof = proof_of(original, proposed);
            const bool with_proof = next(2) == 0;
            const auto answer =
                validate_repair_proposal(original, review(proposed), settings, kRun, with_proof ? &proof : nullptr);
            answers += answer ? repair_json_text(*answer) : "failure: " + answer.error();
            answers += '\n';
            // Counted for the message alone: when a digest differs, it shows how the outcomes were
            // spread.
            ++outcomes[refusal_of(answer)];
        }
        std::string seen;
        for (const auto& [outcome, count] : outcomes) seen += std::to_string(count) + " " + outcome + "; ";
        EXPECT_EQ(sha256_hex(answers), c.digest) << "seed " << c.seed << ": " << seen;
    }
}

// Numbers are compared by value, so 10 and 10.0 are one place. Values that aren't numbers count as
// equal to each other, as "10" and null do, but a missing "x" differs from a number. Two records
// without any coordinates are in the same position.
TEST(RepairValidation, PositionsAndIdentities) {
    struct Case {
        json a;
        json b;
        bool same;
    } cases[] = {
        {{{"x", 10}, {"y", 2}}, {{"x", 10.0}, {"y", 2}}, true},
        {{{"x", 10}, {"y", 2}}, {{"x", 10.0001}, {"y", 2}}, false},
        {{{"x", "10"}, {"y", 2}}, {{"x", nullptr}, {"y", 2}}, true},
        {{{"y", 2}}, {{"x", 1}, {"y", 2}}, false},
        {json(1), json::object(), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.same, same_stone_position(c.a, c.b)) << repair_json_text(c.a);
    EXPECT_EQ(R"({"color":1,"id":"a"})", repair_json_text(*stone_identity(json{{"x", 1}, {"y", 2}, {"color", 1}, {"id", "a"}})));
    EXPECT_EQ("Unsupported repair identity", reason(stone_identity(json::array())));
}

}  // namespace
}  // namespace corv
