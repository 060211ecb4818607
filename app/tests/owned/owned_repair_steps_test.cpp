/*
 * Checks the owned repair steps without the real repair engine: a fake calculation records the
 * operation and identity proof it is handed and returns whatever JSON the test placed in the
 * fixture. Project fixtures become captured contexts, contexts become payloads, and payloads go
 * through dispatch, the apply gate or source preparation. The tests compare exact refusal texts,
 * and an empty operation record shows that a step stopped before it reached the engine.
 */
#include "owned/owned_repair_steps.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/owned_source_frame.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/repair_project_fixtures.hpp"
#include "project/source_settings.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The repair context of a project, as a job captures it at begin.
EditingSource context_of(const json& document) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    auto context = check_mixed_repair_preconditions(sessions, test::kOwner, id, 0);
    // A gtest ASSERT needs a function returning void, so this one records the failure and carries
    // on; the next line then returns an empty context instead of dereferencing an error.
    EXPECT_TRUE(context) << reason(context);
    return context ? *context : EditingSource{};
}

std::shared_ptr<const SmartRepairSettings> settings_with(const json& options, double hole_radius) {
    auto settings = std::make_shared<SmartRepairSettings>();
    settings->options = options;
    settings->standard_hole_radius = hole_radius;
    return settings;
}

// gtest builds a new fixture for each test, so the answer and both records start empty and nothing
// leaks from one test to the next.
struct RepairStepsTest : ::testing::Test {
    json answer;  // the engine stand-in's answer
    std::vector<std::string> operations;
    std::vector<IdentityProof> proofs;  // the identity lists it was handed
    // Captures the fixture itself, so it reads the answer when called; a test can change the
    // answer between calls without rebuilding the calculation. Stones, settings and the other JSON
    // arguments are ignored.
    RepairCalculation calculation = [this](std::span<const json>, const SmartRepairSettings&, const json&,
                                           std::string_view operation, const json*,
                                           const IdentityProof* proof) -> std::expected<json, std::string> {
        // Stored as an owned string, because the view may not outlive the call.
        operations.emplace_back(operation);
        if (proof != nullptr) proofs.push_back(*proof);
        return answer;
    };

    EditingSource mixed = context_of(test::repair_project(4));
    EditingSource uniform = context_of(test::uniform_project(3));

    // With `written`, the stones' identities written beforehand, as the job writes them.
    RepairEnginePayload payload_of(const EditingSource& context, bool written = false) const {
        // Positional initialisation: the values must stay in the payload's field order. The radius
        // of 1.5 is what makes an added stone's hole 3.0 wide in the dispatch test. Each payload
        // gets its own cancel flag, so raising one leaves the others running.
        return {make_cancel_flag(), context.stones, mixed_repair_model_of(context),
                settings_with(context.options ? *context.options : json::object(), 1.5),
                make_shared_json(json::object()), written ? write_repair_identities(context.stones) : nullptr};
    }
};

TEST_F(RepairStepsTest, DispatchMarksMixedProposalsOnly) {
    json stones = *mixed.stones;
    // Smart Repair saw the image layer alone: its added stone has colour 0.
    stones.push_back({{"x", 60}, {"y", 40}, {"color", 0}, {"holeDiameter", 9}});
    answer = {{"stones", stones}, {"summary", {{"moved", 0}, {"added", 1}}}};

    // Analysis, and a uniform proposal, come back as Smart Repair answered.
    EXPECT_EQ(*dispatch_owned_repair(payload_of(mixed), false, calculation), answer);
    EXPECT_EQ(*dispatch_owned_repair(payload_of(uniform), true, calculation), answer);

    // Same answer as the two calls above, but now it is a proposal for a mixed project. The added
    // stone sits at index 4, after the project's four, and its hole of 9 and colour 0 are
    // replaced, while stone 0 comes back untouched.
    auto marked = dispatch_owned_repair(payload_of(mixed), true, calculation);
    ASSERT_TRUE(marked) << reason(marked);
    EXPECT_EQ((*marked)["mixedGeometry176"], json({{"pass", true}}));
    EXPECT_EQ((*marked)["stones"][4]["holeDiameter"], 3.0);  // twice the prepared hole radius
    EXPECT_EQ((*marked)["stones"][4]["color"], 1);           // the project's image layer
    EXPECT_EQ((*marked)["stones"][0], stones[0]);

    // A failed check is an answer, not a failure.
    answer["stones"][1]["x"] = 7.5;
    auto crowded = dispatch_owned_repair(payload_of(mixed), true, calculation);
    ASSERT_TRUE(crowded) << reason(crowded);
    EXPECT_EQ((*crowded)["mixedGeometry176"],
              json({{"pass", false}, {"reason", "Final native mixed Smart Repair clearance refused; project retained"}}));

    // A summary without a stones list is a real failure, unlike the failed clearance above, which
    // still returned an answer.
    answer = {{"summary", {{"moved", 1}}}};
    EXPECT_EQ(reason(dispatch_owned_repair(payload_of(mixed), true, calculation)), "Missing mixed repair proposal");

    // Earlier calls filled the record; it must be emptied for the check below to prove that the
    // cancelled call never reached the calculation.
    operations.clear();
    RepairEnginePayload cancelled = payload_of(mixed);
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ(reason(dispatch_owned_repair(cancelled, true, calculation)), "Native owned repair cancelled");
    EXPECT_TRUE(operations.empty());
}

// Each case breaks one condition of the gate: a summary that reports a change, a plausible stone
// count, the engine's own validation, then the final clearance.
TEST_F(RepairStepsTest, TheApplyGate) {
    const json stones = *uniform.stones;
    json moved = stones;
    moved[2]["x"] = 9.3;
    json crowded = stones;
    crowded[1]["x"] = 3.0;
    json short_list = stones;
    // Leaves two of the project's three stones. A repair may add stones, as the four in the
    // accepted case below show, but not lose them.
    short_list.erase(short_list.end() - 1);
    json added = stones;
    added.push_back({{"x", 20}, {"y", 2}, {"color", 0}});
    // Parentheses matter here: they select the vector constructor that makes 50,001 copies of one
    // stone, where braces would list two elements.
    const json too_many(json::array_t(50'001, stones[0]));
    struct Case {
        const char* name;
        json preview;
        json validation;
        const char* refusal;  // nullptr: accepted
    };
    const json valid = {{"valid", true}};
    // The summary decides whether there is anything to apply: "nothing" carries a moved stone but
    // reports zero and is refused, while one added stone with zero moved is enough. A "valid" that
    // is not a boolean, such as "yes", counts as a refusal, and a missing reason falls back to
    // "unsafe proposal".
    const Case cases[] = {
        {"moved", {{"stones", moved}, {"summary", {{"moved", 1}}}}, valid, nullptr},
        {"added only", {{"stones", added}, {"summary", {{"moved", 0}, {"added", 1}}}}, valid, nullptr},
        {"nothing", {{"stones", moved}, {"summary", {{"moved", 0}}}}, valid, "Native repair found no changes to apply"},
        {"no summary", {{"stones", moved}}, valid, "Native repair found no changes to apply"},
        {"not an object", json::array(), valid, "Native repair found no changes to apply"},
        {"short", {{"stones", short_list}, {"summary", {{"moved", 1}}}}, valid, "Invalid native repair points"},
        {"too many", {{"stones", too_many}, {"summary", {{"moved", 1}}}}, valid, "Invalid native repair points"},
        {"refused", {{"stones", moved}, {"summary", {{"moved", 1}}}}, {{"valid", false}, {"reason", "worse"}},
         "Native repair validation refused: worse"},
        {"refused without reason", {{"stones", moved}, {"summary", {{"moved", 1}}}}, {{"valid", "yes"}},
         "Native repair validation refused: unsafe proposal"},
        {"crowded", {{"stones", crowded}, {"summary", {{"moved", 1}}}}, valid,
         "Final exact native repair clearance refused; project retained"},
    };
    for (const Case& c : cases) {
        // The preview goes to the gate directly, so the calculation's answer here is the
        // validation verdict.
        answer = c.validation;
        // The stones' identities read at the gate or written beforehand: the same answers, and
        // the same lists handed to Smart Repair.
        proofs.clear();
        for (const bool written : {false, true}) {
            auto gated = validate_owned_repair_apply(payload_of(uniform, written), c.preview, calculation);
            if (c.refusal == nullptr) {
                ASSERT_TRUE(gated) << c.name << ": " << reason(gated);
                // The first dereference opens the expected, the second the shared JSON it holds.
                EXPECT_EQ(**gated, c.preview["stones"]) << c.name;
            } else {
                EXPECT_EQ(reason(gated), c.refusal) << c.name;
            }
        }
        // Cases refused before the engine leave no proofs, so the guard keeps the indexing in
        // range. With two, the first comes from the run without written identities.
        if (proofs.size() == 2) {
            EXPECT_EQ(proofs[0].original, proofs[1].original) << c.name;
            EXPECT_EQ(proofs[0].proposed, proofs[1].proposed) << c.name;
        }
    }
    // Keeps the guarded comparison above from being skipped unnoticed: the list is cleared per
    // case, so these two belong to "crowded".
    EXPECT_EQ(proofs.size(), 2u);  // the last case reached Smart Repair

    // A repair stone that is not an object fails before Smart Repair runs.
    operations.clear();
    json odd_stones = stones;
    odd_stones[1] = 7;
    for (const bool written : {false, true}) {
        RepairEnginePayload odd = payload_of(uniform);
        odd.stones = make_shared_json(odd_stones);
        // Written only after the stones are swapped; asking payload_of for them would give
        // identities of the original stones.
        if (written) odd.identities = write_repair_identities(odd.stones);
        EXPECT_EQ(reason(validate_owned_repair_apply(odd, {{"stones", moved}, {"summary", {{"moved", 1}}}}, calculation)),
                  "Invalid native repair metadata");
    }
    EXPECT_TRUE(operations.empty());

    // A mixed project is checked against its retained owners instead of the precision inspection.
    json mixed_crowded = *mixed.stones;
    mixed_crowded[1]["x"] = 7.5;
    // The engine accepts, so the refusal must come from the later clearance check. The same 7.5
    // placement only marked the answer in the dispatch test; at the gate it is an error.
    answer = valid;
    EXPECT_EQ(reason(validate_owned_repair_apply(payload_of(mixed), {{"stones", mixed_crowded}, {"summary", {{"moved", 1}}}},
                                                 calculation)),
              "Final native mixed Smart Repair clearance refused; project retained");
}

TEST_F(RepairStepsTest, SourcePreparationRefusals) {
    // Builds a fresh payload per call, since preparation consumes it by move.
    auto payload_for = [](const EditingSource& context) {
        const json& options = *context.options;
        const OwnedSourceFrame frame = owned_source_frame(options["width"].get<double>(), options["height"].get<double>());
        auto request = read_source_preparation_request(frame_source_request(1, frame, options, false));
        EXPECT_TRUE(request) << reason(request);
        RepairPreparePayload payload;
        payload.cancel = make_cancel_flag();
        payload.options = context.options;
        payload.color_settings = context.color_settings;
        payload.layers = context.layers;
        payload.source = std::move(*request);
        // Four bytes per pixel, so a 10 by 10 frame would need 400; here every byte is 40.
        payload.source.rgba.assign(frame.width * frame.height * 4, 40);
        payload.model = mixed_repair_model_of(context);
        return payload;
    };
    // The unchanged mixed payload must succeed, so that the cancelled and hidden-layer refusals
    // below can be put down to their single change. The second call runs only if the assertion
    // fails, to fetch the reason.
    ASSERT_TRUE(prepare_owned_repair_source(payload_for(mixed))) << reason(prepare_owned_repair_source(payload_for(mixed)));

    RepairPreparePayload cancelled = payload_for(mixed);
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ(reason(prepare_owned_repair_source(std::move(cancelled))), "Native owned repair cancelled");

    RepairPreparePayload no_policy = payload_for(uniform);
    // The options are shared with the fixture's context, so a copy is edited and put in their
    // place.
    json options = *no_policy.options;
    options.erase("colors");
    no_policy.options = make_shared_json(options);
    EXPECT_EQ(reason(prepare_owned_repair_source(std::move(no_policy))), "Invalid native repair preview policy");

    // The image colour's layer hidden: another visible layer does not stand in for it.
    RepairPreparePayload hidden = payload_for(mixed);
    json layers = *hidden.layers;
    // Only the payload's layers change; its model was already built from the visible ones.
    layers[1]["hidden"] = true;
    hidden.layers = make_shared_json(layers);
    EXPECT_EQ(reason(prepare_owned_repair_source(std::move(hidden))), "Missing mixed source color");
}

}  // namespace
}  // namespace corv
