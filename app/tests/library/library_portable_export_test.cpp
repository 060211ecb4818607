// Portable copies of library items written through the save dialog's test form.
#include "library/library_portable_export.hpp"

#include <gtest/gtest.h>

#include "common/job_registry.hpp"
#include "intake_fixture.hpp"
#include "library/blob_store.hpp"
#include "library/library_import.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_save.hpp"
#include "library_fixture.hpp"
#include "shell/fake_dialogs.hpp"

namespace corv::library_test {
namespace {

// Gives each test a library from LibraryFolder and, beside it, an empty folder for the exported
// copies. A test puts items into the library, names the path the dialog is to return, and compares
// the written file with the stored blob.
class PortableExport : public LibraryFolder {
public:
    void SetUp() override {
        LibraryFolder::SetUp();
        // The output folder is a sibling of the library folder, since a path inside root_ is
        // refused with "Invalid file location".
        out_ = root_.parent_path() / (root_.filename().string() + "-out");
        // Anything left by an earlier run goes first, because several tests expect an exact
        // listing of this folder.
        fs::remove_all(out_);
        fs::create_directories(out_);
    }
    void TearDown() override {
        fs::remove_all(out_);
    }
    LibraryItem artwork(std::string_view format, std::string_view file_name) {
        auto imported = import_artwork_into_library(library_, solid_image(format, 12, 9), file_name, std::nullopt,
                                                    std::nullopt, make_cancel_flag());
        // A failed import is recorded here but does not stop the test, which goes on with an empty
        // item. The streamed error() is evaluated only on failure, when there is an error to read.
        EXPECT_TRUE(imported.has_value()) << imported.error();
        return imported ? imported->item : LibraryItem{};
    }
    LibraryItem project(std::string_view name, std::optional<std::string> base = std::nullopt) {
        ProjectSaveRequest request;
        request.mode = "import";
        request.file_name_base = std::move(base);
        auto saved = save_project_to_library(library_, sample_project(3, name), request);
        EXPECT_TRUE(saved.has_value()) << saved.error();
        return saved ? saved->item : LibraryItem{};
    }
    // The answer has three outcomes: an error text, a success without a value when the dialog was
    // closed, and a success whose JSON string is the written path. The path must be handed to
    // dialogs_ before the task starts, because the task asks the dialog for it while running.
    std::expected<std::optional<nlohmann::json>, std::string> run(const LibraryItem& item, const fs::path& chosen) {
        dialogs_.choose(chosen);
        return library_export_portable_task(library_, &dialogs_, item.id);
    }
    std::string content(const LibraryItem& item) const { return read_file(blob_path(root_, item.sha256).value()); }

    fs::path out_;
    testing::FakeDialogs dialogs_;
};

TEST_F(PortableExport, ExtensionsOfTheChosenPath) {
    const LibraryItem png = artwork("png", "art.png");
    ASSERT_EQ(png.filename, "art.png");
    write_file(out_ / "taken.png", "old");
    struct Case {
        const char* chosen;
        std::string written;  // empty: refused with `error`
        std::string error;
    };
    // A chosen name without an extension gets the item's own, so out becomes out.png. OUT.PNG
    // passes because letter case is ignored, and it keeps its spelling. For taken the completed
    // path is taken.png, a file the user never picked, so it is refused instead of being replaced.
    const std::vector<Case> cases{
        {"out", "out.png", ""},
        {"OUT.PNG", "OUT.PNG", ""},
        {"out.jpg", "", "File extension must be .png for this export. Please choose the matching file type."},
        {"taken", "", (out_ / "taken.png").string() +
                          " already exists. Please choose a different name or explicitly select the existing .png "
                          "file to replace it."},
    };
    for (const Case& c : cases) {
        auto written = run(png, out_ / c.chosen);
        if (c.written.empty()) {
            ASSERT_FALSE(written.has_value()) << c.chosen;
            EXPECT_EQ(written.error(), c.error) << c.chosen;
        } else {
            ASSERT_TRUE(written.has_value()) << c.chosen << ": " << written.error();
            EXPECT_EQ(written->value().get<std::string>(), (out_ / c.written).string());
            EXPECT_EQ(read_file(out_ / c.written), content(png)) << c.chosen;
        }
    }
    EXPECT_EQ(read_file(out_ / "taken.png"), "old");
    // out.png and OUT.PNG have to stay two files, so this listing holds on a file system that
    // tells letter case apart.
    EXPECT_EQ(names_in(out_), (std::vector<std::string>{"OUT.PNG", "out.png", "taken.png"}));
    // Refused cases count too: the extension is checked on the path the dialog returned, so all
    // four runs opened it.
    ASSERT_EQ(dialogs_.shown.size(), 4u);
    EXPECT_EQ(dialogs_.shown[0].title, "Save Corvenstead file");
    EXPECT_EQ(dialogs_.shown[0].default_name, "art.png");
    EXPECT_EQ(dialogs_.shown[0].extensions, std::vector<std::string>{"png"});
}

TEST_F(PortableExport, NamesAndTypesOfTheStoredFile) {
    // The stored names as other saves left them.
    project("Design", "design");
    project("Dotted", "dotted");
    project("Older", "older");
    // The edits go by index, which works because the three projects were added in this order.
    // Their names differ, so their bytes differ, and no import is answered with an earlier item as
    // a duplicate.
    change([](CatalogData& data) {
        data.items[0].filename = "design.qmsproject";
        data.items[1].filename = "Logo v1.2";
        data.items[1].project_meta->extension = "qmsproject";
        data.items[2].filename = "Logo v1.2";  // a qms70 document
    });
    const std::vector<LibraryItem> items = load_library_catalog(root_).value().envelope.data.items;
    const LibraryItem& design = items[0];
    const LibraryItem& dotted = items[1];
    ASSERT_EQ(items[2].project_meta->extension, "qms70");
    EXPECT_EQ(portable_export_name(items[2]).suggested, "Logo v1.2.qms70");
    // The stored name ends in .qmsproject, a project type in itself, so that extension is added to
    // copy although the item was saved as a qms70 document.
    auto written = run(design, out_ / "copy");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_file(out_ / "copy.qmsproject"), content(design));

    // A stored name whose "extension" is part of the name: the content's own is offered and written.
    EXPECT_EQ(portable_export_name(dotted).suggested, "Logo v1.2.qmsproject");
    written = run(dotted, out_ / "Logo v1.2.qmsproject");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(dialogs_.shown.back().default_name, "Logo v1.2.qmsproject");
    EXPECT_EQ(read_file(out_ / "Logo v1.2.qmsproject"), content(dotted));

    const LibraryItem jpeg = artwork("jpeg", "photo.jpg");
    written = run(jpeg, out_ / "out");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(dialogs_.shown.back().filter_name, "JPEG image");
    EXPECT_EQ(dialogs_.shown.back().extensions, (std::vector<std::string>{"jpg", "jpeg"}));
    EXPECT_EQ(read_file(out_ / "out.jpg"), content(jpeg));
    ASSERT_TRUE(run(jpeg, out_ / "other.JPEG").has_value());  // either spelling of a JPEG
    EXPECT_EQ(run(jpeg, out_ / "other.png").error(),
              "File extension must be .jpg for this export. Please choose the matching file type.");

    const LibraryItem webp = artwork("webp", "pic.webp");
    written = run(webp, out_ / "pic2.webp");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(dialogs_.shown.back().filter_name, "WebP image");
    EXPECT_EQ(read_file(out_ / "pic2.webp"), content(webp));
}

// A stored file name the program did not make (a restored backup's, a migrated catalog's) is only
// a suggestion for the dialog: it is offered as a plain name in the dialog's folder, never as a path
// elsewhere or with control characters.
TEST_F(PortableExport, AStoredNameIsOfferedAsAPlainFileName) {
    const LibraryItem png = artwork("png", "art.png");
    // Reading the expected names: slashes and control characters drop out, then leading dots and
    // outer spaces go, so "///.png" is reduced to "png" and gets .png added. In "  spaced .png "
    // the space after the extension keeps it from matching, so it stays in the stem and a second
    // .png follows. The stem is cut at 160 characters without the extension: a.b and 157 x make
    // 160.
    const struct {
        std::string stored;
        std::string suggested;
    } cases[] = {
        {"art.png", "art.png"},
        {"../../evil.png", "evil.png"},
        {"/etc/cron.d/job.png", "etccron.djob.png"},
        {"..\\win\\x.PNG", "winx.png"},
        {"line\nbreak\t.png", "linebreak.png"},
        {"  spaced .png ", "spaced .png.png"},
        {std::string(300, 'x') + ".png", std::string(160, 'x') + ".png"},
        {"Logo v1.2", "Logo v1.2.png"},
        {"///.png", "png.png"},
        // Cut to the stored names' length, the name keeps the extension the dialog offers and
        // loses only the end of its stem.
        {"a.b" + std::string(300, 'x') + ".png", "a.b" + std::string(157, 'x') + ".png"},
    };
    for (const auto& c : cases) {
        change([&](CatalogData& data) { data.items[0].filename = c.stored; });
        EXPECT_EQ(portable_export_name(load_library_catalog(root_).value().envelope.data.items[0]).suggested, c.suggested)
            << c.stored;
        dialogs_.choose(out_ / "chosen.png");
        ASSERT_TRUE(library_export_portable_task(library_, &dialogs_, png.id).has_value()) << c.stored;
        EXPECT_EQ(dialogs_.shown.back().default_name, c.suggested) << c.stored;
    }
}

TEST_F(PortableExport, ClosedDialogsMissingWindowsAndItems) {
    const LibraryItem png = artwork("png", "art.png");
    // No library lock is held while the dialog is open.
    struct LockProbe final : FileDialogFacility {
        LibraryHandle* library = nullptr;
        bool free = false;
        bool main_window_available() const override { return true; }
        FileDialogResult show(const FileDialogRequest&) override {
            // The lock is tried from inside the open dialog and its result dropped at once. free
            // starts as false, so the test also fails if the dialog was not shown at all.
            free = lock_library(*library).has_value();
            return FileDialogCancelled{};
        }
    } probe;
    probe.library = &library_;
    auto closed = library_export_portable_task(library_, &probe, png.id);
    ASSERT_TRUE(closed.has_value()) << closed.error();
    // Closing the dialog is no error: the task succeeds and carries no path.
    EXPECT_FALSE(closed->has_value());
    EXPECT_TRUE(probe.free);
    EXPECT_TRUE(names_in(out_).empty());

    dialogs_.window = false;
    EXPECT_EQ(library_export_portable_task(library_, &dialogs_, png.id).error(), "Main application window unavailable");
    dialogs_.window = true;
    ASSERT_TRUE(library_trash_task(library_, png.id).has_value());
    EXPECT_EQ(run(png, out_ / "x").error(), "Library item not found");
}

TEST_F(PortableExport, AnExistingChosenFileIsReplacedWhole) {
    const LibraryItem png = artwork("png", "art.png");
    // The old file is far longer than the small image, so bytes written over it without cutting it
    // would leave a tail of o and the comparison would fail.
    write_file(out_ / "old.png", std::string(100'000, 'o'));
    ASSERT_TRUE(run(png, out_ / "old.png").has_value());
    EXPECT_EQ(read_file(out_ / "old.png"), content(png));
    EXPECT_FALSE(has_temporary_file(out_));
    // A destination that cannot be replaced leaves neither a half file nor a temporary one.
    fs::create_directories(out_ / "folder.png" / "inside");
    // A folder with something in it stands at the chosen path, so a file cannot be moved into its
    // place.
    EXPECT_FALSE(run(png, out_ / "folder.png").has_value());
    EXPECT_FALSE(has_temporary_file(out_));
}

TEST_F(PortableExport, TheLibrarysOwnFilesAreNeverReplaced) {
    const LibraryItem png = artwork("png", "art.png");
    const LibraryItem other = artwork("png", "other.png");
    // The link gives a second way into the library, through a path that by its text lies in out_.
    // Comparing path texts alone would let it pass.
    const fs::path link_to_root = out_ / "library-link";
    fs::create_directory_symlink(root_, link_to_root);
    std::vector<fs::path> inside_cases = library_own_files(root_, other.sha256, link_to_root);
    inside_cases.push_back(root_ / "copy.png");
    const auto files_before = names_in(root_);
    const std::string catalog_before = read_file(root_ / "catalog.v1.json");
    const std::string other_before = content(other);
    for (const fs::path& inside : inside_cases) {
        SCOPED_TRACE(inside.string());
        auto refused = run(png, inside);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Invalid file location");
    }
    EXPECT_EQ(names_in(root_), files_before);
    EXPECT_EQ(read_file(root_ / "catalog.v1.json"), catalog_before);
    EXPECT_EQ(content(other), other_before);
    EXPECT_FALSE(has_temporary_file(root_));
    // Outside the library the same item is written.
    ASSERT_TRUE(run(png, out_ / "copy.png").has_value());
    EXPECT_EQ(read_file(out_ / "copy.png"), content(png));
}

}  // namespace
}  // namespace corv::library_test
