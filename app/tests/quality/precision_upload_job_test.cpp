// The uploaded precision document read on its own: where its refusals say they happened.

#include "quality/precision_upload_job.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corv {
namespace {

// A text the strict reader refuses names the offending byte; a well-formed text whose record is
// refused names the last byte of the value, trailing white space passed over.
TEST(PrecisionUploadDocument, RefusalsNameWhereTheyHappened) {
    struct Case {
        std::string_view text;
        std::string_view position;
    };
    const Case cases[] = {
        {R"({"operation":"inspect"})", " at line 1 column 23"},
        {"{\n \"operation\": 1\n}\n\n \t\r\n", " at line 3 column 1"},
        {"[\r\n\"inspect\"]  ", " at line 2 column 10"},
        {"{\"operation\":\"inspect\",}", " at line 1 column 24"},
    };
    for (const Case& c : cases) {
        auto read = read_precision_upload_document(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        const std::string& error = read.error();
        ASSERT_GE(error.size(), c.position.size()) << error;
        EXPECT_EQ(std::string_view(error).substr(error.size() - c.position.size()), c.position) << error;
    }
}

}  // namespace
}  // namespace corv
