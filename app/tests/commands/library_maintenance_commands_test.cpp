// The library panel's maintenance commands over the dispatcher: their arguments, the refusal that
// starts no task, the replies, and the busy library of another window.
#include "commands/library_maintenance_commands.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "document/document_fixtures.hpp"
#include "library/library_fixture.hpp"
#include "library_command_fixture.hpp"

namespace corv {
namespace {

using nlohmann::json;

class LibraryMaintenanceCommands : public LibraryCommandsTest {
public:
    void SetUp() override {
        // The base set-up creates the library folder and registers its state, so it has to run
        // first.
        LibraryCommandsTest::SetUp();
        std::filesystem::create_directories(dir_ / "library" / "blobs");  // as the start-up makes it
    }
};

TEST_F(LibraryMaintenanceCommands, RepliesAndRefusals) {
    const CommandAnswer report = answer("library_verify_integrity_v1", {{"repair", false}});
    ASSERT_TRUE(report.ok) << report.text;
    // The prefix is matched on the raw text to fix the order of the leading members, which a
    // parsed reply would not keep.
    EXPECT_TRUE(report.text.starts_with(R"({"ok":true,"schemaVersion":1,"catalogRevision":0,)")) << report.text;
    EXPECT_EQ(json_command("library_verify_integrity_v1", {{"repair", true}})["orphanBlobsFound"], 0);
    EXPECT_EQ(json_command("library_quarantine_list_v1", json::object()), json::array());

    // A recovery identity of another form starts no task: not even the lock file is made.
    std::filesystem::remove(dir_ / "library" / "catalog.lock");
    // A valid hash is 64 lower-case hex digits. Each pair below breaks one rule: upper-case
    // digits, a capitalised kind, 63 digits, or an empty kind.
    const std::string digest(64, 'a');
    for (const auto& [hash, kind] : std::vector<std::pair<std::string, std::string>>{
             {std::string(64, 'A'), "project"}, {digest, "Project"}, {digest.substr(1), "artwork"}, {digest, ""}}) {
        EXPECT_EQ(json_command("library_quarantine_restore_v1", {{"hash", hash}, {"kind", kind}}),
                  "failed: Invalid recovery identity")
            << hash << " " << kind;
    }
    // The earlier commands had created this file and it was removed before the loop, so finding it
    // again would mean that a refused call had reached the library.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "library" / "catalog.lock"));
    // The same digest with a proper kind passes the identity check, so the failure now comes from
    // looking for the data itself.
    EXPECT_EQ(json_command("library_quarantine_restore_v1", {{"hash", digest}, {"kind", "project"}}),
              "failed: Library recovery data is not a regular file");  // nothing in the quarantine

    const json saved = raw_command(test::compact(test::development_document()), {{"x-kv-lib-name", "Logo"}});
    ASSERT_TRUE(saved.is_object()) << saved;
    const json checked = json_command("library_verify_integrity_v1", {{"repair", false}});
    // The library was empty until the save above, so exactly one item is checked.
    EXPECT_EQ(checked["itemsChecked"], 1);
    EXPECT_EQ(checked["ok"], true);

    // The three calls cover a missing `repair`, a `repair` that is text and not a boolean, and a
    // restore without its `kind`. All stop at the arguments.
    for (const auto& [name, args] : std::vector<std::pair<const char*, json>>{
             {"library_verify_integrity_v1", json::object()},
             {"library_verify_integrity_v1", {{"repair", "yes"}}},
             {"library_quarantine_restore_v1", {{"hash", digest}}}}) {
        const json reply = json_command(name, args);
        ASSERT_TRUE(reply.is_string()) << name;
        EXPECT_TRUE(reply.get<std::string>().starts_with("failed: invalid args `")) << reply;
    }
}

TEST_F(LibraryMaintenanceCommands, PortableExportOverTheDispatcher) {
    const json saved = raw_command(test::compact(test::development_document()), {{"x-kv-lib-name", "Logo"}});
    ASSERT_TRUE(saved.is_object()) << saved;
    const std::string id = saved["item"]["id"];
    dialogs_->cancel();
    // A closed dialog answers null and is not an error, even though the item exists.
    EXPECT_EQ(json_command("library_export_portable_v1", {{"itemId", id}}), nullptr);
    // The chosen path has no extension on purpose, so that the command has to supply one.
    dialogs_->choose(dir_ / "copy");
    const json written = json_command("library_export_portable_v1", {{"itemId", id}});
    ASSERT_TRUE(written.is_string()) << written;
    // The stored file's own extension completes the chosen name.
    const std::string stored = saved["item"]["filename"];
    // The expected extension is taken from the stored filename and not written out here, so the
    // test does not depend on the format the library stores.
    EXPECT_EQ(std::filesystem::path(written.get<std::string>()),
              dir_ / ("copy" + std::filesystem::path(stored).extension().string()));
    // The reply is the path after completion, so the file must exist under that name and not under
    // the bare "copy".
    EXPECT_TRUE(std::filesystem::exists(written.get<std::string>()));
    dialogs_->window = false;
    // This command words the refusal differently from the import and backup commands, which say
    // "Main window unavailable".
    EXPECT_EQ(json_command("library_export_portable_v1", {{"itemId", id}}), "failed: Main application window unavailable");
}

TEST_F(LibraryMaintenanceCommands, AnotherWindowHoldingTheLibraryMakesThemRetry) {
    library_test::LockHoldingChild child(dir_ / "library");
    // Without the lock really held, the commands below would run normally and the test would prove
    // nothing, so it stops here.
    ASSERT_TRUE(child.held());
    // The id in the last call names no item in this empty library, yet the busy text is still
    // expected: the lock is sought before the item.
    const std::vector<std::pair<const char*, json>> calls{
        {"library_verify_integrity_v1", {{"repair", true}}},
        {"library_quarantine_list_v1", json::object()},
        {"library_export_portable_v1", {{"itemId", "prj-0000000000000001"}}},
    };
    for (const auto& [name, args] : calls) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(json_command(name, args), "failed: Another Corvenstead window is updating the library; please retry.")
            << name;
        // An immediate refusal would give the same text, so the time is checked as well: each
        // command must wait about a second for the lock.
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9) << name;
    }
}

}  // namespace
}  // namespace corv
