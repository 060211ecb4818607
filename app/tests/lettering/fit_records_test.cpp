// The fit request as the page sends it: both forms, the defaults of the optional keys, null as
// absent, and the refusals of decoding (which come before any job is registered).

#include "lettering/fit_records.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/reason.hpp"

namespace corv::fit_records_test {
namespace {

using corv::test::reason;

// EXPECT is used because gtest's ASSERT macros need a function returning void. Text that does not
// parse marks the test as failed and yields null, so the caller carries on with a value instead of
// reading an empty result.
nlohmann::json parse_text(const std::string& text) {
    auto v = read_json(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : nlohmann::json();
}

// These three use the positional form, so the order of the values carries their meaning. Later
// checks read some back by name, such as 0.25 as hole_extra, "lora" as the font and -8 as the top
// of the box.
const std::string kPhysical = "[200,100,2.5,0.25,0.25,100,0,0]";
const std::string kSpec = R"(["t1","AB","lora",10,100,50,1,0])";
const std::string kBox = R"(["AB",20,8,0,20,-8,0])";
// The eight required keys; `tail` is spliced in before the closing brace.
std::string request_object(const std::string& tail) {
    // The tail has to begin with a comma, as it follows the last required key directly.
    // originalSpec is written as null because leaving the key out is refused.
    return R"({"schema":1,"algorithm":"fit67-assessment-v1","operation":"measure","physical":)" + kPhysical +
           R"(,"region":[0,0,50,20],"spec":)" + kSpec + R"(,"originalSpec":null,"boxes":[)" + kBox + "]" + tail + "}";
}
// Same values in the same order without keys. Items of the tail fill the optional places from the
// ninth on, so reaching a later one means supplying those before it: nine more make the full
// seventeen.
std::string request_array(const std::string& tail) {
    return R"([1,"fit67-assessment-v1","measure",)" + kPhysical + ",[0,0,50,20]," + kSpec + ",null,[" + kBox + "]" +
           tail + "]";
}

// Lengths from eight to seventeen are the range tried for the array form, with seven and eighteen
// refused on either side. A bad value is reported before missing keys: {"schema":-1} lacks the
// other seven required keys, yet the refusal is about the -1. Numbers are judged by how they are
// written, so 1.0 is refused where an integer is wanted.
TEST(FitRecords, RefusalsOfDecoding) {
    const struct {
        const char* what;
        // Cases that alter a required value cut it out of a finished request by searching for its
        // text. The 11 is the length of "[0,0,50,20]". Calling request_object("") twice is fine
        // because both calls build the same string, so the position found in one fits the other.
        std::string text;
        std::string refusal;  // "" reads
    } cases[] = {
        {"required keys only", request_object(""), ""},
        {"array of eight", request_array(""), ""},
        {"array of seventeen", request_array(",[],[],0,0,null,null,null,null,[]"), ""},
        {"array of eighteen", request_array(",[],[],0,0,null,null,null,null,[],1"),
         "invalid length 18, expected fewer elements in array"},
        {"array of seven", R"([1,"fit67-assessment-v1","measure",)" + kPhysical + ",[0,0,50,20]," + kSpec + ",null]",
         "invalid length 7, expected struct Request with 17 elements"},
        {"width 12.5", request_object(R"(,"width":12.5)"), "invalid type: floating point `12.5`, expected u64"},
        {"unknown key", request_object(R"(,"colour":"red")"),
         "unknown field `colour`, expected one of `schema`, `algorithm`, `operation`, `physical`, `region`, `spec`, "
         "`originalSpec`, `boxes`, `alpha`, `samples`, `width`, `height`, `generated`, `error`, `study`, "
         "`projectedSpec`, `glyphs`"},
        {"missing originalSpec",
         R"({"schema":1,"algorithm":"a","operation":"measure","physical":)" + kPhysical +
             R"(,"region":[0,0,50,20],"spec":)" + kSpec + R"(,"boxes":[]})",
         "missing field `originalSpec`"},
        {"region of five", request_object("").replace(request_object("").find("[0,0,50,20]"), 11, "[0,0,50,20,1]"),
         "invalid length 5, expected fewer elements in array"},
        {"seven-field spec", request_object("").replace(request_object("").find(kSpec), kSpec.size(),
                                                        R"(["t1","AB","lora",10,100,50,1])"),
         "invalid length 7, expected struct Spec with 8 elements"},
        {"schema -1", R"({"schema":-1})", "invalid value: integer `-1`, expected u32"},
        {"alpha 256", request_object(R"(,"alpha":[0,256])"), "invalid value: integer `256`, expected u8"},
        {"alpha null", request_object(R"(,"alpha":null)"), "invalid type: null, expected a sequence"},
        {"sample pair of three", request_object(R"(,"samples":[[5,255,0]])"),
         "invalid length 3, expected a tuple of size 2"},
        {"sample as object", request_object(R"(,"samples":[{"index":5}])"),
         "invalid type: map, expected a tuple of size 2"},
        {"sample index -1", request_object(R"(,"samples":[[-1,0]])"), "invalid value: integer `-1`, expected u64"},
        {"sample alpha 1.0", request_object(R"(,"samples":[[1,1.0]])"),
         "invalid type: floating point `1.0`, expected u8"},
        {"error as number", request_object(R"(,"error":3)"), "invalid type: integer `3`, expected a string"},
        {"study of six keys", request_object(R"(,"study":{"schema":1})"), "missing field `algorithm`"},
        {"glyph index 2.0",
         request_object(R"(,"glyphs":[{"char":"A","line":1,"index":2.0,"box":[0,1,0,1],"advanceMM":1,"inkHeightMM":1}])"),
         "invalid type: floating point `2.0`, expected u64"},
        {"glyphs null", request_object(R"(,"glyphs":null)"), "invalid type: null, expected a sequence"},
    };
    // The full wording is compared, including the order of the field names, so renaming or
    // reordering a request field shows up here.
    for (const auto& c : cases) EXPECT_EQ(reason(read_fit_request(parse_text(c.text))), c.refusal) << c.what;
}

TEST(FitRecords, DefaultsAndNullAsAbsent) {
    auto bare = read_fit_request(parse_text(request_object("")));
    ASSERT_TRUE(bare) << bare.error();
    // Absent lists decode as empty and absent sizes as 0, so after decoding they look the same as
    // an explicit [] or 0.
    EXPECT_TRUE(bare->alpha.empty() && bare->samples.empty() && bare->glyphs.empty());
    EXPECT_EQ(bare->width, 0u);
    EXPECT_EQ(bare->height, 0u);
    EXPECT_FALSE(bare->generated || bare->error || bare->study || bare->projected_spec);
    // originalSpec keeps its null as a present value. The optional keys below differ: for them a
    // null decodes to nothing at all.
    ASSERT_TRUE(bare->original_spec);
    EXPECT_TRUE(bare->original_spec->is_null());
    // Checks the positional order of the region: in [0,0,50,20] the third value is the width.
    EXPECT_EQ(bare->region.width, 50.0);
    EXPECT_EQ(bare->physical.hole_extra, 0.25);
    ASSERT_EQ(bare->boxes.size(), 1u);
    EXPECT_EQ(bare->boxes[0].top, -8.0);

    // Both forms must treat null alike. The array has sixteen items, eight required and eight
    // optional, and stops before glyphs, so a length between the two bounds is accepted too. Null
    // would not do for glyphs, which refuses it.
    for (const std::string& text :
         {request_object(R"(,"generated":null,"error":null,"study":null,"projectedSpec":null)"),
          request_array(",[],[],0,0,null,null,null,null")}) {
        auto nulls = read_fit_request(parse_text(text));
        ASSERT_TRUE(nulls) << nulls.error();
        // The request text is printed on failure because it shows which of the two forms went
        // wrong.
        EXPECT_FALSE(nulls->generated || nulls->error || nulls->study || nulls->projected_spec) << text;
    }

    // Gives the optional keys real values. The tail also repeats region, this time as an object
    // with named members, and the request is still expected to read.
    auto full = read_fit_request(parse_text(request_object(
        R"(,"samples":[[5,255],[7,0]],"width":400,"height":200,"generated":{"stones":[]},"error":"No stones",)"
        R"("projectedSpec":)" + kSpec + R"(,"region":{"x":0,"y":0,"width":50,"height":20})")));
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->samples.size(), 2u);
    // A sample is a pair of index and alpha, in that order: [5,255] gives index 5 and alpha 255.
    // Swapped, 5 would land in alpha.
    EXPECT_EQ(full->samples[0].index, 5u);
    EXPECT_EQ(full->samples[0].alpha, 255);
    EXPECT_EQ(full->width, 400u);
    // generated is kept as plain JSON, so its members are looked up by key, whereas projectedSpec
    // is decoded into a spec with named fields.
    ASSERT_TRUE(full->generated);
    EXPECT_TRUE(full->generated->contains("stones"));
    // An optional string equals a literal only when it holds a value, so this one comparison
    // covers both presence and text.
    EXPECT_EQ(full->error, "No stones");
    ASSERT_TRUE(full->projected_spec);
    EXPECT_EQ(full->projected_spec->font, "lora");
}

}  // namespace
}  // namespace corv::fit_records_test
