// The lettering records and vocabularies read from JSON text: both forms of each record, the
// strictness of members and kinds, defaults, and the refusal texts a page sees.

#include "lettering/lettering_records.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/reason.hpp"
#include "lettering/lettering_vocabularies.hpp"

namespace corv {
namespace {

using test::reason;

// The reader's failure text for `text`, or "" when it reads.
using RefusalReader = std::function<std::string(const nlohmann::json&)>;

// Feeds JSON text to the lettering record readers and compares either the values read or the exact
// refusal. The table test puts readers with different result types behind one signature, so a row
// can name its reader, its input and the message expected, with "" for success. Input passes
// through read_json first, so malformed text is reported there and not by the record reader. The
// later tests check that the object and array forms of a record agree, and that an unknown
// operation name is refused.
template <auto Read>
RefusalReader refusal_of() {
    // Calls through the template argument do not carry a function's default arguments, so the
    // cursor that the direct calls further down leave out is passed here.
    return [](const nlohmann::json& v) { return reason(Read(v, RepeatCursor{})); };
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. After a parse failure the caller goes on with a null JSON value.
nlohmann::json parse_text(const std::string& text) {
    auto v = read_json(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : nlohmann::json();
}

// The input is kept as text so that its spelling reaches the parser: `2` and `2.0` become
// different kinds of number, and some rows depend on that.
struct RecordCase {
    const char* what;
    RefusalReader read;
    std::string text;
    std::string refusal;  // "" reads
};

TEST(LetteringRecords, ReadOrRefuse) {
    // The two boxes differ just in `width`. The line box reader takes the first and refuses the
    // second, which the text box reader accepts.
    const std::string box6 = R"({"text":"A","inkHeight":1,"left":0,"right":1,"top":0,"bottom":1})";
    const std::string box7 = R"({"text":"A","width":2,"inkHeight":1,"left":0,"right":1,"top":0,"bottom":1})";
    // The tail of a glyph object, without its brace and first member. A row puts `{"char":"AB",`
    // or a wrongly spelled key in front of it.
    const std::string glyph = R"("line":1,"index":2,"box":[0,1,0,1],"advanceMM":1,"inkHeightMM":1})";
    const std::string physical = R"({"width":100,"height":50,"diameter":3,"holeExtra":0.5,"gap":0.5,"density":100,)"
                                 R"("spaceX":0,"spaceY":0})";
    // Left open on purpose: a row closes it with "}" or adds a `baseline` member first.
    const std::string study = R"({"schema":1,"algorithm":"glyph66-study-v1","width":2,"height":1,"alpha":[0,255],)"
                              R"("physical":)" + physical;
    // The rows show where readers are strict. Key names are case-sensitive, and an unsigned member
    // refuses 2.0 although it is whole. A wrong kind gives "invalid type", while a number out of
    // range gives "invalid value": -1 for u64, 256 for u8 and 4294967296 for u32, the last two
    // being one past the maximum. An array that is too short names the struct and its length; one
    // that is too long does not. The study array may leave out its seventh element, so six read
    // and five refuse.
    const RecordCase cases[] = {
        {"frame spec", refusal_of<read_frame_spec>(), R"({"font":"lora","x":10,"y":20,"co":1,"si":0})", ""},
        {"frame spec array", refusal_of<read_frame_spec>(), R"(["lora",10,20,1,0])", ""},
        {"frame spec with size", refusal_of<read_frame_spec>(),
         R"({"font":"lora","x":10,"y":20,"co":1,"si":0,"size":3})",
         "unknown field `size`, expected one of `font`, `x`, `y`, `co`, `si`"},
        {"lettering spec with rotation", refusal_of<read_lettering_spec>(),
         R"({"id":"t","text":"A","font":"lora","size":5,"x":1,"y":1,"rotation":0})",
         "unknown field `rotation`, expected one of `id`, `text`, `font`, `size`, `x`, `y`, `co`, `si`"},
        {"lettering spec array", refusal_of<read_lettering_spec>(), R"(["t","A","lora",5,1,1,1,0])", ""},
        {"x as text", refusal_of<read_frame_spec>(), R"({"font":"lora","x":"12","y":20,"co":1,"si":0})",
         "invalid type: string \"12\", expected f64"},
        {"null number", refusal_of<read_frame_spec>(), R"({"font":"lora","x":null,"y":20,"co":1,"si":0})",
         "invalid type: null, expected f64"},
        {"glyph line -1", refusal_of<read_glyph>(), R"({"char":"A","line":-1,"index":2,"box":[0,1,0,1],"advanceMM":1,"inkHeightMM":1})",
         "invalid value: integer `-1`, expected u64"},
        {"glyph line 1.5", refusal_of<read_glyph>(), R"({"char":"A","line":1.5,"index":2,"box":[0,1,0,1],"advanceMM":1,"inkHeightMM":1})",
         "invalid type: floating point `1.5`, expected u64"},
        {"glyph line 0", refusal_of<read_glyph>(), R"({"char":"A","line":0,"index":2,"box":[0,1,0,1],"advanceMM":1,"inkHeightMM":1})", ""},
        {"glyph index 2.0", refusal_of<read_glyph>(), R"({"char":"A","line":1,"index":2.0,"box":[0,1,0,1],"advanceMM":1,"inkHeightMM":1})",
         "invalid type: floating point `2.0`, expected u64"},
        {"glyph of two letters", refusal_of<read_glyph>(), R"({"char":"AB",)" + glyph, ""},
        {"glyph key Char", refusal_of<read_glyph>(), R"({"Char":"A",)" + glyph,
         "unknown field `Char`, expected one of `char`, `line`, `index`, `box`, `advanceMM`, `inkHeightMM`"},
        {"line box", refusal_of<read_line_box>(), box6, ""},
        {"line box with width", refusal_of<read_line_box>(), box7,
         "unknown field `width`, expected one of `text`, `inkHeight`, `left`, `right`, `top`, `bottom`"},
        {"text box", refusal_of<read_text_box>(), box7, ""},
        {"line box inkheight", refusal_of<read_line_box>(),
         R"({"text":"A","inkheight":1,"left":0,"right":1,"top":0,"bottom":1})",
         "unknown field `inkheight`, expected one of `text`, `inkHeight`, `left`, `right`, `top`, `bottom`"},
        {"glyph box of 3", refusal_of<read_glyph_box>(), "[0,1,2]",
         "invalid length 3, expected struct BoxMetrics with 4 elements"},
        {"glyph box of 5", refusal_of<read_glyph_box>(), "[0,1,2,3,4]",
         "invalid length 5, expected fewer elements in array"},
        {"glyph box as text", refusal_of<read_glyph_box>(), R"("box")",
         "invalid type: string \"box\", expected struct BoxMetrics"},
        {"metric", refusal_of<read_metric>(),
         R"({"key":["lora",10,0,"Ab","middle","center"],"width":5,"left":1,"right":4,"ascent":3,"descent":1})", ""},
        {"metric key missing", refusal_of<read_metric_key>(), R"(["lora",10,0,"Ab","middle"])",
         "invalid length 5, expected struct MetricKey with 6 elements"},
        {"region array", refusal_of<read_region>(), "[0,0,50,20]", ""},
        {"region of five", refusal_of<read_region>(), "[0,0,50,20,1]",
         "invalid length 5, expected fewer elements in array"},
        {"study request", refusal_of<read_glyph_study_request>(), study + "}", ""},
        {"study alpha 256", refusal_of<read_glyph_study_request>(),
         R"({"schema":1,"algorithm":"a","width":2,"height":1,"alpha":[0,256],"physical":)" + physical + "}",
         "invalid value: integer `256`, expected u8"},
        {"study schema 2^32", refusal_of<read_glyph_study_request>(),
         R"({"schema":4294967296,"algorithm":"a","width":2,"height":1,"alpha":[],"physical":)" + physical + "}",
         "invalid value: integer `4294967296`, expected u32"},
        {"study point x alone", refusal_of<read_glyph_study_request>(), study + R"(,"baseline":[{"x":1}]})",
         "missing field `y`"},
        {"study array of six", refusal_of<read_glyph_study_request>(),
         R"([1,"a",2,1,[0,0],)" + physical + "]", ""},
        {"study array of five", refusal_of<read_glyph_study_request>(), R"([1,"a",2,1,[0,0]])",
         "invalid length 5, expected struct Request with 7 elements"},
    };
    // Success and refusal go through the same comparison: a reader that wrongly accepts its input
    // yields "" against a message, and one that wrongly refuses yields a message against "".
    for (const RecordCase& c : cases) {
        EXPECT_EQ(c.read(parse_text(c.text)), c.refusal) << c.what;
    }
}

TEST(LetteringRecords, FormsReadTheSameValues) {
    auto object = read_frame_spec(parse_text(R"({"font":"lora","x":10,"y":20,"co":1,"si":0})"));
    auto array = read_frame_spec(parse_text(R"(["lora",10,20,1,0])"));
    // Both results are dereferenced in the loop below, so the test has to stop here if either
    // reading failed.
    ASSERT_TRUE(object && array);
    // Pointers to the two results let one set of checks cover both forms.
    for (const FrameSpec* s : {&*object, &*array}) {
        EXPECT_EQ(s->font, "lora");
        EXPECT_EQ(s->x, 10.0);
        EXPECT_EQ(s->y, 20.0);
        EXPECT_EQ(s->co, 1.0);
        EXPECT_EQ(s->si, 0.0);
    }
    // Written as an integer, 12 still reads into a floating point member, whereas the unsigned
    // members above refuse a floating point spelling.
    auto x12 = read_frame_spec(parse_text(R"({"font":"f","x":12,"y":0,"co":1,"si":0})"));
    ASSERT_TRUE(x12);
    EXPECT_EQ(x12->x, 12.0);

    // Here `physical` is an array inside an object, while the table above nests it as an object,
    // so the two forms can be mixed between a record and its members.
    const std::string head = R"({"schema":1,"algorithm":"glyph66-study-v1","width":2,"height":1,"alpha":[0,255],)"
                             R"("physical":[100,50,3,0.5,0.5,100,0,0])";
    auto plain = read_glyph_study_request(parse_text(head + "}"));
    // The streamed error() is evaluated just when the assertion fails, which is the one case in
    // which the result holds an error.
    ASSERT_TRUE(plain) << plain.error();
    // A request without `baseline` reads as one with no points.
    EXPECT_TRUE(plain->baseline.empty());
    EXPECT_EQ(plain->alpha, (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(plain->physical.width, 100.0);
    // The object form names y before x, so this also checks that names and not positions decide
    // where a value goes.
    for (const char* baseline : {"[[1,2]]", R"([{"y":2,"x":1}])"}) {
        auto read = read_glyph_study_request(parse_text(head + R"(,"baseline":)" + baseline + "}"));
        ASSERT_TRUE(read) << baseline << ": " << read.error();
        ASSERT_EQ(read->baseline.size(), 1u);
        EXPECT_EQ(read->baseline[0].x, 1.0);
        EXPECT_EQ(read->baseline[0].y, 2.0);
    }
}

TEST(LetteringVocabularies, GlyphJobOperationNames) {
    // The accepted names and their order are part of the compared text, so adding or moving an
    // operation changes this line.
    EXPECT_EQ(reason(read_glyph_job_operation(parse_text(R"("preview")"))),
              "unknown variant `preview`, expected one of `begin`, `chunk`, `metrics`, `generate`, `apply`, `cancel`");
}

}  // namespace
}  // namespace corv
