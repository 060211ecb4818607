/*
 * Checks the stored zip writer and the name de-duplicator that feeds it. Small archives are
 * compared byte for byte with strings built by hand from little-endian fields. Larger ones are
 * checked at fixed header offsets, by exact size, or by reading them back through libarchive.
 * Refusals are compared by their exact message, so the order of the writer's checks is tested too.
 * PackageMemberNames keeps state between calls, so in its tests the order of the names decides the
 * results.
 */
#include "export/stored_zip.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/reason.hpp"
#include "common/utf8_text.hpp"

namespace corv {
namespace {

using test::reason;

// The braces select the initializer-list constructor, giving a string of exactly two chars, low
// byte first. Zero bytes are kept, which a C string would lose.
std::string le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// Low half first, so le32(0x04034B50) gives the bytes 50 4B 03 04, the "PK" signature as it stands
// in a file.
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Takes the members by value, so a test can pass a named vector and still use it afterwards. The
// default argument is evaluated on each call, so calls without a flag don't share one.
std::expected<std::string, std::string> zip(std::vector<PackageMember> members, CancelFlag cancel = make_cancel_flag()) {
    return write_stored_zip(std::move(members), cancel);
}

const std::string kCard =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10mm\" height=\"10mm\" viewBox=\"0 0 10 10\">"
    "<circle cx=\"1\" cy=\"2\" r=\"0.5\"/></svg>";
// kCard with lengths in points: 10 mm * 72 / 25.4 = 28.34645669. The viewBox and the circle are
// scaled by the same factor, so cx 1 becomes 2.83464567 and r 0.5 becomes 1.41732283.
const std::string kCardPoints =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"28.34645669pt\" height=\"28.34645669pt\" "
    "viewBox=\"0 0 28.34645669 28.34645669\"><circle cx=\"2.83464567\" cy=\"5.66929134\" r=\"1.41732283\"/></svg>";

TEST(StoredZip, OneMemberByteExact) {
    std::string expected;
    // Local header.
    expected += le32(0x04034B50) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0x352441C2) + le32(3) +
                le32(3) + le16(5) + le16(0) + "a.txt" + "abc";
    // 30 header bytes + 5 for the name + 3 for the content. The end record below gives this sum as
    // the offset of the central directory, so a slip in the hand-built string stops the test here.
    ASSERT_EQ(expected.size(), 38u);
    // Central directory.
    expected += le32(0x02014B50) + le16(20) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0x352441C2) +
                le32(3) + le32(3) + le16(5) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(0) + "a.txt";
    ASSERT_EQ(expected.size(), 38u + 51u);
    // End record.
    expected += le32(0x06054B50) + le16(0) + le16(0) + le16(1) + le16(1) + le32(51) + le32(38) + le16(0);
    auto out = zip({{"a.txt", "abc"}});
    ASSERT_TRUE(out) << reason(out);
    EXPECT_EQ(out->size(), 111u);
    EXPECT_EQ(*out, expected);
}

TEST(StoredZip, NoMembersIsTheEndRecordAlone) {
    // With no members the counts, directory size, directory offset and comment length are all
    // zero: 4 signature bytes + 18 = 22.
    const std::string expected = le32(0x06054B50) + std::string(18, '\0');
    EXPECT_EQ(zip({}).value_or("?"), expected);
}

TEST(StoredZip, MemberCountLimitCheckedBeforeAnyConversion) {
    // Every member has the same name, so success here also shows that the writer accepts
    // duplicates. Keeping names apart is left to PackageMemberNames.
    std::vector<PackageMember> members(kMaxPackageMembers, PackageMember{"f", ""});
    auto ok = zip(members);
    ASSERT_TRUE(ok) << reason(ok);
    // The end record is the last 22 bytes, and its two entry counts, for this disk and in total,
    // start 8 bytes in.
    EXPECT_EQ(ok->substr(ok->size() - 22 + 8, 4), le16(10000) + le16(10000));
    // The extra member and a broken SVG: the count is refused first.
    members.push_back({"bad.svg", "not svg"});
    EXPECT_EQ(reason(zip(members)), "Too many native tile package files");
}

TEST(StoredZip, NamesAndConversion) {
    struct Case {
        std::string name;
        std::string content;
        const char* error;
        std::string stored;  // the member bytes inside the archive when accepted
    };
    // An empty error means the member is accepted. The lower-case ".svg" ending alone triggers
    // conversion: "X.SVG" is stored unchanged, while the bare name ".svg" is converted. The length
    // limit is inclusive, 180 bytes passing and 181 failing.
    const Case cases[] = {
        {std::string(180, 'a'), "x", "", "x"},
        {std::string(181, 'a'), "x", "Unsafe native tile filename", ""},
        {"a b.txt", "x", "Unsafe native tile filename", ""},
        {"a/b.txt", "x", "Unsafe native tile filename", ""},
        {"a:b.txt", "x", "Unsafe native tile filename", ""},
        {"caf\xC3\xA9.txt", "x", "Unsafe native tile filename", ""},
        {"", "x", "", "x"},
        {"Aa0-._.TXT", "x", "", "x"},
        {"X.SVG", kCard, "", kCard},
        {"x.svg", kCard, "", kCardPoints},
        {"x.svg", "<g/>", "Incomplete cutting SVG", ""},
        {".svg", kCard, "", kCardPoints},
        // The conversion runs before the name check.
        {"a b.svg", "<g/>", "Incomplete cutting SVG", ""},
    };
    for (const Case& c : cases) {
        auto out = zip({{c.name, c.content}});
        EXPECT_EQ(reason(out), c.error) << c.name;
        if (!out) continue;
        // Content starts right after the 30-byte header and the name because the extra field is
        // empty. Offset 18, read below, is the compressed size, which must be the size after
        // conversion.
        EXPECT_EQ(out->substr(30 + c.name.size(), c.stored.size()), c.stored) << c.name;
        EXPECT_EQ(out->substr(18, 4), le32(static_cast<std::uint32_t>(c.stored.size()))) << c.name;
    }
}

TEST(StoredZip, SizeLimitIsExact) {
    // Two members; the second's content fills the archive to exactly the limit.
    const std::string first_name = "a.bin";
    const std::string second_name = "b.bin";
    // Everything except the second content: each member costs a 30-byte local and a 46-byte
    // central header, each name is stored twice, the end record takes 22 and the first content 10.
    // That is 152 + 10 + 10 + 22 + 10 = 204 bytes.
    const std::uint64_t fixed = 2 * (30 + 46) + 2 * first_name.size() + 2 * second_name.size() + 22 + 10;
    const std::size_t fill = static_cast<std::size_t>(kMaxPackageBytes - fixed);
    auto exact = zip({{first_name, std::string(10, 'x')}, {second_name, std::string(fill, 'y')}});
    ASSERT_TRUE(exact) << reason(exact);
    EXPECT_EQ(exact->size(), kMaxPackageBytes);
    // One byte more than the archive accepted above must be refused, so the limit itself is still
    // allowed.
    EXPECT_EQ(reason(zip({{first_name, std::string(10, 'x')}, {second_name, std::string(fill + 1, 'y')}})),
              "Native tile package exceeds55MB");
}

// Unpacked where letter case does not count, members named alike in another case would overwrite
// each other: the builders name their members through PackageMemberNames.
TEST(StoredZip, MemberNamesThatDifferOnlyInLetterCaseAreMadeDistinct) {
    PackageMemberNames names;
    // Rows run in order against one object, and names it hands out count as taken like names it is
    // given. Row 3 therefore collides with the result of row 2 and gets a second "_2". Row 4 finds
    // both the plain name and "_2" taken in another case, so it gets "_3" in its own spelling. The
    // number goes before the last dot, or at the end if there is none.
    const std::pair<const char*, const char*> given_and_kept[] = {
        {"001_Color_FF00AA.svg", "001_Color_FF00AA.svg"},
        {"001_Color_ff00aa.svg", "001_Color_ff00aa_2.svg"},
        {"001_Color_ff00aa_2.svg", "001_Color_ff00aa_2_2.svg"},
        {"001_COLOR_FF00AA.SVG", "001_COLOR_FF00AA_3.SVG"},
        {"001_Color_00ff00.svg", "001_Color_00ff00.svg"},
        {"Readme.txt", "Readme.txt"},
        {"README.TXT", "README_2.TXT"},
        {"Readme.txt", "Readme_3.txt"},
        {"NoDot", "NoDot"},
        {"nodot", "nodot_2"},
        {"a.b.txt", "a.b.txt"},
        {"A.B.txt", "A.B_2.txt"},
    };
    for (const auto& [given, kept] : given_and_kept) EXPECT_EQ(names.distinct(given), kept) << given;
}

// The number a repeated name gets must not carry it past the archive's name limit, which would
// refuse the whole package: the part before the extension gives way, on a whole UTF-8 character.
TEST(StoredZip, RepeatedNamesAtTheLengthLimitStayWithinIt) {
    const std::string e_acute = "\xC3\xA9";           // 2 bytes
    const std::string euro = "\xE2\x82\xAC";          // 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";      // 4 bytes
    const auto a = [](std::size_t n) { return std::string(n, 'a'); };
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> kept;  // the second, third, ... time the name is given
    };
    // With a limit of 180, ".svg" and "_2" leave 174 bytes for the stem, and "_10" leaves 173. A
    // character that straddles the cut is dropped whole: 173 letters plus a 2-byte character
    // become 173 letters, one byte under the limit. A name already over the limit gets its number
    // without being shortened.
    const Case cases[] = {
        {"180 bytes", a(176) + ".svg", {a(174) + "_2.svg", a(174) + "_3.svg"}},
        {"179 bytes", a(175) + ".svg", {a(174) + "_2.svg"}},
        {"178 bytes: the number just fits", a(174) + ".svg", {a(174) + "_2.svg"}},
        {"two-digit numbers take one byte more", a(176) + ".svg",
         {a(174) + "_2.svg", a(174) + "_3.svg", a(174) + "_4.svg", a(174) + "_5.svg", a(174) + "_6.svg",
          a(174) + "_7.svg", a(174) + "_8.svg", a(174) + "_9.svg", a(173) + "_10.svg"}},
        {"no extension", a(180), {a(178) + "_2"}},
        {"a dot in the stem stays", "b." + a(173) + ".txt", {"b." + a(172) + "_2.txt"}},
        {"2-byte character across the cut", a(173) + e_acute + ".svg", {a(173) + "_2.svg"}},
        {"2-byte character before the cut", a(172) + e_acute + "a.svg", {a(172) + e_acute + "_2.svg"}},
        {"3-byte character across the cut", a(172) + euro + ".svg", {a(172) + "_2.svg"}},
        {"4-byte character across the cut", a(171) + clef + "a.svg", {a(171) + "_2.svg"}},
        {"over the limit already: left as it is", a(177) + ".svg", {a(177) + "_2.svg"}},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so numbering starts again at 2.
        PackageMemberNames names;
        ASSERT_EQ(names.distinct(c.name), c.name) << c.what;
        for (const std::string& kept : c.kept) {
            const std::string got = names.distinct(c.name);
            EXPECT_EQ(got, kept) << c.what;
            EXPECT_FALSE(find_utf8_fault(got)) << c.what;
        }
    }

    // A shortened name that is already taken moves on to the next number.
    PackageMemberNames names;
    EXPECT_EQ(names.distinct(a(174) + "_2.svg"), a(174) + "_2.svg");
    EXPECT_EQ(names.distinct(a(176) + ".svg"), a(176) + ".svg");
    // Shortening gives the "_2" name claimed two lines up, which differs only in the case of its
    // extension, so the number moves on to 3.
    EXPECT_EQ(names.distinct(a(176) + ".SVG"), a(174) + "_3.SVG");

    // The archive takes both members of a package whose names differ only in case at the limit.
    PackageMemberNames package;
    const std::string first = package.distinct("Tile_" + a(171) + ".txt");
    // Both names are 5 + 171 + 4 = 180 bytes, so the second must lose two letters to make room for
    // "_2".
    const std::string second = package.distinct("TILE_" + a(171) + ".txt");
    EXPECT_TRUE(zip({{first, "one"}, {second, "two"}})) << second;
}

TEST(StoredZip, CancelBeforeMembersAndAtTheEnd) {
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(zip({{"a.txt", "abc"}}, cancel)), "Native tile export cancelled");
    // With no members, a check made only for each member would never run, so the flag must also be
    // tested outside that loop.
    EXPECT_EQ(reason(zip({}, cancel)), "Native tile export cancelled");
}

TEST(StoredZip, ReadsBackThroughLibarchive) {
    // The 70000 bytes exceed 65535, so the size needs more than the low half of its 32-bit field.
    // The empty member covers a size and CRC of zero.
    const std::vector<PackageMember> members = {
        {"Readme.txt", "hello\n"}, {"empty.bin", ""}, {"card.svg", kCard}, {"data_1.bin", std::string(70000, '\x7F')}};
    auto out = zip(members);
    ASSERT_TRUE(out) << reason(out);

    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    // libarchive reads from this buffer in place, so the archive string must stay alive and
    // unchanged until the reader is freed.
    ASSERT_EQ(archive_read_open_memory(reader, out->data(), out->size()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    std::size_t i = 0;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        ASSERT_LT(i, members.size());
        const std::string expected = members[i].name == "card.svg" ? kCardPoints : members[i].bytes;
        EXPECT_EQ(archive_entry_pathname(entry), members[i].name);
        EXPECT_EQ(archive_entry_size(entry), static_cast<la_int64_t>(expected.size()));
        std::string content(expected.size(), '\0');
        const la_ssize_t got = archive_read_data(reader, content.data(), content.size());
        EXPECT_EQ(got, static_cast<la_ssize_t>(expected.size())) << archive_error_string(reader);
        EXPECT_EQ(content, expected);
        ++i;
    }
    // The loop ends on any status other than ARCHIVE_OK, an error included, so this count is what
    // shows that every member was reached.
    EXPECT_EQ(i, members.size());
    archive_read_free(reader);

    // CRCs and the zero time and date fields, walked through the central directory.
    const std::size_t end = out->size() - 22;
    const auto u16 = [&](std::size_t at) {
        // The cast through unsigned char stops bytes of 0x80 and above from being sign-extended
        // into the upper bits.
        return static_cast<std::uint32_t>(static_cast<unsigned char>((*out)[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>((*out)[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Offset 16 of the end record holds the start of the central directory.
    std::size_t at = u32(end + 16);
    for (const PackageMember& member : members) {
        const std::string expected = member.name == "card.svg" ? kCardPoints : member.bytes;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(expected.data()), static_cast<uInt>(expected.size())));
        // An assertion, since the offsets read below mean nothing if this is not a central header.
        ASSERT_EQ(u32(at), 0x02014B50u);
        EXPECT_EQ(u16(at + 12), 0u);
        EXPECT_EQ(u16(at + 14), 0u);
        EXPECT_EQ(u32(at + 16), crc) << member.name;
        const std::size_t local = u32(at + 42);
        EXPECT_EQ(u32(local), 0x04034B50u);
        EXPECT_EQ(u16(local + 10), 0u);
        EXPECT_EQ(u16(local + 12), 0u);
        EXPECT_EQ(u32(local + 14), crc) << member.name;
        // Steps over the fixed 46 bytes and the name, whose length is at offset 28. Extra field
        // and comment are taken to be empty; if either were not, the next signature check or the
        // final comparison with the end record would fail.
        at += 46 + u16(at + 28);
    }
    EXPECT_EQ(at, end);
}

}  // namespace
}  // namespace corv
