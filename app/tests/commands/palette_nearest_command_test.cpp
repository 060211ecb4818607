// The nearest palette colour and the job cancel through the dispatcher.
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corv {
namespace {

using testing::CommandFixture;

using PaletteNearestCommand = CommandFixture;

// Builds `count` black swatches with distinct ids, joined by commas and without the surrounding
// brackets: 2 gives s0 and s1, and 0 gives an empty text.
std::string swatches(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","hex":"#000000"})";
    return out;
}

TEST_F(PaletteNearestCommand, PicksTheNearestAndEchoesItsText) {
    // Swatches may be objects or id and hex pairs, mixed in one list. The source is (240, 16, 16):
    // red differs by 15, 16 and 16, black by 240, 16 and 16, so index 1 wins, and its hex comes
    // back with the capital F it was sent with.
    const auto answer = call("native_palette_nearest",
                             R"({"request":{"sourceHex":"#f01010","allowed":[{"id":"black","hex":"#000000"},)"
                             R"(["red","#Ff0000"],{"id":"blue","hex":"#0000ff"}]}})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"index":1,"id":"red","hex":"#Ff0000"})");

    // A tie keeps the first swatch, in the case it was written.
    const auto tie = call("native_palette_nearest",
                          R"({"request":{"sourceHex":"#123456","allowed":[["a","#ABCDEF"],["b","#abcdef"]]}})");
    // Both swatches spell the same colour, so a later one must be strictly nearer to replace an
    // earlier one.
    EXPECT_EQ(tie.text, R"({"index":0,"id":"a","hex":"#ABCDEF"})");
    // An exact match wins over an earlier swatch farther away.
    const auto exact = call("native_palette_nearest",
                            R"({"request":{"sourceHex":"#abcdef","allowed":[["a","#ABCDEE"],["b","#ABCDEF"]]}})");
    // The first swatch is off by one in blue alone, which is enough to lose to the exact match
    // behind it.
    EXPECT_EQ(exact.text, R"({"index":1,"id":"b","hex":"#ABCDEF"})");
}

TEST_F(PaletteNearestCommand, Refusals) {
    // One character past the longest accepted identifier; the same length less one is accepted at
    // the end of this test.
    const std::string id129(129, 'x');
    // Each row carries a single fault, so its sentence can only belong to that fault. In the two
    // rows with a bad second swatch the first one already equals the source, which shows that an
    // exact match does not cut the checking of the rest short.
    const struct {
        std::string args;
        std::string expected;
    } cases[] = {
        {R"({"request":{"sourceHex":"#000000","allowed":[]}})", "Choose between one and 128 allowed colors"},
        {R"({"request":{"sourceHex":"#000000","allowed":[)" + swatches(129) + "]}}",
         "Choose between one and 128 allowed colors"},
        {R"({"request":{"sourceHex":"#abc","allowed":[["a","#000000"]]}})", "Expected a six-digit #RRGGBB hexadecimal color"},
        {R"({"request":{"sourceHex":"abcdef","allowed":[["a","#000000"]]}})", "Expected a six-digit #RRGGBB hexadecimal color"},
        {R"({"request":{"sourceHex":" #abcdef","allowed":[["a","#000000"]]}})", "Expected a six-digit #RRGGBB hexadecimal color"},
        {R"({"request":{"sourceHex":"#abcdeg","allowed":[["a","#000000"]]}})", "Expected a six-digit #RRGGBB hexadecimal color"},
        {R"({"request":{"sourceHex":"#000000","allowed":[["a","#000000"],["b","#00000000"]]}})",
         "Expected a six-digit #RRGGBB hexadecimal color"},
        {R"({"request":{"sourceHex":"#000000","allowed":[["a","#000000"],[")" + id129 + R"(","#ffffff"]]}})",
         "Invalid swatch identifier"},
        {R"({"request":{"sourceHex":"#000000","allowed":[["","#000000"]]}})", "Invalid swatch identifier"},
    };
    for (const auto& c : cases) {
        const auto answer = call("native_palette_nearest", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_EQ(answer.text, c.expected) << c.args;
    }
    // The accepted edges of both limits: 128 swatches, then one identifier of 128 characters.
    // Together with the rows for 129 they fix the limits exactly.
    EXPECT_TRUE(call("native_palette_nearest", R"({"request":{"sourceHex":"#000000","allowed":[)" + swatches(128) + "]}}").ok);
    EXPECT_TRUE(call("native_palette_nearest",
                     R"({"request":{"sourceHex":"#000000","allowed":[[")" + std::string(128, 'x') + R"(","#000000"]]}})")
                    .ok);
}

TEST_F(PaletteNearestCommand, UnknownMembersAreRefusedByTheDecoding) {
    // In turn: an unknown member on the request, an unknown member on a swatch, a number where
    // text is due, and an array too short for the request. These answers carry the decoder's
    // prefix, unlike the command's own sentences in the test above.
    for (const char* args : {R"({"request":{"sourceHex":"#000000","allowed":[["a","#000000"]],"protected":true}})",
                             R"({"request":{"sourceHex":"#000000","allowed":[{"id":"a","hex":"#000000","x":1}]}})",
                             R"({"request":{"sourceHex":1,"allowed":[["a","#000000"]]}})",
                             R"({"request":["#000000"]})"}) {
        const auto answer = call("native_palette_nearest", args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_TRUE(answer.text.starts_with("invalid args `request` for command `native_palette_nearest`: "))
            << answer.text;
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

using FilledCancelCommand = testing::CommandFixture;

TEST_F(FilledCancelCommand, UnknownJobRepliesFalse) {
    // The number is the largest an unsigned 64-bit id can hold; it must decode, and a job that is
    // not listed is a plain false and no failure.
    const auto answer = call("native_filled_cancel", R"({"jobId":18446744073709551615})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "false");
    // Converted to unsigned, -1 would wrap to the very id used above, so it has to be refused and
    // not wrapped.
    EXPECT_FALSE(call("native_filled_cancel", R"({"jobId":-1})").ok);
}

}  // namespace
}  // namespace corv
