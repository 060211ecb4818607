/*
 * Feeds literal manifest replies to read_update_manifest and literal timestamps to
 * parse_published_at, without a network or a file. A read can end in three ways: an error, a
 * success that holds nothing because no newer release is offered, or a success that holds the
 * release. The tests therefore check the outer and the inner value separately. The manifest helper
 * builds the body that most cases vary by version and by extra fields.
 */
#include "updates/update_manifest.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(UpdateManifest, PublicationTimeKeepsItsOffset) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T09:05:07.25+01:00", "2025-03-01 9:05:07.25 +01:00:00"},
        {"2025-01-02T03:04:05Z", "2025-01-02 3:04:05.0 +00:00:00"},
        {"2024-02-29T23:59:59.000000001-05:30", "2024-02-29 23:59:59.000000001 -05:30:00"},
        {"2025-12-31T10:00:00.005Z", "2025-12-31 10:00:00.005 +00:00:00"},
    };
    // The time is written back in its own offset, not moved to UTC: 09:05 at +01:00 stays 9:05.
    // The hour loses its leading zero, and whole seconds end in .0.
    for (const auto& [text, written] : cases) {
        const auto at = parse_published_at(text);
        ASSERT_TRUE(at) << text;
        EXPECT_EQ(format_published_at(*at), written);
    }
    // 2025 is no leap year, so its 29 February fails where the 2024 one above passes. Ten fraction
    // digits fail where nine pass, and an offset needs its colon.
    for (const char* bad : {"2025-02-29T00:00:00Z", "2025-03-01 09:05:07Z", "2025-03-01T24:00:00Z",
                            "2025-03-01T09:05:07", "2025-03-01T09:05:07.Z", "2025-03-01T09:05:07.1234567890Z",
                            "2025-03-01T09:05:07+0100", "2025-3-01T09:05:07Z"}) {
        EXPECT_FALSE(parse_published_at(bad)) << bad;
    }
}

// The extra text is pasted in as raw JSON between two fields, so a non-empty one must end with its
// own comma.
std::string manifest(const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(",)" + extra +
           R"("platforms":{"linux-x86_64":{"url":"https://updates.test/generator/a.bin","signature":"c2ln"}}})";
}

TEST(UpdateManifest, NewerReleasesOnly) {
    auto none = read_update_manifest(204, "", "linux-x86_64", "1.0.17");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto full = read_update_manifest(200, manifest("1.0.18", R"("notes":"Fixes","pub_date":"2025-01-02T03:04:05Z",)"),
                                     "linux-x86_64", "1.0.17");
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->version, "1.0.18");
    EXPECT_EQ((*full)->notes, "Fixes");
    EXPECT_EQ((*full)->url, "https://updates.test/generator/a.bin");
    EXPECT_EQ((*full)->signature, "c2ln");
    ASSERT_TRUE((*full)->published_at);

    auto bare = read_update_manifest(200, manifest("1.0.18", R"("notes":null,"pub_date":null,)"), "linux-x86_64", "1.0.17");
    ASSERT_TRUE(bare && *bare);
    EXPECT_FALSE((*bare)->notes);
    EXPECT_FALSE((*bare)->published_at);

    auto top_level = read_update_manifest(
        200, R"({"version":"1.0.18","url":"https://updates.test/generator/b.bin","signature":"s"})", "linux-x86_64",
        "1.0.17");
    ASSERT_TRUE(top_level && *top_level);
    EXPECT_EQ((*top_level)->url, "https://updates.test/generator/b.bin");

    // Build text does not count in the comparison, so 1.0.17+build.5 is not newer than 1.0.17.
    for (const char* version : {"1.0.17", "1.0.16", "1.0.17+build.5"}) {
        auto same = read_update_manifest(200, manifest(version), "linux-x86_64", "1.0.17");
        ASSERT_TRUE(same) << version;
        EXPECT_FALSE(*same) << version;
    }
    auto pre = read_update_manifest(200, manifest("1.0.18-beta.1"), "linux-x86_64", "1.0.17");
    ASSERT_TRUE(pre && *pre);
}

TEST(UpdateManifest, UnreadableRepliesAreOfTheOtherClass) {
    // In the last case the notes alone fill kManifestBodyLimit, so the JSON around them takes the
    // body past it.
    const std::pair<long, std::string> cases[] = {
        {302, ""},
        {500, manifest("1.0.18")},
        {200, "not json"},
        {200, "[]"},
        {200, manifest("v1.0.18")},
        {200, R"({"version":"1.0.18","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})"},
        {200, R"({"version":"1.0.18","platforms":{"linux-x86_64":{"url":"u"}}})"},
        {200, R"({"version":"1.0.18","platforms":[],"url":"u","signature":"s"})"},
        {200, manifest("1.0.18", R"("pub_date":"yesterday",)")},
        {200, manifest("1.0.18", R"("notes":7,)")},
        {200, manifest("1.0.18", std::string(R"("notes":")") + std::string(kManifestBodyLimit, 'x') + "\",")},
    };
    for (const auto& [status, body] : cases) {
        auto read = read_update_manifest(status, body, "linux-x86_64", "1.0.17");
        ASSERT_FALSE(read) << status << " " << body.substr(0, 80);
        EXPECT_EQ(read.error().kind, UpdaterFailureClass::other);
    }
}

}  // namespace
}  // namespace corv
