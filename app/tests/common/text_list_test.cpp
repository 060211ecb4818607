#include "common/text_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corv {
namespace {

std::vector<std::string> texts_of(const TextList& list) { return {list.begin(), list.end()}; }

TEST(TextList, KeepsEachTextApartInOneBuffer) {
    TextList list{"a", "", "bcd"};
    EXPECT_EQ(texts_of(list), (std::vector<std::string>{"a", "", "bcd"}));

    // A text taken from the list itself, also once the buffer has to grow.
    for (int i = 0; i < 100; ++i) list.push_back(list[2]);
    EXPECT_EQ(list.size(), 103u);
    EXPECT_EQ(list.back(), "bcd");

    // A refused write leaves neither an entry nor bytes behind.
    const std::size_t before = list.size();
    EXPECT_FALSE(list.push_written([](std::string& out) {
        out += "half";
        return false;
    }));
    EXPECT_TRUE(list.push_written([](std::string& out) {
        out += "whole";
        return true;
    }));
    EXPECT_EQ(list.size(), before + 1);
    EXPECT_EQ(list.back(), "whole");

    // Replacing or dropping one text leaves the others as they were.
    list.assign(1, "now longer than before");
    list.pop_back();
    EXPECT_EQ(list[0], "a");
    EXPECT_EQ(list[1], "now longer than before");
    EXPECT_EQ(list[2], "bcd");
    EXPECT_EQ(list.back(), "bcd");
    list.push_back("e");
    EXPECT_EQ(list.back(), "e");
}

TEST(TextList, EqualityIsTextByText) {
    TextList spelled{"ab", "c"};
    TextList split;
    split.push_back("ab");
    split.push_back("c");
    EXPECT_EQ(spelled, split);
    EXPECT_NE(spelled, (TextList{"a", "bc"}));  // the same bytes cut elsewhere
    EXPECT_NE(spelled, (TextList{"ab"}));
    split.assign(0, "ab");
    EXPECT_EQ(spelled, split);
}

}  // namespace
}  // namespace corv
