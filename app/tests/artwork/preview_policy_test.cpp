#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "artwork/source_upload_finish.hpp"
#include "common/json.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;

// The optional "config" of a preview policy: null, an object of at most "foreground70d", or a
// one-element array of that member's value.
TEST(PreviewPolicy, ConfigShapes) {
    struct Case {
        const char* config;
        bool ok;
        std::optional<std::string> text;
    } cases[] = {
        {"null", true, std::nullopt},
        {"{}", true, std::nullopt},
        {R"({"foreground70d": null})", true, std::nullopt},
        {R"({"foreground70d": "x"})", true, "x"},
        {R"(["x"])", true, "x"},
        {R"({"foreground70d": 1})", false, std::nullopt},
        {R"({"other": 1})", false, std::nullopt},
        {"[]", false, std::nullopt},
        {R"(["x", "y"])", false, std::nullopt},
        {R"("x")", false, std::nullopt},
        {"true", false, std::nullopt},
    };
    for (const Case& c : cases) {
        const json policy = {{"colors", 4}, {"independentForeground", false}, {"config", json::parse(c.config)}};
        const auto read = read_preview_policy(policy);
        ASSERT_EQ(read.has_value(), c.ok) << c.config << ": " << test::reason(read);
        if (!read) continue;
        const std::optional<std::string> text = read->config ? read->config->foreground70d : std::nullopt;
        EXPECT_EQ(text, c.text) << c.config;
    }
    // A policy without "config" holds none.
    const auto bare = read_preview_policy(json{{"colors", 4}, {"independentForeground", true}});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->config.has_value());
}

}  // namespace
}  // namespace corv
