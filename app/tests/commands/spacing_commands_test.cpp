// The Even Spacing command through the dispatcher: both forms of its request, its answers and the
// decoding failure that keeps the planner from running.

#include "commands/spacing_commands.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

json even_point(int i, double x, double y) {
    return json{{"i", i}, {"x", x}, {"y", y}, {"radius", 1}, {"locked", false}};
}

using SpacingCommands = testing::CommandFixture;

TEST_F(SpacingCommands, EvenPlanAnswersBothOperationsInTheArrayForm) {
    const json points = json::array({even_point(0, 0, 0), even_point(1, 1, 0.01), even_point(2, 4, 0)});
    auto eligible =
        call("native_even_plan", json{{"request", json::array({1, "repair70s-even70w-v1", "eligible", points})}}.dump());
    ASSERT_TRUE(eligible.ok) << eligible.text;
    EXPECT_EQ(eligible.text, "true");
    auto plan =
        call("native_even_plan", json{{"request", json::array({1, "repair70s-even70w-v1", "plan", points})}}.dump());
    ASSERT_TRUE(plan.ok) << plan.text;
    auto reply = read_json(plan.text);
    ASSERT_TRUE(reply) << plan.text;
    EXPECT_TRUE(json_values_equal_numeric(*reply, json::parse(R"({"changes":[{"i":1,"x":2,"y":0}]})"))) << plan.text;

    auto contract =
        call("native_even_plan", json{{"request", json::array({2, "repair70s-even70w-v1", "plan", points})}}.dump());
    EXPECT_FALSE(contract.ok);
    EXPECT_EQ(contract.text, "Unsupported Even Spacing contract");

    auto short_array = call("native_even_plan", json{{"request", json::array({1, "repair70s-even70w-v1", "plan"})}}.dump());
    EXPECT_FALSE(short_array.ok);
    EXPECT_TRUE(short_array.text.starts_with("invalid args `request` for command `native_even_plan`")) << short_array.text;
}

// The radius and even-spacing requests name each member once, the points of an even plan too.
TEST(SpacingCommandsRepeats, RequestsRefuseAMemberNamedTwice) {
    testing::expect_repeats_refused({
        {"native_radius_run", R"({"request":{"mirror":true,"mirror":false}})", "mirror"},
        {"native_even_plan", R"({"request":{"operation":"a","operation":"b"}})", "operation"},
        {"native_even_plan", R"({"request":{"points":[{"x":1,"x":2}]}})", "x"},
    });
}

}  // namespace
}  // namespace corv
