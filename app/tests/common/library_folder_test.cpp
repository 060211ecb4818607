#include "common/library_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_file_support.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

TEST(LibraryFolder, ADestinationIsInsideWhereverItsFolderLeadsIntoTheLibrary) {
    test::ScratchTestFolder scratch("corv-library-folder");
    const fs::path data = scratch.path();
    const fs::path root = data / "PersonalLibrary";
    fs::create_directories(root / "blobs" / "ab");
    fs::create_directories(root / "thumbs");
    fs::create_directories(data / "Desktop");
    fs::create_directories(data / "PersonalLibrary-old");
    fs::create_directory_symlink(root, data / "Desktop" / "library");
    fs::create_directory_symlink(root / "thumbs", data / "Desktop" / "thumbs");
    fs::create_directory_symlink("../PersonalLibrary/blobs", data / "Desktop" / "relative-blobs");
    // A link standing outside is replaced itself by a save, whatever it points at.
    fs::create_symlink(root / "catalog.v1.json", data / "Desktop" / "catalog.json");

    const struct {
        fs::path destination;
        bool inside;
    } cases[] = {
        {root / "catalog.v1.json", true},
        {root / "catalog.lock", true},
        {root / "blobs" / "ab" / "ab01.bin", true},
        {root / "thumbs" / "ab01.png", true},
        {root / "new-folder" / "deeper" / "x.png", true},  // not made yet, still the library's
        {root / "thumbs" / ".." / "x.png", true},
        {data / "Desktop" / "library" / "catalog.v1.json", true},
        {data / "Desktop" / "thumbs" / "ab01.png", true},
        {data / "Desktop" / "relative-blobs" / "ab" / "ab01.bin", true},
        {data / "Desktop" / "library" / "missing" / "x.svg", true},
        {root / ".." / "x.png", false},
        {data / "x.png", false},
        {data / "PersonalLibrary-old" / "x.png", false},  // a name that only begins like the folder
        {data / "PersonalLibrary.png", false},
        {data / "Desktop" / "catalog.json", false},
        {data / "Desktop" / "library" / ".." / "x.png", false},
    };
    for (const auto& [destination, inside] : cases) {
        EXPECT_EQ(is_inside_library_folder(root, destination), inside) << destination;
        const auto refused = refuse_library_folder_destination(root, destination);
        EXPECT_EQ(refused.has_value(), !inside) << destination;
        if (!refused) {
            EXPECT_EQ(refused.error(), "Invalid file location");
        }
    }

    // The library reached through a link of its own is the same folder.
    fs::create_directory_symlink(root, data / "library-link");
    EXPECT_TRUE(is_inside_library_folder(data / "library-link", root / "thumbs" / "x.png"));
    EXPECT_FALSE(is_inside_library_folder(data / "library-link", data / "x.png"));
    // Without a library there is nothing to guard.
    EXPECT_FALSE(is_inside_library_folder({}, root / "catalog.v1.json"));
    EXPECT_TRUE(refuse_library_folder_destination({}, data / "x.png").has_value());
}

// A relative destination is written from the current folder, so it is judged from there too: a bare
// file name no less than one that names its folder.
TEST(LibraryFolder, ARelativeDestinationIsJudgedFromTheCurrentFolder) {
    test::ScratchTestFolder scratch("corv-library-folder");
    const fs::path data = scratch.path();
    const fs::path root = data / "PersonalLibrary";
    fs::create_directories(root / "thumbs");
    fs::create_directories(data / "PersonalLibrary-old");
    struct RestoredFolder {
        fs::path before = fs::current_path();
        ~RestoredFolder() { fs::current_path(before); }
    } restored;

    const struct {
        fs::path current;
        fs::path destination;
        bool inside;
    } cases[] = {
        {root, "catalog.v1.json", true},
        {root, "./catalog.v1.json", true},
        {root, "thumbs/x.png", true},
        {root / "thumbs", "x.png", true},
        {root, "../x.png", false},
        {data, "x.png", false},
        {data, "PersonalLibrary/x.png", true},
        {data, "PersonalLibrary-old/x.png", false},
    };
    for (const auto& [current, destination, inside] : cases) {
        fs::current_path(current);
        EXPECT_EQ(is_inside_library_folder(root, destination), inside) << current << " + " << destination;
    }
}

}  // namespace
}  // namespace corv
