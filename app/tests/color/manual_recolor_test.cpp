// Manual recolour plans under the eight-colour rule, and the order in which bad requests are named.

#include "color/manual_recolor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/color_text.hpp"
#include "common/json.hpp"
#include "common/typed_reader.hpp"

namespace corv {
namespace {

using Json = nlohmann::json;

// Builds the layers member from two parallel lists. `hidden` may be shorter than `colors`: the
// bounds test runs before `hidden[i]`, so a missing flag means visible. With two colours and no
// flags both layers are visible; with {false, true} only the second is hidden.
Json recolor_layers(std::vector<std::string> colors, std::vector<bool> hidden = {}) {
    Json out = Json::array();
    for (std::size_t i = 0; i < colors.size(); ++i) {
        out.push_back(Json{{"color", colors[i]}, {"hidden", i < hidden.size() && hidden[i]}});
    }
    return out;
}

// Schema and algorithm are fixed, so the cases differ only in what matters to them. `colors` holds
// one layer index per stone, whereas `selected` holds stone indices; mixing the two up still
// compiles, as both are vectors of the same type.
ColorSelectionRequest request(std::vector<std::uint64_t> colors, Json layers, std::vector<std::uint64_t> selected,
                              std::string hex) {
    return {1, std::string(kManualRecolorAlgorithm), std::move(colors), make_shared_json(layers), std::move(selected),
            std::move(hex)};
}

// n distinct colours "#0000a0", "#0000a1", ...
std::vector<std::string> palette(std::size_t n) {
    std::vector<std::string> out;
    // The index is written in decimal after five digits, so `n` must stay at 10 or below. An index
    // of 10 would give "#0000a10", which no longer has the six digits of a layer colour.
    for (std::size_t i = 0; i < n; ++i) out.push_back("#0000a" + std::to_string(i));
    return out;
}

// Each row states the whole plan, so a change to one rule shows up in every member it touches.
// `keep` holds old layer indices, while `target` and `colors` count in the new list, that is, the
// kept layers followed by the appended one, if there is one.
TEST(ManualRecolor, PlansFollowTheEightColourRule) {
    const auto eight = palette(8);
    const auto nine = palette(9);
    struct Case {
        const char* name;
        ColorSelectionRequest req;
        Json keep;
        std::uint64_t target;
        bool append;
        bool replace;
        bool noop;
        Json colors;
    };
    // Use is counted before the recolouring: in the hidden-layer row stone 1 moves from layer 1 to
    // the new layer 2, yet layer 1 stays in `keep`. In the replacing row stones 8, 2 and 7 are
    // selected, which covers layer 2 (stone 2) and layer 7 (stones 7 and 8). The lower layer wins,
    // not the first selected stone, so all three end on 2. In the renumbering row layers 0 and 2
    // are kept, old layer 2 becomes 1, and stone 1 joins it there.
    const Case cases[] = {
        {"no stones", request({}, recolor_layers({"#112233"}), {}, "#445566"), Json::array(), 0, true, false, true,
         Json::array()},
        {"already on a visible layer of the colour in another case",
         request({0, 1, 1}, recolor_layers({"#112233", "#ABCDEF"}), {1}, "#abcdef"), Json::array({0, 1}), 1, false, false,
         true, Json::array({0, 1, 1})},
        {"a hidden layer of that colour is not a no-op",
         request({0, 1}, recolor_layers({"#112233", "#abcdef"}, {false, true}), {1}, "#ABCDEF"), Json::array({0, 1}), 2,
         true, false, false, Json::array({0, 2})},
        {"seven in use and a new colour: appended as the eighth",
         request({0, 1, 2, 3, 4, 5, 6}, recolor_layers(palette(7)), {0}, "#ffffff"), Json::array({0, 1, 2, 3, 4, 5, 6}), 7,
         true, false, false, Json::array({7, 1, 2, 3, 4, 5, 6})},
        {"eight in use: the first wholly selected layer is replaced",
         request({0, 1, 2, 3, 4, 5, 6, 7, 7}, recolor_layers(eight), {8, 2, 7}, "#ffffff"),
         Json::array({0, 1, 2, 3, 4, 5, 6, 7}), 2, false, true, false, Json::array({0, 1, 2, 3, 4, 5, 6, 2, 2})},
        {"more than eight in use: a wholly selected layer, never an append",
         request({0, 1, 2, 3, 4, 5, 6, 7, 8}, recolor_layers(nine), {8}, "#ffffff"),
         Json::array({0, 1, 2, 3, 4, 5, 6, 7, 8}), 8, false, true, false, Json::array({0, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"unused layers vanish and colours renumber",
         request({2, 0, 2}, recolor_layers({"#111111", "#222222", "#333333"}), {1}, "#333333"), Json::array({0, 2}), 1,
         false, false, false, Json::array({1, 1, 1})},
        {"a visible layer of the colour that no stone uses is dropped: appended",
         request({0}, recolor_layers({"#111111", "#222222"}), {0}, "#222222"), Json::array({0}), 1, true, false, false,
         Json::array({1})},
    };
    for (const Case& c : cases) {
        auto plan = recolor_manual_g140(c.req, make_cancel_flag());
        // Must be an ASSERT, since the lines below dereference the plan. The error text is read
        // only when the check fails.
        ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
        EXPECT_EQ((*plan)["keep"], c.keep) << c.name;
        EXPECT_EQ((*plan)["target"], c.target) << c.name;
        EXPECT_EQ((*plan)["append"], c.append) << c.name;
        EXPECT_EQ((*plan)["replace"], c.replace) << c.name;
        EXPECT_EQ((*plan)["noop"], c.noop) << c.name;
        EXPECT_EQ((*plan)["colors"], c.colors) << c.name;
        EXPECT_EQ((*plan)["sourceCount"], c.req.colors.size()) << c.name;
        // The reply carries the requested colour in lower case, whatever case the request used.
        EXPECT_EQ((*plan)["hex"], ascii_lower(c.req.hex)) << c.name;
    }
}

// The full sentence is compared, so rewording a message breaks this test. The row with both a bad
// hex and a bad layer fixes the order of those two checks: the hex is named first.
TEST(ManualRecolor, RefusalsInTheOrderOfTheChecks) {
    const auto eight = palette(8);
    const Json two = recolor_layers({"#111111", "#222222"});
    struct Case {
        const char* name;
        ColorSelectionRequest req;
        const char* sentence;
    };
    // In the first row stones 7 and 8 share layer 7 and only stone 8 is selected, so no layer is
    // wholly selected and none can be replaced. "abcdef0" has the seven characters of a valid
    // colour, so a length check alone would let it through. With two stones, index 2 is the first
    // one out of range.
    const Case cases[] = {
        {"eight in use, none wholly selected", request({0, 1, 2, 3, 4, 5, 6, 7, 7}, recolor_layers(eight), {8}, "#ffffff"),
         "This project supports eight colors. Choose an existing visible design color, or select every stone of one "
         "color to replace it."},
        {"non-hexadecimal digit", request({0}, two, {0}, "#abcdeg"), "Unsupported native manual recolor contract"},
        {"no number sign", request({0}, two, {0}, "abcdef0"), "Unsupported native manual recolor contract"},
        {"three digits", request({0}, two, {0}, "#abc"), "Unsupported native manual recolor contract"},
        {"no layers", request({}, Json::array(), {}, "#abcdef"), "Unsupported native manual recolor contract"},
        {"index twice", request({0, 1}, two, {1, 1}, "#abcdef"), "Invalid native recolor identities"},
        {"index equal to the stone count", request({0, 1}, two, {2}, "#abcdef"), "Invalid native recolor identities"},
        {"bad hex before a bad layer", request({0}, Json::array({Json{{"color", 5}}}), {0}, "#xyz"),
         "Unsupported native manual recolor contract"},
        {"layer without a text colour", request({0}, Json::array({Json{{"color", 5}}}), {0}, "#abcdef"),
         "Invalid native recolor layer"},
        {"layer colour of three digits", request({0}, Json::array({Json{{"color", "#abc"}}}), {0}, "#abcdef"),
         "Invalid native recolor layer color"},
        {"palette index outside the layers", request({0, 2}, two, {0}, "#abcdef"),
         "Native recolor palette index outside layers"},
    };
    for (const Case& c : cases) {
        auto plan = recolor_manual_g140(c.req, make_cancel_flag());
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.sentence) << c.name;
    }
    CancelFlag raised = make_cancel_flag();
    // The flag is raised before the call and the request itself is well formed, so the refusal can
    // come only from the flag.
    raised->store(true);
    EXPECT_EQ(recolor_manual_g140(request({0}, two, {0}, "#abcdef"), raised).error(), "Manual recolor cancelled");
}

TEST(ManualRecolor, RequestRecordRefusesUnknownMembersAndKeepsTheSelectionOrder) {
    // The JSON library turns a braced list of pairs that start with a string into an object and
    // lists of plain numbers into arrays, so `colors` and `selected` become arrays here.
    Json body = {{"schema", 1},           {"algorithm", "manual-color-g140-v1"},
                 {"colors", {0, 0, 0}},   {"layers", recolor_layers({"#112233"})},
                 {"selected", {2, 0}},    {"hex", "#ABCDEF"}};
    auto read = read_color_selection_request(body);
    ASSERT_TRUE(read.has_value()) << read.error();
    auto plan = recolor_manual_g140(std::move(*read), make_cancel_flag());
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // The selection comes back as given, 2 before 0, and is not sorted.
    EXPECT_EQ((*plan)["selected"], Json::array({2, 0}));
    EXPECT_EQ((*plan)["hex"], "#abcdef");
    body["extra"] = 1;
    EXPECT_FALSE(read_color_selection_request(body).has_value());
    // The extra member has to go before `hex` is removed; otherwise the second refusal could still
    // be due to the unknown member.
    body.erase("extra");
    body.erase("hex");
    EXPECT_FALSE(read_color_selection_request(body).has_value());
}

}  // namespace
}  // namespace corv
