// The `request` records of the commands that read one whole record are named "Request" in their
// refusals, whatever type the area gives them: the page matches these texts. Each command is called
// through the whole table with a request of the wrong type and an array too short for the record.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"

namespace corv {
namespace {

struct RequestRecordCase {
    const char* command;
    std::size_t elements;  // the record's fields in its array form
    const char* before;    // the keys read before `request`, given good values
};

constexpr const char* kNone = "";
constexpr const char* kJob = R"("jobId":1,)";

constexpr RequestRecordCase kRequestRecords[] = {
    {"native_project_create_g142", 3, kNone},    {"native_project_export_g150", 5, kNone},
    {"native_project_tiles_g151", 5, kNone},     {"native_color_policy_g136", 5, kNone},
    {"native_quality_metadata", 7, kNone},       {"native_manual_preserve", 10, kNone},
    {"native_even_plan", 4, kNone},              {"native_unified_preview", 6, kNone},
    {"native_text_composition_g135", 5, kNone},  {"native_text_preservation_g137", 5, kNone},
    {"native_portrait_generate", 9, kJob},       {"native_quality_begin", 7, kJob},
    {"native_text_frame", 9, kJob},              {"native_style_plan", 9, kJob},
    {"native_style_rank", 5, kJob},              {"native_typography_refine", 5, kJob},
    {"native_stroke_generate", 8, kJob},
};

using RequestRecordNames = testing::CommandFixture;

TEST_F(RequestRecordNames, WrongTypeAndShortArrayNameTheRecordRequest) {
    for (const RequestRecordCase& c : kRequestRecords) {
        const std::string prefix = std::string("invalid args `request` for command `") + c.command + "`: ";
        const CommandAnswer wrong_type = call(c.command, std::string("{") + c.before + R"("request":5})");
        EXPECT_FALSE(wrong_type.ok) << c.command;
        EXPECT_EQ(wrong_type.text, prefix + "invalid type: integer `5`, expected struct Request");
        const CommandAnswer short_array = call(c.command, std::string("{") + c.before + R"("request":[]})");
        EXPECT_FALSE(short_array.ok) << c.command;
        EXPECT_EQ(short_array.text, prefix + "invalid length 0, expected struct Request with " +
                                        std::to_string(c.elements) + " elements");
    }
}

}  // namespace
}  // namespace corv
