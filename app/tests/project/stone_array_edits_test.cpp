#include "project/stone_array_edits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "project/edit_actions.hpp"
#include "project/project_edit.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

template <class T>
std::string reason_of(const std::expected<T, std::string>& outcome) {
    return outcome ? std::string("(accepted)") : outcome.error();
}

// A mixed-size project as activation writes it: the size model under "mixed" at the root, SS10
// image stones (3.0 mm holes, gap 0.5: centres closer than 3.5 mm overlap) in a 100 x 80 mm frame,
// an "s70a-" identity on every stone.
json activated_project(const std::vector<std::pair<double, double>>& centres) {
    json document = test::mixed_project(0);
    json mixed = document["mixed70a"];
    document.erase("mixed70a");
    document["typography"] = {{"excluded", json::array()}, {"objects", json::array()}};
    document["mixed"] = std::move(mixed);
    json& stones = document["base"]["stones"];
    for (std::size_t i = 0; i < centres.size(); ++i)
        stones.push_back(test::mixed_stone(centres[i].first, centres[i].second, "s70a-" + std::to_string(i + 1)));
    return document;
}


class StoneArrayEditsTest : public ::testing::Test {
protected:
    std::uint64_t open(const json& document) { return test::open_session(state_.data, document); }
    DocumentSession& session(std::uint64_t id) { return state_.data.sessions.at(id); }
    void close(std::uint64_t id) {
        auto closed = close_document_session(state_.data, test::kOwner, id, session(id).revision);
        EXPECT_TRUE(closed) << closed.error();
    }
    json& live(std::uint64_t id) { return *session(id).document; }
    EditActionContext context(std::uint64_t id) {
        DocumentSession& s = session(id);
        return EditActionContext{state_.data, s, test::kOwner, id, s.revision, cancel_};
    }
    std::string text(std::uint64_t id) {
        auto written = session_document_text(state_.data, test::kOwner, id, session(id).revision);
        EXPECT_TRUE(written) << written.error();
        return written.value_or("");
    }
    json document(std::uint64_t id) { return *read_json(text(id)); }
    // Commits an outcome the way the edit command does; the new revision.
    std::uint64_t commit(std::uint64_t id, const EditOutcome& outcome) {
        auto transaction = transaction_for_outcome(session(id), outcome);
        EXPECT_TRUE(transaction) << transaction.error();
        if (!transaction) return 0;
        transaction->owner = test::kOwner;
        transaction->session = id;
        transaction->expected_revision = session(id).revision;
        auto revision = commit_project_transaction(state_.data, std::move(*transaction), cancel_);
        EXPECT_TRUE(revision) << revision.error();
        return revision.value_or(0);
    }
    std::expected<json, std::string> edit(std::uint64_t id, std::string_view edit_text) {
        auto value = read_json(edit_text);
        auto parsed = read_project_edit(*value);
        EXPECT_TRUE(parsed) << parsed.error();
        return run_project_edit(jobs_, state_, {test::kOwner, id, session(id).revision, 939000001, *parsed});
    }

    DocumentSessionsState state_;
    FilledJobs jobs_;
    CancelFlag cancel_ = make_cancel_flag();
};

// ---- recolour ----------------------------------------------------------------------------------

json three_layer_project() {
    json document = test::plain_project(3);
    document["layers"] = json::array({{{"color", "#111111"}, {"hidden", false}},
                                      {{"color", "#222222"}, {"hidden", false}},
                                      {{"color", "#333333"}, {"hidden", false}}});
    document["stones"][0]["color"] = 1;
    document["stones"][1]["color"] = 1;
    document["stones"][2]["color"] = 2;
    return document;
}

TEST_F(StoneArrayEditsTest, RecolourDropsTheUnusedLayerAppendsTheColourAndUndoesToTheSameText) {
    const std::uint64_t id = open(three_layer_project());
    const std::string before = text(id);
    auto reply = edit(id, R"({"action":"recolor","selected":[0,1],"hex":"#00FF00"})");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["revision"], 1);

    const json after = document(id);
    EXPECT_EQ(after["layers"], json::parse(R"([{"color":"#222222","hidden":false},{"color":"#333333","hidden":false},
                                               {"color":"#00ff00","hidden":false}])"));
    EXPECT_NE(text(id).find(R"({"color":"#00ff00","hidden":false}])"), std::string::npos);
    for (int i : {0, 1}) {
        EXPECT_EQ(after["stones"][i]["color"], 2);
        EXPECT_EQ(after["stones"][i]["perStoneManual59"], "#00ff00");
    }
    EXPECT_EQ(after["stones"][2]["color"], 1);
    EXPECT_FALSE(after["stones"][2].contains("perStoneManual59"));

    auto undone = edit(id, R"({"action":"undo"})");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(text(id), before);
}

TEST_F(StoneArrayEditsTest, RecolourSelectionAndStateAreCheckedBeforeTheJob) {
    json big = test::plain_project(0);
    for (int i = 0; i < 50'000; ++i) big["stones"].push_back({{"x", 1 + 4 * (i % 250)}, {"y", 1 + 4 * (i / 250)}, {"color", 0}});
    const std::uint64_t id = open(big);
    int calls = 0;
    const RecolorJob job = [&calls](ColorSelectionRequest request, const CancelFlag&) -> std::expected<json, std::string> {
        ++calls;
        EXPECT_EQ(request.algorithm, "manual-color-g140-v1");
        return json{{"noop", true}};
    };
    std::vector<std::uint64_t> all(50'000);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), all, "#00ff00", job)), "(accepted)");
    EXPECT_EQ(calls, 1);

    std::vector<std::uint64_t> too_many = all;
    too_many.push_back(50'000);
    const std::vector<std::vector<std::uint64_t>> refused = {too_many, {3, 3}, {50'000}};
    for (const auto& selection : refused)
        EXPECT_EQ(reason_of(recolor_stones_g138(context(id), selection, "#00ff00", job)), "Invalid native point selection");

    // The format check refuses such a document at open: the session is changed behind its back.
    const std::uint64_t small = open(test::plain_project(2));
    live(small)["stones"][1].erase("color");
    EXPECT_EQ(reason_of(recolor_stones_g138(context(small), std::vector<std::uint64_t>{0}, "#00ff00", job)),
              "Invalid native recolor state");
    EXPECT_EQ(calls, 1);
}

TEST_F(StoneArrayEditsTest, RecolourPlansMapOntoLayersAndStones) {
    const std::uint64_t id = open(three_layer_project());
    const auto plan_job = [](json plan) {
        return [plan](ColorSelectionRequest, const CancelFlag&) -> std::expected<json, std::string> { return plan; };
    };

    // A plan with nothing to do: the same stones and layers, committed as no change.
    auto noop = recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#222222", plan_job({{"noop", true}}));
    ASSERT_TRUE(noop) << noop.error();
    auto transaction = transaction_for_outcome(session(id), *noop);
    ASSERT_TRUE(transaction) << transaction.error();
    EXPECT_EQ(transaction->operation, TransactionOperation::no_change);

    // Replace: the target layer takes the colour and is shown again.
    live(id)["layers"][0]["hidden"] = true;
    const json replace = {{"noop", false}, {"keep", {0, 1, 2}}, {"target", 0}, {"append", false}, {"replace", true},
                          {"hex", "#abcdef"}, {"colors", {0, 0, 2}}};
    auto replaced = recolor_stones_g138(context(id), std::vector<std::uint64_t>{0, 1}, "#ABCDEF", plan_job(replace));
    ASSERT_TRUE(replaced) << replaced.error();
    const json& value = *replaced->value;
    EXPECT_EQ(value["layers"][0], json::parse(R"({"color":"#abcdef","hidden":false})"));
    EXPECT_EQ(value["stones"][0]["color"], 0);
    EXPECT_EQ(value["stones"][2]["color"], 2);
    EXPECT_EQ(value["stones"][0]["perStoneManual59"], "#abcdef");
    EXPECT_FALSE(value["stones"][2].contains("perStoneManual59"));

    json broken = replace;
    broken.erase("keep");
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#abcdef", plan_job(broken))),
              "Missing native recolor identities");
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#abcdef",
                                            [](ColorSelectionRequest, const CancelFlag&) -> std::expected<json, std::string> {
                                                return std::unexpected(std::string("Manual recolor cancelled"));
                                            })),
              "Manual recolor cancelled");

    // The colour state's key order is captured for the outcome and again by the edit command.
    session(id).order.erase("layers");
    EXPECT_EQ(reason_of(recolor_stones_g138(context(id), std::vector<std::uint64_t>{0}, "#abcdef", plan_job(replace))),
              "Missing native color state order");
    EXPECT_EQ(reason_of(transaction_for_outcome(session(id), *replaced)), "Missing native color state order");
}

TEST(StoneArrayEditReader, RecolourIsReadWithItsTwoFields) {
    EXPECT_TRUE(read_project_edit(*read_json(R"({"action":"recolor","selected":[0],"hex":"#00ff00"})")));
    auto missing = read_project_edit(*read_json(R"({"action":"recolor","selected":[0]})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `hex`"), std::string::npos) << missing.error();
}

// ---- shared helpers ----------------------------------------------------------------------------

TEST(StoneArrayHelpers, LayoutKindCleanupUnitsAndHiddenLayers) {
    const std::vector<std::string> base = {"base"};
    const struct {
        const char* document;
        bool mixed;
    } kinds[] = {
        {R"({"mixed":{},"base":{}})", true},
        {R"({"base":{"mixed70a":{}}})", true},
        {R"({"base":{"mixed":"x"}})", false},
        {R"({"mixed":null,"base":{"mixed70a":[]}})", false},
        {R"({"other":{}})", false},  // the walk ends where the path breaks
    };
    for (const auto& k : kinds) EXPECT_EQ(layout_is_mixed(json::parse(k.document), base), k.mixed) << k.document;

    constexpr std::int64_t kRefused = std::numeric_limits<std::int64_t>::min();
    const struct {
        json value;
        std::int64_t units;
    } units[] = {{0.1, 1000},       {10, 100000},     {-2.5, -25000}, {-0.0001, -1}, {1200, 12'000'000},
                 {1200.0001, kRefused}, {0.12345, kRefused}, {"1", kRefused}, {nullptr, kRefused}};
    for (const auto& u : units) {
        auto read = read_cleanup_units(&u.value);
        if (u.units == kRefused) {
            EXPECT_EQ(reason_of(read), "Mixed cleanup requires finite four-decimal coordinates/settings") << u.value;
        } else {
            EXPECT_EQ(read.value_or(-1), u.units) << u.value;
        }
    }
    for (const char* layer : {R"({"hidden":1})", R"({"hidden":"yes"})", R"({"hidden":[]})"})
        EXPECT_TRUE(layer_is_hidden(json::parse(layer))) << layer;
    for (const char* layer : {R"({"hidden":0})", R"({"hidden":""})", R"({})", R"([true])"})
        EXPECT_FALSE(layer_is_hidden(json::parse(layer))) << layer;
}

// ---- mixed clean-up ----------------------------------------------------------------------------

std::vector<std::string> identities(const json& stones) {
    std::vector<std::string> ids;
    for (const json& stone : stones) ids.push_back(stone["id70a"]);
    return ids;
}

TEST_F(StoneArrayEditsTest, MixedCleanupKeepsExactDistancesAndEarlierStones) {
    const struct {
        const char* name;
        std::vector<std::pair<double, double>> centres;
        const char* mode;
        std::vector<std::string> kept;
    } cases[] = {
        {"exactly the required distance", {{10, 10}, {13.5, 10}}, "remove_overlap", {"s70a-1", "s70a-2"}},
        {"0.0001 mm closer", {{10, 10}, {13.4999, 10}}, "remove_overlap", {"s70a-1"}},
        {"a chain", {{10, 10}, {13, 10}, {16, 10}}, "remove_overlap", {"s70a-1", "s70a-3"}},
        {"2.5 times the distance", {{10, 10}, {18.75, 10}, {60, 60}}, "remove_isolated", {"s70a-1", "s70a-2"}},
        {"a lone close pair", {{10, 10}, {14, 10}, {60, 60}, {63.5, 60}}, "remove_isolated",
         {"s70a-1", "s70a-2", "s70a-3", "s70a-4"}},
        {"just beyond", {{10, 10}, {18.7501, 10}, {60, 60}, {64, 60}}, "remove_isolated", {"s70a-3", "s70a-4"}},
    };
    for (const auto& c : cases) {
        json project = activated_project(c.centres);
        // A stone beyond the frame's edge would fail the inspection: the frame is moved to hold them.
        project["base"]["options"]["width"] = 200;
        const std::uint64_t id = open(project);
        auto outcome = cleanup_project_stones_g138(context(id), c.mode, shipped_stone_array_kernels());
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
        EXPECT_EQ(identities(*outcome->value), c.kept) << c.name;
        EXPECT_EQ(outcome->order->size(), c.kept.size()) << c.name;
        close(id);
    }
}

TEST_F(StoneArrayEditsTest, MixedCleanupRefusals) {
    const json pair = activated_project({{10, 10}, {12, 10}});
    const std::string protected_sentence =
        "Protected, hidden or manual stone would be removed by mixed cleanup; project retained";
    const struct {
        const char* name;
        std::function<void(json&)> change;  // applied to the live document
        const char* mode;
        std::string expected;
    } cases[] = {
        {"gap 0.1", [](json& d) { d["base"]["options"]["gap"] = 0.1; }, "remove_overlap", "(accepted)"},
        {"gap 10", [](json& d) { d["base"]["options"]["gap"] = 10; }, "remove_overlap", "(accepted)"},
        {"gap 0.0999", [](json& d) { d["base"]["options"]["gap"] = 0.0999; }, "remove_overlap",
         "Unsupported native mixed cleanup gap"},
        {"gap 10.0001", [](json& d) { d["base"]["options"]["gap"] = 10.0001; }, "remove_overlap",
         "Unsupported native mixed cleanup gap"},
        {"gap 0.12345", [](json& d) { d["base"]["options"]["gap"] = 0.12345; }, "remove_overlap",
         "Mixed cleanup requires finite four-decimal coordinates/settings"},
        {"five decimals", [](json& d) { d["base"]["stones"][1]["x"] = 12.00001; }, "remove_overlap",
         "Mixed cleanup requires finite four-decimal coordinates/settings"},
        {"other letter case", [](json&) {}, "Remove_Overlap", "Unsupported native mixed cleanup mode"},
        // The hole radii, read before the identities, already refuse a stone without a text identity.
        {"numeric identity", [](json& d) { d["base"]["stones"][1]["id70a"] = 2; }, "remove_overlap",
         "Invalid retained mixed stone identity"},
        {"shared identity", [](json& d) { d["base"]["stones"][1]["id70a"] = "s70a-1"; }, "remove_overlap",
         "Duplicate mixed cleanup identity"},
        {"hidden layer", [](json& d) { d["base"]["layers"][0]["hidden"] = true; }, "remove_overlap", protected_sentence},
        {"manual colour", [](json& d) { d["base"]["stones"][1]["perStoneManual59"] = true; }, "remove_overlap",
         protected_sentence},
        {"manual placement", [](json& d) { d["base"]["stones"][1]["placementRole"] = "manual"; }, "remove_overlap",
         protected_sentence},
        {"protected first stone", [](json& d) { d["base"]["stones"][0]["locked"] = true; }, "remove_overlap",
         "(accepted)"},
        {"protected lone stone", [](json& d) { d["base"]["stones"][1]["x"] = 60; d["base"]["stones"][1]["locked"] = 1; },
         "remove_isolated", protected_sentence},
    };
    for (const auto& c : cases) {
        const std::uint64_t id = open(pair);
        c.change(live(id));
        auto outcome = cleanup_project_stones_g138(context(id), c.mode, shipped_stone_array_kernels());
        EXPECT_EQ(reason_of(outcome), c.expected) << c.name;
        close(id);
    }
}

TEST_F(StoneArrayEditsTest, MixedCleanupProvesTheRestWithTheInspection) {
    // Kept stones still poke out of the frame: the inspection refuses what the thinning left.
    json project = activated_project({{10, 10}, {12, 10}, {99.5, 10}});
    const std::uint64_t id = open(project);
    EXPECT_EQ(reason_of(cleanup_project_stones_g138(context(id), "remove_overlap", shipped_stone_array_kernels())),
              "Mixed cleanup cannot produce safe complete geometry; project retained");
}

// The kept set of the grid against every pair, on random layouts.
std::vector<std::size_t> keepers_by_pairs(const std::vector<MixedCleanupStone>& stones, std::int64_t gap,
                                          MixedCleanupMode mode) {
    const auto close = [&](std::size_t i, std::size_t j, bool overlap) {
        const std::int64_t dx = stones[i].x2 - stones[j].x2;
        const std::int64_t dy = stones[i].y2 - stones[j].y2;
        const std::int64_t d2 = dx * dx + dy * dy;
        const std::int64_t s = stones[i].hole + stones[j].hole + 2 * gap;
        return overlap ? d2 < s * s : 4 * d2 <= 25 * s * s;
    };
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        bool met = false;
        if (mode == MixedCleanupMode::remove_overlap) {
            for (const std::size_t j : kept) met = met || close(i, j, true);
            if (!met) kept.push_back(i);
        } else {
            for (std::size_t j = 0; j < stones.size() && !met; ++j) met = j != i && close(i, j, false);
            if (met) kept.push_back(i);
        }
    }
    return kept;
}

TEST(MixedCleanupGrid, KeepsWhatEveryPairWouldKeep) {
    std::mt19937_64 random(77);
    for (int round = 0; round < 12; ++round) {
        const std::size_t count = 1 + random() % 2000;
        const std::int64_t extent = 20'000 + static_cast<std::int64_t>(random() % 3'000'000);  // up to 300 mm
        std::vector<MixedCleanupStone> stones(count);
        for (MixedCleanupStone& s : stones) {
            s.x2 = 2 * (static_cast<std::int64_t>(random() % (2 * extent)) - extent);
            s.y2 = 2 * (static_cast<std::int64_t>(random() % (2 * extent)) - extent);
            s.hole = random() % 2 == 0 ? 30'000 : 40'000;
        }
        const std::int64_t gap = 1000 + static_cast<std::int64_t>(random() % 20'000);
        for (const MixedCleanupMode mode : {MixedCleanupMode::remove_overlap, MixedCleanupMode::remove_isolated}) {
            auto grid = select_mixed_cleanup_keepers(stones, gap, mode, make_cancel_flag());
            ASSERT_TRUE(grid) << grid.error();
            EXPECT_EQ(*grid, keepers_by_pairs(stones, gap, mode)) << "round " << round;
        }
    }
}

TEST(MixedCleanupGrid, CountsItsWorkAndStopsAtTheBudget) {
    // Along a row 0.1 mm apart with 0.3 mm holes and the smallest gap, each stone of the overlap pass
    // meets only the stones kept before it in its 3 x 3 cells.
    // Cells meet across the zero line: -0.1 mm and +0.1 mm are in cells -1 and 0.
    const std::vector<MixedCleanupStone> across = {{-2000, 0, 30'000, false}, {2000, 0, 30'000, false}};
    auto one = select_mixed_cleanup_keepers(across, 5000, MixedCleanupMode::remove_overlap, make_cancel_flag());
    EXPECT_EQ(one.value_or(std::vector<std::size_t>{}), std::vector<std::size_t>{0});

    std::vector<MixedCleanupStone> row;
    for (int i = 0; i < 4000; ++i) row.push_back({static_cast<std::int64_t>(i) * 2000, 0, 3000, false});
    std::uint64_t work = 0;
    auto kept = select_mixed_cleanup_keepers(row, 1000, MixedCleanupMode::remove_overlap, make_cancel_flag(), &work);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_LT(work, 4 * row.size());

    // One 10 mm hole makes the cells 25 mm wide while the small stones are nobody's neighbours: about
    // 0.6 n² candidates for 4,500 stones spread over 3 x 3 cells.
    const std::int64_t cell = 5 * (100'000 + 1000);
    std::vector<MixedCleanupStone> sparse = {{0, 0, 100'000, false}};
    for (int i = 0; i < 4500; ++i) {
        const std::int64_t step = 3 * cell / 68;
        sparse.push_back({1 + (i % 67) * step, 1 + (i / 67) * step, 100, false});
    }
    EXPECT_EQ(reason_of(select_mixed_cleanup_keepers(sparse, 1000, MixedCleanupMode::remove_isolated,
                                                     make_cancel_flag())),
              "Native mixed cleanup work budget exceeded; project retained");

    const CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason_of(select_mixed_cleanup_keepers(row, 1000, MixedCleanupMode::remove_isolated, cancelled)),
              "Native project transaction cancelled");
}

}  // namespace
}  // namespace corv
