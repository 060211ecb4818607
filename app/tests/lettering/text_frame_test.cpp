// The text frame check on requests read from JSON: the contract's edges, the thinness rule, the
// inside test, the border pixels, cancellation and the verdict's member order.

#include "lettering/text_frame.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// A request reaches this sentence through its box corners in millimetres, while kEdge answers a
// lit value in edgeAlpha. Both are compared whole, so a changed word or full stop in the checked
// code fails the cases that use them.
constexpr const char* kOutside = "Text extends outside the design area. Move it inward, shorten it, or reduce its width.";
constexpr const char* kEdge = "Text reaches the design edge. Move it inward or reduce its width before applying.";
constexpr const char* kContract = "Unsupported native text preflight contract";

// A 100 x 50 mm design, SS10-like stones at a 4 mm pitch, one line "Hello" 12 mm tall centred at
// (50, 25), a logical request on a 200 x 100 canvas.
json base_request() {
    // Box sides are offsets from the spec's x and y: -20 and 20 around x = 50 span 30 to 70 mm,
    // and -6 and 6 around y = 25 span 19 to 31 mm, well inside the 100 x 50 frame. The cases below
    // move one side or the anchor to reach a limit.
    return json{{"schema", 1},
                {"algorithm", "type65-frame-v1"},
                {"operation", "logical"},
                {"physical", json{{"width", 100}, {"height", 50}, {"diameter", 3}, {"holeExtra", 0.5},
                                  {"gap", 0.5}, {"density", 100}, {"size", "SS10"}}},
                {"spec", json{{"font", "lora"}, {"x", 50}, {"y", 25}, {"co", 1}, {"si", 0}}},
                {"boxes", json::array({json{{"text", "Hello"}, {"inkHeight", 12}, {"left", -20}, {"right", 20},
                                            {"top", -6}, {"bottom", 6}}})},
                {"width", 200},
                {"height", 100},
                {"edgeAlpha", json::array()}};
}

// The 200 and 100 in the loop repeat the canvas of base_request, giving 2 * (200 + 100) = 600
// border values. Change both places together, or the count no longer fits the canvas.
json full_request(std::uint8_t first_alpha = 0) {
    json r = base_request();
    r.erase("operation");
    json edge = json::array();
    for (int i = 0; i < 2 * (200 + 100); ++i) edge.push_back(i == 0 ? first_alpha : 0);
    r["edgeAlpha"] = edge;
    return r;
}

// A failed encoding yields its error sentence instead of text, so it shows up as a readable
// mismatch in the comparison.
std::string text_of(const json& v) {
    auto text = encode_ordered_project_json(v, nullptr);
    return text ? *text : text.error();
}

// The check's reply text, or its failure sentence.
std::string check(const json& request, CancelFlag cancel = make_cancel_flag()) {
    auto read = read_text_frame_request(request);
    // The prefix separates a request that could not be read from one refused by the check. A case
    // that expects plain kContract therefore also proves that the reader accepted the request.
    if (!read) return "read: " + read.error();
    auto verdict = check_text_frame(*read, cancel);
    return verdict ? text_of(*verdict) : verdict.error();
}

std::string too_small(const std::string& size) {
    return "Text is too small to reproduce clearly using " + size +
           " at this design size. Try increasing the text size, simplifying the font, or making a larger design.";
}

// Builds the expected text through the same encoder as the reply, so the comparison covers member
// names, member order and the exact sentence.
std::string refusal(const std::string& sentence, bool thin = false) {
    return text_of(json{{"pass", false}, {"refusal", sentence}, {"thin", thin}});
}

// A passing verdict has no refusal member at all, not even a null one.
constexpr const char* kPass = R"({"pass":true,"thin":false})";

std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

struct FrameCase {
    const char* what;
    json request;
    std::string expected;
};

// The request is taken by value, so each call edits its own copy and calls can be nested to change
// several members.
json with(json r, const json::json_pointer& at, json value) {
    r[at] = std::move(value);
    return r;
}

TEST(TextFrame, Edges) {
    using P = json::json_pointer;
    json five = base_request();
    // The box already present plus four copies make five.
    for (int i = 0; i < 4; ++i) five["boxes"].push_back(five["boxes"][0]);
    // One character of four UTF-8 bytes and two UTF-16 units. Fifty of them pass and 51 are
    // refused, which matches a limit of 100 UTF-16 units: 50 give 100 and 51 give 102. Counting
    // bytes would already refuse 50, and counting code points would accept 51.
    const std::string astral = "\xF0\x9F\x98\x80";
    // The pitch is 3 + 0.5 + 0.5 = 4 mm, so ink of 12 mm is three pitches: enough for lora, too
    // little for pacifico, which passes at 16. At density 25 the pitch is 8 mm and the same 12 mm
    // covers 1.5 pitches. In the quarter-turn case the anchor is at y = 10 and the 40 mm line runs
    // from y = -10 to 30, past the top, while unturned it covers 4 to 16.
    const FrameCase cases[] = {
        {"logical pass", base_request(), kPass},
        {"operation left out is full", full_request(), kPass},
        {"full with a lit border pixel", full_request(1), refusal(kEdge)},
        {"full without edge values", with(base_request(), P("/operation"), "full"), kContract},
        {"logical with edge values", with(base_request(), P("/edgeAlpha"), json::array({0})), kContract},
        {"unknown operation", with(base_request(), P("/operation"), "Logical"), kContract},
        {"schema 2", with(base_request(), P("/schema"), 2), kContract},
        {"other algorithm", with(base_request(), P("/algorithm"), "type65-frame-v2"), kContract},
        {"no box", with(base_request(), P("/boxes"), json::array()), kContract},
        {"five boxes", five, kContract},
        {"canvas 1601 x 2", with(with(base_request(), P("/width"), 1601), P("/height"), 2), kPass},
        {"canvas 1602 wide", with(base_request(), P("/width"), 1602), kContract},
        {"canvas 1 high", with(base_request(), P("/height"), 1), kContract},
        {"frame 600 wide", with(base_request(), P("/physical/width"), 600), kPass},
        {"frame 600.5 wide", with(base_request(), P("/physical/width"), 600.5), kContract},
        {"density 9", with(base_request(), P("/physical/density"), 9), kContract},
        {"co above 1", with(base_request(), P("/spec/co"), 1.0000001), kContract},
        {"empty font", with(base_request(), P("/spec/font"), ""), kContract},
        {"font of 81 bytes", with(base_request(), P("/spec/font"), repeat("a", 81)), kContract},
        {"size name of 33 bytes", with(base_request(), P("/physical/size"), repeat("S", 33)), kContract},
        {"100 ASCII characters", with(base_request(), P("/boxes/0/text"), repeat("a", 100)), kPass},
        {"50 astral characters", with(base_request(), P("/boxes/0/text"), repeat(astral, 50)), kPass},
        {"51 astral characters", with(base_request(), P("/boxes/0/text"), repeat(astral, 51)), kContract},
        {"box beyond 100,000", with(base_request(), P("/boxes/0/left"), -100000.5), kContract},
        {"ink 12 for a regular font", base_request(), kPass},
        {"ink 11.99 for a regular font", with(base_request(), P("/boxes/0/inkHeight"), 11.99), refusal(too_small("SS10"))},
        {"ink 12 for a thin script", with(base_request(), P("/spec/font"), "pacifico"), refusal(too_small("SS10"), true)},
        {"ink 16 for a thin script",
         with(with(base_request(), P("/spec/font"), "pacifico"), P("/boxes/0/inkHeight"), 16),
         R"({"pass":true,"thin":true})"},
        {"size name as given", with(with(base_request(), P("/physical/size"), "ss 10 "), P("/boxes/0/inkHeight"), 1),
         refusal(too_small("ss 10 "))},
        {"density 25 doubles the pitch", with(base_request(), P("/physical/density"), 25), refusal(too_small("SS10"))},
        {"a line of spaces is never too small",
         with(with(base_request(), P("/boxes/0/text"), " \t\xC2\xA0\xE3\x80\x80"), P("/boxes/0/inkHeight"), 0), kPass},
        {"U+0085 is not blank", with(with(base_request(), P("/boxes/0/text"), "\xC2\x85"), P("/boxes/0/inkHeight"), 0),
         refusal(too_small("SS10"))},
        {"a blank line still lies inside",
         with(with(base_request(), P("/boxes/0/text"), ""), P("/boxes/0/right"), 51), refusal(kOutside)},
        {"corner on the right frame line", with(base_request(), P("/boxes/0/right"), 50), kPass},
        {"corner a hair beyond", with(base_request(), P("/boxes/0/right"), 50.000000001), refusal(kOutside)},
        {"10 mm from the top edge", with(base_request(), P("/spec/y"), 10), kPass},
        {"turned a quarter there, the line stands upright past the top",
         with(with(with(base_request(), P("/spec/y"), 10), P("/spec/co"), 0), P("/spec/si"), 1), refusal(kOutside)},
    };
    // EXPECT_EQ does not stop the loop, so one run reports all failing cases, each under its own
    // label.
    for (const FrameCase& c : cases) EXPECT_EQ(check(c.request), c.expected) << c.what;
}

TEST(TextFrame, ArrayFormHoldsAllNineValues) {
    const json r = base_request();
    json array = json::array();
    // The array carries no names, so this order is the contract. A swapped pair would put values
    // into the wrong members.
    for (const char* key : {"schema", "algorithm", "operation", "physical", "spec", "boxes", "width", "height", "edgeAlpha"})
        array.push_back(r.at(key));
    EXPECT_EQ(check(array), kPass);
    // Dropping the last value leaves eight, which is refused by count rather than filled with a
    // default for edgeAlpha.
    array.erase(array.size() - 1);
    EXPECT_EQ(check(array), "read: invalid length 8, expected struct Request with 9 elements");
    json extra = base_request();
    extra["rotation"] = 0;
    // rfind with start position 0 returns 0 just when the text begins with this prefix, so the
    // rest of the reader's message stays free to change.
    EXPECT_EQ(check(extra).rfind("read: unknown field `rotation`", 0), 0u);
}

TEST(TextFrame, CancelledBeforeTheCheck) {
    CancelFlag cancel = make_cancel_flag();
    // The request itself would pass, so the sentence expected below can come from nothing but the
    // raised flag.
    raise_cancel_flag(cancel);
    EXPECT_EQ(check(base_request(), cancel), "Native text preflight cancelled");
}

}  // namespace
}  // namespace corv
