// The editor transform with a placement check of the test's own: alignment modes, the distribution
// order and formula, the duplicate's rings and directions, the request checks, and the entry that
// wraps the transform and the clean-up (request reader, contract, mixed layouts, protection, the
// drop-context placement check and the relabelled answer).

#include "editing/editor_transform.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/physical_fixture.hpp"
#include "editing/editor_actions.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The same numbers that action() sends as JSON further down. The pitch is 2 + 0.5 + 0.5 = 3, which
// is the ring step the duplicate test expects.
PhysicalSettings editor_physical() { return test::physical(100, 100, 2, 0.5, 0.5, 100); }

TransformRequest transform_of(std::string operation, std::string mode, std::vector<EditorPoint> points,
                           std::vector<std::uint64_t> selected) {
    // The selection holds indices into the points, and its order matters because answers list the
    // moved stones in selection order. Schema keeps its default.
    TransformRequest r;
    r.operation = std::move(operation);
    r.mode = std::move(mode);
    r.points = std::move(points);
    r.selected = std::move(selected);
    r.physical = editor_physical();
    return r;
}

PlacementCheck admit_all() {
    // Admitting every candidate shows the transform's own coordinates, with no placement rule in
    // the way.
    return [](std::span<const EditorPoint>) -> std::expected<bool, std::string> { return true; };
}

// "x,y x,y" of the answer's points, or the failure sentence.
std::string placed(const std::expected<json, std::string>& answer) {
    if (!answer) return answer.error();
    std::string text;
    for (const json& p : (*answer)["points"]) {
        if (!text.empty()) text += " ";
        // Cuts the six-decimal text to four characters, so 3 reads "3.00" and 10 reads "10.0".
        // Differences in the last bits vanish here; tests that care about them compare the doubles
        // directly.
        text += std::to_string(p["x"].get<double>()).substr(0, 4) + "," +
                std::to_string(p["y"].get<double>()).substr(0, 4);
    }
    return text;
}

TEST(EditorTransform, AlignmentModes) {
    const std::vector<EditorPoint> points{{3, 7}, {1, 5}, {2, 9}};
    struct Case {
        const char* mode;
        std::vector<std::uint64_t> selected;
        std::string expected;
    };
    // Left and top take the smallest coordinate of the selection, x 1 and y 5. The selection {2,
    // 1} has y 9 and 5, so horizontal puts both at 7 and the answer names stone 2 first.
    // Distributing two stones moves neither, and x 3, 1, 2 is already even.
    const std::vector<Case> cases{
        {"left", {0, 1, 2}, "1.00,7.00 1.00,5.00 1.00,9.00"},
        {"top", {0, 1, 2}, "3.00,5.00 1.00,5.00 2.00,5.00"},
        {"vertical", {0, 1, 2}, "2.00,7.00 2.00,5.00 2.00,9.00"},
        {"horizontal", {2, 1}, "2.00,7.00 1.00,7.00"},
        {"distributeY", {2, 1}, "2.00,9.00 1.00,5.00"},
        {"distributeX", {0, 1, 2}, "3.00,7.00 1.00,5.00 2.00,9.00"},
        {"right", {0, 1}, "Unsupported alignment operation"},
        {"left", {0}, "Unsupported alignment operation"},
    };
    for (const Case& c : cases) {
        auto answer = transform_editor_points(transform_of("align", c.mode, points, c.selected), admit_all());
        EXPECT_EQ(placed(answer), c.expected) << c.mode;
        // The answer may only be dereferenced on success; the last two cases hold an error
        // instead. An alignment has a single candidate, hence one attempt.
        if (answer) {
            EXPECT_EQ((*answer)["attempts"], 1);
        }
    }
}

TEST(EditorTransform, DistributeKeepsEndsAndSelectionOrderOnTies) {
    auto answer = transform_editor_points(transform_of("align", "distributeX", {{0, 0}, {10, 0}, {4, 0}}, {0, 1, 2}),
                                          admit_all());
    // Sorted by x the stones are 0, 2, 1, so stone 2 is the middle one and moves from 4 to 5. The
    // ends stay, and the answer keeps the selection's order, not the sorted one.
    EXPECT_EQ(placed(answer), "0.00,0.00 10.0,0.00 5.00,0.00");

    const std::vector<EditorPoint> tied{{2, 0}, {2, 1}, {0, 2}, {9, 3}};
    // The x values are 2, 2, 0, 9: stone 2 comes first, and the tied stones 0 and 1 keep the order
    // they were given in.
    EXPECT_EQ(distribute_order(tied, true), (std::vector<std::size_t>{2, 0, 1, 3}));
    EXPECT_EQ(distribute_order(std::vector<EditorPoint>{{5, 0}, {5, 1}, {5, 2}}, true),
              (std::vector<std::size_t>{0, 1, 2}));
    // First and last of the order at equal x: every stone gets that x.
    answer = transform_editor_points(transform_of("align", "distributeX", {{5, 0}, {5, 1}, {5, 2}}, {2, 0, 1}),
                                     admit_all());
    // The y values 2, 0, 1 show that the answer follows the selection {2, 0, 1}.
    EXPECT_EQ(placed(answer), "5.00,2.00 5.00,0.00 5.00,1.00");
    // The formula's order of evaluation, to the bit: first + k (last - first) / (n - 1).
    answer = transform_editor_points(transform_of("align", "distributeY", {{0, 0.1}, {0, 0.7}, {0, 0.3}, {0, 0.2}},
                                               {0, 1, 2, 3}),
                                     admit_all());
    ASSERT_TRUE(answer.has_value());
    // Sorted by y the stones are 0, 3, 2, 1, so stone 3 is step 1 (about 0.3) and stone 2 is step
    // 2 (about 0.5). The expected value repeats the multiply, divide, add order because another
    // order may round differently in the last bit.
    EXPECT_EQ((*answer)["points"][3]["y"].get<double>(), ((1.0 * (0.7 - 0.1)) / 3.0) + 0.1);
    EXPECT_EQ((*answer)["points"][2]["y"].get<double>(), ((2.0 * (0.7 - 0.1)) / 3.0) + 0.1);
}

// Stones already evenly spaced keep their coordinates to the bit, though the formula gives some of
// them back a last bit off (10.1 + 26.2 / 2 is 23.199999999999996), the last end too.
TEST(EditorTransform, DistributeLeavesEvenStonesWhereTheyAre) {
    // Rows of three, four and five stones, one of them negative and one of whole numbers; the
    // steps are equal on paper but mostly not in binary doubles.
    const std::vector<std::vector<double>> rows{{10.1, 23.2, 36.3}, {1.1, 2.2, 3.3, 4.4}, {0.7, 1.4, 2.1, 2.8, 3.5},
                                                {-36.3, -23.2, -10.1}, {5.5, 9.9, 14.3, 18.7}, {10, 23, 36}};
    for (const std::vector<double>& row : rows) {
        std::vector<EditorPoint> points;
        std::vector<std::uint64_t> selected;
        for (const double x : row) {
            // Read before the push, so the size is the index of the point about to be added.
            selected.push_back(points.size());
            points.push_back({x, 80});
        }
        auto answer = transform_editor_points(transform_of("align", "distributeX", points, selected), admit_all());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        for (std::size_t k = 0; k < row.size(); ++k) {
            // An exact comparison on purpose: one with a tolerance of a few last places would
            // accept the very drift this test is there to catch.
            EXPECT_EQ((*answer)["points"][k]["x"].get<double>(), row[k]) << row[0] << " place " << k;
        }
    }
}

TEST(EditorTransform, DuplicateRingsAndDirections) {
    std::vector<std::pair<double, double>> offsets;
    // The check captures this by reference, so changing it later changes which call is admitted.
    int admit_at = 3;
    PlacementCheck check = [&](std::span<const EditorPoint> c) -> std::expected<bool, std::string> {
        // The first candidate minus its original at (10, 20) is the offset of the whole try, since
        // all copies move together.
        offsets.emplace_back(c[0].x - 10, c[0].y - 20);
        // The offset is recorded before the comparison, so the first call counts as 1 and an
        // admit_at of 0 never matches.
        return static_cast<int>(offsets.size()) == admit_at;
    };
    auto answer = transform_editor_points(transform_of("duplicate", "", {{10, 20}, {13, 20}}, {0, 1}), check);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["attempts"], 3);
    EXPECT_EQ((*answer)["found"], true);
    // The third try moves by (-3, 0). The second copy lands on (10, 20), where the first original
    // stands; only the test's own check lets that pass, as the transform leaves collisions to the
    // check it is given.
    EXPECT_EQ(placed(answer), "7.00,20.0 10.0,20.0");
    EXPECT_EQ(offsets, (std::vector<std::pair<double, double>>{{3, 0}, {0, 3}, {-3, 0}}));

    offsets.clear();
    // No call number is 0, so every candidate is refused and the search runs to its end.
    admit_at = 0;
    answer = transform_editor_points(transform_of("duplicate", "", {{10, 20}}, {0}), check);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["found"], false);
    // 20 rings of 4 directions. Running out of tries is a successful answer with found false and
    // no points, not an error.
    EXPECT_EQ((*answer)["attempts"], 80);
    EXPECT_EQ((*answer)["points"], json::array());
    ASSERT_EQ(offsets.size(), 80u);
    for (int ring = 1; ring <= 20; ++ring) {
        // Each ring fills four places, so ring 20 starts at place 76 with (60, 0) and ends at
        // place 79 with (0, -60). That last candidate has y -40: the transform still offers places
        // outside the frame and leaves the refusal to the check.
        EXPECT_EQ(offsets[4 * (ring - 1)], std::make_pair(3.0 * ring, 0.0)) << ring;
        EXPECT_EQ(offsets[4 * (ring - 1) + 3], std::make_pair(0.0, -3.0 * ring)) << ring;
    }

    // An error from the check differs from a refusal: it ends the search, and its sentence comes
    // back unchanged.
    PlacementCheck failing = [](std::span<const EditorPoint>) -> std::expected<bool, std::string> {
        return std::unexpected(std::string("Native drop cancelled"));
    };
    EXPECT_EQ(placed(transform_editor_points(transform_of("duplicate", "", {{1, 1}}, {0}), failing)),
              "Native drop cancelled");
}

TEST(EditorTransform, RequestChecks) {
    struct Case {
        const char* name;
        void (*change)(TransformRequest&);
        const char* expected;
    };
    // Every change starts from a valid left alignment of two stones. Three selected indices for
    // two points are refused by their count, before the index check that answers for {0, 2}. The
    // duplicate with a mode fails because "left" is still set from that base.
    const Case cases[] = {
        {"schema", [](TransformRequest& r) { r.schema = 0; }, "Unsupported G102 request"},
        {"empty selection", [](TransformRequest& r) { r.selected.clear(); }, "Unsupported G102 request"},
        {"more selected than points", [](TransformRequest& r) { r.selected = {0, 1, 2}; }, "Unsupported G102 request"},
        {"oversized", [](TransformRequest& r) { r.points[1].y = -1'000'000.1; }, "Unsupported G102 request"},
        {"repeated", [](TransformRequest& r) { r.selected = {1, 1}; }, "Invalid or duplicate selected index"},
        {"outside", [](TransformRequest& r) { r.selected = {0, 2}; }, "Invalid or duplicate selected index"},
        {"density", [](TransformRequest& r) { r.physical.density = 9.99; }, "Invalid G102 physical settings"},
        {"width", [](TransformRequest& r) { r.physical.width = 600.5; }, "Invalid G102 physical settings"},
        {"operation", [](TransformRequest& r) { r.operation = "rotate"; }, "Unsupported alignment operation"},
        {"duplicate with mode", [](TransformRequest& r) { r.operation = "duplicate"; },
         "Duplicate request invalid or exceeds 50,000 stones"},
        {"duplicate past the limit",
         [](TransformRequest& r) {
             r.operation = "duplicate", r.mode = "";
             // The two selected stones would make 50,001 with their copies, one past the limit,
             // although the points alone are under it.
             r.points.resize(49'999);
         },
         "Duplicate request invalid or exceeds 50,000 stones"},
    };
    for (const Case& c : cases) {
        TransformRequest r = transform_of("align", "left", {{0, 0}, {5, 5}}, {0, 1});
        c.change(r);
        EXPECT_EQ(placed(transform_editor_points(r, admit_all())), c.expected) << c.name;
    }
}

// ---- the entry ----

json action(std::string operation, std::string mode, json points, json selected) {
    // One flag per point, filled before the points are moved into the record below; the entry
    // refuses a list of another length.
    json protection = json::array();
    for (std::size_t i = 0; i < points.size(); ++i) protection.push_back(false);
    return {{"schema", 1},
            {"algorithm", "editor-actions-g134-v1"},
            {"operation", std::move(operation)},
            {"mode", std::move(mode)},
            {"points", std::move(points)},
            {"selected", std::move(selected)},
            {"protected", std::move(protection)},
            {"physical",
             {{"width", 100}, {"height", 100}, {"diameter", 2}, {"hole_extra", 0.5}, {"gap", 0.5}, {"density", 100}}},
            {"mathProfile", "rr22-portable-rounded-rgb-research-v1"},
            {"mixed", false}};
}

std::expected<json, std::string> run(const json& request, const CancelFlag& cancel = nullptr) {
    auto read = read_editor_action_request(request);
    // The prefix tells a reader's refusal from one of the run. The expected sentences in the entry
    // tests lack it, so those requests must have got through the reader.
    if (!read) return std::unexpected("read: " + read.error());
    return run_editor_actions(std::move(*read), cancel);
}

std::string answer_text(const std::expected<json, std::string>& answer) {
    // Any answer counts as "ok", one with found false included; this shows only that the request
    // was not refused.
    return answer ? std::string("ok") : answer.error();
}

TEST(EditorActions, ReaderShapes) {
    // A point may be an object with x and y or an array of the two; one of each is sent.
    json request = action("remove_overlap", "", {{{"x", 10}, {"y", 10}}, json::array({20.5, 10})}, json::array());
    auto read = read_editor_action_request(request);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->points[1].x, 20.5);
    EXPECT_EQ(read->physical.hole_extra, 0.5);

    json array_form = json::array();
    // The array form has no names, so this list fixes the order in which the members are read.
    for (const char* key : {"schema", "algorithm", "operation", "mode", "points", "selected", "protected",
                            "physical", "mathProfile", "mixed"}) {
        array_form.push_back(request[key]);
    }
    EXPECT_TRUE(read_editor_action_request(array_form).has_value());
    json nine = array_form;
    nine.erase(nine.size() - 1);
    EXPECT_EQ(read_editor_action_request(nine).error(), "invalid length 9, expected struct Request with 10 elements");
    json eleven = array_form;
    eleven.push_back(true);
    // Only a part of the message is compared here, unlike the nine-element case, which is held to
    // its full sentence.
    EXPECT_NE(read_editor_action_request(eleven).error().find("fewer elements in array"), std::string::npos);

    json extra = request;
    extra["jobId"] = 1;
    EXPECT_NE(read_editor_action_request(extra).error().find("unknown field `jobId`"), std::string::npos);
    json negative = request;
    negative["schema"] = -1;
    EXPECT_FALSE(read_editor_action_request(negative).has_value());
    json fraction = request;
    fraction["schema"] = 1.5;
    EXPECT_FALSE(read_editor_action_request(fraction).has_value());
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number holds; it must be
    // refused and not wrap round to 0.
    json big = request;
    big["schema"] = 4294967296ULL;
    EXPECT_FALSE(read_editor_action_request(big).has_value());
    json point_key = request;
    point_key["points"][0]["z"] = 1;
    EXPECT_FALSE(read_editor_action_request(point_key).has_value());
    json camel = request;
    // Only the spelling hole_extra is read; holeExtra in its place is refused.
    camel["physical"].erase("hole_extra");
    camel["physical"]["holeExtra"] = 0.5;
    EXPECT_FALSE(read_editor_action_request(camel).has_value());
    json flags = request;
    // A number does not stand for a boolean, not even 0.
    flags["protected"][0] = 0;
    EXPECT_FALSE(read_editor_action_request(flags).has_value());
    json missing = request;
    missing.erase("mixed");
    EXPECT_EQ(read_editor_action_request(missing).error(), "missing field `mixed`");
}

TEST(EditorActions, EntryChecksInOrder) {
    const json two{{{"x", 10}, {"y", 10}}, {{"x", 20}, {"y", 10}}};
    struct Case {
        const char* name;
        json request;
        std::string expected;
    };
    // The request is taken by value, so the base stays unchanged and calls can be nested to give
    // one request two faults.
    auto with = [&](json r, const std::string& key, json value) {
        r[key] = std::move(value);
        return r;
    };
    const json overlap = action("remove_overlap", "", two, json::array());
    json short_protected = overlap;
    short_protected["protected"].erase(1);
    json out_of_range = overlap;
    out_of_range["points"][1]["x"] = 1200.0001;
    json at_limit = overlap;
    at_limit["points"][1]["x"] = 1200;
    // This request and the next each carry two faults, so the sentence that comes back shows which
    // check runs first: profile, then mixed, then the choice of operation.
    json mixed_unknown = with(with(overlap, "operation", "rotate"), "mixed", true);
    json mixed_bad_profile = with(with(overlap, "mathProfile", "rr22-unknown"), "mixed", true);
    json bad_physical = overlap;
    bad_physical["physical"]["density"] = 9.99;
    json protected_align = action("align", "left", two, {0, 1});
    protected_align["protected"][1] = true;
    json protected_duplicate = action("duplicate", "", two, {0});
    protected_duplicate["protected"][0] = true;
    // The x limit of 1200 is inclusive. Physical settings are checked for clean-ups too. An align
    // index past the points gets the protection sentence, not the transform's own index sentence,
    // so the entry looks at it first. Protection stops a move but not a duplicate, which leaves
    // the original in place. The last two cases show the transform's sentences passing through
    // unchanged.
    const std::vector<Case> cases{
        {"x 1200", at_limit, "ok"},
        {"x 1200.0001", out_of_range, "Unsupported native editor action"},
        {"protected one short", short_protected, "Unsupported native editor action"},
        {"schema", with(overlap, "schema", 2), "Unsupported native editor action"},
        {"algorithm", with(overlap, "algorithm", "editor-actions-g134-v2"), "Unsupported native editor action"},
        {"mixed before dispatch", mixed_unknown, std::string(kMixedEditorActionText)},
        {"profile before mixed", mixed_bad_profile, "Unsupported native editor action"},
        {"physical", bad_physical, "Invalid G102 physical settings"},
        {"unknown operation", with(overlap, "operation", "rotate"), "Unsupported native editor operation"},
        {"align past the points", action("align", "left", two, {0, 2}), "Protected or hidden stones cannot be moved"},
        {"align a protected stone", protected_align, "Protected or hidden stones cannot be moved"},
        {"duplicate a protected stone", protected_duplicate, "ok"},
        {"cleanup with a mode", with(overlap, "mode", "left"), "Unsupported cleanup selection"},
        {"cleanup with a selection", with(overlap, "selected", {0}), "Unsupported cleanup selection"},
        {"align one stone", action("align", "left", two, {0}), "Unsupported alignment operation"},
        {"duplicate nothing", action("duplicate", "", two, json::array()), "Unsupported G102 request"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer_text(run(c.request)), c.expected) << c.name;

    CancelFlag raised = make_cancel_flag();
    raised->store(true);
    EXPECT_EQ(answer_text(run(overlap, raised)), "Native editor action cancelled");
}

TEST(EditorActions, AnswersThroughTheDropContext) {
    // The drop context judges with its effective gap (0.51 mm for a 2.5 mm hole, not the 0.5 sent),
    // so the four tries of ring 1, exactly 3 mm away, all touch an original: ring 2, +x fits.
    auto answer = run(action("duplicate", "", {{{"x", 10}, {"y", 10}}, {{"x", 20}, {"y", 10}}}, {0, 1}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::vector<std::string> keys;
    // The JSON library keeps object keys sorted, so the expected list is alphabetical; it is also
    // complete, and a member added to the answer fails here.
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "attempts", "found", "kernelAlgorithm", "mode", "operation",
                                              "points", "schema", "selected", "sourceCount"}));
    // The entry puts its own name on the answer and keeps the inner step's name as
    // kernelAlgorithm.
    EXPECT_EQ((*answer)["algorithm"], "editor-actions-g134-v1");
    EXPECT_EQ((*answer)["kernelAlgorithm"], "editor-transform-g102-v1");
    EXPECT_EQ((*answer)["found"], true);
    // Four refused tries of ring 1 and the first of ring 2, which moves both stones by 6: 10 to 16
    // and 20 to 26.
    EXPECT_EQ((*answer)["attempts"], 5);
    EXPECT_EQ((*answer)["points"], (json{{{"x", 16.0}, {"y", 10.0}}, {{"x", 26.0}, {"y", 10.0}}}));

    // Aligning onto a stone that stays is refused by the placement check, not the kernel.
    answer = run(action("align", "top", {{{"x", 10}, {"y", 10}}, {{"x", 11}, {"y", 20}}, {{"x", 11}, {"y", 10}}},
                        {0, 1}));
    // Top alignment brings stone 1 to y 10, onto the unselected stone 2 at (11, 10). The refusal
    // is a successful answer with found false and empty points, so callers have to look at found.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["found"], false);
    EXPECT_EQ((*answer)["points"], json::array());

    answer = run(action("remove_overlap", "", {{{"x", 10}, {"y", 10}}, {{"x", 11}, {"y", 10}}}, json::array()));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["keptIndices"], json::array({0}));
    EXPECT_EQ((*answer)["removedCount"], 1);
    EXPECT_EQ((*answer)["kernelAlgorithm"], "editor-cleanup-g63-v1");
}

// On the grid the check rounds each candidate before its test. The page keeps the answer's plain
// numbers, and its check meets the earlier copies of a try as given; a caller that keeps the copies
// rounded has them judged where they are kept. Two stones 3.6000014 mm apart (pitch 3.6) are copied
// at ring 2 as given, but their rounded copies would be 3.59995 mm apart, at every offset.
TEST(EditorActions, CandidatesJudgedAsGivenOrWhereKept) {
    // Rounded to four decimals the first stone becomes (27.4550, 27.4539), which leaves 2.5450 and
    // 2.5461 to the second, 3.59995 in all. The ring offsets are multiples of 3.6 and so already
    // on that grid, which is why no offset changes the result.
    json request = action("duplicate", "", {{{"x", 27.45497}, {"y", 27.45386}}, {{"x", 30}, {"y", 30}}}, {0, 1});
    request["physical"] = {{"width", 100}, {"height", 100}, {"diameter", 2.8},
                           {"hole_extra", 0.2}, {"gap", 0.6},    {"density", 100}};
    auto as_given = run(request);
    ASSERT_TRUE(as_given.has_value()) << as_given.error();
    EXPECT_EQ((*as_given)["found"], true);
    // Ring 1 is refused in all four directions; the fifth try is ring 2 along +x, an offset of 2 x
    // 3.6 = 7.2.
    EXPECT_EQ((*as_given)["attempts"], 5);
    EXPECT_EQ((*as_given)["points"][0]["x"], 27.45497 + 7.2);  // the plain sum, not rounded

    // Read again because a run consumes the request it is given; the JSON itself is unchanged, so
    // both runs judge the same stones.
    auto read = read_editor_action_request(request);
    ASSERT_TRUE(read.has_value()) << read.error();
    auto where_kept = run_editor_actions_judging(std::move(*read), nullptr, EditorCandidateCentres::where_kept);
    ASSERT_TRUE(where_kept.has_value()) << where_kept.error();
    EXPECT_EQ((*where_kept)["found"], false);
    // All 20 rings are tried, because the two copies are too close to each other wherever they
    // land.
    EXPECT_EQ((*where_kept)["attempts"], 80);
}

}  // namespace
}  // namespace corv
