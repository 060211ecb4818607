/*
 * Runs the library import against a scratch library and checks what the user would see and what
 * the catalog keeps. The fixture writes source files into a second scratch folder, queues an
 * answer in the fake dialogs, runs the import task and hands back its summary. Tests then compare
 * that summary with the catalog revision, which rises by one for an added item and stays put for a
 * duplicate or a failure. Sizes at and just past the limits, links, FIFOs, closed dialogs and
 * folder depth are covered by the same path.
 */
#include "library/library_import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "library/intake_fixture.hpp"
#include "library/library_fixture.hpp"
#include "shell/fake_dialogs.hpp"

namespace corv::library_test {
namespace {

using corv::testing::FakeDialogs;

// Source files live in disk_, a sibling of the library root and not a folder inside it, so nothing
// a test puts there can be mistaken for library content.
class LibraryImport : public LibraryFolder {
public:
    // The base SetUp comes first because it points library_ at root_. A root named "x" gets a
    // source folder "x-disk" beside it, and clearing that folder first drops leftovers of a run
    // that ended before its TearDown.
    void SetUp() override {
        LibraryFolder::SetUp();
        disk_ = root_.parent_path() / (root_.filename().string() + "-disk");
        fs::remove_all(disk_);
        fs::create_directories(disk_);
    }
    // The error_code overload keeps a failed removal from throwing out of the cleanup.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(disk_, ec);
    }

    // Takes a path relative to disk_ and returns the full one. Parent folders are made on the way,
    // so "art/logo.png" needs no preparation.
    fs::path put(const fs::path& relative, std::string_view bytes) {
        write_file(disk_ / relative, bytes);
        return disk_ / relative;
    }
    // Extends an empty file to the wanted size without writing its content. It reads back as
    // zeros, so it suits size checks and cannot stand for a readable image.
    fs::path sparse(const fs::path& relative, std::uint64_t size) {
        const fs::path path = put(relative, "");
        fs::resize_file(path, size);
        return path;
    }
    // Loads the catalog from disk each time, so it shows what was committed and not what a task
    // claims. A fresh library is at 0.
    std::uint64_t revision() { return load_library_catalog(root_).value().envelope.catalog_revision; }

    // The result has two layers: the outer one holds an error, the inner one is empty when the
    // dialog was closed. Both count as a failure here. EXPECT is used because ASSERT cannot return
    // from a function with a value; after a failure the caller gets an empty summary, so tests
    // assert the size of items before indexing it.
    LibraryImportSummary import_files(std::vector<fs::path> paths, std::string_view kind = "artwork",
                                      std::optional<std::string> folder = std::nullopt) {
        dialogs_.choose_many(std::move(paths));
        auto summary = import_library_files_task(library_, &dialogs_, nullptr, kind, folder);
        EXPECT_TRUE(summary && *summary) << (summary ? "closed" : summary.error());
        return summary && *summary ? **summary : LibraryImportSummary{};
    }
    // Same contract as import_files, for one chosen folder. Without a name the items are filed
    // under the chosen folder's own name.
    LibraryImportSummary import_folder(const fs::path& folder, std::optional<std::string> name = std::nullopt) {
        dialogs_.choose(folder);
        auto summary = import_library_folder_task(library_, &dialogs_, nullptr, name);
        EXPECT_TRUE(summary && *summary) << (summary ? "closed" : summary.error());
        return summary && *summary ? **summary : LibraryImportSummary{};
    }

    fs::path disk_;
    FakeDialogs dialogs_;
};

// The shade decides the content: different shades give different digests, while the same shade and
// format give the same bytes and therefore a duplicate.
std::string image(std::uint8_t shade, std::string_view format = "png") { return solid_image(format, 3, 2, shade, shade, shade); }

TEST_F(LibraryImport, ArtworkItemAndItsDuplicate) {
    // The name is given as .jpeg and the folder with spaces and a line break around it; the item
    // ends up with .jpg and a trimmed "Holiday".
    const auto first = import_artwork_into_library(library_, image(10, "jpeg"), "photo.jpeg", std::nullopt, "  Holiday\n",
                                                   make_cancel_flag());
    ASSERT_TRUE(first) << first.error();
    const LibraryItem& item = first->item;
    EXPECT_TRUE(item.id.starts_with("art-"));
    EXPECT_EQ(item.kind, "artwork");
    EXPECT_EQ(item.filename, "photo.jpg");
    EXPECT_EQ(item.name, "photo");
    EXPECT_EQ(item.folder, "Holiday");
    EXPECT_EQ(item.mime, "image/jpeg");
    ASSERT_TRUE(item.artwork_meta);
    EXPECT_EQ(item.artwork_meta->width, 3u);
    EXPECT_TRUE(fs::exists(root_ / "thumbs" / (item.sha256 + ".png")));

    // The same bytes under another file name and display name return the first item unchanged.
    // Nothing is committed, so the revision stays at 1.
    const auto again = import_artwork_into_library(library_, image(10, "jpeg"), "other.jpg", "Named", std::nullopt,
                                                   make_cancel_flag());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->duplicate);
    EXPECT_EQ(again->item, item);
    EXPECT_EQ(revision(), 1u);

    // The bytes are a PNG although the name ends in .jpg: the stored extension follows the
    // content. The display name holds only spaces and a control character.
    const auto named = import_artwork_into_library(library_, image(20), "x.jpg", " \x02 ", std::nullopt, make_cancel_flag());
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->item.filename, "x.png");
    EXPECT_EQ(named->item.name, "x");  // a name that cleans away falls back to the stem
}

TEST_F(LibraryImport, PickedFilesOneByOne) {
    const fs::path a = put("a.png", image(1));
    // Starts with the eight-byte PNG signature but has no chunks after it, so the extension and
    // the first bytes look right and the image is still refused. It stands between two good files
    // to show that a failure does not stop the ones after it.
    const fs::path b = put("b.png", "\x89PNG\r\n\x1A\n broken");
    const fs::path c = put("c.webp", image(3, "webp"));
    const LibraryImportSummary summary = import_files({a, b, c});
    EXPECT_EQ(summary.added, 2u);
    EXPECT_EQ(summary.duplicates, 0u);
    ASSERT_EQ(summary.failed.size(), 1u);
    EXPECT_TRUE(summary.failed[0].starts_with("b.png: ")) << summary.failed[0];
    ASSERT_EQ(summary.items.size(), 2u);
    EXPECT_EQ(summary.items[1].filename, "c.webp");
    // Each added file is a commit of its own: two added, one failed, revision 2.
    EXPECT_EQ(revision(), 2u);

    ASSERT_EQ(dialogs_.shown.size(), 1u);
    const FileDialogRequest& request = dialogs_.shown[0];
    EXPECT_EQ(request.selection, FileDialogSelection::several_files);
    EXPECT_FALSE(request.save);
    EXPECT_EQ(request.title, "Import personal artwork into My Library");
    EXPECT_EQ(request.filter_name, "Supported images");
    EXPECT_EQ(request.extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
}

TEST_F(LibraryImport, SamePickedTwice) {
    const fs::path a = put("a.png", image(1));
    // The second pick meets the item the first one has just committed. The items list has an entry
    // per successful pick, so the same item appears twice although the catalog holds it once.
    const LibraryImportSummary summary = import_files({a, a});
    EXPECT_EQ(summary.added, 1u);
    EXPECT_EQ(summary.duplicates, 1u);
    ASSERT_EQ(summary.items.size(), 2u);
    EXPECT_EQ(summary.items[0], summary.items[1]);
    EXPECT_EQ(revision(), 1u);
}

TEST_F(LibraryImport, SizeLimitsAndOddFiles) {
    // A valid PNG padded with an ancillary chunk to exactly the limit.
    const std::string source = image(5);
    test::Bytes png(source.begin(), source.end());
    // A PNG chunk costs 12 bytes besides its data: length, type and checksum, four each. With a
    // source of 100 bytes and a limit of 1,000 the padding would be 888, and 100 + 888 + 12 is
    // exactly 1,000.
    const std::size_t pad = kLibraryArtworkLimit - png.size() - 12;
    const test::Bytes chunk = test::png_chunk("prVt", test::Bytes(pad, 0));
    // IEND carries no data and so is itself 12 bytes long, which puts the insertion point right in
    // front of it.
    png.insert(png.end() - 12, chunk.begin(), chunk.end());  // before IEND
    ASSERT_EQ(png.size(), kLibraryArtworkLimit);
    const fs::path padded = put("padded.png", as_text(png));
    const fs::path over = sparse("over.png", kLibraryArtworkLimit + 1);
    const fs::path fifo = disk_ / "pipe.png";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // An import that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path missing = disk_ / "missing.png";

    // Failures are expected in the order of the picks. The oversize file is all zeros, yet its
    // message is about size and not about a bad image.
    const LibraryImportSummary summary = import_files({padded, over, fifo, missing});
    EXPECT_EQ(summary.added, 1u);
    EXPECT_EQ(summary.failed, (std::vector<std::string>{
                                  "over.png: exceeds maximum file size",
                                  "pipe.png: Not a regular file",
                                  "missing.png: No such file or directory",
                              }));
}

// A picked link is the path the user chose: what it names is imported when it is a regular file,
// and refused as that file would be otherwise.
TEST_F(LibraryImport, PickedLinksAreImportedAsWhatTheyName) {
    const fs::path art = put("art/logo.png", image(6));
    const fs::path over = sparse("art/over.png", kLibraryArtworkLimit + 1);
    const fs::path fifo = disk_ / "art" / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* link;
        fs::path target;
        const char* failure;  // nullptr: imported
    };
    // Links to files, to a folder, to nothing and to themselves. The order matters, since the
    // expected failures are collected from this table in the order picked.
    const Case cases[] = {
        {"to-logo.png", art, nullptr},
        {"to-over.png", over, "exceeds maximum file size"},
        {"to-pipe.png", fifo, "Not a regular file"},
        {"to-folder.png", disk_ / "art", "Not a regular file"},
        {"dangling.png", disk_ / "art" / "gone.png", "No such file or directory"},
        {"loop.png", disk_ / "loop.png", "Too many levels of symbolic links"},
    };
    std::vector<fs::path> picked;
    std::vector<std::string> failures;
    for (const Case& c : cases) {
        // A symbolic link can be made without its target existing, which is how the dangling link
        // and the loop come about.
        fs::create_symlink(c.target, disk_ / c.link);
        picked.push_back(disk_ / c.link);
        if (c.failure != nullptr) failures.push_back(std::string(c.link) + ": " + c.failure);
    }
    const LibraryImportSummary summary = import_files(picked);
    EXPECT_EQ(summary.failed, failures);
    EXPECT_EQ(summary.added, 1u);
    ASSERT_EQ(summary.items.size(), 1u);
    // The item takes its file name from the link and its content from the target.
    EXPECT_EQ(summary.items[0].filename, "to-logo.png");
    EXPECT_EQ(summary.items[0].sha256, sha256_hex(image(6)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(art))) << "the linked file itself is left as it was";
}

TEST_F(LibraryImport, ProjectFiles) {
    std::string big = sample_project(3, "Large");
    // Trailing spaces bring the project text to exactly the limit, and it still reads as the same
    // project.
    big.resize(kMaxProjectImportBytes, ' ');
    const fs::path large = put("large.qms70", big);
    const fs::path over = sparse("over.qms70", kMaxProjectImportBytes + 1);
    // Three picks with three outcomes: added, too large, then a duplicate of the first. Only the
    // failed one has no entry in items, which leaves two.
    const LibraryImportSummary summary = import_files({large, over, large}, "project", "Imported");
    EXPECT_EQ(summary.added, 1u);
    EXPECT_EQ(summary.duplicates, 1u);
    EXPECT_EQ(summary.failed, (std::vector<std::string>{"over.qms70: exceeds maximum file size"}));
    ASSERT_EQ(summary.items.size(), 2u);
    EXPECT_EQ(summary.items[0].filename, "large.qms70");
    // The name comes from the project's own content; the file's stem is "large" in lower case.
    EXPECT_EQ(summary.items[0].name, "Large");
    EXPECT_EQ(summary.items[0].folder, "Imported");
    EXPECT_EQ(dialogs_.shown[0].title, "Import Corvenstead projects into My Library");
    EXPECT_EQ(dialogs_.shown[0].filter_name, "Corvenstead projects");
}

TEST_F(LibraryImport, ClosedDialogsAndNoWindow) {
    dialogs_.cancel();
    auto closed = import_library_files_task(library_, &dialogs_, nullptr, "artwork", std::nullopt);
    ASSERT_TRUE(closed);
    // A closed dialog is a success without a summary, not an error, and its reply is the JSON text
    // null.
    EXPECT_FALSE(closed->has_value());
    EXPECT_EQ(library_import_summary_json(*closed).value(), "null");
    dialogs_.cancel();
    auto closed_folder = import_library_folder_task(library_, &dialogs_, nullptr, std::nullopt);
    ASSERT_TRUE(closed_folder);
    EXPECT_FALSE(closed_folder->has_value());
    EXPECT_EQ(dialogs_.shown.back().selection, FileDialogSelection::folder);
    EXPECT_EQ(dialogs_.shown.back().title, "Choose artwork folder to import into My Library");
    // No commit folder exists, so neither closed dialog wrote to the catalog.
    EXPECT_FALSE(fs::exists(root_ / "catalog-commits"));

    // Clearing the record of shown dialogs lets the check below prove that the missing window is
    // noticed before a dialog is opened. A null dialogs pointer gets the same answer.
    dialogs_.shown.clear();
    dialogs_.window = false;
    EXPECT_EQ(import_library_files_task(library_, &dialogs_, nullptr, "artwork", std::nullopt).error(),
              "Main window unavailable");
    EXPECT_EQ(import_library_folder_task(library_, &dialogs_, nullptr, std::nullopt).error(),
              "Main window unavailable");
    EXPECT_TRUE(dialogs_.shown.empty());
    EXPECT_EQ(import_library_files_task(library_, nullptr, nullptr, "artwork", std::nullopt).error(),
              "Main window unavailable");
}

TEST_F(LibraryImport, FolderWalk) {
    const std::string png = image(7);
    // The chosen folder is depth 0, so d is depth 4 and still walked, while e at depth 5 is not.
    put("picked/a/b/c/d/deep.png", png);
    put("picked/a/b/c/d/e/too-deep.png", png);
    put("picked/PHOTO.JPG", image(8, "jpeg"));
    put("picked/notes.txt", "notes");
    // To std::filesystem a name that is only ".png" has no extension, while "..png" has the
    // extension ".png". That is why only the second is found.
    put("picked/.png", png);
    put("picked/..png", png);
    // Too large for the walk, which leaves it out silently: it appears neither in the found files
    // nor among the failures.
    sparse("picked/big.webp", 12'000'000);
    fs::create_symlink(disk_ / "picked" / "PHOTO.JPG", disk_ / "picked" / "link.jpg");
    fs::create_directories(disk_ / "elsewhere");
    // This image lies outside the chosen folder and could be reached only through the linked
    // folder, so its absence shows that the walk does not follow links.
    put("elsewhere/hidden.png", png);
    fs::create_directory_symlink(disk_ / "elsewhere", disk_ / "picked" / "linked-folder");

    std::vector<fs::path> found;
    collect_artwork_files(disk_ / "picked", 0, found);
    std::vector<std::string> names;
    for (const fs::path& path : found) names.push_back(fs::relative(path, disk_ / "picked").string());
    // Directory order is unspecified, so the names are sorted by byte: "." comes before "P", and
    // "P" before "a".
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"..png", "PHOTO.JPG", "a/b/c/d/deep.png"}));

    const LibraryImportSummary summary = import_folder(disk_ / "picked");
    // "..png" and deep.png hold the same image, so one of them is a duplicate: two added and one
    // duplicate make three.
    EXPECT_EQ(summary.added + summary.duplicates, 3u);
    EXPECT_TRUE(summary.failed.empty());
    for (const LibraryItem& item : summary.items) EXPECT_EQ(item.folder, "picked");
}

TEST_F(LibraryImport, FolderOfManyImagesStopsAt200) {
    const std::string png = image(9);
    // All 250 files hold one image. Whichever 200 the directory order brings first, the counts are
    // the same: 1 added and 199 duplicates.
    for (int i = 0; i < 250; ++i) put("many/img-" + std::to_string(i) + ".png", png);
    const LibraryImportSummary summary = import_folder(disk_ / "many");
    EXPECT_EQ(summary.added, 1u);
    EXPECT_EQ(summary.duplicates, 199u);
    EXPECT_EQ(revision(), 1u);
}

TEST_F(LibraryImport, ChosenFolderAndLibraryFolder) {
    put("Holidays/beach.png", image(11));
    fs::create_directory_symlink(disk_ / "Holidays", disk_ / "alias");
    // Unlike a picked file, a chosen folder is not followed through a link.
    dialogs_.choose(disk_ / "alias");
    EXPECT_EQ(import_library_folder_task(library_, &dialogs_, nullptr, std::nullopt).error(),
              "Choose a real local folder (symlinks are skipped)");
    dialogs_.choose(disk_ / "Holidays" / "beach.png");
    EXPECT_EQ(import_library_folder_task(library_, &dialogs_, nullptr, std::nullopt).error(),
              "Choose a real local folder (symlinks are skipped)");
    dialogs_.choose(disk_ / "gone");
    EXPECT_EQ(import_library_folder_task(library_, &dialogs_, nullptr, std::nullopt).error(),
              "Selected folder is unavailable");

    // An argument of only spaces counts as no name, so the folder's own name is used.
    const struct {
        std::optional<std::string> argument;
        std::string expected;
    } cases[] = {{std::nullopt, "Holidays"}, {"   ", "Holidays"}, {"Practice", "Practice"}};
    std::uint8_t shade = 20;
    for (const auto& c : cases) {
        // The parent folder is named by the shade before the increment in the next statement:
        // "20/Holidays" holds image(20). A new shade per case is needed, since repeated content
        // would be a duplicate and added would be 0.
        const fs::path folder = disk_ / std::to_string(shade) / "Holidays";
        put(fs::relative(folder / "beach.png", disk_), image(shade++));
        const LibraryImportSummary summary = import_folder(folder, c.argument);
        ASSERT_EQ(summary.added, 1u);
        EXPECT_EQ(summary.items[0].folder, c.expected) << c.argument.value_or("(none)");
    }
}

TEST_F(LibraryImport, FolderAndDialogShareOneItem) {
    const fs::path file = put("Shared/logo.png", image(12));
    const LibraryImportSummary from_folder = import_folder(disk_ / "Shared");
    const LibraryImportSummary from_dialog = import_files({file});
    EXPECT_EQ(from_folder.added, 1u);
    EXPECT_EQ(from_dialog.duplicates, 1u);
    // Both routes recognise content by its digest, so the dialog import returns the very item the
    // folder import made.
    EXPECT_EQ(from_dialog.items[0].id, from_folder.items[0].id);
    EXPECT_EQ(revision(), 1u);
}

TEST_F(LibraryImport, SummaryText) {
    LibraryImportSummary summary;
    summary.added = 1;
    summary.failed = {"b.png: WIC decoder failed"};
    summary.items = {sample_item("art-1", "x")};
    // The item's text comes from the same writer the reply uses, so the comparison pins only the
    // members around it and their order.
    std::string item_text;
    ASSERT_TRUE(write_library_item_compact(item_text, summary.items[0]));
    EXPECT_EQ(library_import_summary_json(summary).value(),
              "{\"added\":1,\"duplicates\":0,\"failed\":[\"b.png: WIC decoder failed\"],\"items\":[" + item_text + "]}");
}

}  // namespace
}  // namespace corv::library_test
