// The glyph jobs' lettering parameters: closed, four members with values when absent.

#include "studio/glyph_params.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

// Reads lettering parameters from JSON text and checks the defaults, the accepted forms and the
// exact refusal texts. It starts from text and not from a built value, because a parsed object
// holds one value per name and could not show that a member was repeated. The cases are whole
// texts, or the required members with an addition made by params_with.
auto read_params_text(std::string_view text) {
    return read_record_text(text, [](const json& v, RepeatCursor at) { return read_glyph_params(v, at); });
}

// The seven members without a default; the other four are left out so that the reader has to fill
// them in.
constexpr std::string_view kRequired =
    R"({"text":"NAME","size":"SS6","extra":0.2,"em":24,"x":127,"y":208.3,"color":"#22aa44"})";

// Puts the member before the closing brace, the last character of kRequired. A name may be
// repeated on purpose: adding em gives a text with em twice.
std::string params_with(std::string_view member) {
    std::string out(kRequired);
    out.insert(out.size() - 1, "," + std::string(member));
    return out;
}

TEST(StudioRecordsGlyphParams, DefaultsAndRefusals) {
    auto r = read_params_text(kRequired);
    ASSERT_TRUE(r) << reason(r);
    EXPECT_EQ(r->font, "sansbold");
    EXPECT_EQ(r->align, "center");
    EXPECT_EQ(r->spacing, 0.0);
    EXPECT_EQ(r->rotation, 0.0);
    EXPECT_EQ(r->em, 24.0);
    EXPECT_EQ(r->size, StoneSizeName::SS6);

    const std::string sizes =
        "one of `SS3`, `SS4`, `SS5`, `SS6`, `SS8`, `SS10`, `SS12`, `SS16`, `SS20`, `SS30`, `SS34`, `SS40`";
    struct Case {
        std::string text;
        std::string failure;  // "" when it reads
    };
    // An array is read by position: seven elements reach as far as color and are enough, while six
    // stop short of it.
    const Case cases[] = {
        {params_with(R"("font":"serif","align":"left","spacing":-5,"rotation":180)"), ""},
        {R"({"text":"NAME","size":"SS7","extra":0.2,"em":24,"x":1,"y":2,"color":"#22aa44"})",
         "unknown variant `SS7`, expected " + sizes},
        {R"({"text":"NAME","size":"ss10","extra":0.2,"em":24,"x":1,"y":2,"color":"#22aa44"})",
         "unknown variant `ss10`, expected " + sizes},
        {params_with(R"("letterSpacing":1)"),
         "unknown field `letterSpacing`, expected one of `text`, `size`, `extra`, `em`, `x`, `y`, `color`, `font`, "
         "`align`, `spacing`, `rotation`"},
        {params_with(R"("font":null)"), "invalid type: null, expected a string"},
        {params_with(R"("rotation":null)"), "invalid type: null, expected f64"},
        {params_with(R"("em":30)"), "duplicate field `em`"},
        {R"({"text":"NAME","size":"SS6","extra":0.2,"em":24,"x":1,"y":2})", "missing field `color`"},
        {R"(["NAME","SS6",0.2,24,1,2,"#22aa44"])", ""},
        {R"(["NAME","SS6",0.2,24,1,2])", "invalid length 6, expected struct Params with 11 elements"},
        // The dialog's bounds are the glyph job's to check.
        {R"({"text":"","size":"SS40","extra":-3,"em":500,"x":-1,"y":1e9,"color":"red"})", ""},
    };
    // Success is compared as an empty reason, so one check serves both outcomes.
    for (const Case& c : cases) EXPECT_EQ(reason(read_params_text(c.text)), c.failure) << c.text;
}

}  // namespace
}  // namespace corv
