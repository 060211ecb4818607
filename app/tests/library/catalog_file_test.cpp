/*
 * Pins the exact text of the library catalog and the rules by which it is read back. The encoding
 * tests build catalog values, write them in the compact layout, which the checksum is taken over,
 * and in the indented layout of a whole envelope, and compare the result with literal strings. The
 * reading tests pass edited or hand-written JSON to read_library_item and parse_catalog_bytes and
 * compare the value or the error sentence. envelope_of supplies the checksum that belongs to the
 * data, so a later mismatch comes from a test's own edit. The last test has Python compute the
 * same checksum independently.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "library/catalog_file.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

// Builds an envelope whose checksum fits its data. The data must be encodable: value() throws on a
// failed checksum, so tests of refused data call catalog_data_checksum directly instead.
CatalogEnvelope envelope_of(CatalogData data, std::uint64_t revision = 3) {
    CatalogEnvelope envelope;
    envelope.catalog_revision = revision;
    envelope.updated_at = 1'765'000'000'000;
    // Taken before the move below. Afterwards data is in a moved-from state, and the checksum
    // would describe whatever is left in it rather than the catalog in the envelope.
    envelope.checksum_sha256 = catalog_data_checksum(data).value();
    envelope.data = std::move(data);
    return envelope;
}

std::string encoded(const CatalogEnvelope& envelope) { return encode_catalog_envelope(envelope).value(); }

// The content "{}" gives the item 2 bytes and the digest the golden text repeats. The
// description's values stand in written order: width, height, stones, visible stones, colors,
// mixed sizes, has text, has effects, format, extension. 254.0 and 0.1 show a whole number keeping
// its ".0" and a fraction staying short.
LibraryItem project_item() {
    LibraryItem item = sample_item("prj-00000000000000aa", "{}");
    item.project_meta = ProjectMeta{254.0, 0.1, 12, 10, 2, false, true, false, "qms70", "qms70"};
    return item;
}

// A literal comparison on purpose: the checksum is the SHA-256 of the compact data text, so a
// change of a single space or of the member order there would make catalogs already on disk fail
// verification. The indented text uses two spaces a level, keeps empty arrays on one line and ends
// without a newline.
TEST(CatalogEncoding, NewLibraryGoldenTexts) {
    const CatalogEnvelope fresh = envelope_of({}, 0);
    std::string data_text;
    ASSERT_TRUE(write_catalog_data_compact(data_text, fresh.data));
    EXPECT_EQ(data_text, R"({"items":[],"trash":[]})");
    EXPECT_EQ(fresh.checksum_sha256, sha256_hex(R"({"items":[],"trash":[]})"));
    EXPECT_EQ(encoded(fresh), "{\n"
                              "  \"schemaVersion\": 1,\n"
                              "  \"catalogRevision\": 0,\n"
                              "  \"updatedAt\": 1765000000000,\n"
                              "  \"checksumSha256\": \"" + fresh.checksum_sha256 + "\",\n"
                              "  \"data\": {\n"
                              "    \"items\": [],\n"
                              "    \"trash\": []\n"
                              "  }\n"
                              "}");
    const CatalogEnvelope made = fresh_catalog_envelope();
    EXPECT_EQ(made.catalog_revision, 0u);
    EXPECT_EQ(made.checksum_sha256, fresh.checksum_sha256);
}

// Holds one item of each kind, so both descriptions are written and each item also shows that the
// description it lacks is left out rather than written as null.
TEST(CatalogEncoding, ItemsAndTrashInBothLayouts) {
    LibraryItem art = sample_item("art-00000000000000bb", "png");
    art.kind = "artwork";
    art.mime = "image/png";
    art.favorite = true;
    // Times are signed: a moment before the epoch must be written with its minus sign and survive
    // the parse at the end.
    art.created_at = -5;
    art.artwork_meta = ArtworkMeta{640, 480, "image/png", true};
    CatalogData data;
    data.items.push_back(art);
    data.trash.push_back(TrashItem{42, project_item()});
    std::string compact;
    ASSERT_TRUE(write_catalog_data_compact(compact, data));
    const std::string art_text =
        R"({"id":"art-00000000000000bb","kind":"artwork","origin":"personal","name":"Sample","filename":"sample.qms70",)"
        R"("folder":"","favorite":true,"createdAt":-5,"modifiedAt":1700000000001,"itemRevision":1,"sha256":")" +
        art.sha256 + R"(","bytes":3,"mime":"image/png","artworkMeta":{"width":640,"height":480,"mime":"image/png",)"
                     R"("hasTransparency":true}})";
    const std::string project_text =
        R"({"id":"prj-00000000000000aa","kind":"project","origin":"personal","name":"Sample","filename":"sample.qms70",)"
        R"("folder":"","favorite":false,"createdAt":1700000000000,"modifiedAt":1700000000001,"itemRevision":1,"sha256":")" +
        sha256_hex("{}") + R"(","bytes":2,"mime":"application/json","projectMeta":{"widthMm":254.0,"heightMm":0.1,)"
                           R"("stones":12,"visibleStones":10,"colors":2,"mixedSizes":false,"hasText":true,)"
                           R"("hasEffects":false,"format":"qms70","extension":"qms70"}})";
    EXPECT_EQ(compact, R"({"items":[)" + art_text + R"(],"trash":[{"deletedAt":42,"item":)" + project_text + "}]}");

    std::string item_only;
    // An item written alone is the same text, byte for byte, as the item inside the catalog's
    // array. Other tests rely on this when they join item texts into a catalog by hand.
    ASSERT_TRUE(write_library_item_compact(item_only, art));
    EXPECT_EQ(item_only, art_text);

    // The searched pieces check the depth of indentation: "trash" sits two levels down at 4
    // spaces, its entry at 6, the entry's members at 8 and the nested item's members at 10.
    const std::string pretty = encoded(envelope_of(data));
    EXPECT_NE(pretty.find("\n    \"trash\": [\n      {\n        \"deletedAt\": 42,\n        \"item\": {\n"
                          "          \"id\": \"prj-00000000000000aa\",\n"),
              std::string::npos)
        << pretty;
    EXPECT_NE(pretty.find("\n          \"projectMeta\": {\n            \"widthMm\": 254.0,\n"), std::string::npos);
    EXPECT_NE(pretty.find("\"hasTransparency\": true\n        }\n      }\n    ],\n"), std::string::npos) << pretty;
    EXPECT_FALSE(pretty.ends_with("\n"));
    auto back = parse_catalog_bytes(pretty);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->envelope.data, data);
}

TEST(CatalogEncoding, TextEscapes) {
    LibraryItem item = sample_item("prj-1", "x");
    item.name = "a\"b\\c\b\t\n\f\r\x1f/\x7f\xc3\xa9\xf0\x9f\x92\x8e";
    std::string text;
    ASSERT_TRUE(write_library_item_compact(text, item));
    EXPECT_NE(text.find(R"("name":"a\"b\\c\b\t\n\f\r\u001f/)" "\x7f\xc3\xa9\xf0\x9f\x92\x8e\""), std::string::npos)
        << text;
    // The byte 0xff cannot occur in UTF-8. The writer reports this by returning false, and the two
    // callers below each turn that into their own sentence instead of giving out partial text.
    item.name = "\xff";
    std::string refused;
    EXPECT_FALSE(write_library_item_compact(refused, item));
    CatalogData data;
    data.items.push_back(item);
    EXPECT_EQ(catalog_data_checksum(data).error(), "Failed to serialize library catalog");
    EXPECT_EQ(encode_catalog_envelope(CatalogEnvelope{1, 1, 0, "", data}).error(), "Cannot encode library catalog");
}

// Covers both sides of the switch between plain and exponent form: 0.00001 stays plain while
// 1.5e-7 does not, and 9999999999999998.0 stays plain while 1e16 does not. A whole number in plain
// form gets ".0"; in exponent form it does not.
TEST(CatalogEncoding, DimensionForms) {
    const std::pair<double, const char*> cases[] = {
        {254.0, "254.0"}, {254.5, "254.5"}, {0.1, "0.1"},      {0.0, "0.0"},     {0.00001, "0.00001"},
        {1e16, "1e16"},   {1.5e-7, "1.5e-7"}, {2.5e20, "2.5e20"}, {-3.25, "-3.25"}, {9999999999999998.0, "9999999999999998.0"},
    };
    for (const auto& [width, text] : cases) {
        LibraryItem item = project_item();
        item.project_meta->width_mm = width;
        std::string out;
        ASSERT_TRUE(write_library_item_compact(out, item));
        // The comma in the searched text marks the end of the number, so a longer form such as
        // 254.50 cannot pass for 254.5.
        EXPECT_NE(out.find(std::string("\"widthMm\":") + text + ","), std::string::npos) << width << " " << out;
        // The written text reads back to the same value, so the checksum survives a round trip.
        CatalogData data;
        data.items.push_back(item);
        auto back = parse_catalog_bytes(encoded(envelope_of(data)));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->envelope.data.items.at(0).project_meta->width_mm, width);
    }
    LibraryItem infinite = project_item();
    // JSON has no spelling for infinity, so the item is refused when written instead of leaving a
    // file that cannot be read back.
    infinite.project_meta->height_mm = std::numeric_limits<double>::infinity();
    std::string out;
    EXPECT_FALSE(write_library_item_compact(out, infinite)) << "a dimension no reader takes back is refused";
}

// The compact text of one item with `meta_member` (raw JSON) added as its last member.
std::string item_with_meta(const std::string& meta_member) {
    std::string item_text;
    write_library_item_compact(item_text, sample_item("prj-1", "x"));
    // The compact text ends with the item's closing brace, so inserting at size() - 1 lands just
    // inside it. The leading comma is right because an item already has members before that point.
    if (!meta_member.empty()) item_text.insert(item_text.size() - 1, "," + meta_member);
    return item_text;
}

// A description may be absent or null, an object in any member order, or an array of its values in
// written order. The object form tolerates repeated and unknown members but none missing; the
// array form must have exactly ten values.
TEST(CatalogReading, DescriptionsAndMemberRules) {
    const ProjectMeta meta{254.0, 100.5, 3, 2, 1, true, false, true, "qms70a", "qms70a"};
    // The members stand in the reverse of the written order, and the width is the integer 254
    // where the writer would put 254.0. Both must read as the same description as meta.
    const std::string meta_object = R"({"extension":"qms70a","format":"qms70a","hasEffects":true,"hasText":false,)"
                                    R"("mixedSizes":true,"colors":1,"visibleStones":2,"stones":3,"heightMm":100.5,"widthMm":254})";
    struct Case {
        const char* what;
        std::string member;  // appended to the item, empty for none
        bool readable;
        std::optional<ProjectMeta> meta;
    };
    // substr(1) drops the opening brace so that another member can be put in front. In the
    // repeated-member case the text then names widthMm as 1 first and as 254 last, and 254 is what
    // must be read.
    const Case cases[] = {
        {"absent", "", true, std::nullopt},
        {"null", R"("projectMeta":null)", true, std::nullopt},
        {"members in another order, an integer width", R"("projectMeta":)" + meta_object, true, meta},
        {"an array of its values",
         R"("projectMeta":[254.0,100.5,3,2,1,true,false,true,"qms70a","qms70a"])", true, meta},
        {"a member named twice takes the last",
         R"("projectMeta":{"widthMm":1,)" + meta_object.substr(1), true, meta},
        {"an unknown member is ignored",
         R"("projectMeta":{"later":[1,2],)" + meta_object.substr(1), true, meta},
        {"a member missing", R"("projectMeta":{"widthMm":1})", false, std::nullopt},
        {"an array one value short", R"("projectMeta":[254.0,100.5,3,2,1,true,false,true,"qms70a"])", false, std::nullopt},
        {"an array one value long",
         R"("projectMeta":[254.0,100.5,3,2,1,true,false,true,"qms70a","qms70a",1])", false, std::nullopt},
        {"a negative count", R"("projectMeta":[254.0,100.5,-3,2,1,true,false,true,"qms70a","qms70a"])", false, std::nullopt},
        {"a text width", R"("projectMeta":["254",100.5,3,2,1,true,false,true,"qms70a","qms70a"])", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The JSON itself must parse in each case, so a refusal can only come from
        // read_library_item and its rules for members.
        auto value = read_json(item_with_meta(c.member));
        ASSERT_TRUE(value.has_value());
        auto item = read_library_item(*value);
        ASSERT_EQ(item.has_value(), c.readable);
        if (item) {
            EXPECT_EQ(item->project_meta, c.meta);
        }
    }
    // An absent description is left out when written, a null one too.
    auto from_null = read_library_item(*read_json(item_with_meta(R"("projectMeta":null,"artworkMeta":null)")));
    ASSERT_TRUE(from_null.has_value());
    std::string text;
    write_library_item_compact(text, *from_null);
    EXPECT_EQ(text.find("Meta"), std::string::npos) << text;
}

// Integer members take integer literals only: 1.0 and 1e2 are refused although they are whole. The
// limits show the widths: itemRevision accepts 18446744073709551615, the greatest unsigned 64-bit
// value, while createdAt accepts -9223372036854775808 but not 9223372036854775808, one past the
// signed range. The kind may be any text.
TEST(CatalogReading, ItemMemberTypes) {
    std::string base;
    write_library_item_compact(base, sample_item("prj-1", "x"));
    // Each case replaces one member's value text.
    struct Case {
        const char* member;
        const char* value;
        bool readable;
    };
    const Case cases[] = {
        {"itemRevision", "-1", false},       {"itemRevision", "1.0", false},  {"itemRevision", "18446744073709551615", true},
        {"bytes", "1e2", false},             {"createdAt", "-9223372036854775808", true},
        {"createdAt", "9223372036854775808", false},                         {"createdAt", "1.5", false},
        {"favorite", "0", false},            {"name", "null", false},         {"kind", "\"something else\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + "=" + c.value);
        const std::string key = std::string("\"") + c.member + "\":";
        std::string text = base;
        const std::size_t at = text.find(key) + key.size();
        // Finds the end of the old value. For a quoted value the search starts at its closing
        // quote, so a comma or brace inside the text does not end it early; for a number or
        // boolean it starts at the value itself. Escaped quotes are not handled, and the sample
        // item has none in these members.
        const std::size_t end = text.find_first_of(",}", text[at] == '"' ? text.find('"', at + 1) : at);
        text.replace(at, end - at, c.value);
        auto value = read_json(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_EQ(read_library_item(*value).has_value(), c.readable) << text;
    }
}

// An unsigned integer 1 selects the current form, a greater one is refused by number, and 0, a
// missing member or any other kind of value goes to the legacy form. That form needs an "items"
// array at the top level, so a current-form body under "1" or 1.0 is unrecognized.
TEST(CatalogReading, SchemaVersionSelectsTheForm) {
    const CatalogEnvelope valid = envelope_of({}, 7);
    // The revision and time are written freely beside the checksum of empty data, because the
    // checksum covers only the "data" member. The piece has no outer braces and no schemaVersion,
    // so each case can put its own in front.
    const std::string body = R"("catalogRevision":7,"updatedAt":1,"checksumSha256":")" + valid.checksum_sha256 +
                             R"(","data":{"items":[],"trash":[]})";
    struct Case {
        std::string text;
        std::string failure;  // empty: parses
        bool migrated;
    };
    // Also fixes which complaint wins. Text that is not one complete JSON value is corrupt, which
    // includes trailing characters and a byte order mark; a complete value that is not an object
    // with a known form is unrecognized; a known form with bad members gets the message of that
    // form.
    const Case cases[] = {
        {"{\"schemaVersion\":1," + body + "}", "", false},
        {"{\"schemaVersion\":2," + body + "}", "Library catalog schema v2 is newer than this Corvenstead version", false},
        {"{\"schemaVersion\":4294967296," + body + "}",
         "Library catalog schema v4294967296 is newer than this Corvenstead version", false},
        // Not an integer literal: the legacy branch, which needs `items`.
        {"{\"schemaVersion\":1.0," + body + "}", "Unrecognized library catalog structure", false},
        {"{\"schemaVersion\":1e0," + body + "}", "Unrecognized library catalog structure", false},
        {"{\"schemaVersion\":-1," + body + "}", "Unrecognized library catalog structure", false},
        {"{\"schemaVersion\":\"1\"," + body + "}", "Unrecognized library catalog structure", false},
        {"{\"schemaVersion\":18446744073709551616," + body + "}", "Unrecognized library catalog structure", false},
        {"{\"schemaVersion\":0,\"items\":[]}", "", true},
        {"{\"schemaVersion\":\"1\",\"items\":[],\"trash\":[{\"x\":1}]}", "", true},
        {"{\"items\":{}}", "Invalid legacy catalog items", false},
        {"{\"items\":[{\"id\":\"x\"}]}", "Invalid legacy catalog items", false},
        {"{\"schemaVersion\":1,\"catalogRevision\":-7}", "Malformed catalog v1 envelope", false},
        {"{\"schemaVersion\":1," + body.substr(0, body.find(",\"data\"")) + "}", "Malformed catalog v1 envelope", false},
        {"{\"schemaVersion\":1,\"checksumSha256\":\"" + std::string(64, '0') + "\"," + body.substr(body.find("\"catalogRevision\"")) + "}",
         "", false},  // the last checksum named wins
        {"{}", "Unrecognized library catalog structure", false},
        {"[]", "Unrecognized library catalog structure", false},
        {" [\"\",{\"items\":[]}] ", "Unrecognized library catalog structure", false},
        {"\"items\"", "Unrecognized library catalog structure", false},
        {"[\"\",", "Corrupt catalog JSON", false},
        {"[1]]", "Corrupt catalog JSON", false},
        {"{\"schemaVersion\":1", "Corrupt catalog JSON", false},
        {"\xef\xbb\xbf{}", "Corrupt catalog JSON", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_catalog_bytes(c.text);
        if (c.failure.empty()) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->migrated, c.migrated);
            // A legacy catalog starts at revision 1 whatever it held, and its trash is dropped:
            // the case with {"x":1} in its trash parses although that is no trash entry.
            if (c.migrated) {
                EXPECT_EQ(parsed->envelope.catalog_revision, 1u);
                EXPECT_TRUE(parsed->envelope.data.trash.empty());
            }
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.failure);
        }
    }
    // The reader's kinds the schema test relies on.
    EXPECT_TRUE(read_json("1")->is_number_unsigned());
    EXPECT_FALSE(read_json("1e0")->is_number_unsigned());
    // 2^64 is one more than an unsigned 64-bit integer can hold, so the reader does not keep it as
    // an integer. That is why the case above ends in the legacy branch and not in the refusal of a
    // newer schema.
    EXPECT_FALSE(read_json("18446744073709551616")->is_number_integer());
}

// The parser checks the data by writing the values it read in the compact form again and hashing
// that. Files that say the same in another layout therefore pass, and a changed value does not.
TEST(CatalogReading, ChecksumFollowsValuesNotLayout) {
    CatalogData data;
    data.items.push_back(project_item());
    data.trash.push_back(TrashItem{7, sample_item("art-1", "y")});
    const std::string text = encoded(envelope_of(data));
    // Members reordered (the reader's objects come back sorted by name), re-indented, escaped anew.
    const auto value = read_json(text).value();
    const std::string reordered = value.dump(3);
    ASSERT_NE(reordered, text);
    auto same = parse_catalog_bytes(reordered);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(same->envelope.data, data);
    std::string escaped = text;
    escaped.replace(escaped.find("\"Sample\""), 8, R"("\u0053ample")");
    EXPECT_TRUE(parse_catalog_bytes(escaped).has_value());

    std::string changed = text;
    // The replaced text is 12 characters long. Only the value changes and the stored checksum
    // stays, so the parse must fail on the checksum and not on the structure.
    changed.replace(changed.find("\"stones\": 12"), 12, "\"stones\": 13");
    EXPECT_EQ(parse_catalog_bytes(changed).error(), "Catalog checksum verification failed");
    std::string upper = text;
    // The searched text is 19 characters long, so at is the first of the 64 hex digits. The stored
    // checksum is compared as text: the same digest in capitals is refused.
    const std::size_t at = upper.find("\"checksumSha256\": \"") + 19;
    for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(parse_catalog_bytes(upper).error(), "Catalog checksum verification failed");
}

// Python's own JSON writer agrees with the checksum text where its number form is the catalog's.
TEST_F(LibraryFolder, ChecksumTextAgreesWithPython) {
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    CatalogData data;
    LibraryItem item = project_item();
    // Mixes what two JSON writers could treat differently: non-ASCII letters, quotes, a backslash,
    // a tab, a control character without a short form, 0x7f, a slash and a character beyond 16
    // bits.
    item.name = "Ünïcode \"quoted\" \\ \t tab \x01 \x7f /slash \xf0\x9f\x92\x8e";
    item.folder = "Folder\nline";
    // 12.25 and 254.0 look alike from both writers. A height of 0.00001 would not: Python writes
    // 1e-05, and the digests would differ although the values agree.
    item.project_meta->height_mm = 12.25;
    data.items.push_back(item);
    data.items.push_back(sample_item("prj-2", "two"));
    data.trash.push_back(TrashItem{-3, sample_item("art-3", "three")});
    const CatalogEnvelope envelope = envelope_of(data);
    write_file(root_ / "catalog.json", encoded(envelope));
    // Python's dictionaries keep the order of the file, so json.dumps repeats the members in the
    // catalog's order. The separators remove its default spaces, and ensure_ascii=False leaves
    // UTF-8 unescaped as the catalog does.
    const std::string script =
        "import hashlib, json, sys\n"
        "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "t = json.dumps(d['data'], separators=(',', ':'), ensure_ascii=False)\n"
        "print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n";
    write_file(root_ / "oracle.py", script);
    const std::string command = "python3 '" + (root_ / "oracle.py").string() + "' '" + (root_ / "catalog.json").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    // The result is kept and the pipe closed before it is asserted, since a failed ASSERT returns
    // from the test at once. The line holds 64 digits and a newline, well within the buffer;
    // substr drops the newline.
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(line).substr(0, 64), envelope.checksum_sha256);
}

}  // namespace
}  // namespace corv::library_test
