// The resource package's pins: the path rule, the manifest checks and the strict manifest reader,
// and the compiled-in values made from the one pins file.

#include "portrait/package_pins.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corv {
namespace {

// Of the right length and made of lower-case hex digits, so the digest check accepts it. These
// tests open no package files to compare it with.
const std::string kZeroDigest(64, '0');

// File i has 10 + i bytes, so the default three are 10, 11 and 12. The distinct sizes let the
// reader test find the first file's entry by its "bytes": 10 text.
Pins sample_pins(std::size_t files = 3) {
    Pins pins{1, std::string(kCurrentPackageId), true, {}};
    for (std::size_t i = 0; i < files; ++i) {
        pins.files.push_back({"NOTICES/file" + std::to_string(i) + ".txt", 10 + i, kZeroDigest});
    }
    return pins;
}

TEST(PackagePins, PathRule) {
    struct Case {
        std::string path;
        bool allowed;
    };
    // Letter case counts, "." and ".." are refused as folder names, and something must follow the
    // top folder. "NOTICES/" is 8 bytes, so 171 more make 179, which is allowed, and 172 make 180,
    // which is not.
    const Case cases[] = {
        {"MI02_Assets/onnxruntime.dll", true},
        {"NOTICES/G259/OPENCV_COPYRIGHT.txt", true},
        {"NOTICES/a-b_c.d", true},
        {"MI02_Assets/../x", false},
        {"MI02_Assets/./x", false},
        {"MI02_Assets//x", false},
        {"MI02_Assets/", false},
        {"MI02_Assets\\x", false},
        {"other/x", false},
        {"/MI02_Assets/x", false},
        {"mi02_assets/x", false},
        {"NOTICES/caf\xC3\xA9.txt", false},
        {"NOTICES/a b", false},
        {"NOTICES/" + std::string(171, 'a'), true},  // 179 bytes
        {"NOTICES/" + std::string(172, 'a'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_allowed_package_path(c.path), c.allowed) << c.path;
}

TEST(PackagePins, ManifestChecks) {
    struct Case {
        const char* name;
        std::function<void(Pins&)> spoil;
    };
    // Each row spoils a manifest that is otherwise valid. In the last one two sizes of 2^63 wrap a
    // 64-bit sum to 0, and the third file brings it to 12, so a plain sum compared with the limit
    // would let it through.
    const Case cases[] = {
        {"schema 2", [](Pins& p) { p.schema = 2; }},
        {"unknown id", [](Pins& p) { p.package_id = "p06-p12-mi02-v4"; }},
        {"not private", [](Pins& p) { p.private_only = false; }},
        {"no files", [](Pins& p) { p.files.clear(); }},
        {"33 files", [](Pins& p) { p = sample_pins(33); }},
        {"bytes 0", [](Pins& p) { p.files[1].bytes = 0; }},
        {"repeated path", [](Pins& p) { p.files[2].path = p.files[0].path; }},
        {"upper-case digest", [](Pins& p) { p.files[0].sha256[5] = 'A'; }},
        {"short digest", [](Pins& p) { p.files[0].sha256.pop_back(); }},
        {"path outside", [](Pins& p) { p.files[0].path = "other/x"; }},
        {"total 330,000,001", [](Pins& p) {
             // 329,999,979 + 11 + 11 = 330,000,001, one byte over the largest total accepted.
             p.files[0].bytes = 330'000'000 - 10 - 11;
             p.files[1].bytes = 11;
             p.files[2].bytes = 11;
         }},
        {"total overflows", [](Pins& p) { p.files[0].bytes = p.files[1].bytes = 0x8000'0000'0000'0000ULL; }},
    };
    // The unspoiled samples must pass first, or the refusals below would prove nothing. 32 files
    // is the most allowed, as the row with 33 is refused.
    ASSERT_TRUE(validate_pins(sample_pins()).has_value());
    ASSERT_TRUE(validate_pins(sample_pins(32)).has_value());
    Pins full = sample_pins();
    // 329,999,977 + 11 + 12 makes exactly the limit.
    full.files[0].bytes = 330'000'000 - 11 - 12;
    EXPECT_TRUE(validate_pins(full).has_value()) << "a total of exactly 330,000,000";
    for (const Case& c : cases) {
        Pins pins = sample_pins();
        c.spoil(pins);
        const auto checked = validate_pins(pins);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error(), kPackageRefusedText) << c.name;
    }
}

TEST(PackagePins, ReaderIsStrict) {
    // The text to be spoiled comes from the writer, so the patterns below depend on its spacing
    // and key order.
    const std::string good = write_pins_text(sample_pins());
    const auto read = read_pins_text(good);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(write_pins_text(*read), good);

    // Changes the first match only, in a copy. If the writer's layout moves on and a pattern is no
    // longer found, the expectation reports it and replace() throws, so an unspoiled text cannot
    // slip into the table.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Repeated keys are refused even when both values agree, and so are unknown and missing ones,
    // in the manifest and in a file's entry alike. 4294967296 is 2^32, one more than 32 unsigned
    // bits hold.
    const std::string refused[] = {
        "",
        "[]",
        good + "x",
        good.substr(0, good.size() - 5),
        replace("\"schema\": 1", "\"schema\": \"1\""),
        replace("\"schema\": 1", "\"schema\": -1"),
        replace("\"schema\": 1", "\"schema\": 4294967296"),
        replace("\"schema\": 1,", "\"schema\": 1, \"schema\": 1,"),
        replace("\"schema\": 1,", "\"schema\": 1, \"extra\": 0,"),
        replace("\"schema\": 1,", ""),
        replace("\"privateOnly\": true", "\"privateOnly\": 1"),
        replace("\"bytes\": 10", "\"bytes\": 10.5"),
        replace("\"bytes\": 10,", "\"bytes\": 10, \"bytes\": 10,"),
        replace("\"bytes\": 10,", "\"bytes\": 10, \"mode\": 420,"),
        replace("\"bytes\": 10,", ""),
        replace("\"path\": \"NOTICES/file0.txt\"", "\"path\": 7"),
        replace("\"files\": [", "\"files\": {"),
    };
    for (const std::string& text : refused) {
        const auto result = read_pins_text(text);
        ASSERT_FALSE(result.has_value()) << text;
        // A text that cannot be read has its own error, apart from the kPackageRefusedText that
        // validate_pins gives.
        EXPECT_EQ(result.error(), kResourceConfigurationUnavailableText);
    }
}

TEST(PackagePins, CompiledPinsComeFromOneSource) {
    for (const std::string_view text : {kCurrentManifestText, kEarlierManifestText}) {
        const auto read = read_pins_text(text);
        ASSERT_TRUE(read.has_value()) << read.error();
        // The embedded text must equal the writer's output byte for byte, so even a change of
        // spacing in either one fails here.
        EXPECT_EQ(write_pins_text(*read), text) << "the embedded layout";
    }
    const auto pins = compiled_portrait_pins();
    ASSERT_TRUE(pins.has_value()) << pins.error();
    EXPECT_EQ(pins->current.package_id, kCurrentPackageId);
    EXPECT_EQ(pins->current.files.size(), 30U);
    EXPECT_EQ(pins->earlier.package_id, kEarlierPackageId);
    EXPECT_EQ(pins->earlier.files.size(), 15U);
    // The earlier package's paths are the first 15 of the current one, in the same order. Sizes
    // and digests are not compared and may differ.
    for (std::size_t i = 0; i < pins->earlier.files.size(); ++i) {
        EXPECT_EQ(pins->earlier.files[i].path, pins->current.files[i].path) << i;
    }
    EXPECT_EQ(pins->package_sha256.size(), 64U);

    // The engine's runtime digests are the current manifest's MI02_Assets entries.
    for (const RuntimeFilePin& runtime : kRuntimeFilePins) {
        const std::string path = "MI02_Assets/" + std::string(runtime.file_name);
        const Pin* pinned = nullptr;
        // Keeps the last match and stays null when there is none, which the assertion catches
        // before the pointer is used.
        for (const Pin& pin : pins->current.files) pinned = pin.path == path ? &pin : pinned;
        ASSERT_NE(pinned, nullptr) << path;
        EXPECT_EQ(runtime.sha256, pinned->sha256) << path;
        // size_bound is an upper limit and not the exact size, so a pinned file may be smaller.
        EXPECT_LE(pinned->bytes, runtime.size_bound) << path;
    }
    // These fix positions in the table, so reordering kRuntimeFilePins fails here even with every
    // digest right.
    EXPECT_EQ(kRuntimeFilePins[1].file_name, "onnxruntime.dll");
    EXPECT_EQ(kRuntimeFilePins[6].file_name, "onnxruntime_providers_shared.dll");
    EXPECT_EQ(kRuntimeFilePins[6].size_bound, 10'000'000U);
}

}  // namespace
}  // namespace corv
