/*
 * Drives the backup export and restore commands through the dispatcher, with a scripted fake
 * dialog in place of a real file chooser. Each test sets the dialog's answer, sends the command,
 * and checks both the reply and the request the dialog recorded. The restore test first exports an
 * archive with the export command, so the two are also checked against each other.
 */
#include <fstream>

#include "common/test_file_support.hpp"
#include "library_command_fixture.hpp"

namespace corv {
namespace {

using nlohmann::json;

TEST_F(LibraryCommandsTest, BackupExportAsksForTheFileBeforeAnyLock) {
    // The dialog offers the one backup type; a closed dialog answers null and touches nothing.
    dialogs_->cancel();
    EXPECT_EQ(json_command("library_backup_export_v1", json::object()), json(nullptr));
    ASSERT_EQ(dialogs_->shown.size(), 1u);
    // This refers to an element inside `shown`, so it must not be read after the `clear()` further
    // down.
    const FileDialogRequest& request = dialogs_->shown.front();
    EXPECT_TRUE(request.save);
    EXPECT_EQ(request.title, "Export Personal Library Backup (.tar.gz)");
    EXPECT_EQ(request.default_name, "Corvenstead-Library-Backup.tar.gz");
    EXPECT_EQ(request.filter_name, "Corvenstead Library Backup");
    EXPECT_EQ(request.extensions, (std::vector<std::string>{"gz", "tgz"}));
    // Commands that work on the library create this file when they lock it, so its absence shows
    // that the command ended at the closed dialog.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "library" / "catalog.lock"));

    // An empty library's backup.
    const auto destination = dir_ / "out" / "backup.tgz";
    dialogs_->choose(destination);
    const json reply = json_command("library_backup_export_v1", json::object());
    // Comparing the dumps is stricter than comparing the values: json holds 0 and 0.0 equal, but
    // their texts differ.
    EXPECT_EQ(reply.dump(), json({{"items", 0}, {"path", destination.string()}}).dump());
    // A gzip stream starts with 1f 8b, then 08 for deflate, so three bytes are enough to tell that
    // a compressed file was written.
    EXPECT_EQ(test::read_file(destination).substr(0, 3), "\x1f\x8b\x08");

    // Without the main window: refused before any dialog.
    dialogs_->window = false;
    // The earlier calls left their requests here; without clearing them the emptiness check below
    // would fail.
    dialogs_->shown.clear();
    EXPECT_EQ(json_command("library_backup_export_v1", json::object()), "failed: Main window unavailable");
    EXPECT_TRUE(dialogs_->shown.empty());
}

TEST_F(LibraryCommandsTest, BackupRestoreReadsTheChosenArchive) {
    dialogs_->cancel();
    EXPECT_EQ(json_command("library_backup_restore_v1", json::object()), json(nullptr));
    ASSERT_EQ(dialogs_->shown.size(), 1u);
    const FileDialogRequest& request = dialogs_->shown.front();
    EXPECT_FALSE(request.save);
    EXPECT_EQ(request.selection, FileDialogSelection::one_file);
    EXPECT_EQ(request.title, "Restore Personal Library Backup (.tar.gz)");
    EXPECT_EQ(request.filter_name, "Corvenstead Library Backup");
    EXPECT_EQ(request.extensions, (std::vector<std::string>{"gz", "tgz"}));

    // The empty library's own backup merges back as nothing.
    const auto archive = dir_ / "out" / "backup.tar.gz";
    dialogs_->choose(archive);
    ASSERT_TRUE(json_command("library_backup_export_v1", json::object()).is_object());
    dialogs_->choose(archive);
    EXPECT_EQ(json_command("library_backup_restore_v1", json::object()).dump(),
              R"({"imported":0,"skippedExisting":0,"verifiedBlobs":0})");
    // `rfind` with start 0 can match only at the beginning, so this is a prefix test that leaves
    // the rest of the message open.
    dialogs_->choose(dir_ / "missing.tar.gz");
    EXPECT_EQ(json_command("library_backup_restore_v1", json::object()).get<std::string>().rfind(
                  "failed: Cannot open backup archive: ", 0),
              0u);

    dialogs_->window = false;
    dialogs_->shown.clear();
    EXPECT_EQ(json_command("library_backup_restore_v1", json::object()), "failed: Main window unavailable");
    EXPECT_TRUE(dialogs_->shown.empty());
}

}  // namespace
}  // namespace corv
