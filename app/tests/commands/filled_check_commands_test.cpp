// The two integer spacing commands through the dispatcher: replies as the page reads them, the
// argument errors that name key and command, and the engine's sentences passed through.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corv {
namespace {

using testing::CommandFixture;

using FilledInspectionCommands = CommandFixture;

// Positions and radii are in the request's own units. Stone 2 has its centre at 14999 and a radius
// of 15000, so it reaches -1 and is out of bounds, while stone 0 reaches exactly 0 and passes.
// Stones 0 and 1 are 25000 apart, less than 15000 + 15000 + 2000, so they collide.
TEST_F(FilledInspectionCommands, LayoutInspectRepliesWithItsFindings) {
    const auto answer = call("native_layout_inspect",
                             R"({"request":{"width_units":100000,"height_units":100000,"gap_units":2000,)"
                             R"("density_units":1000000,"stones":[[15000,15000,15000],[40000,15000,15000],)"
                             R"([14999,60000,15000]]}})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
              R"({"pass":false,"checked":3,"out_of_bounds":[2],"collisions":[[0,1]],"truncated_findings":false})");

    // A zero width parses well, so the refusal comes from the engine and carries no argument
    // prefix.
    const auto refused = call("native_layout_inspect",
                              R"({"request":{"width_units":0,"height_units":1,"gap_units":0,"density_units":1,"stones":[]}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Unsupported native physical settings");
}

TEST_F(FilledInspectionCommands, ClearanceAnswersOnePerPair) {
    // The first pair is positional and the second uses named fields; both forms are accepted.
    // Distance 3 equals 1 + 1 + gap 1 and passes, distance 2 does not.
    const auto answer = call("native_clearance", R"({"pairs":[[[0,0,1],[3,0,1],1,10000000],)"
                                                 R"({"a":[0,0,1],"b":[2,0,1],"gap":1,"density":10000000}]})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "[true,false]");
    EXPECT_EQ(call("native_clearance", R"({"pairs":[]})").text, "[]");
}

TEST_F(FilledInspectionCommands, MalformedArgumentsNameTheKeyAndCommand) {
    const struct {
        const char* name;
        const char* args;
        const char* prefix;
    } cases[] = {
        {"native_layout_inspect", R"({})", "invalid args `request` for command `native_layout_inspect`: "},
        {"native_layout_inspect", R"({"request":[1,2,3,4,[],5]})",
         "invalid args `request` for command `native_layout_inspect`: "},
        {"native_clearance", R"({"pairs":[[[0,0,1.5],[3,0,1],1,1]]})",
         "invalid args `pairs` for command `native_clearance`: "},
    };
    // Only the prefix is compared; the rest of the sentence is the parser's detail.
    for (const auto& c : cases) {
        const auto answer = call(c.name, c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_TRUE(answer.text.starts_with(c.prefix)) << answer.text;
    }
}

}  // namespace
}  // namespace corv
