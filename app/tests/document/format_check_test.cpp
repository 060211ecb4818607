/*
 * Feeds check_document_format JSON documents built in memory and compares either the path of
 * member names it returns or the exact failure sentence. Most tests start from one small passing
 * document, spoil one or two members of a fresh copy and read the outcome through a helper that
 * turns it into a string. Where a document holds two faults, the expected sentence also fixes
 * which check comes first. Sentences are compared character for character, so rewording one in the
 * checker means changing it here too.
 */
#include "document/format_check.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;
using Path = std::vector<std::string>;

// Two stones over two layers, so 0 and 1 are the palette indexes that pass and 2 is the first that
// fails. Each call parses a new value, which lets a test spoil its copy without touching
// another's.
json body() {
    return json::parse(R"({
        "stones": [{"x": 0, "y": 0, "color": 0}, {"x": -10.5, "y": 3.25, "color": 1}],
        "layers": [{"color": "#a0B1c2"}, {"color": "#000000"}],
        "options": {"width": 100, "height": 80.5, "diameter": 2.5, "holeExtra": 0.1, "gap": 0.2, "density": 100}
    })");
}

// A body at the root of a marked envelope.
json document() {
    // The marks go on the same object that holds "stones", so the path to this body is empty.
    json d = body();
    d["format"] = "CorvensteadDivurarozoRurade";
    // Assigned from an int, this is stored as a signed number, while the version in envelope()
    // comes from parsed text, where nlohmann/json stores 1 as unsigned. The tests therefore need
    // both forms to pass.
    d["version"] = 1;
    return d;
}

// Puts the marks on an outer object and the given value one level down under the chosen member, so
// a body passed in is reached by one descent. The value may be something other than an object,
// which the refusal cases use.
json envelope(json inner, const char* member = "project") {
    json d = json::parse(R"({"format": "Corvenstead70Development", "version": 1})");
    d[member] = std::move(inner);
    return d;
}

// Reduces the result to one string so that passing and failing compare the same way. The path is
// dropped here, so tests that care about it call check_document_format themselves.
std::string failure(const json& d) {
    const auto result = check_document_format(d);
    return result ? std::string("passed") : result.error();
}

TEST(DocumentFormat, BodyPaths) {
    // A failure turns into the one-element path "?", which differs from the empty path expected
    // here. An empty fallback would let a refused document look like a body at the root.
    EXPECT_EQ(check_document_format(document()).value_or(Path{"?"}), Path{});
    EXPECT_EQ(check_document_format(envelope(body())).value_or(Path{"?"}), Path{"project"});
    EXPECT_EQ(check_document_format(envelope(body(), "base")).value_or(Path{"?"}), Path{"base"});

    // A level below the root needs no marks, but any "format" it has is checked too.
    json marked = body();
    marked["format"] = "Corvenstead70SRepair";
    marked["version"] = 1;
    EXPECT_EQ(check_document_format(envelope(marked)).value_or(Path{"?"}), Path{"project"});

    // "project" that is not an object leaves the way open to "base".
    json d = envelope(body(), "base");
    d["project"] = "not an envelope";
    EXPECT_EQ(check_document_format(d).value_or(Path{"?"}), Path{"base"});

    // "project" wins over "base" when both are objects, even when only "base" holds a body.
    json both = envelope(body());
    both["base"] = json::parse(R"({"other": 1})");
    EXPECT_EQ(check_document_format(both).value_or(Path{"?"}), Path{"project"});
    json wrong_first = envelope(json::parse(R"({"other": 1})"));
    wrong_first["base"] = body();
    // The descent into "project" is final: that object has neither "stones" nor a further level,
    // and the good body beside it under "base" is not tried afterwards.
    EXPECT_EQ(failure(wrong_first), "Native envelope has no document body");

    // A level with "stones" is the body even when it could descend further.
    json root_body = document();
    root_body["project"] = body();
    EXPECT_EQ(check_document_format(root_body).value_or(Path{"?"}), Path{});
}

// Fixes the depth limit from both sides: eight steps down still reach the body, one more gives the
// nesting sentence.
TEST(DocumentFormat, EightDescentsPassTheNinthIsRefused) {
    json eight = body();
    // Each pass moves the value so far into a new object with one member, so the nesting grows
    // outwards. The marks are set after the loop and so land on the outermost level, the one that
    // must have them.
    for (int i = 0; i < 8; ++i) eight = json{{"project", std::move(eight)}};
    eight["format"] = "CorvensteadDivereraraMI02";
    eight["version"] = 1;
    const auto path = check_document_format(eight);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, Path(8, "project"));

    json nine = body();
    // The names alternate, with "project" for even i and "base" for odd, giving five of one and
    // four of the other. Neither name reaches nine alone, so the limit has to count descents
    // through both together.
    for (int i = 0; i < 9; ++i) nine = json{{i % 2 ? "base" : "project", std::move(nine)}};
    nine["format"] = "CorvensteadDivereraraMI02";
    nine["version"] = 1;
    EXPECT_EQ(failure(nine), "Native project envelope nesting limit");
}

TEST(DocumentFormat, EnvelopeMarks) {
    for (std::string_view id : kEnvelopeFormatIds) {
        json d = document();
        d["format"] = id;
        EXPECT_EQ(failure(d), "passed") << id;
    }
    json signed_one = document();
    signed_one["version"] = std::int64_t{1};  // built in code: a signed 1 is still the integer 1
    EXPECT_EQ(failure(signed_one), "passed");

    // The type counts as well as the value. In nlohmann/json 1.0 compares equal to 1, so a plain
    // equality test would let the first row through.
    const std::vector<std::pair<json, std::string>> versions = {
        {1.0, "Unsupported native project envelope/version"},
        {2, "Unsupported native project envelope/version"},
        {0, "Unsupported native project envelope/version"},
        {std::int64_t{-1}, "Unsupported native project envelope/version"},
        {"1", "Unsupported native project envelope/version"},
        {nullptr, "Unsupported native project envelope/version"},
    };
    for (const auto& [version, sentence] : versions) {
        json d = document();
        d["version"] = version;
        EXPECT_EQ(failure(d), sentence) << version.dump();
    }
    json no_version = document();
    // A missing version shares the sentence of a wrong one, whereas a missing "format" has a
    // sentence of its own.
    no_version.erase("version");
    EXPECT_EQ(failure(no_version), "Unsupported native project envelope/version");
    json lower_case = document();
    // The same letters as the id in document(), so only the case differs and the comparison must
    // be case-sensitive.
    lower_case["format"] = "corvensteaddivurarozorurade";
    EXPECT_EQ(failure(lower_case), "Unsupported native project envelope/version");
}

// One row of the failure table: the name is printed when the row fails, and the sentence must
// match exactly.
struct Case {
    const char* name;
    // Takes the document by reference, so it can edit one member or replace the whole root, as the
    // array and null rows do.
    std::function<void(json&)> change;  // applied to document()
    std::string sentence;
};

// Every failure sentence, in the order the checks can produce them, plus the orderings that matter.
const std::vector<Case>& cases() {
    // Built on the first call and shared afterwards. Rows with two faults fix an order: width 0 is
    // out of range, but a null density beside it gives the "Invalid" sentence, because all six
    // settings are read before any is judged. Other rows sit just past a limit: 257 layers where
    // 256 pass, or palette index 2 with two layers. "1234567" has the right length of seven, so
    // only its first character is at fault.
    static const std::vector<Case> table = {
        {"root not an object", [](json& d) { d = json::array({document()}); }, "Invalid native project envelope"},
        {"root null", [](json& d) { d = nullptr; }, "Invalid native project envelope"},
        {"root without format", [](json& d) { d.erase("format"); }, "Missing native project format"},
        {"empty root", [](json& d) { d = json::object(); }, "Missing native project format"},
        {"format not a string", [](json& d) { d["format"] = 5; }, "Invalid native project format"},
        {"format null", [](json& d) { d["format"] = nullptr; }, "Invalid native project format"},
        {"unknown format", [](json& d) { d["format"] = "Corvenstead70"; }, "Unsupported native project envelope/version"},
        {"inner envelope with a bad version",
         [](json& d) {
             // The outer marks are good, so the refusal can come only from the inner level, whose
             // version is a float.
             json inner = body();
             inner["format"] = "Corvenstead65Research";
             inner["version"] = 1.0;
             d = envelope(inner);
         },
         "Unsupported native project envelope/version"},
        {"marks only", [](json& d) { d = envelope(nullptr); d.erase("project"); }, "Native envelope has no document body"},
        {"empty level below the root", [](json& d) { d = envelope(json::object()); }, "Native envelope has no document body"},
        {"project and base not objects",
         [](json& d) {
             // The array does contain a complete body, but only objects are descended into, so
             // neither member leads anywhere.
             d = envelope(json::array({body()}));
             d["base"] = "x";
         },
         "Native envelope has no document body"},
        {"nine descents", [](json& d) {
             // The marks are added after the wrapping, so the root has a valid format and version
             // and the depth is the only fault.
             json inner = body();
             for (int i = 0; i < 9; ++i) inner = json{{"project", std::move(inner)}};
             inner["format"] = "Corvenstead70ADevelopment";
             inner["version"] = 1;
             d = std::move(inner);
         },
         "Native project envelope nesting limit"},
        {"stones an object", [](json& d) { d["stones"] = json::object(); }, "Unsupported native stone array"},
        {"stones null", [](json& d) { d["stones"] = nullptr; }, "Unsupported native stone array"},
        {"stones before layers", [](json& d) { d["stones"] = 1; d["layers"] = json::array(); }, "Unsupported native stone array"},
        {"layers missing", [](json& d) { d.erase("layers"); }, "Unsupported native layers"},
        {"layers empty", [](json& d) { d["layers"] = json::array(); }, "Unsupported native layers"},
        {"layers an object", [](json& d) { d["layers"] = json::object({{"color", "#000000"}}); }, "Unsupported native layers"},
        {"257 layers", [](json& d) { d["layers"] = json(std::vector<json>(257, json{{"color", "#123456"}})); }, "Unsupported native layers"},
        {"options missing", [](json& d) { d.erase("options"); }, "Missing native physical settings"},
        {"options an array", [](json& d) { d["options"] = json::array(); }, "Missing native physical settings"},
        {"width missing", [](json& d) { d["options"].erase("width"); }, "Invalid native physical value"},
        {"density missing", [](json& d) { d["options"].erase("density"); }, "Invalid native physical value"},
        {"gap a string", [](json& d) { d["options"]["gap"] = "0.2"; }, "Invalid native physical value"},
        {"diameter a boolean", [](json& d) { d["options"]["diameter"] = true; }, "Invalid native physical value"},
        {"all six are read before any range is judged",
         [](json& d) { d["options"]["width"] = 0; d["options"]["density"] = nullptr; },
         "Invalid native physical value"},
        {"width zero", [](json& d) { d["options"]["width"] = 0; }, "Native physical setting outside bounds"},
        {"settings before layer colours",
         [](json& d) { d["options"]["gap"] = 11; d["layers"][0]["color"] = 1; },
         "Native physical setting outside bounds"},
        {"layer colour numeric", [](json& d) { d["layers"][1]["color"] = 0x123456; }, "Missing native layer color"},
        {"layer colour missing", [](json& d) { d["layers"][0] = json::object(); }, "Missing native layer color"},
        {"layer not an object", [](json& d) { d["layers"][0] = "#123456"; }, "Missing native layer color"},
        {"layer colour not hexadecimal", [](json& d) { d["layers"][0]["color"] = "#12345g"; }, "Unsupported native layer color"},
        {"layer colour without #", [](json& d) { d["layers"][0]["color"] = "1234567"; }, "Unsupported native layer color"},
        {"layer colour of four characters", [](json& d) { d["layers"][0]["color"] = "#fff"; }, "Unsupported native layer color"},
        {"layer colour too long", [](json& d) { d["layers"][0]["color"] = "#1234567"; }, "Unsupported native layer color"},
        {"layer colours before stones",
         [](json& d) { d["layers"][1]["color"] = "red"; d["stones"][0] = 1; },
         "Unsupported native layer color"},
        {"stone not an object", [](json& d) { d["stones"][1] = json::array({0, 0, 0}); }, "Unsupported native stone record"},
        {"stones in order", [](json& d) { d["stones"][0]["x"] = 2000; d["stones"][1] = nullptr; }, "Invalid native stone center"},
        {"x missing", [](json& d) { d["stones"][0].erase("x"); }, "Invalid native stone center"},
        {"y missing", [](json& d) { d["stones"][1].erase("y"); }, "Invalid native stone center"},
        {"x a string", [](json& d) { d["stones"][0]["x"] = "1"; }, "Invalid native stone center"},
        {"x beyond -1200", [](json& d) { d["stones"][0]["x"] = -1200.5; }, "Invalid native stone center"},
        {"y beyond 1200", [](json& d) { d["stones"][0]["y"] = 1200.0001; }, "Invalid native stone center"},
        {"x NaN built in code", [](json& d) { d["stones"][0]["x"] = std::numeric_limits<double>::quiet_NaN(); }, "Invalid native stone center"},
        {"y infinite built in code", [](json& d) { d["stones"][0]["y"] = std::numeric_limits<double>::infinity(); }, "Invalid native stone center"},
        {"centre before palette index", [](json& d) { d["stones"][0]["x"] = 1201; d["stones"][0]["color"] = 9; }, "Invalid native stone center"},
        {"palette index equal to the layer count", [](json& d) { d["stones"][1]["color"] = 2; }, "Native stone palette index outside layers"},
        {"palette index a float", [](json& d) { d["stones"][0]["color"] = 0.0; }, "Native stone palette index outside layers"},
        {"palette index negative", [](json& d) { d["stones"][0]["color"] = -1; }, "Native stone palette index outside layers"},
        {"palette index missing", [](json& d) { d["stones"][0].erase("color"); }, "Native stone palette index outside layers"},
        {"palette index a string", [](json& d) { d["stones"][0]["color"] = "0"; }, "Native stone palette index outside layers"},
    };
    return table;
}

// Names near the three, and members after "y", are passed over.
TEST(DocumentFormat, StoneCentreMembersAreFoundByExactName) {
    // nlohmann::json keeps object members sorted by key, not in the order written: "X", "c",
    // "color", "colors", "x", "xx", "y", "yy", "z". The near names thus lie on both sides of the
    // wanted ones, and a search that matched on a prefix or stopped too early would show up.
    const json stone = {{"X", 1}, {"c", 2}, {"colors", 3}, {"color", 4}, {"xx", 5}, {"x", 6},
                        {"y", 7}, {"yy", 8}, {"z", 9}};
    const StoneCentreMembers found = stone_centre_members(stone);
    // The members come back as pointers, null when absent. This must be an ASSERT because the
    // lines below dereference them.
    ASSERT_TRUE(found.x && found.y && found.color);
    EXPECT_EQ(*found.x, 6);
    EXPECT_EQ(*found.y, 7);
    EXPECT_EQ(*found.color, 4);
    const StoneCentreMembers none = stone_centre_members(json{{"colour", 1}, {"xy", 2}, {"yx", 3}});
    EXPECT_TRUE(none.x == nullptr && none.y == nullptr && none.color == nullptr);
    // A value that is not an object gives null too, so asking is allowed before the type is known.
    EXPECT_EQ(stone_centre_members(json::array({1, 2})).x, nullptr);
}

TEST(DocumentFormat, EachFailureSentence) {
    // If the starting document did not pass, the rows below would prove nothing about their own
    // change, so the test stops here.
    ASSERT_EQ(failure(document()), "passed");
    for (const Case& c : cases()) {
        json d = document();
        c.change(d);
        EXPECT_EQ(failure(d), c.sentence) << c.name;
    }
}

// A long layout is looked through in ranges by workers: the first failing stone answers, whichever
// failure a later stone (in its own range or in the same one) holds.
TEST(DocumentFormat, TheFirstFailingStoneOfALongLayoutAnswers) {
    json long_body = document();
    long_body["stones"] = json::array();
    // Stones fill a grid with x from 0 to 99 and y from 0 to 199, well inside the limit of 1200,
    // with colours alternating between the two layers. Stone 12345 gets x 45, y 123 and colour 1.
    for (int i = 0; i < 20'000; ++i) long_body["stones"].push_back({{"x", i % 100}, {"y", i / 100}, {"color", i % 2}});
    ASSERT_EQ(failure(long_body), "passed");
    struct Case {
        std::vector<std::pair<std::size_t, json>> spoiled;  // stone index, member "x" or "color" value
        const char* sentence;
    };
    // Where a row spoils two stones, the later one is listed first and the two faults have
    // different sentences, so the answer shows which stone was reported. In the second row stone
    // 4000 has palette index 7 and stone 15000 a bad x: the palette sentence must win. In the
    // third the two stones are neighbours, 4000 and 4001.
    const Case cases[] = {
        {{{19'999, json{{"color", 2}}}}, "Native stone palette index outside layers"},
        {{{15'000, json{{"x", "far"}}}, {4'000, json{{"color", 7}}}}, "Native stone palette index outside layers"},
        {{{4'001, json{{"color", 7}}}, {4'000, json{{"x", 1e300}}}}, "Invalid native stone center"},
        {{{12'000, json{{"x", "far"}}}, {0, json{{"color", -1}}}}, "Native stone palette index outside layers"},
    };
    for (const Case& c : cases) {
        json d = long_body;
        // update() overwrites only the members named in the change, so stone 4000 keeps its good x
        // and y when its colour is spoiled.
        for (const auto& [at, change] : c.spoiled) d["stones"][at].update(change);
        EXPECT_EQ(failure(d), c.sentence) << c.spoiled.front().first;
    }
    json not_a_record = long_body;
    not_a_record["stones"][10'000] = 5;
    not_a_record["stones"][10'001]["y"] = nullptr;
    EXPECT_EQ(failure(not_a_record), "Unsupported native stone record");
}

// A caller's word that stones pass stands only for that very array with that many layers; the
// body's other checks run all the same.
TEST(DocumentFormat, PassingStonesStandOnlyForTheirOwnArrayAndLayers) {
    json d = document();
    d["stones"][1]["color"] = 2;  // past the two layers
    // A copy with equal contents but its own storage, used to show that identity counts and not
    // equality.
    const json other = d["stones"];
    // The address of the array inside the JSON value serves as its identity. It holds only while d
    // keeps that same array.
    const void* own = d["stones"].get_ptr<const json::array_t*>();
    // Like failure(), but hands on the caller's word. The document is taken by reference because a
    // copy would hold its array at another address and the word would no longer match.
    const auto with = [&](const json& value, PassingStones passing) {
        const auto result = check_document_format(value, passing);
        return result ? std::string("passed") : result.error();
    };
    // Index 2 is out of range for two layers, so passing here shows that the stones were not
    // looked at. With a count of 3, with the address of the copy, or with no word at all, they are
    // checked and the bad index is found.
    EXPECT_EQ(with(d, {own, 2}), "passed");
    EXPECT_EQ(with(d, {own, 3}), "Native stone palette index outside layers");
    EXPECT_EQ(with(d, {other.get_ptr<const json::array_t*>(), 2}), "Native stone palette index outside layers");
    EXPECT_EQ(with(d, {}), "Native stone palette index outside layers");
    json bad_layer = d;
    bad_layer["layers"][0]["color"] = "red";
    // bad_layer is a copy of d with an array of its own, so the address is taken again. The word
    // then matches, and the layer colour is still refused.
    EXPECT_EQ(with(bad_layer, {bad_layer["stones"].get_ptr<const json::array_t*>(), 2}),
              "Unsupported native layer color");
}

TEST(DocumentFormat, PhysicalSettingBounds) {
    struct Bound {
        const char* setting;
        json value;
        bool passes;
    };
    // Upper limits are included: 600 for width and height, 12 for diameter, 2 for holeExtra, 10
    // for gap, 1000 for density. Zero passes for holeExtra and gap but not for width, height or
    // density, and diameter starts at 0.8. NaN is false in every ordered comparison, so a check
    // that only asks whether a value is below or above a limit would let it through.
    const Bound bounds[] = {
        {"width", 0, false},          {"width", 0.0001, true},     {"width", 600, true},
        {"width", 600.0001, false},   {"width", -5, false},        {"height", 0.0, false},
        {"height", 600.0, true},      {"height", 601, false},      {"diameter", 0.8, true},
        {"diameter", 12, true},       {"diameter", 0.79, false},   {"diameter", 12.01, false},
        {"holeExtra", 0, true},       {"holeExtra", 2, true},      {"holeExtra", 2.01, false},
        {"holeExtra", -0.01, false},  {"gap", 0, true},            {"gap", 10, true},
        {"gap", 10.5, false},         {"gap", std::int64_t{-1}, false}, {"density", 0, false},
        {"density", 0.001, true},     {"density", 1000, true},     {"density", 1000.5, false},
        {"density", std::numeric_limits<double>::quiet_NaN(), false},
        {"density", std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& [setting, value, passes] : bounds) {
        json d = document();
        // NaN and infinity stay of number type when set in code, so they get the range sentence
        // and not the one for a wrong type. dump() prints both as null in the message.
        d["options"][setting] = value;
        EXPECT_EQ(failure(d), passes ? "passed" : "Native physical setting outside bounds") << setting << " " << value.dump();
    }
}

TEST(DocumentFormat, ArrayLimitsAndAcceptedEdges) {
    json no_stones = document();
    // An empty stone array is accepted, unlike an empty layer array.
    no_stones["stones"] = json::array();
    EXPECT_EQ(failure(no_stones), "passed");

    // Both coordinates sit exactly on the limit and must pass; the failure table covers -1200.5
    // and 1200.0001 just beyond it.
    const json stone = json::parse(R"({"x": 1200, "y": -1200, "color": 0})");
    json limit = document();
    // Fills the array to exactly the maximum, so that a single push_back below goes over it.
    limit["stones"] = json(std::vector<json>(kMaxDocumentStones, stone));
    EXPECT_EQ(failure(limit), "passed");
    limit["stones"].push_back(stone);
    EXPECT_EQ(failure(limit), "Unsupported native stone array");

    json many_layers = document();
    many_layers["layers"] = json(std::vector<json>(256, json{{"color", "#ABCDEF"}}));
    // The last valid index for 256 layers, the largest layer count that passes.
    many_layers["stones"][1]["color"] = 255;
    EXPECT_EQ(failure(many_layers), "passed");

    json one_layer = document();
    one_layer["layers"] = json::array({json{{"color", "#abcdef"}}});
    // The second stone starts with colour 1, which no longer exists once a single layer is left.
    one_layer["stones"][1]["color"] = 0;
    EXPECT_EQ(failure(one_layer), "passed");
    one_layer["stones"][1]["color"] = 1;
    EXPECT_EQ(failure(one_layer), "Native stone palette index outside layers");
    one_layer["stones"][1]["color"] = std::int64_t{0};  // a signed zero built in code counts as unsigned
    EXPECT_EQ(failure(one_layer), "passed");

    json extra_members = document();
    // Unknown members in a layer, a stone and the options are tolerated, so documents carrying
    // more than the checked members still pass.
    extra_members["layers"][0]["name"] = "kept";
    extra_members["stones"][0]["size"] = "SS16";
    extra_members["options"]["shape"] = "round";
    EXPECT_EQ(failure(extra_members), "passed");
}

}  // namespace
}  // namespace corv
