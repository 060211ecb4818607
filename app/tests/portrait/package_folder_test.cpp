// Installed package folders: the exact-contents check, which manifest a root takes, the status
// states and the asset folder handed to the engine.

#include "portrait/package_folder.hpp"

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "portrait/package_fixture.hpp"
#include "portrait/runtime_prerequisites.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace corv {
namespace {

namespace fs = std::filesystem;

// Small pins of our own: a few files under both top folders, the earlier package the first two.
PortraitPins test_pins() {
    // Each body is "content of <path>", the same text install() writes. The sizes and digests
    // pinned here match the files on disk only while both keep that wording.
    PortraitPins pins;
    pins.current = {1, std::string(kCurrentPackageId), true, {}};
    const char* paths[] = {"MI02_Assets/onnxruntime.dll", "MI02_Assets/models/subject.onnx", "NOTICES/G259/LICENSE.txt"};
    for (const char* path : paths) {
        const std::string body = std::string("content of ") + path;
        pins.current.files.push_back({path, body.size(), sha256_hex(body)});
    }
    // The earlier package has no file under NOTICES: both of its files are the MI02_Assets ones.
    // Their pins are copied from the current manifest, so sizes and digests agree too.
    pins.earlier = {1, std::string(kEarlierPackageId), true, {pins.current.files[0], pins.current.files[1]}};
    pins.package_sha256 = std::string(64, '0');
    return pins;
}

// GoogleTest builds a new fixture object for each test, so a change to pins_ in one test is not
// seen by the next.
class PackageFolderTest : public ::testing::Test {
protected:
    // Writes every pinned file of `manifest` under the root's folder for it.
    fs::path install(const Pins& manifest) const {
        // The location comes from the code under test, so the helper serves both manifests, each
        // under its own package folder.
        const fs::path folder = installed_package_folder(root_, manifest);
        for (const Pin& pin : manifest.files) {
            fs::create_directories((folder / pin.path).parent_path());
            // The stream is a temporary that closes at the end of the statement, so the bytes are
            // written out before a check opens the file.
            std::ofstream(folder / pin.path, std::ios::binary) << "content of " << pin.path;
        }
        return folder;
    }
    test::ScratchTestFolder folder_{"corv-package-root"};
    // Members are initialised in the order they are declared. This one reads folder_ and has to
    // stay below it.
    const fs::path root_ = folder_.path();
    PortraitPins pins_ = test_pins();
};

// The same finding reads differently to the installer, which has just written the folder (an entry
// gone or of an odd kind is a write that failed), and to a portrait run, which checks what the user
// has installed (gone means not installed, and anything else is damage).
TEST_F(PackageFolderTest, FolderHoldsExactlyThePinnedFiles) {
    // `installing` is the error wanted from verify_package_folder and `before_a_run` the one from
    // resolve_portrait_assets. An empty `installing` means both calls succeed, and `before_a_run`
    // is then not looked at.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string_view installing;  // empty: verifies
        std::string_view before_a_run;
    };
    const Case cases[] = {
        {"as installed", [](const fs::path&) {}, "", ""},
        {"extra file", [](const fs::path& f) { std::ofstream(f / "NOTICES/extra.txt") << "x"; }, kPackageRefusedText,
         kPackageRefusedText},
        {"extra folder", [](const fs::path& f) { fs::create_directory(f / "MI02_Assets/cache"); }, kPackageRefusedText,
         kPackageRefusedText},
        {"file at the top", [](const fs::path& f) { std::ofstream(f / "README") << "x"; }, kPackageRefusedText,
         kPackageRefusedText},
        {"same size, other bytes",
         [](const fs::path& f) {
             // Opening for both reading and writing keeps the old content. Only the first byte
             // changes, from 'c' to 'C', so the size still fits the pin and the digest alone can
             // tell.
             std::fstream file(f / "MI02_Assets/onnxruntime.dll", std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(0);
             file.put('C');
         },
         kPackageRefusedText, kPackageRefusedText},
        {"longer", [](const fs::path& f) { std::ofstream(f / "NOTICES/G259/LICENSE.txt", std::ios::app) << "!"; },
         kPackageRefusedText, kPackageRefusedText},
        {"missing file", [](const fs::path& f) { fs::remove(f / "MI02_Assets/models/subject.onnx"); },
         kPackageInstallFailedText, kPortraitResourcesMissingText},
        {"missing folder on a pinned path", [](const fs::path& f) { fs::remove_all(f / "MI02_Assets/models"); },
         kPackageInstallFailedText, kPortraitResourcesMissingText},
        {"link for a file",
         [](const fs::path& f) {
             // The moved file keeps the pinned bytes, so the refusal has to come from the entry
             // being a link and not from its content.
             fs::rename(f / "NOTICES/G259/LICENSE.txt", f / "../LICENSE.txt");
             fs::create_symlink(f / "../LICENSE.txt", f / "NOTICES/G259/LICENSE.txt");
         },
         kPackageInstallFailedText, kPackageRefusedText},
        {"link for a folder",
         [](const fs::path& f) {
             // The pinned file still exists inside the moved folder. Links must therefore be
             // noticed on the folders along a pinned path too, not just on its last name.
             fs::rename(f / "MI02_Assets/models", f / "../models");
             fs::create_directory_symlink(f / "../models", f / "MI02_Assets/models");
         },
         kPackageInstallFailedText, kPackageRefusedText},
        {"fifo for a file",
         [](const fs::path& f) {
             // The name has to be free, since mkfifo fails on an existing one. A plain open of a
             // fifo for reading waits for a writer, so a check that opened it that way would hang
             // here instead of failing.
             fs::remove(f / "MI02_Assets/onnxruntime.dll");
             ::mkfifo((f / "MI02_Assets/onnxruntime.dll").c_str(), 0600);
         },
         kPackageInstallFailedText, kPackageRefusedText},
        {"folder for a file",
         [](const fs::path& f) {
             // Unlike the link and fifo rows, this one gives the installer the refused text as
             // well.
             fs::remove(f / "NOTICES/G259/LICENSE.txt");
             fs::create_directory(f / "NOTICES/G259/LICENSE.txt");
         },
         kPackageRefusedText, kPackageRefusedText},
        {"whole package gone", [](const fs::path& f) { fs::remove_all(f); }, kPackageInstallFailedText,
         kPortraitResourcesMissingText},
        {"a file under the package's name", [](const fs::path& f) {
             // The folder must go first because a stream cannot be opened on a directory.
             // Something still stands under the name, so a run reports refusal here, while the row
             // above, with nothing there, reports missing resources.
             fs::remove_all(f);
             std::ofstream(f) << "not a folder";
         },
         kPackageInstallFailedText, kPackageRefusedText},
    };
    for (const Case& c : cases) {
        const fs::path folder = install(pins_.current);
        c.spoil(folder);
        // Both checks see the same spoiled folder: the first is handed it directly, the second has
        // to find it from the root.
        const auto verified = verify_package_folder(folder, pins_.current);
        const auto assets = resolve_portrait_assets(root_, pins_);
        if (c.installing.empty()) {
            EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
            // value_or turns a failure into an empty path, so the comparison fails with the case's
            // name instead of value() throwing.
            EXPECT_EQ(assets.value_or(fs::path()), folder / "MI02_Assets") << c.name;
        } else {
            // ASSERT leaves the test here, so error() below is not read from a result that holds a
            // value.
            ASSERT_FALSE(verified.has_value()) << c.name;
            EXPECT_EQ(verified.error(), c.installing) << c.name;
            ASSERT_FALSE(assets.has_value()) << c.name;
            EXPECT_EQ(assets.error(), c.before_a_run) << c.name;
        }
        std::error_code ignored;
        // The whole root goes, not just the package folder, because the link rows move files
        // beside it. Without this an extra file from one row would still be there to spoil the
        // next.
        fs::remove_all(root_, ignored);
        fs::create_directories(root_);
    }
}

// A file of many read blocks is hashed beside the reading of its next blocks: every block counts, once
// and in its place.
TEST_F(PackageFolderTest, LargeFilesAreHashedWholeAndInOrder) {
    // 2,621,447 bytes: 40 stretches of 65,536 and 7 more, so the end of the file does not fall on
    // a multiple of 65,536.
    const std::string big = test::noise_bytes(40 * 65'536 + 7, 0x2545F4914F6CDD1DULL);
    Pins pins{1, std::string(kCurrentPackageId), true, {}};
    pins.files.push_back({"MI02_Assets/onnxruntime.dll", big.size(), sha256_hex(big)});
    pins.files.push_back({"NOTICES/notice.txt", 6, sha256_hex(std::string_view("notice"))});
    std::string swapped = big;  // the first two megabytes exchanged: the same bytes, out of order
    // The two ranges end at byte 2,097,152, so `big` must be at least that long for the exchange
    // to stay in bounds.
    std::swap_ranges(swapped.begin(), swapped.begin() + (1 << 20), swapped.begin() + (1 << 20));
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view expected;  // empty: verifies
    };
    // Flips the lowest bit of one byte in a copy. The length stays as pinned, which leaves the
    // digest as the only thing that can differ.
    const auto flipped = [&](std::size_t at) {
        std::string bytes = big;
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        return bytes;
    };
    const Case cases[] = {
        {"as pinned", big, ""},
        {"first byte", flipped(0), kPackageRefusedText},
        {"inside a middle block", flipped(21 * 65'536 + 100), kPackageRefusedText},
        {"last byte", flipped(big.size() - 1), kPackageRefusedText},
        {"megabytes exchanged", swapped, kPackageRefusedText},
    };
    // install() is of no use here, as it writes the "content of" bodies; the folder is laid out by
    // hand under the package's name.
    const fs::path folder = root_ / kCurrentPackageId;
    for (const Case& c : cases) {
        fs::create_directories(folder / "MI02_Assets");
        fs::create_directories(folder / "NOTICES");
        // Truncating replaces the bytes of the row before, so the folder needs no clearing between
        // rows.
        std::ofstream(folder / pins.files[0].path, std::ios::binary | std::ios::trunc) << c.bytes;
        std::ofstream(folder / pins.files[1].path, std::ios::binary | std::ios::trunc) << "notice";
        const auto verified = verify_package_folder(folder, pins);
        if (c.expected.empty()) {
            EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
        } else {
            ASSERT_FALSE(verified.has_value()) << c.name;
            EXPECT_EQ(verified.error(), c.expected) << c.name;
        }
    }
}

TEST_F(PackageFolderTest, StatusAndAssetsFollowTheInstalledManifest) {
    // Queries afresh at each call and folds the answer into one line, such as "installed <id>
    // <bytes> optional-package". A failed query gives its error text, which then shows in the
    // comparison.
    const auto state = [&] {
        auto status = query_package_status(root_, pins_);
        if (!status) return status.error();
        return status->state + " " + status->package_id + " " + std::to_string(status->bytes) + " " + status->source;
    };
    // The expected size is the sum of the pinned sizes, so it is the same whether the package is
    // missing, installed or invalid.
    const auto bytes_of = [](const Pins& p) {
        std::uint64_t total = 0;
        for (const Pin& pin : p.files) total += pin.bytes;
        return std::to_string(total);
    };
    const std::string earlier = std::string(kEarlierPackageId) + " " + bytes_of(pins_.earlier) + " optional-package";
    const std::string current = std::string(kCurrentPackageId) + " " + bytes_of(pins_.current) + " optional-package";

    // With nothing installed, the status describes the earlier package, not the current one.
    EXPECT_EQ(state(), "missing " + earlier);
    EXPECT_EQ(resolve_portrait_assets(root_, pins_).error(), kPortraitResourcesMissingText);

    install(pins_.earlier);
    EXPECT_EQ(state(), "installed " + earlier);
    EXPECT_EQ(resolve_portrait_assets(root_, pins_).value(), root_ / kEarlierPackageId / "MI02_Assets");

    // Any object under the current package's name makes the current manifest the one that applies.
    std::ofstream(root_ / kCurrentPackageId) << "not a folder";
    // The earlier package is still whole beside it, yet neither call falls back to it.
    EXPECT_EQ(state(), "invalid " + current);
    const auto refused = resolve_portrait_assets(root_, pins_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kPackageRefusedText);

    // The plain file has to go before install(), which cannot make a folder where a file stands.
    // Afterwards both packages are present and the current one is taken.
    fs::remove(root_ / kCurrentPackageId);
    const fs::path folder = install(pins_.current);
    EXPECT_EQ(state(), "installed " + current);
    EXPECT_EQ(resolve_portrait_assets(root_, pins_).value(), folder / "MI02_Assets");
    std::ofstream(folder / "NOTICES/G259/LICENSE.txt", std::ios::app) << "!";
    EXPECT_EQ(state(), "invalid " + current);

    // Pins that do not validate fail the query itself.
    PortraitPins broken = pins_;
    // Too short and in upper case. The error comes from the query itself, where a damaged folder
    // gives a status with the state "invalid".
    broken.current.files[0].sha256 = "ABC";
    EXPECT_EQ(query_package_status(root_, broken).error(), kPackageRefusedText);
}

TEST(PackageRoot, LivesInTheLocalDataFolder) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The value is copied before setenv, which may invalidate the pointer getenv returned. After
    // that `saved` is only compared with null.
    const std::string kept = saved != nullptr ? saved : "";
    ::setenv("XDG_DATA_HOME", "/tmp/corv-data-home", 1);
    EXPECT_EQ(resolve_package_root("com.example.app").value(), fs::path("/tmp/corv-data-home/com.example.app/PortraitPackages"));
    EXPECT_FALSE(fs::exists("/tmp/corv-data-home")) << "the root is not created here";
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is removed again, since an empty one is not the same as none.
    if (saved != nullptr) {
        ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace corv
