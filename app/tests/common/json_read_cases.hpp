#pragma once
// A table of texts a record reader is given, each with the failure sentence it must answer ("" when
// the record reads); every case is checked on its own and names its text when it fails. The reader
// is called as a record is read at the top of a document, with no repeated keys around it.

#include <span>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/typed_reader.hpp"

namespace corv::test {

struct JsonReadCase {
    const char* text;
    std::string failure;  // "" when the record reads
};

template <class Result>
void expect_read_failures(std::span<const JsonReadCase> cases, Result (*read)(const nlohmann::json&, RepeatCursor)) {
    for (const JsonReadCase& c : cases) {
        EXPECT_EQ(reason(read(nlohmann::json::parse(c.text), RepeatCursor{})), c.failure) << c.text;
    }
}

}  // namespace corv::test
