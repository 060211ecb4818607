/*
 * Checks the library's naming helpers: cleaning of display text, building of stored file names,
 * and creation of ids. The text and file name tests run tables of input and expected output
 * through one loop each, so a new rule is covered by adding a row. The id tests check shape,
 * prefix and distinctness instead, since the ids differ from call to call.
 */
#include "library/library_names.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(LibraryNames, CleanDisplayText) {
    const struct {
        // A \x escape takes in every hex digit after it, so a literal is split where the next
        // letter is a to f: "a\x7F" "b", not "a\x7Fb".
        std::string text;
        // Counted in code points, not bytes: three four-byte characters cut at 2 leave 8 bytes.
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"Summer\nLogo", 100, "SummerLogo"},
        {std::string(101, 'a'), 100, std::string(100, 'a')},
        {"     ", 100, ""},
        {"\t Caf\xC3\xA9 \xC2\x85", 100, "Caf\xC3\xA9"},           // NEL is both control and white space
        {"\xE3\x80\x80 x \xE2\x80\x83", 100, "x"},                    // ideographic and em spaces
        {"a\x7F" "b\xC2\x9F" "c", 100, "abc"},                        // DEL and C1 controls
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},  // scalar values
    };
    for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.text, c.limit), c.expected) << c.text;
}

TEST(LibraryNames, StoredFileNames) {
    const struct {
        std::string name;
        std::string extension;
        std::string expected;
    } projects[] = {
        {"...", "png", "Untitled.png"},
        {" \x01 :*? ", "png", "Untitled.png"},
        {". .", "png", " .png"},  // white space trimmed before the dots, not after
        {"a:b?", "png", "ab.png"},
        {"name.", "png", "name.png"},
        {"Logo v1.2", "qms70", "Logo v1.2"},
        {std::string(200, 'n'), "png", std::string(160, 'n') + ".png"},
        {"My Design", "qms70a", "My Design.qms70a"},
    };
    for (const auto& c : projects) EXPECT_EQ(library_file_name(c.name, c.extension), c.expected) << c.name;

    // Unlike a project name, an artwork name loses its old extension before the new one is added.
    // The stem is then cut to 160: "Poster v1.5 " is 12 characters, so 148 of the 190 x's stay. In
    // the last row the cut falls just after a space, which is dropped too, leaving 159.
    const struct {
        std::string name;
        std::string extension;
        std::string expected;
    } artworks[] = {
        {"photo.jpeg", "jpg", "photo.jpg"},
        {"x.jpg", "png", "x.png"},
        {"My.Logo.png", "png", "My.Logo.png"},
        {"Recovered artwork", "png", "Recovered artwork.png"},
        {".png", "png", "png.png"},  // the leading dot goes first, then there is no extension to drop
        {"a. .webp", "webp", "a.webp"},
        {"...", "webp", "Untitled.webp"},
        {std::string(200, 'n') + ".jpeg", "jpg", std::string(160, 'n') + ".jpg"},
        // A long name loses the end of its stem, never the part after an earlier dot.
        {"Poster v1.5 " + std::string(190, 'x') + ".png", "png", "Poster v1.5 " + std::string(148, 'x') + ".png"},
        {"Poster v1.5 " + std::string(147, 'x') + " .x.png", "png", "Poster v1.5 " + std::string(147, 'x') + ".png"},
    };
    for (const auto& c : artworks) EXPECT_EQ(artwork_file_name(c.name, c.extension), c.expected) << c.name;

    EXPECT_EQ(file_name_stem("My.Logo.png"), "My.Logo");
    EXPECT_EQ(file_name_stem("Untitled.png"), "Untitled");
    // With nothing before the dot the stem falls back to a fixed word, whereas artwork_file_name
    // turns the same input into "png.png".
    EXPECT_EQ(file_name_stem(".png"), "Artwork");
}

TEST(LibraryNames, NewIdsAreDistinctAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 1250;
    // Sized before any thread starts, so each thread appends only to its own inner vector and no
    // lock is needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) made[t].push_back(new_library_id(t % 2 == 0 ? "prj" : "art"));
        });
    }
    // Joined before the checks: a failing ASSERT_EQ returns from the test, and destroying a
    // joinable thread would end the process.
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& ids : made) {
        for (const std::string& id : ids) {
            // Four characters of prefix and dash plus 16 hex digits.
            ASSERT_EQ(id.size(), 20u) << id;
            EXPECT_TRUE(id.starts_with("prj-") || id.starts_with("art-")) << id;
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
            distinct.insert(id);
        }
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

// An item's id prefix follows from its kind: only "project" (exact bytes) gives "prj".
TEST(LibraryNames, ItemIdsTakeTheirKindsPrefix) {
    EXPECT_TRUE(new_library_item_id("project").starts_with("prj-"));
    for (const std::string_view kind : {"artwork", "Project", ""}) {
        EXPECT_TRUE(new_library_item_id(kind).starts_with("art-")) << kind;
    }
}

}  // namespace
}  // namespace corv
