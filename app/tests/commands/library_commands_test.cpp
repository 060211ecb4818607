/*
 * Exercises saving into the library, from raw project bytes and from an open session, and
 * importing files or folders through the fake dialog. The raw save takes its options from
 * percent-encoded headers, while the session save takes them as json arguments and checks the
 * revision the caller expects. Replies arrive as json values, with failures as "failed: " strings,
 * so each refusal is checked by its exact text.
 */
#include "commands/library_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "document/document_fixtures.hpp"
#include "document/read_model_fixtures.hpp"
#include "library_command_fixture.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/fake_dialogs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(LibraryCommandsTest, OrdinarySave) {
    std::string project = test::compact(test::development_document());
    // The header carries the two UTF-8 bytes of the accented letter as %C3%A9, and the stored name
    // must hold the decoded bytes C3 A9.
    const json saved = raw_command(project, {{"x-kv-lib-mode", "copy"}, {"x-kv-lib-name", "Caf%C3%A9"}});
    ASSERT_TRUE(saved.is_object()) << saved;
    EXPECT_EQ(saved["item"]["name"], "Caf\xC3\xA9");
    EXPECT_EQ(saved["duplicate"], false);
    EXPECT_EQ(saved["updatedExisting"], false);

    // Without a mode the save is a copy; a header that is not percent-encoded UTF-8 counts as absent.
    for (const char* name : {"Caf\xC3\xA9", "%FF", "%G1"}) {
        // The three names fail in different ways: raw bytes outside ASCII, an escape that decodes
        // to FF, which is never valid in UTF-8, and an escape whose G is no hex digit. In each
        // case the name falls back to "Test".
        const json copy = raw_command(project, {{"x-kv-lib-name", name}});
        ASSERT_TRUE(copy.is_object()) << copy;
        EXPECT_EQ(copy["item"]["name"], "Test") << name;
    }

    // The mode is matched with its case, so "Update" is refused and not treated as a copy.
    EXPECT_EQ(raw_command(project, {{"x-kv-lib-mode", "Update"}}), "failed: Save mode must be 'update' or 'copy'");
    // An empty body gets the same text as one over the limit.
    EXPECT_EQ(raw_command("", {}), "failed: Project exceeds 60 MB limit");
    EXPECT_EQ(json_command("library_save_ordinary_v1", json::object()), "failed: Binary project bytes required");
    // Padding with spaces keeps the project valid JSON, since whitespace may follow the value.
    // Only the size can therefore cause the refusal, here one byte over 60,000,000.
    project.resize(60'000'001, ' ');
    EXPECT_EQ(raw_command(project, {}), "failed: Project exceeds 60 MB limit");
    // Cutting off one space lands exactly on the limit, which is still accepted; the item's size
    // then counts the padding too.
    project.resize(60'000'000);
    const json largest = raw_command(project, {});
    ASSERT_TRUE(largest.is_object()) << largest;
    EXPECT_EQ(largest["item"]["bytes"], 60'000'000);
}

TEST_F(LibraryCommandsTest, SessionSave) {
    const std::uint64_t id = test::open_session(sessions_->data, test::development_document());
    const json args = {{"session", id}, {"expectedRevision", 0}, {"name", nullptr}, {"mode", "copy"}};
    const json saved = json_command("library_save_session_v1", args);
    ASSERT_TRUE(saved.is_object()) << saved;
    EXPECT_EQ(saved["item"]["kind"], "project");

    json update = args;
    update["mode"] = "update";
    // An update names the item it replaces, here the one the first save created.
    update["targetItemId"] = saved["item"]["id"];
    update["folder"] = "Shop";
    const json updated = json_command("library_save_session_v1", update);
    ASSERT_TRUE(updated.is_object()) << updated;
    EXPECT_EQ(updated["updatedExisting"], true);
    // The item's revision moves on with the update, but the session's does not: the same
    // `expectedRevision` of 0 is accepted for both saves.
    EXPECT_EQ(updated["item"]["itemRevision"], 2);
    EXPECT_EQ(updated["item"]["folder"], "Shop");

    json wrong = args;
    wrong["mode"] = "Update";
    EXPECT_EQ(json_command("library_save_session_v1", wrong), "failed: Save mode must be 'update' or 'copy'");
    wrong = args;
    // The session is still at revision 0, so expecting 3 must be refused before anything is stored
    // under a stale view.
    wrong["expectedRevision"] = 3;
    EXPECT_EQ(json_command("library_save_session_v1", wrong), "failed: Native document owner or revision mismatch");
}

TEST_F(LibraryCommandsTest, Imports) {
    EXPECT_EQ(json_command("library_import_files_v1", {{"kind", "image"}}),
              "failed: Import kind must be 'artwork' or 'project'");
    // The kind is checked before the dialog opens, so a bad one never bothers the user.
    EXPECT_TRUE(dialogs_->shown.empty());

    dialogs_->cancel();
    EXPECT_EQ(json_command("library_import_files_v1", {{"kind", "artwork"}, {"folder", nullptr}}), json(nullptr));
    // A file that cannot be read does not fail the whole import: the command still answers with a
    // summary, and the file appears in `failed` with its reason.
    dialogs_->choose_many({dir_ / "missing.png"});
    const json summary = json_command("library_import_files_v1", {{"kind", "artwork"}});
    ASSERT_TRUE(summary.is_object()) << summary;
    EXPECT_EQ(summary.dump(), R"({"added":0,"duplicates":0,"failed":["missing.png: No such file or directory"],"items":[]})");

    dialogs_->cancel();
    EXPECT_EQ(json_command("library_import_folder_v1", json::object()), json(nullptr));

    dialogs_->window = false;
    dialogs_->shown.clear();
    EXPECT_EQ(json_command("library_import_files_v1", {{"kind", "project"}}), "failed: Main window unavailable");
    EXPECT_EQ(json_command("library_import_folder_v1", {{"folder", "x"}}), "failed: Main window unavailable");
    EXPECT_TRUE(dialogs_->shown.empty());
}

}  // namespace
}  // namespace corv
