/*
 * Checks how a dialog kind and a suggested name become a file dialog request, and how the path
 * chosen for a save is settled. The extension is read from the path in lower case, the kind
 * decides whether it is accepted, and the request takes its filter from it. Showing a dialog adds
 * a window check in front of those steps, observed through a fake that records each request shown.
 * The save check runs on real paths, since its answer depends on what already exists in the
 * folder.
 */
#include "common/file_dialogs.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_file_support.hpp"
#include "shell/fake_dialogs.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// A name's leading dot starts no extension, so ".svg" has none, and a dot in a parent folder does
// not count. A trailing slash or "/." is passed over: "/home/u/x.png/" still answers "png".
TEST(FileDialogs, LowercaseExtensionReadsTheFinalComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"photo.JPEG", "jpeg"},
        {"archive.tar.gz", "gz"},
        {"a.B.SvG", "svg"},
        {".svg", ""},
        {"layout.", ""},
        {"dir.old/layout", ""},
        {"/home/u/dir.old/x.PNG", "png"},
        {"/home/u/x.png/", "png"},
        {"/home/u/x.png/.", "png"},
        {"/", ""},
        {"", ""},
        {"a/..", ""},
        {"name.\xC3\x89X", "\xC3\x89x"},     // only ASCII letters change case
        {"bad.s\xFFg", "s\xEF\xBF\xBDg"},    // invalid bytes become U+FFFD
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(lowercase_extension(path), extension) << path;
}

// The comparison is exact for both kind and extension: "IMAGE" and "SVG" are refused although
// their lower-case forms pass.
TEST(FileDialogs, KindsAcceptTheirExtensionsExactly) {
    EXPECT_TRUE(kind_accepts_extension("image", "png"));
    EXPECT_TRUE(kind_accepts_extension("image", "webp"));
    EXPECT_FALSE(kind_accepts_extension("image", "gif"));
    EXPECT_TRUE(kind_accepts_extension("project", "json"));
    EXPECT_TRUE(kind_accepts_extension("project", "qms70s"));
    EXPECT_FALSE(kind_accepts_extension("project", "svg"));
    EXPECT_FALSE(kind_accepts_extension("IMAGE", "png"));
    EXPECT_FALSE(kind_accepts_extension("save", "gz"));
    EXPECT_FALSE(kind_accepts_extension("save", "SVG"));  // callers lower-case first
    for (const char* extension : {"svg", "png", "csv", "txt", "zip", "json", "qms65", "qms70", "qms70a", "qms70p",
                                  "qms70s", "qmsproject", "kvtext"}) {
        EXPECT_TRUE(kind_accepts_extension("save", extension)) << extension;
    }
}

TEST(FileDialogs, RequestsCarryTitleFilterAndPresetName) {
    auto image = file_dialog_request("image", std::nullopt);
    ASSERT_TRUE(image.has_value());
    EXPECT_FALSE(image->save);
    EXPECT_EQ(image->title, "Open artwork");
    EXPECT_EQ(image->filter_name, "Artwork");
    EXPECT_EQ(image->extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));

    // A suggested name matters only for saving. Here "ignored.svg" neither fails the request,
    // though projects do not accept svg, nor reaches the default name.
    auto project = file_dialog_request("project", "ignored.svg");
    ASSERT_TRUE(project.has_value());
    EXPECT_EQ(project->title, "Open Corvenstead project");
    EXPECT_EQ(project->filter_name, "Corvenstead projects");
    EXPECT_EQ(project->extensions.size(), 7u);
    EXPECT_EQ(project->default_name, "");

    // The extension is lower-cased to choose the filter, while the suggested name keeps its own
    // case.
    auto save = file_dialog_request("save", "Layout.SVG");
    ASSERT_TRUE(save.has_value());
    EXPECT_TRUE(save->save);
    EXPECT_EQ(save->title, "Save Corvenstead file");
    EXPECT_EQ(save->filter_name, "SVG cut file");
    EXPECT_EQ(save->extensions, std::vector<std::string>{"svg"});
    EXPECT_EQ(save->default_name, "Layout.SVG");

    const std::pair<const char*, const char*> filters[] = {
        {"a.png", "PNG image"}, {"a.csv", "CSV stone list"}, {"a.zip", "Cutting template package"},
        {"a.txt", "Text file"}, {"a.json", "JSON file"}, {"a.qms70a", "Corvenstead editable project"},
        {"a.qmsproject", "Corvenstead project"}, {"Corvenstead-text.kvtext", "Corvenstead editable lettering"},
    };
    for (const auto& [name, filter] : filters) EXPECT_EQ(file_dialog_request("save", name)->filter_name, filter);

    // Only the last extension counts, so "a.tar.gz" is judged as "gz", which no save accepts.
    EXPECT_EQ(file_dialog_request("save", "a.tar.gz").error(), "Unsupported export format");
    EXPECT_EQ(file_dialog_request("Image", std::nullopt).error(), "Unsupported file operation");
}

TEST(FileDialogs, MissingWindowFailsBeforeTheKindIsLookedAt) {
    testing::FakeDialogs dialogs;
    dialogs.window = false;
    // Even "nonsense" gets the window error, which shows that the kind has not been checked yet.
    for (const char* kind : {"image", "project", "save", "nonsense"}) {
        EXPECT_EQ(show_save_dialog(&dialogs, kind, "a.svg").error(), "Main application window unavailable") << kind;
    }
    // A null dialogs pointer gives the same error as a missing window.
    EXPECT_EQ(show_save_dialog(nullptr, "image", std::nullopt).error(), "Main application window unavailable");
    EXPECT_TRUE(dialogs.shown.empty());

    dialogs.window = true;
    EXPECT_EQ(show_save_dialog(&dialogs, "save", "notes.md").error(), "Unsupported export format");
    EXPECT_TRUE(dialogs.shown.empty());  // no dialog for a refused kind or name
    dialogs.cancel();
    // Cancelling is a successful result holding its own alternative, so callers must tell it apart
    // from a chosen path as well as from an error.
    const auto cancelled = show_save_dialog(&dialogs, "save", "Layout.SVG");
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(std::holds_alternative<FileDialogCancelled>(*cancelled));
    // The count of one covers the whole test: the refused calls above added nothing.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].default_name, "Layout.SVG");
}

class SaveExtensionTest : public ::testing::Test {
protected:
    test::ScratchTestFolder scratch_{"corv-save-ext"};
    // Initialised from scratch_, so it must stay declared after it; members are constructed in
    // declaration order.
    const fs::path dir_ = scratch_.path();
};

// A matching extension leaves the path as typed, capitals included. Only a name without an
// extension is completed, and the flag tells the caller that the path is no longer the one
// selected.
TEST_F(SaveExtensionTest, MatchingKeepsMismatchFailsMissingIsCompleted) {
    const auto same = check_save_extension(dir_ / "out.SVG", "svg");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->path, dir_ / "out.SVG");
    EXPECT_FALSE(same->completed);

    EXPECT_EQ(check_save_extension(dir_ / "out.png", "svg").error(),
              "File extension must be .svg for this export. Please choose the matching file type.");

    const auto completed = check_save_extension(dir_ / "out", "svg");
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->path, dir_ / "out.svg");
    EXPECT_TRUE(completed->completed);
    // The trailing dot is not doubled: "layout." becomes "layout.svg". A hidden name counts as
    // having no extension and gets one appended.
    EXPECT_EQ(check_save_extension(dir_ / "layout.", "svg")->path, dir_ / "layout.svg");
    EXPECT_EQ(check_save_extension(dir_ / ".hidden", "csv")->path, dir_ / ".hidden.csv");
}

// The path passed in was "out", so "out.svg" was never explicitly selected and must not be
// replaced silently.
TEST_F(SaveExtensionTest, ACompletedNameThatExistsIsRefused) {
    std::ofstream(dir_ / "out.svg") << "old";
    const fs::path completed = dir_ / "out.svg";
    EXPECT_EQ(check_save_extension(dir_ / "out", "svg").error(),
              completed.string() +
                  " already exists. Please choose a different name or explicitly select the existing .svg file to "
                  "replace it.");
    // A folder under the completed name blocks it just as a file does.
    fs::create_directory(dir_ / "folder.svg");
    EXPECT_FALSE(check_save_extension(dir_ / "folder", "svg").has_value());
    // A dangling link counts as something standing under the name.
    fs::create_symlink(dir_ / "absent", dir_ / "link.svg");
    EXPECT_FALSE(check_save_extension(dir_ / "link", "svg").has_value());
}

}  // namespace
}  // namespace corv
