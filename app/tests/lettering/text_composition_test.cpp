// The text composition core: the contract, the transport limits walk at its edges, the colour keys
// and the eight-colour rule of "assemble", the stone limit, the whole-design budget and the polls
// of the cancel flag.

#include "lettering/text_composition.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Thirty-six characters, each a hex digit or a dash, which is the shape the contract cases probe.
// The colour tests embed the same text in their marker objects, so a marker built from this
// constant agrees with the token of a default request. A new value must keep both the length and
// the alphabet.
constexpr const char* kCompositionToken = "0123abcd-0000-4000-8000-00000000abcd";
// The expected messages are compared whole, so a change of one character in the wording fails the
// cases that use them.
constexpr const char* kCompositionEightColorsText =
    "Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused layers "
    "first.";
constexpr const char* kCompositionStoneLimitText = "Combined artwork and text exceed the supported stone limit. Nothing changed.";
constexpr const char* kCompositionBudgetText =
    "Text and image together exceed the chosen Original Image Colors budget. Reuse an existing color or explicitly "
    "increase the cap.";

// Dereferences the read result without a test, so only well-formed JSON text may be passed.
json composition_json(const std::string& text) { return *read_json(text); }

// Fills in a schema and algorithm that pass the contract. A test that needs either one wrong
// overwrites the field afterwards; a wrong token can be given as the last argument.
CompositionRequest composition_request(std::string operation, json input, std::string token = kCompositionToken) {
    return CompositionRequest{1, "text-composition-g135-v1", std::move(token), std::move(operation), std::move(input)};
}

// The position of a colour in the list becomes the layer index that a stone's "color" refers to.
// Nothing is folded or deduplicated here, so a test can build palettes that hold two spellings of
// one colour.
json composition_layers(const std::vector<std::string>& colors) {
    json layers = json::array();
    for (const std::string& c : colors) layers.push_back(json{{"color", c}, {"hidden", false}});
    return layers;
}

// One base point and one prepared row. The base point comes first in the assembled points, so the
// row's stones start at index 1 of the output. The hex belongs to the row and serves the stones
// that bring no usable literal colour of their own.
json assemble_input(json base_layers, json stones, json hex = "#123456") {
    return json{{"basePoints", json::array({json{{"x", 1}, {"y", 2}, {"color", 0}}})},
                {"baseLayers", std::move(base_layers)},
                {"prepared", json::array({json{{"points", std::move(stones)}, {"hex", std::move(hex)}}})}};
}

// Folds success and failure into one string, so a single table column can hold either outcome. The
// value of a success is dropped and has to be checked separately.
std::string composition_failure(const std::expected<json, std::string>& r) { return r ? std::string("<ok>") : r.error(); }

// Changes one part of the contract at a time while the rest stays valid, so each message can be
// traced to a single cause.
TEST(TextComposition, ContractTokenAndOperation) {
    const json empty = json{{"basePoints", json::array()}, {"baseLayers", json::array()}, {"prepared", json::array()}};
    struct Case {
        std::string token;
        std::string operation;
        std::string expected;
    };
    // Thirty-six dashes pass, so the token is judged by its length and alphabet and not by where
    // the dashes stand. The "g" case has the right length and fails on the alphabet alone. The
    // operation name is case-sensitive.
    const std::vector<Case> cases = {
        {std::string(36, '-'), "assemble", "<ok>"},
        {std::string(35, 'a'), "assemble", "Unsupported text composition contract"},
        {std::string(37, 'a'), "assemble", "Unsupported text composition contract"},
        {std::string(35, 'a') + "g", "assemble", "Unsupported text composition contract"},
        {kCompositionToken, "Assemble", "Unsupported text composition operation"},
    };
    for (const Case& c : cases) {
        // A null flag means that the run cannot be cancelled; the tests pass one wherever
        // cancellation is not the subject.
        EXPECT_EQ(composition_failure(run_text_composition(composition_request(c.operation, empty, c.token), nullptr)), c.expected)
            << c.token << " " << c.operation;
    }
    CompositionRequest wrong = composition_request("assemble", empty);
    wrong.schema = 2;
    EXPECT_EQ(composition_failure(run_text_composition(wrong, nullptr)), "Unsupported text composition contract");
    // Built afresh so that the schema is valid again and only the algorithm can cause the failure.
    wrong = composition_request("assemble", empty);
    wrong.algorithm = "text-composition-g135-v2";
    EXPECT_EQ(composition_failure(run_text_composition(wrong, nullptr)), "Unsupported text composition contract");
}

// An input nested_input `depth` levels below the top.
json nested_input(std::size_t depth) {
    // The innermost value is the number 0, so depth 0 gives a bare number and depth 2 gives [[0]].
    // That number lies `depth` levels below the value returned, which is what the depth sums in
    // the tests count.
    json v = 0;
    for (std::size_t i = 0; i < depth; ++i) v = json::array({std::move(v)});
    return v;
}

// The operation "nothing" does not exist, so its error serves as proof that the walk let the input
// through. Each limit is tried at the last accepted size and one step beyond, where the walk's own
// error must replace the operation's.
TEST(TextComposition, LimitsWalkRunsBeforeTheOperation) {
    const std::string transport = "Text metadata exceeds native transport limits";
    // The innermost zero lies 64 levels below the input, the deepest that passes. One more array
    // puts it at 65.
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("nothing", nested_input(64)), nullptr)),
              "Unsupported text composition operation");
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("nothing", nested_input(65)), nullptr)), transport);
    // The input itself counts one value: 1,999,999 elements give 2,000,000 values.
    json wide = json::array();
    // Works on the underlying array to grow it in one step; the new elements are nulls, and each
    // counts as a value.
    wide.get_ref<json::array_t&>().resize(1'999'999);
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("nothing", wide), nullptr)),
              "Unsupported text composition operation");
    // One more element makes 2,000,001 values, the first count to be refused.
    wide.push_back(nullptr);
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("nothing", wide), nullptr)), transport);
    // Member name "k" (1 byte) and a text of 15,999,999 bytes.
    json bytes = json{{"k", std::string(15'999'999, 'a')}};
    // Name and text together are 1 + 15,999,999 = 16,000,000 bytes, exactly the limit. So member
    // names count towards the bytes as well as texts.
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("nothing", bytes), nullptr)),
              "Unsupported text composition operation");
    // Now 16,000,001 bytes. The byte limit has a message of its own, distinct from the one for
    // depth and value count.
    bytes["k"] = std::string(16'000'000, 'a');
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("nothing", bytes), nullptr)),
              "Text metadata exceeds native byte limit");
}

// A stone takes its own literal colour if it has a usable one and the row's hex otherwise. False,
// zero, null and an absent member all fall back to the row, while a number such as 5 is a failure
// and not a fallback.
TEST(TextComposition, AssembleColourSources) {
    const std::string color_failure = "Unsupported text composition color";
    // This marker carries the token of the request, so it is treated like an absent colour.
    const std::string own_marker = std::string(R"({"$ugtDcwujydjq35n":")") + kCompositionToken + "\"}";
    // The same key with a well-formed token that is not the request's. It gets no fallback and is
    // refused as a colour.
    const std::string other_marker = R"({"$ugtDcwujydjq35n":"ffffffff-0000-4000-8000-000000000000"})";
    struct Case {
        std::string literal;  // JSON text of the stone's literalHex65, empty: absent
        std::string expected;  // the new layer's colour key, or a failure
    };
    // The key is the colour text in lower case, so "#ABCDEF" becomes "#abcdef". It need not be hex
    // notation, since "red" is accepted as it stands. A text of 129 characters or one with bytes
    // outside ASCII is refused.
    const std::vector<Case> cases = {
        {"\"\"", "#123456"}, {"false", "#123456"},    {"0", "#123456"},       {"0.0", "#123456"},
        {"null", "#123456"}, {"", "#123456"},         {own_marker, "#123456"}, {other_marker, color_failure},
        {"\"#ABCDEF\"", "#abcdef"}, {"\"red\"", "red"}, {"5", color_failure},
        {"\"" + std::string(129, 'a') + "\"", color_failure}, {"\"caf\xc3\xa9\"", color_failure},
    };
    for (const Case& c : cases) {
        // The "keep" member has no meaning for the assembly; it is there to show that unrelated
        // members survive it.
        json stone = json{{"x", 5}, {"y", 6}, {"keep", "me"}};
        if (!c.literal.empty()) stone["literalHex65"] = composition_json(c.literal);
        // The only base layer is "#000000", which no case expects, so each accepted colour has to
        // open a new layer at index 1.
        auto r = run_text_composition(composition_request("assemble", assemble_input(composition_layers({"#000000"}), json::array({stone}))),
                                      nullptr);
        // Failures leave the loop here, because there is no output to look at.
        if (c.expected == color_failure) {
            EXPECT_EQ(composition_failure(r), color_failure) << c.literal;
            continue;
        }
        ASSERT_TRUE(r) << c.literal << ": " << r.error();
        const json& out = (*r)["out"];
        ASSERT_EQ(out["layers"].size(), 2u);
        EXPECT_EQ(out["layers"][1], (json{{"color", c.expected}, {"hidden", false}})) << c.literal;
        const json& placed = out["points"][1];
        // The literal colour is used up by the assembly: the stone leaves with a layer index in
        // "color" in its place.
        EXPECT_FALSE(placed.contains("literalHex65"));
        EXPECT_EQ(placed["color"], 1);
        EXPECT_EQ(placed["keep"], "me");
    }
}

TEST(TextComposition, AssembleSharesLayersAndKeepsBaseStones) {
    // Its colour index 7 lies outside the three layers, and it carries both a literal colour and a
    // nested marker. None of this is resolved or checked for base stones, which must come out
    // exactly as they went in.
    json base_stone = composition_json(std::string(R"({"color":7,"literalHex65":"#00ff00","tag":{"$ugtDcwujydjq35n":")") +
                            kCompositionToken + "\"}}");
    // The second and third layers differ only in case and so share one key. The stone's "#FFAA00"
    // must land on the first match, index 1, although layer 2 has its exact spelling.
    json input = assemble_input(composition_layers({"#000000", "#ffaa00", "#FFAA00"}),
                                json::array({json{{"literalHex65", "#FFAA00"}}}));
    input["basePoints"] = json::array({base_stone});
    auto r = run_text_composition(composition_request("assemble", input), nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["schema"], 1);
    EXPECT_EQ((*r)["algorithm"], "text-composition-g135-v1");
    EXPECT_EQ((*r)["operation"], "assemble");
    const json& out = (*r)["out"];
    // The two equal colours are not merged either, since that would shift the indices held by base
    // stones.
    EXPECT_EQ(out["layers"].size(), 3u);
    // Plain == in this library takes 7 and 7.0 as equal, which would hide a changed number type.
    EXPECT_TRUE(json_equal_exact(out["points"][0], base_stone));
    EXPECT_EQ(out["points"][1], (json{{"color", 1}}));

    // An empty prepared list still checks the base layers' colours.
    json numbers = json{{"basePoints", json::array()},
                        {"baseLayers", json::array({json{{"color", 3}}})},
                        {"prepared", json::array()}};
    // The colour 3 is a number and not text. With no stones at all, the failure can only come from
    // reading the base layers.
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", numbers), nullptr)),
              "Unsupported text composition color");
    // A stone that is not an object.
    EXPECT_EQ(composition_failure(run_text_composition(
                  composition_request("assemble", assemble_input(composition_layers({"#123456"}), json::array({5}))), nullptr)),
              "Unsupported prepared text record");
}

TEST(TextComposition, EightColourRule) {
    // Seven layers leave room for exactly one more.
    json seven = composition_layers({"#000001", "#000002", "#000003", "#000004", "#000005", "#000006", "#000007"});
    json two_new = json::array({json{{"literalHex65", "#aa0000"}}, json{{"literalHex65", "#bb0000"}}});
    // 7 base layers and 2 new colours would make 9.
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", assemble_input(seven, two_new)), nullptr)),
              kCompositionEightColorsText);
    // Two spellings of one colour need only one new layer, which fills the eighth place. The row's
    // hex "#123456" would be a ninth colour, so the success also shows that a row's colour claims
    // no layer while none of its stones uses it.
    json one_new = json::array({json{{"literalHex65", "#aa0000"}}, json{{"literalHex65", "#AA0000"}}});
    auto r = run_text_composition(composition_request("assemble", assemble_input(seven, one_new)), nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["out"]["layers"][7], (json{{"color", "#aa0000"}, {"hidden", false}}));
    // Index 0 is the base point, so this is the second new stone; it shares layer 7 with the
    // first.
    EXPECT_EQ((*r)["out"]["points"][2]["color"], 7);

    // Ten base layers are already over the limit. The rule stops the addition of layers and not
    // the use of such a palette: "#000009" is the tenth layer and passes, while "#aa0000" would be
    // an eleventh and fails.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("#00000" + std::to_string(i));
    EXPECT_TRUE(run_text_composition(
        composition_request("assemble", assemble_input(composition_layers(ten), json::array({json{{"literalHex65", "#000009"}}}))), nullptr));
    EXPECT_EQ(composition_failure(run_text_composition(
                  composition_request("assemble", assemble_input(composition_layers(ten), json::array({json{{"literalHex65", "#aa0000"}}}))),
                  nullptr)),
              kCompositionEightColorsText);
}

// The stone limit counts base and prepared stones together.
TEST(TextComposition, ArrayBoundsAndStoneLimit) {
    json input = assemble_input(composition_layers({"#123456"}), json::array({json::object()}));
    input["basePoints"] = json::array();
    // 49,999 base stones and the single prepared one make 50,000, the most that is accepted. The
    // empty objects also show that a base stone needs no members.
    input["basePoints"].get_ref<json::array_t&>().resize(49'999, json::object());
    EXPECT_TRUE(run_text_composition(composition_request("assemble", input), nullptr));
    // The 50,001st stone, added on the prepared side.
    input["prepared"][0]["points"].push_back(json::object());
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", input), nullptr)), kCompositionStoneLimitText);

    struct Case {
        const char* member;
        json value;
    };
    json too_many_rows = json::array();
    // One row more than the 128 that the list may hold. The rows have no stones, so the stone
    // limit cannot be what fails.
    too_many_rows.get_ref<json::array_t&>().resize(129, json{{"points", json::array()}});
    // The failure text ends with the name of the faulty member, so the name serves both as the key
    // to spoil and as the expected suffix.
    const std::vector<Case> cases = {{"basePoints", json::object()}, {"baseLayers", nullptr},
                                     {"prepared", too_many_rows}};
    for (const Case& c : cases) {
        json bad = assemble_input(composition_layers({"#123456"}), json::array());
        bad[c.member] = c.value;
        EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", bad), nullptr)),
                  std::string("Unsupported text composition ") + c.member);
    }
    json rowless = assemble_input(composition_layers({"#123456"}), json::array());
    // A row must have a "points" list; having a colour is not enough.
    rowless["prepared"] = json::array({json{{"hex", "#123456"}}});
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", rowless), nullptr)),
              "Unsupported text composition points");
}

// The assembly works on each stone as the limits walk passes it: the walk's faults still come before
// the assembly's, and the assembly's come in row order, a row's own fault at the row.
TEST(TextComposition, AssembleFaultsComeInOrder) {
    const std::string transport = "Text metadata exceeds native transport limits";
    const std::string points_fault = "Unsupported text composition points";
    const std::string color_fault = "Unsupported text composition color";
    // With seven layers in place, the two new colours below break the eight-colour rule, which
    // gives the walk's faults something to outrank.
    const json seven = composition_layers({"#000001", "#000002", "#000003", "#000004", "#000005", "#000006", "#000007"});
    const json two_new = json::array({json{{"literalHex65", "#aa0000"}}, json{{"literalHex65", "#bb0000"}}});
    const json bad_colour = json::array({json{{"literalHex65", 5}}});
    struct Case {
        const char* what;
        json rows;
        json base_layers;
        std::string expected;
    };
    // In the first case the deep value starts 4 levels down (prepared, row, points, stone), so its
    // zero lies at 4 + 63 = 67, past the limit of 64. In the last case the row's hex 7 goes
    // unnoticed while the first stone uses its literal, and fails only when the second stone needs
    // it.
    const std::vector<Case> cases = {
        {"eight colours, then a depth breach in a later row",
         json::array({json{{"points", two_new}}, json{{"points", json::array({nested_input(63)})}}}), seven, transport},
        {"eight colours, then a depth breach after the rows",
         json::array({json{{"points", two_new}}}), seven, transport},
        {"a row without points before a bad stone", json::array({json{{"hex", "#1"}}, json{{"points", bad_colour}}}),
         seven, points_fault},
        {"a bad stone before a row without points", json::array({json{{"points", bad_colour}}, json{{"hex", "#1"}}}),
         seven, color_fault},
        {"a row that is not an object after the stones", json::array({json{{"hex", "#000001"}, {"points", json::array({json::object()})}}, 5}),
         seven, points_fault},
        {"a bad base layer before a bad stone", json::array({json{{"points", bad_colour}}}),
         composition_layers({"#000001", "é"}), color_fault},
        {"a bad row colour after a good stone",
         json::array({json{{"hex", 7}, {"points", json::array({json{{"literalHex65", "#000001"}}, json::object()})}}}),
         seven, color_fault},
    };
    for (const Case& c : cases) {
        json input = assemble_input(c.base_layers, json::array());
        input["prepared"] = c.rows;
        // Members are kept in key order, so "zz" is walked after "prepared" and its breach is met
        // when the rows are already done. Its zero lies at 1 + 64 = 65. The case is picked by the
        // end of its description, so that wording must stay.
        if (std::string(c.what).ends_with("after the rows")) input["zz"] = nested_input(64);
        EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", input), nullptr)), c.expected)
            << c.what;
    }
    // A row's own colour is read once and shared by its stones; a stone's literal colour between them
    // takes its own layer.
    json rows = json::array({json{{"hex", "#ABCDEF"},
                                  {"points", json::array({json::object(), json{{"literalHex65", "#00ff00"}},
                                                          json{{"literalHex65", nullptr}}, json::object()})}},
                             json{{"hex", "#00FF00"}, {"points", json::array({json::object()})}}});
    json input = assemble_input(composition_layers({"#000001"}), json::array());
    input["prepared"] = rows;
    auto r = run_text_composition(composition_request("assemble", input), nullptr);
    ASSERT_TRUE(r) << r.error();
    std::vector<int> colors;
    for (const json& p : (*r)["out"]["points"]) colors.push_back(p["color"].get<int>());
    // The base stone keeps 0. The first row opens layer 1 for its own colour, the literal opens
    // layer 2, and the null literal falls back to 1 like the empty stone after it. The second
    // row's "#00FF00" folds onto layer 2.
    EXPECT_EQ(colors, (std::vector<int>{0, 1, 2, 1, 1, 2}));
    EXPECT_EQ((*r)["out"]["layers"], composition_layers({"#000001", "#abcdef", "#00ff00"}));
}

TEST(TextComposition, Budget) {
    // The points use layers 0, 1 and 2, but the first two are one colour in two spellings, so the
    // design counts 2 colours. Layer 3 has no points and does not count.
    const json design = json{{"points", json::array({json{{"color", 0}}, json{{"color", 1}}, json{{"color", 2}}})},
                             {"layers", composition_layers({"#AA0000", "#aa0000", "#00aa00", "#0000aa"})}};
    struct Case {
        std::string input;  // members besides `out`, as JSON object text
        std::string expected;
    };
    // The cap must be an integer, so 8.0 is refused, and both 0 and 257 are out of range. Without
    // a source the cap is not looked at: it may be absent or even 0.
    const std::vector<Case> cases = {
        {R"({"hasSource":true,"cap":2})", "<ok>"},
        {R"({"hasSource":true,"cap":1})", kCompositionBudgetText},
        {R"({"hasSource":true,"cap":8.0})", "Unsupported whole-design color cap"},
        {R"({"hasSource":true,"cap":0})", "Unsupported whole-design color cap"},
        {R"({"hasSource":true,"cap":257})", "Unsupported whole-design color cap"},
        {R"({"hasSource":true})", "Unsupported whole-design color cap"},
        {R"({"hasSource":"yes","cap":2})", "Missing source presence"},
        {R"({"cap":2})", "Missing source presence"},
        {R"({"hasSource":false})", "<ok>"},
        {R"({"hasSource":false,"cap":0})", "<ok>"},
    };
    for (const Case& c : cases) {
        json input = composition_json(c.input);
        input["out"] = design;
        auto r = run_text_composition(composition_request("budget", input), nullptr);
        EXPECT_EQ(composition_failure(r), c.expected) << c.input;
        if (r) {
            // The budget only checks; a design within it is handed back unchanged.
            EXPECT_TRUE(json_equal_exact((*r)["out"], design));
        }
    }
    // A design without `out` at all, and the points' own faults.
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("budget", json{{"hasSource", false}}), nullptr)),
              "Missing text budget output");
    struct PointCase {
        json point;
        std::string expected;
    };
    // A negative or fractional-typed index and a point that is no object share one message. Index
    // 4 is well formed but one past the last of the four layers, and has its own.
    const std::vector<PointCase> points = {
        {json{{"color", -1}}, "Unsupported text color index"},
        {json{{"color", 1.0}}, "Unsupported text color index"},
        {json(3), "Unsupported text color index"},
        {json{{"color", 4}}, "Text color index outside palette"},
    };
    for (const PointCase& c : points) {
        // A fresh copy for each case, with the faulty point placed after three good ones.
        json out = design;
        out["points"].push_back(c.point);
        auto r = run_text_composition(composition_request("budget", json{{"out", out}, {"hasSource", true}, {"cap", 8}}), nullptr);
        EXPECT_EQ(composition_failure(r), c.expected) << c.point;
    }
    // The walk's faults come before a point's, and a layer's colour is read once for all its points.
    json deep_after = design;
    // Index 9 lies outside the palette, and the points are walked before "zz". The zero in "zz" is
    // at 2 + 63 = 65, so the later breach must still win over the earlier point.
    deep_after["points"].push_back(json{{"color", 9}});
    deep_after["zz"] = nested_input(63);
    EXPECT_EQ(composition_failure(run_text_composition(
                  composition_request("budget", json{{"out", deep_after}, {"hasSource", true}, {"cap", 8}}), nullptr)),
              "Text metadata exceeds native transport limits");
    json shared = design;
    // Four points over two layers of the same colour count as one colour, so a cap of 1 is enough.
    shared["points"] = json::array({json{{"color", 0}}, json{{"color", 1}}, json{{"color", 0}}, json{{"color", 1}}});
    EXPECT_EQ(composition_failure(run_text_composition(
                  composition_request("budget", json{{"out", shared}, {"hasSource", true}, {"cap", 1}}), nullptr)),
              "<ok>");
    json hidden = design;
    // The layer loses its colour, and the point added next makes it count. Being hidden does not
    // excuse a used layer from having a readable colour.
    hidden["layers"][3] = json{{"hidden", true}};
    hidden["points"].push_back(json{{"color", 3}});
    EXPECT_EQ(composition_failure(run_text_composition(
                  composition_request("budget", json{{"out", hidden}, {"hasSource", true}, {"cap", 8}}), nullptr)),
              "Unsupported text composition color");
}

TEST(TextComposition, CancelFlagDiscardsTheResult) {
    CancelFlag flag = make_cancel_flag();
    // Raised before the run starts, so the outcome does not depend on timing. The input itself is
    // valid and would otherwise succeed.
    raise_cancel_flag(flag);
    const json input = assemble_input(composition_layers({"#123456"}), json::array({json::object()}));
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", input), flag)), "Native text composition cancelled");
    // A contract breach is reported before the flag is read.
    EXPECT_EQ(composition_failure(run_text_composition(composition_request("assemble", input, "short"), flag)),
              "Unsupported text composition contract");
}

TEST(TextComposition, ReadsTheRequestStrictly) {
    const std::string body = std::string(R"({"schema":1,"algorithm":"text-composition-g135-v1","undefinedToken":")") +
                             kCompositionToken + R"(","operation":"budget","input":{"out":[],"hasSource":false}})";
    auto read = read_composition_request(composition_json(body));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->operation, "budget");
    // The list form gives the fields in the order schema, algorithm, token, operation, input. The
    // algorithm "a" and a null input are accepted here, because checking the contract is left to
    // the run.
    EXPECT_TRUE(read_composition_request(composition_json(std::string(R"([1,"a",")") + kCompositionToken + R"(","budget",null])")));
    json extra = composition_json(body);
    // An unknown member is refused and not skipped.
    extra["debug"] = true;
    EXPECT_FALSE(read_composition_request(extra));
    // The list stops before the input, so it is one element short.
    EXPECT_FALSE(read_composition_request(composition_json(R"([1,"a","t","budget"])")));
}

}  // namespace
}  // namespace corv
