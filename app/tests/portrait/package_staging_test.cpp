// Staging a package file: which manifest it is checked against, what the strict reader refuses, and
// that a refused package leaves no staging folder behind.

#include "portrait/package_staging.hpp"

#include "common/test_file_support.hpp"
#include "portrait/package_fixture.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corv {
namespace {

namespace fs = std::filesystem;

class PackageStagingTest : public ::testing::Test {
protected:
    void SetUp() override { test::pin_current_package(pins_, current_package()); }
    std::string current_package() const { return test::gzip_member(test::tar_stream(test::entries_of(pins_.current))); }
    fs::path write(const std::string& bytes) const {
        const fs::path file = dir_ / "package.kvmp";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    }
    int staging_folders() const {
        int count = 0;
        if (!fs::exists(root_)) return 0;
        for (const auto& entry : fs::directory_iterator(root_)) {
            count += entry.path().filename().string().starts_with("portrait-stage-") ? 1 : 0;
        }
        return count;
    }
    test::ScratchTestFolder folder_{"corv-staging"};
    const fs::path dir_ = folder_.path();
    const fs::path root_ = dir_ / "PortraitPackages";
    PortraitPins pins_ = test::small_package_pins();
};

TEST_F(PackageStagingTest, ValidPackagesStageUnderTheirManifest) {
    {
        auto staged = stage_portrait_package(root_, write(current_package()), pins_);
        ASSERT_TRUE(staged.has_value()) << staged.error();
        EXPECT_EQ(staged->pins().package_id, kCurrentPackageId);
        EXPECT_TRUE(staged->folder().filename().string().starts_with("portrait-stage-"));
        EXPECT_EQ(staged->folder().filename().string().size(), std::string("portrait-stage-").size() + 6);
        EXPECT_EQ(staged->folder().parent_path(), root_);
        EXPECT_EQ(staging_folders(), 1);
    }
    EXPECT_EQ(staging_folders(), 0) << "dropping the staged package removes its folder";

    // Any other file is the earlier package, in any entry order, with trailing zeros up to 16,384.
    auto entries = test::entries_of(pins_.earlier);
    std::swap(entries[0], entries[1]);
    auto earlier = stage_portrait_package(root_, write(test::gzip_member(test::tar_stream(entries, 16'384))), pins_);
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    EXPECT_EQ(earlier->pins().package_id, kEarlierPackageId);
}

// GNU tar writes its own magic and keeps times where ustar has a name prefix: such a package is
// read by its names alone, and a GNU long-name entry is still no plain file.
TEST_F(PackageStagingTest, GnuTarHeadersAreReadByTheirNames) {
    auto entries = test::entries_of(pins_.current);
    for (auto& entry : entries) entry.gnu = true;
    const std::string package = test::gzip_member(test::tar_stream(entries));
    test::pin_current_package(pins_, package);
    auto staged = stage_portrait_package(root_, write(package), pins_);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    EXPECT_EQ(staged->pins().package_id, kCurrentPackageId);
    EXPECT_TRUE(fs::is_regular_file(staged->folder() / pins_.current.files[1].path));

    auto long_name = test::entries_of(pins_.earlier);
    for (auto& entry : long_name) entry.gnu = true;
    long_name.insert(long_name.begin(), {"././@LongLink", long_name[0].path, 'L', -1, true});
    const auto refused = stage_portrait_package(root_, write(test::gzip_member(test::tar_stream(long_name))), pins_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kPackageRefusedText);
}

TEST_F(PackageStagingTest, AnythingButThePinnedFilesIsRefused) {
    // Every refusal holds in GNU tar's layout as in ustar's.
    for (const bool gnu : {false, true}) {
        auto current = test::entries_of(pins_.current);
        auto earlier = test::entries_of(pins_.earlier);
        for (auto* entries : {&current, &earlier})
            for (auto& entry : *entries) entry.gnu = gnu;
        const auto with = [gnu](std::vector<test::PackageEntry> entries, const std::function<void(std::vector<test::PackageEntry>&)>& change) {
            change(entries);
            for (auto& entry : entries) entry.gnu = gnu;
            return test::gzip_member(test::tar_stream(entries));
        };
        struct Case {
            const char* name;
            std::string bytes;
        };
        const Case cases[] = {
            {"extra entry", with(earlier, [](auto& e) { e.push_back({"NOTICES/extra.txt", "x"}); })},
            {"directory entry", with(earlier, [](auto& e) { e.push_back({"MI02_Assets/models", "", '5'}); })},
            {"symlink entry", with(earlier, [](auto& e) { e.push_back({"NOTICES/link", "", '2'}); })},
            // A pinned name, size and content under a link's type: only the entry kind refuses it.
            {"hard link in a pinned file's place", with(earlier, [](auto& e) { e[1].type = '1'; })},
            {"symlink in a pinned file's place", with(earlier, [](auto& e) { e[1].type = '2'; })},
            {"duplicate entry", with(earlier, [](auto& e) { e.push_back(e[0]); })},
            {"dot-dot", with(earlier, [](auto& e) { e[1].path = "MI02_Assets/../x"; })},
            {"backslash", with(earlier, [](auto& e) { e[1].path = "MI02_Assets\\x"; })},
            {"outside", with(earlier, [](auto& e) { e[1].path = "other/x"; })},
            {"header size", with(earlier, [](auto& e) { e[1].header_size = static_cast<long long>(e[1].data.size()) + 1; })},
            {"data", with(earlier, [](auto& e) { e[1].data[3] ^= 1; })},
            {"missing entry", with(earlier, [](auto& e) { e.pop_back(); })},
            {"16,385 trailing zeros", test::gzip_member(test::tar_stream(earlier, 16'385))},
            {"non-zero trailing byte", test::gzip_member(test::tar_stream(earlier) + std::string(1, '\x01'))},
            {"byte after the member", test::gzip_member(test::tar_stream(earlier)) + std::string(1, '\0')},
            {"second member", test::gzip_member(test::tar_stream(earlier)) + test::gzip_member("")},
            {"not gzip", test::tar_stream(earlier)},
            {"cut short", test::gzip_member(test::tar_stream(earlier)).substr(0, 60)},
            {"current package cut short", current_package().substr(0, current_package().size() - 1)},
            {"current files, other bytes", with(current, [](auto& e) { e.push_back(e[0]); })},
            {"empty file", ""},
        };
        for (const Case& c : cases) {
            const auto staged = stage_portrait_package(root_, write(c.bytes), pins_);
            ASSERT_FALSE(staged.has_value()) << c.name << (gnu ? " (GNU)" : "");
            EXPECT_EQ(staged.error(), kPackageRefusedText) << c.name << (gnu ? " (GNU)" : "");
            EXPECT_EQ(staging_folders(), 0) << c.name << (gnu ? " (GNU)" : "");
        }
    }

    // Over the size limit: refused from its length, without reading it.
    const fs::path sparse = dir_ / "sparse.kvmp";
    std::ofstream(sparse).close();
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(kMaxPackageFileBytes + 1)), 0);
    const auto oversized = stage_portrait_package(root_, sparse, pins_);
    ASSERT_FALSE(oversized.has_value());
    EXPECT_EQ(oversized.error(), kPackageRefusedText);

    // A package file that is missing, a folder or a link cannot be read: the install sentence.
    fs::create_symlink(write(current_package()), dir_ / "link.kvmp");
    for (const fs::path& path : {dir_ / "missing.kvmp", dir_, dir_ / "link.kvmp"}) {
        const auto unreadable = stage_portrait_package(root_, path, pins_);
        ASSERT_FALSE(unreadable.has_value()) << path;
        EXPECT_EQ(unreadable.error(), kPackageInstallFailedText) << path;
    }
    EXPECT_EQ(staging_folders(), 0);
}

// An entry of many read blocks is written and hashed beside the inflation of its next blocks: its file
// holds exactly its bytes, a changed byte or a cut stream inside it is the package's fault, and a
// write that fails is the installation's fault even when the stream is damaged further on.
TEST_F(PackageStagingTest, LargeEntriesKeepTheirBytesAndTheirVerdicts) {
    const std::string big = test::noise_bytes(40 * 65'536 + 7, 0x2545F4914F6CDD1DULL);
    const std::vector<test::PackageEntry> entries = {{"MI02_Assets/onnxruntime.dll", big},
                                                     {"NOTICES/notice.txt", "notice"}};
    PortraitPins pins;
    pins.earlier = {1, std::string(kEarlierPackageId), true, {}};
    for (const auto& entry : entries) pins.earlier.files.push_back({entry.path, entry.data.size(), sha256_hex(entry.data)});
    pins.current = pins.earlier;
    pins.current.package_id = std::string(kCurrentPackageId);
    pins.package_sha256 = std::string(64, '0');
    const std::string package = test::gzip_member(test::tar_stream(entries));

    {
        auto staged = stage_portrait_package(root_, write(package), pins);
        ASSERT_TRUE(staged.has_value()) << staged.error();
        EXPECT_TRUE(test::read_file(staged->folder() / entries[0].path) == big);
    }
    auto altered = entries;
    altered[0].data[big.size() - 1] ^= 1;
    const std::string cut = package.substr(0, package.size() * 3 / 5);
    const std::string cut_early = package.substr(0, 200'000);  // inside the entry's first megabyte
    for (const std::string& bytes : {test::gzip_member(test::tar_stream(altered)), cut, cut_early}) {
        const auto staged = stage_portrait_package(root_, write(bytes), pins);
        ASSERT_FALSE(staged.has_value());
        EXPECT_EQ(staged.error(), kPackageRefusedText);
    }
    EXPECT_EQ(staging_folders(), 0);

    // Files are limited to 128 KiB in a child: the big entry's write fails after two blocks.
    const fs::path whole = write(package);
    const fs::path damaged = dir_ / "damaged.kvmp";
    std::ofstream(damaged, std::ios::binary) << cut;
    // Cut past the limit, in the same megabyte: the bytes before the cut are written first.
    const fs::path damaged_early = dir_ / "damaged-early.kvmp";
    std::ofstream(damaged_early, std::ios::binary) << cut_early;
    // The limit lasts for the life of the process, hence the child.
    const std::string out = test::run_in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{131'072, 131'072};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        std::string text;
        for (const fs::path& path : {whole, damaged, damaged_early}) {
            const auto staged = stage_portrait_package(root_, path, pins);
            text += staged ? std::string("staged") : staged.error();
            text += "\n";
        }
        return text;
    });
    const std::string failed(kPackageInstallFailedText);
    EXPECT_EQ(out, failed + "\n" + failed + "\n" + failed + "\n");
    EXPECT_EQ(staging_folders(), 0);
}

// A file of the pinned length is staged under the current manifest while its digest is taken; the
// digest alone decides whose outcome it is, that staging's or the earlier manifest's.
TEST_F(PackageStagingTest, TheDigestOfAFileOfThePinnedLengthDecidesItsManifest) {
    const std::string big = test::noise_bytes(5 * 65'536 + 7, 0x9E3779B97F4A7C15ULL);
    const std::vector<test::PackageEntry> entries = {{"MI02_Assets/onnxruntime.dll", big},
                                                     {"NOTICES/notice.txt", "notice"}};
    const std::string package = test::gzip_member(test::tar_stream(entries));
    const fs::path file = write(package);
    const auto manifest = [&](std::string_view id, bool met) {
        Pins pins{1, std::string(id), true, {}};
        for (const auto& entry : entries) pins.files.push_back({entry.path, entry.data.size(), sha256_hex(entry.data)});
        if (!met) pins.files[0].sha256 = sha256_hex(std::string_view("other bytes"));
        return pins;
    };
    struct Case {
        const char* name;
        bool current_met;
        bool earlier_met;
        bool recognised;
        std::string expected;  // the staged package's id, or the failure
    };
    const Case cases[] = {
        {"recognised", true, false, true, std::string(kCurrentPackageId)},
        {"another digest, both manifests met", true, true, false, std::string(kEarlierPackageId)},
        {"another digest, the earlier manifest met", false, true, false, std::string(kEarlierPackageId)},
        {"recognised, its manifest not met", false, true, true, std::string(kPackageRefusedText)},
        {"another digest, no manifest met", true, false, false, std::string(kPackageRefusedText)},
    };
    for (const Case& c : cases) {
        PortraitPins pins;
        pins.current = manifest(kCurrentPackageId, c.current_met);
        pins.earlier = manifest(kEarlierPackageId, c.earlier_met);
        pins.package_bytes = package.size();
        pins.package_sha256 = c.recognised ? sha256_hex(package) : std::string(64, '0');
        {
            const auto staged = stage_portrait_package(root_, file, pins);
            EXPECT_EQ(staged ? staged->pins().package_id : staged.error(), c.expected) << c.name;
            EXPECT_EQ(staging_folders(), staged ? 1 : 0) << c.name;
        }
        EXPECT_EQ(staging_folders(), 0) << c.name;
    }
}

}  // namespace
}  // namespace corv
