// Even Spacing: the eligibility answer and the plan of one request, side by side for every case,
// and the request reader.

#include "spacing/even_spacing.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

const std::string kCount = "Select 3\u201332 stones along a nearly straight stroke. Curves use Move / select.";
const std::string kCurved =
    "This selection curves or branches. Even Spacing supports nearly straight strokes only; use Move / select for "
    "this area.";

// The defaults give an unlocked stone of radius 1, for which the allowed distance from the line is
// 0.25.
EditPoint pt(std::uint64_t i, double x, double y, double radius = 1, bool locked = false) {
    return {i, x, y, radius, locked};
}

// Makes stones at x = 0, 1, 2 and so on with y = 0 and identities equal to their index, so any
// result is already evenly spaced.
std::vector<EditPoint> line(std::size_t n) {
    std::vector<EditPoint> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(pt(k, static_cast<double>(k), 0));
    return out;
}

// Fills in the accepted schema and algorithm, so a test that uses this helper can be refused only
// for its operation, its points or its cancel flag.
EvenRequest request(std::string operation, std::vector<EditPoint> points) {
    return {1, std::string(kEvenAlgorithm), std::move(operation), std::move(points)};
}

// One expected answer: a JSON value or a failure sentence.
using Answer = std::variant<json, std::string>;

// The expected plan when exactly one stone is listed. Coordinates in a plan are the new absolute
// positions, not offsets.
json one_change(std::uint64_t i, double x, double y) {
    return json{{"changes", json::array({json{{"i", i}, {"x", x}, {"y", y}}})}};
}

// A string in `want` means the call must fail with exactly that sentence, and a JSON value means
// it must succeed with an equal value. The ASSERT macros return from this helper only, so the
// table loop goes on to its next row after a mismatch.
void expect_answer(const std::expected<json, std::string>& got, const Answer& want, const std::string& label) {
    if (const auto* sentence = std::get_if<std::string>(&want)) {
        ASSERT_FALSE(got.has_value()) << label << ": " << (got ? got->dump() : "");
        EXPECT_EQ(got.error(), *sentence) << label;
        return;
    }
    ASSERT_TRUE(got.has_value()) << label << ": " << reason(got);
    const json& expected = std::get<json>(want);
    EXPECT_TRUE(json_values_equal_numeric(*got, expected)) << label << ": " << got->dump();
}

TEST(EvenSpacing, EligibilityAndPlanTable) {
    // The second and third stones both have identity 1. Their positions differ, so only the
    // identity can be the reason for the refusal.
    std::vector<EditPoint> repeated = {pt(0, 0, 0), pt(1, 1, 0), pt(1, 4, 0)};
    // Every value sits on its limit or within it: radius 7, x at 1200 on both sides, and a middle
    // stone 0.5 off the line where a quarter of the radius allows 1.75.
    std::vector<EditPoint> edge = {pt(0, -1200, 0, 7), pt(1, 0, 0.5, 7), pt(2, 1200, 0, 7)};
    // The two answers differ by kind of problem. Malformed points fail both operations with the
    // same sentence. A well-formed but unsuitable selection answers false to "eligible" and gives
    // its reason only to "plan". A suitable selection with nothing to move is still eligible, and
    // only the plan fails. Sentences are written as std::string because a bare literal converts to
    // json just as well, which leaves the variant without a unique choice.
    struct Row {
        std::string label;
        std::vector<EditPoint> points;
        Answer eligible;
        Answer plan;
    } rows[] = {
        {"a slightly bent middle goes to the middle",
         {pt(0, 0, 0), pt(1, 1, 0.01), pt(2, 4, 0)}, json(true), one_change(1, 2, 0)},
        {"a locked middle",
         {pt(0, 0, 0), pt(1, 1, 0.01, 1, true), pt(2, 4, 0)}, json(true), std::string("No movable interior stones.")},
        {"already even", line(4), json(true),
         std::string("The selection is already evenly spaced. Original positions were retained.")},
        {"exactly a quarter radius off the line", {pt(0, 0, 0), pt(1, 2, 0.25), pt(2, 4, 0)}, json(true),
         one_change(1, 2, 0)},
        {"just beyond a quarter radius", {pt(0, 0, 0), pt(1, 2, 0.26), pt(2, 4, 0)}, json(false), kCurved},
        {"two stones", line(2), json(false), kCount},
        {"33 stones", line(33), json(false), kCount},
        {"32 stones", line(32), json(true), std::string("The selection is already evenly spaced. Original positions were retained.")},
        {"one position", {pt(0, 3, 3), pt(1, 3, 3), pt(2, 3, 3)}, json(false), std::string("No usable stroke direction.")},
        {"a repeated identity", repeated, std::string("Unsupported Even Spacing selection"),
         std::string("Unsupported Even Spacing selection")},
        {"radius 0", {pt(0, 0, 0), pt(1, 1, 0, 0), pt(2, 4, 0)}, std::string("Unsupported Even Spacing selection"),
         std::string("Unsupported Even Spacing selection")},
        {"radius 7.0001", {pt(0, 0, 0), pt(1, 1, 0, 7.0001), pt(2, 4, 0)},
         std::string("Unsupported Even Spacing selection"), std::string("Unsupported Even Spacing selection")},
        {"x 1200.0001", {pt(0, 0, 0), pt(1, 1, 0), pt(2, 1200.0001, 0)},
         std::string("Unsupported Even Spacing selection"), std::string("Unsupported Even Spacing selection")},
        {"y not finite", {pt(0, 0, 0), pt(1, 1, std::nan("")), pt(2, 4, 0)},
         std::string("Unsupported Even Spacing selection"), std::string("Unsupported Even Spacing selection")},
        {"radius 7 and x at +-1200", edge, json(true), one_change(1, 0, 0)},
        // 2.00005 as a double lies just below the half step: the exact value rounds down.
        {"rounding on the exact binary value", {pt(0, 0, 0), pt(1, 1, 0), pt(2, 4.0001, 0)}, json(true),
         one_change(1, 2.0, 0)},
    };
    const CancelFlag cancel = make_cancel_flag();
    for (const Row& row : rows) {
        expect_answer(plan_even_spacing(request("eligible", row.points), cancel), row.eligible, row.label + " (eligible)");
        expect_answer(plan_even_spacing(request("plan", row.points), cancel), row.plan, row.label + " (plan)");
    }
}

TEST(EvenSpacing, ContractIsCheckedBeforeAnythingElse) {
    const CancelFlag raised = make_cancel_flag();
    raise_cancel_flag(raised);
    // Each request breaks one part of the contract: the schema, the algorithm version, or the
    // operation, which is case-sensitive. The first also has too few stones and the flag is raised
    // for all three, yet the contract sentence must win.
    for (EvenRequest r : {EvenRequest{2, std::string(kEvenAlgorithm), "plan", line(2)},
                          EvenRequest{1, "repair70s-even70w-v2", "eligible", line(4)},
                          EvenRequest{1, std::string(kEvenAlgorithm), "Plan", line(4)}}) {
        auto got = plan_even_spacing(r, raised);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Unsupported Even Spacing contract");
    }
    // With a valid contract the same raised flag now decides the answer.
    auto cancelled = plan_even_spacing(request("plan", line(4)), raised);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Even Spacing cancelled");
}

TEST(EvenSpacing, EqualProjectionsAreOrderedByIdentityWhateverTheRequestOrder) {
    // Stones 7 and 3 share a projection (one above, one below the line). The request order picks
    // the stroke's direction, never the order of the two: 3 always comes first and takes the run's
    // first step.
    std::vector<EditPoint> points = {pt(9, 0, 0), pt(7, 2, 0.1), pt(3, 2, -0.1), pt(5, 6, 0)};
    const CancelFlag cancel = make_cancel_flag();
    for (int turn = 0; turn < 4; ++turn) {
        // Rotating before each call puts a different stone first every time, and the fourth turn
        // is back at the order written above.
        std::rotate(points.begin(), points.begin() + 1, points.end());
        auto got = plan_even_spacing(request("plan", points), cancel);
        ASSERT_TRUE(got) << reason(got);
        const json& changes = (*got)["changes"];
        ASSERT_EQ(changes.size(), 2u) << turn;
        EXPECT_EQ(changes[0]["i"], 3) << turn;
        EXPECT_EQ(changes[1]["i"], 7) << turn;
        // The run from 0 to 6 has two movable stones, so its steps lie at 2 and 4. Stone 3 gets 2
        // when the stroke starts at x = 0 and 4 when it starts at x = 6, and stone 7 gets the
        // other one.
        const double first = changes[0]["x"].get<double>();
        EXPECT_TRUE(first == 2.0 || first == 4.0) << first;
        EXPECT_EQ(changes[1]["x"].get<double>(), 6.0 - first) << turn;
    }
}

TEST(EvenSpacing, LockedStonesSplitTheStrokeIntoRuns) {
    // Fixed at 0, 3 (locked) and 10: 1 and 2 go to thirds of 0..3, the rest to sevenths of 3..10,
    // and every movable stone is listed, moved or not.
    std::vector<EditPoint> points = {pt(0, 0, 0),        pt(1, 1, 0), pt(2, 2.5, 0), pt(3, 3, 0, 1, true),
                                     pt(4, 4, 0),        pt(5, 5, 0), pt(6, 6, 0),   pt(7, 7, 0),
                                     pt(8, 8, 0),        pt(9, 9.5, 0), pt(10, 10, 0)};
    auto got = plan_even_spacing(request("plan", points), make_cancel_flag());
    ASSERT_TRUE(got) << reason(got);
    const json& changes = (*got)["changes"];
    // Eleven stones less the two ends and the locked one leave eight. The list runs along the
    // stroke, so indices 0 and 1 are stones 1 and 2, and indices 2 to 7 are stones 4 to 9.
    ASSERT_EQ(changes.size(), 8u);
    EXPECT_EQ(changes[0]["i"], 1);
    EXPECT_EQ(changes[0]["x"].get<double>(), 1.0);
    EXPECT_EQ(changes[1]["x"].get<double>(), 2.0);
    EXPECT_EQ(changes[2]["i"], 4);
    // Stone 4 already stands at 4.0, which is 3 plus one seventh of the distance 7, and is listed
    // all the same.
    EXPECT_EQ(changes[2]["x"].get<double>(), 4.0);
    EXPECT_EQ(changes[7]["i"], 9);
    EXPECT_EQ(changes[7]["x"].get<double>(), 9.0);
}

TEST(EvenSpacing, ReaderTakesTheObjectOrTheArrayFormAndRefusesUnknownKeys) {
    const json point = {{"i", 0}, {"x", 0}, {"y", 0}, {"radius", 1}, {"locked", false}};
    auto object = read_even_request(
        json{{"schema", 1}, {"algorithm", "repair70s-even70w-v1"}, {"operation", "plan"}, {"points", {point}}});
    ASSERT_TRUE(object) << reason(object);
    EXPECT_EQ(object->points.size(), 1u);
    // The array form carries no names, so its order is fixed: schema, algorithm, operation,
    // points.
    auto array = read_even_request(json::array({1, "repair70s-even70w-v1", "eligible", json::array({point})}));
    ASSERT_TRUE(array) << reason(array);
    EXPECT_EQ(array->operation, "eligible");
    // Here "points" is missing, and below an extra key is present; the object must hold exactly
    // the four known keys.
    EXPECT_FALSE(read_even_request(json{{"schema", 1}, {"algorithm", "a"}, {"operation", "plan"}}));
    EXPECT_FALSE(read_even_request(
        json{{"schema", 1}, {"algorithm", "a"}, {"operation", "plan"}, {"points", json::array()}, {"extra", 1}}));
    // The rule reaches into the points: "locked" has no default in the reader, although the helper
    // above has one.
    json unlocked = point;
    unlocked.erase("locked");
    EXPECT_FALSE(read_even_request(json::array({1, "a", "plan", json::array({unlocked})})));
}

}  // namespace
}  // namespace corv
