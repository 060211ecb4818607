// native_unified_catalog through the dispatcher: the studio catalogue of the program's own files.
#include <gtest/gtest.h>
#include "common/json.hpp"

#include "command_fixture.hpp"
#include "commands/studio_commands.hpp"

namespace corv {
namespace {

using StudioCatalogCommand = testing::CommandFixture;

TEST_F(StudioCatalogCommand, AnswersTheCatalogueOfThePagesFiles) {
    const auto answer = call("native_unified_catalog", "{}");
    ASSERT_TRUE(answer.ok) << answer.text;
    const nlohmann::json reply = nlohmann::json::parse(answer.text);
    EXPECT_EQ(reply, studio_catalog(embedded_studio_assets().contains));
    EXPECT_EQ(reply.at("fonts"), nlohmann::json::array({"Arial", "Arial Bold"}));
    EXPECT_EQ(reply.at("presets").size(), 18u);
    // The lettering stage reads the same fonts.
    EXPECT_TRUE(embedded_studio_assets().read("/assets/LiberationSans-Bold.ttf").has_value());
}

}  // namespace
}  // namespace corv
