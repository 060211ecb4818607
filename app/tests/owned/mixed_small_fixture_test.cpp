// The small retained mixed project the repair tests share (app/tests/data/owned/mixed_small.json):
// three layers, one lettering object of three stones, two rows of image stones with a gap Smart Repair may fill,
// and one image stone each that the repair must leave alone because of a hand-set colour, a lock or
// a size of its own. The test writes the file (CORV_WRITE_GOLDEN set) or checks it against its
// generator, and checks what the repair of the project starts from.

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/test_file_support.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/mixed_repair_model.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/repair_project_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

json mixed_small() {
    json document = test::repair_project(0);
    json& base = document["base"];
    base["layers"].push_back({{"color", "#0000ff"}, {"hidden", false}});
    json& stones = base["stones"];
    int id = 0;
    auto add = [&](double x, double y, int color, const char* owner) -> json& {
        stones.push_back(test::mixed_stone(x, y, "s70a-" + std::to_string(++id), color));
        stones.back()["owner70a"] = owner;
        return stones.back();
    };
    // Inside the middle of the frame, where the test artwork's square lies.
    for (double x : {40.0, 45.0, 50.0}) add(x, 30, 0, "t65-a")["text65"] = "t65-a";
    // Two rows at the 3.6 mm pitch of the options, a stone missing at (50.8, 40).
    for (double x : {40.0, 43.6, 47.2, 54.4, 58.0, 61.6}) add(x, 40, 1, "image");
    for (double x : {41.8, 45.4, 49.0, 52.6, 56.2, 59.8}) add(x, 43.1177, 1, "image");
    add(40, 50, 2, "image")["perStoneManual59"] = true;
    add(45, 50, 1, "image")["locked"] = true;
    add(55, 50, 1, "image")["size70a"] = "SS8";
    return document;
}

std::string fixture_path() { return std::string(CORV_TEST_DATA_DIR) + "/owned/mixed_small.json"; }

TEST(MixedSmallFixture, MatchesItsGeneratorAndIsARepairCandidate) {
    const json document = mixed_small();
    const std::string text = test::compact(document) + "\n";
    if (std::getenv("CORV_WRITE_GOLDEN") != nullptr) std::ofstream(fixture_path(), std::ios::binary) << text;
    const auto stored = test::read_existing_file(fixture_path());
    ASSERT_TRUE(stored.has_value()) << fixture_path();
    EXPECT_EQ(*stored, text);

    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, json::parse(*stored));
    auto context = check_mixed_repair_preconditions(sessions, test::kOwner, id, 0);
    ASSERT_TRUE(context) << reason(context);
    const std::optional<MixedRepairModel> model = mixed_repair_model_of(*context);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->image_color, "#ff0000");
    // Every image-owned record goes to Smart Repair; the lettering does not.
    EXPECT_EQ(context->image_stone_positions,
              (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    std::vector<std::uint64_t> guarded;
    for (std::size_t i = 0; i < context->stones->size(); ++i) {
        if ((*context->stones)[i].contains("repairProtected")) guarded.push_back(i);
    }
    EXPECT_EQ(guarded, (std::vector<std::uint64_t>{12, 13, 14}));
}

}  // namespace
}  // namespace corv
