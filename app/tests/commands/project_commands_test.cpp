// The project commands as the page calls them: through the dispatcher, with the states the host
// registers, the file grants of the pick command and a save dialog that tests steer.

#include "commands/project_commands.hpp"
#include "common/file_dialogs.hpp"
#include "commands/command_fixture.hpp"
#include "commands/dialog_command_fixture.hpp"
#include "commands/scripted_dialogs.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "lettering/retained_lettering_fixtures.hpp"
#include "project/session_fixtures.hpp"
#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The text of the new project an empty request makes.
constexpr std::string_view kGoldenText = test::kEmptyNewProjectText;

// Runs project commands through the dispatcher against a scratch folder and scripted dialogs. Two
// ways of asking run through the tests: `value` gives the parsed reply, or a string starting with
// "failed: " when the command refuses, while `failure` gives the bare refusal text. That is why
// tests assert `is_object()` before they read members of a reply.
class ProjectCommandsTest : public testing::DialogCommandTest<> {
protected:
    void SetUp() override { start("corv-project-commands"); }

    // A command that unexpectedly succeeds comes back wrapped in "(succeeded: ...)", so a
    // comparison with a refusal text fails and prints the answer that came instead.
    std::string failure(std::string name, const json& args) {
        const CommandAnswer answer = call(std::move(name), args);
        return answer.ok ? "(succeeded: " + answer.text + ")" : answer.text;
    }
    // A successful call takes one of the live session places, which run out after four, so the
    // number of creations in a test matters. A refusal comes back as a string, not an object.
    json create(const json& request = json::object()) {
        return value("native_project_create_g142", {{"request", request}});
    }
    // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before the path is returned. Binary mode keeps line endings such as
    // "\r\n" as given.
    fs::path write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    // Scripts the dialog's choice first, because `pick_file` asks the dialog for its path. The
    // check is an EXPECT since a gtest ASSERT cannot return from a function with a value; after a
    // failed pick the grant is 0 and the test goes on.
    std::uint64_t pick(const fs::path& path) {
        dialogs_->choose(path);
        const json picked = value("pick_file", {{"kind", "project"}});
        EXPECT_TRUE(picked.is_object()) << picked.dump();
        return picked.is_object() ? picked["grant"].get<std::uint64_t>() : 0;
    }
    // Counts what lies directly in the test folder, without descending. Save tests use it to see
    // that a cancelled or refused save leaves no extra file.
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
};

TEST_F(ProjectCommandsTest, CreateAnswersTheGoldenSnapshot) {
    const CommandAnswer answer = call("native_project_create_g142", {{"request", json::object()}});
    ASSERT_TRUE(answer.ok) << answer.text;
    // The reply object's members in ascending byte order; the document inside as a JSON string.
    std::string text_record_member;
    // The document is JSON inside JSON, so its quotes must be escaped just as the reply escapes
    // them before the two texts can be compared.
    append_json_string(text_record_member, kGoldenText);
    // The raw text is compared, not a parsed value, so a change in member order, spacing or number
    // form fails here even where the JSON would mean the same.
    EXPECT_EQ(answer.text, R"({"algorithm":"project-authority-g138-v1","canRedo":false,"canUndo":false,"documentText":)" +
                               text_record_member +
                               R"(,"legacyGridCertified":false,"projectionRevision":0,"redoDepth":0,"redoLabel":null,)"
                               R"("redoStep":null,"revision":0,"schema":1,"session":1,"undoDepth":0,"undoLabel":null,)"
                               R"("undoStep":null})");
}

TEST_F(ProjectCommandsTest, CreateRequestChecks) {
    // The integer 100 comes back as 100.0, and the closing brace in the searched text pins width
    // as the last member of its object.
    EXPECT_NE(create({{"width", 100}})["documentText"].get<std::string>().find(R"("width":100.0})"), std::string::npos);
    // The upper bound is inclusive: 600 makes a project and 600.01 does not. At the lower end 9.99
    // is refused.
    EXPECT_TRUE(create({{"width", 600}}).is_object());
    EXPECT_EQ(create({{"width", 600.01}}), "failed: Native new-project dimensions must be10–600mm");
    EXPECT_EQ(create({{"height", 9.99}}), "failed: Native new-project dimensions must be10–600mm");
    // One character over the limit: 81 are refused here and 80 are accepted further down.
    EXPECT_EQ(create({{"name", std::string(81, 'x')}}), "failed: Unsupported new native project name");
    EXPECT_EQ(create({{"name", "\t"}}), "failed: Unsupported new native project name");
    // An unknown member stops the request while its arguments are read, so the text names the
    // argument and command and has no "failed: " prefix. A missing request, tested next, is
    // reported in the same form.
    EXPECT_EQ(failure("native_project_create_g142", {{"request", {{"name", "a"}, {"depth", 1}}}}),
              "invalid args `request` for command `native_project_create_g142`: unknown field `depth`, expected one "
              "of `name`, `width`, `height`");
    EXPECT_EQ(failure("native_project_create_g142", json::object()),
              "invalid args `request` for command `native_project_create_g142`: command native_project_create_g142 "
              "missing required key request");
    EXPECT_TRUE(create({{"name", std::string(80, 'x')}}).is_object());
    // Null members count as absent. This is the fourth success, after widths 100 and 600 and the
    // 80-character name; the refusals between them took no session, or the budget would have run
    // out before this line.
    EXPECT_TRUE(create({{"name", nullptr}, {"width", nullptr}}).is_object());
    // Four sessions are live now.
    EXPECT_EQ(create(), "failed: Native document session budget exceeded");
}

// The page's cutting machine, beside the request, is the new project's from its creation; null is
// none, and anything that is no machine makes no project.
TEST_F(ProjectCommandsTest, CreateTakesThePagesMachine) {
    const json machine = {{"version", 1}, {"units", "mm"}, {"profile", {{"name", "Mat"}}}};
    const json made = value("native_project_create_g142", {{"request", json::object()}, {"exportCutterCT01", machine}});
    ASSERT_TRUE(made.is_object()) << made.dump();
    // The machine is compared as a parsed value, so this checks its content in the document and
    // not how it is spelled there.
    EXPECT_EQ((*read_json(made["documentText"].get<std::string>()))["exportCutterCT01"], machine);
    const json without = value("native_project_create_g142", {{"request", json::object()}, {"exportCutterCT01", nullptr}});
    ASSERT_TRUE(without.is_object()) << without.dump();
    // Null must leave the text byte for byte equal to that of a plain request, so no member
    // holding null may be added to the document.
    EXPECT_EQ(without["documentText"], kGoldenText);
    EXPECT_EQ(value("native_project_create_g142", {{"request", json::object()}, {"exportCutterCT01", "mat"}}),
              "failed: Invalid cutting machine snapshot; project not created.");
}

TEST_F(ProjectCommandsTest, OpenUsesTheGrantOnceAndKeepsTheFileText) {
    // The trailing line break would be lost if the document were parsed and written out again, so
    // finding it in the reply proves that the file's own text is kept.
    const std::string text = std::string(kGoldenText) + "\r\n";
    const fs::path path = write("ring.qmsproject", text);
    const std::uint64_t first = pick(path);
    // A second pick ends the first grant, even for the same path. The first is therefore refused
    // although it was not used, and the second opens the file once and is then spent as well.
    const std::uint64_t second = pick(path);
    EXPECT_EQ(failure("native_project_open_g139", {{"grant", first}}), "File grant expired; select it again");
    const json opened = value("native_project_open_g139", {{"grant", second}});
    ASSERT_TRUE(opened.is_object()) << opened.dump();
    EXPECT_EQ(opened["documentText"].get<std::string>(), text);
    EXPECT_EQ(failure("native_project_open_g139", {{"grant", second}}), "File grant expired; select it again");

    // The file grew past the limit after it was picked.
    const fs::path grown = write("grown.qmsproject", text);
    // The file is small when picked and 60,000,001 bytes long when opened, so the size has to be
    // checked at the open; a check made at the pick would let it through.
    const std::uint64_t grant = pick(grown);
    fs::resize_file(grown, 60'000'001);
    EXPECT_EQ(failure("native_project_open_g139", {{"grant", grant}}), "File exceeds 60 MB");
    // A negative grant fails while the arguments are read. `rfind(prefix, 0) == 0` is a
    // starts-with test, which leaves the rest of the message free to change.
    EXPECT_EQ(failure("native_project_open_g139", {{"grant", -1}}).rfind("invalid args `grant`", 0), 0u);
}

TEST_F(ProjectCommandsTest, EditReadAndCloseThroughTheChannel) {
    ASSERT_TRUE(create().is_object());
    const json edit = {{"action", "rename"}, {"name", "Pendant"}};
    // Job ids have a lower and an upper bound: 0 is refused here and 2^53 in the next call.
    // Neither refusal moves the revision, as the later rename still expects 0.
    EXPECT_EQ(value("native_project_edit_g139", {{"session", 1}, {"expectedRevision", 0}, {"jobId", 0}, {"edit", edit}}),
              "failed: Unsupported native project job identity");
    EXPECT_EQ(value("native_project_edit_g139",
                    {{"session", 1}, {"expectedRevision", 0}, {"jobId", 9007199254740992ull}, {"edit", edit}}),
              "failed: Unsupported native project job identity");
    // The page's name for the step is an argument of its own, which the edit record does not hold.
    EXPECT_EQ(failure("native_project_edit_g139",
                      {{"session", 1}, {"expectedRevision", 0}, {"jobId", 939000001}, {"edit", edit}, {"stepLabel", 5}})
                  .rfind("invalid args `stepLabel`", 0),
              0u);
    // The label is a string, so it passes the reading of arguments and is refused by the command
    // itself for its control character. The number 5 in the call before did not get that far.
    EXPECT_EQ(value("native_project_edit_g139", {{"session", 1}, {"expectedRevision", 0}, {"jobId", 939000001},
                                                 {"edit", edit}, {"stepLabel", "rename\u0007"}}),
              "failed: Unsupported native step label");
    // The same job id was sent with the two refused labels and is still usable, because a refused
    // edit does not use it up. This first accepted edit takes the revision from 0 to 1.
    const json renamed = value("native_project_edit_g139", {{"session", 1}, {"expectedRevision", 0}, {"jobId", 939000001},
                                                            {"edit", edit}, {"stepLabel", "rename"}});
    ASSERT_TRUE(renamed.is_object()) << renamed.dump();
    EXPECT_EQ(renamed["jobId"], 939000001);
    EXPECT_EQ(renamed["revision"], 1);
    EXPECT_EQ(renamed["undoLabel"], "rename");
    // Neither the refused edits nor the finished one may leave a job listed, since a leftover
    // would count against the jobs that can run at once.
    EXPECT_TRUE(states_->get<FilledJobs>()->jobs.empty());
    // An undo takes `step` and nothing else. The revision is still 1 in the read that follows, so
    // the refused undo changed nothing.
    EXPECT_EQ(failure("native_project_edit_g139",
                      {{"session", 1}, {"expectedRevision", 1}, {"jobId", 2}, {"edit", {{"action", "undo"}, {"x", 1}}}}),
              "invalid args `edit` for command `native_project_edit_g139`: unknown field `x`, expected `step`");

    const json read = value("native_project_read_g139", {{"session", 1}, {"expectedRevision", nullptr}});
    ASSERT_TRUE(read.is_object()) << read.dump();
    EXPECT_EQ(read["revision"], 1);
    EXPECT_EQ(read["documentText"], renamed["documentText"]);
    // Leaving out the expected revision equals sending null, and a false `repairInspection`
    // changes nothing in the reply: both reads must be equal in full.
    EXPECT_EQ(value("native_project_read_g139", {{"session", 1}, {"repairInspection", false}}), read);
    EXPECT_EQ(failure("native_project_read_g139", {{"session", 2}}), "Native project owner/session mismatch");

    // A close with a stale revision is refused and the session stays open, which the successful
    // close with revision 1 shows. Closing once more then gets another message, because the
    // session is gone.
    EXPECT_EQ(failure("native_project_close_g139", {{"session", 1}, {"expectedRevision", 0}}),
              "Native document owner or revision mismatch");
    const CommandAnswer closed = call("native_project_close_g139", {{"session", 1}, {"expectedRevision", 1}});
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.text, "null");
    EXPECT_EQ(failure("native_project_close_g139", {{"session", 1}, {"expectedRevision", 1}}),
              "Native document session unavailable");
}

// The "text" action on an opened retained mixed project: a recolour is one undoable change of the
// whole document, and an edit that finds nothing to change keeps the revision and the history.
TEST_F(ProjectCommandsTest, TextObjectEditsThroughTheChannel) {
    const std::string text = test::lettering_project_text();
    const json opened = value("native_project_open_g139", {{"grant", pick(write("lettering.qms70a", text))}});
    ASSERT_TRUE(opened.is_object()) << opened.dump();
    const std::uint64_t session = opened["session"].get<std::uint64_t>();
    // Each call needs the revision left by the one before: the recolour takes 0 to 1, the undo 1
    // to 2, and the edit without effect stays at 2.
    auto edit = [&](std::uint64_t revision, std::uint64_t job, const json& change) {
        return value("native_project_edit_g139",
                     {{"session", session}, {"expectedRevision", revision}, {"jobId", job}, {"edit", change}});
    };
    const json recolor = {{"action", "text"},
                          {"intent", {{"operation", "recolor"}, {"id", test::kTextOne}, {"hex", "#22AA44"}}}};
    const json recolored = edit(0, 939000002, recolor);
    ASSERT_TRUE(recolored.is_object()) << recolored.dump();
    EXPECT_EQ(recolored["jobId"], 939000002);
    EXPECT_EQ(recolored["revision"], 1);
    EXPECT_EQ(recolored["undoDepth"], 1);
    const json document = *read_json(recolored["documentText"].get<std::string>());
    // The colour was sent as #22AA44 and is stored in lower case.
    EXPECT_EQ(document["typography"]["objects"][0]["color"], "#22aa44");

    const json undone = edit(1, 939000003, {{"action", "undo"}});
    ASSERT_TRUE(undone.is_object()) << undone.dump();
    // An undo is a commit of its own, so the revision rises to 2 instead of going back to 0, while
    // the text returns to the opened file's exact bytes.
    EXPECT_EQ(undone["revision"], 2);
    EXPECT_EQ(undone["documentText"], text);

    // The id is well formed but belongs to no object, so the edit succeeds without a change. The
    // redo entry left by the undo must survive it, and the reply still carries the new job id.
    const json nothing = edit(2, 939000004, {{"action", "text"}, {"intent", {{"operation", "remove"}, {"id", "t65-nobody"}}}});
    ASSERT_TRUE(nothing.is_object()) << nothing.dump();
    EXPECT_EQ(nothing["revision"], 2);
    EXPECT_EQ(nothing["undoDepth"], undone["undoDepth"]);
    EXPECT_EQ(nothing["redoDepth"], 1);
    EXPECT_EQ(nothing["jobId"], 939000004);
    // Here the id itself is malformed, which is an error and not an edit without effect.
    EXPECT_EQ(edit(2, 939000005, {{"action", "text"}, {"intent", {{"operation", "remove"}, {"id", "T65-x"}}}}),
              "failed: Invalid native text identity");
    EXPECT_TRUE(states_->get<FilledJobs>()->jobs.empty());
}

TEST_F(ProjectCommandsTest, SaveAsksForAFileAndWritesTheSessionText) {
    ASSERT_TRUE(create().is_object());
    const json args = {{"session", 1}, {"expectedRevision", 0}};

    // Cancelling is not a failure: the command answers null and writes nothing.
    dialogs_->cancel();
    EXPECT_EQ(value("native_project_save_g139", args), nullptr);
    EXPECT_EQ(entries(), 0u);
    ASSERT_EQ(dialogs_->shown.size(), 1u);
    EXPECT_TRUE(dialogs_->shown[0].save);
    EXPECT_EQ(dialogs_->shown[0].default_name, "Corvenstead-native.qmsproject");

    // A name without an extension gets .qmsproject added, and the answer is the path really
    // written, not the one chosen.
    dialogs_->choose(dir_ / "brooch");
    const json saved = value("native_project_save_g139", args);
    EXPECT_EQ(saved, (dir_ / "brooch.qmsproject").string());
    EXPECT_EQ(test::read_file(dir_ / "brooch.qmsproject"), kGoldenText);

    // The chosen name is again "brooch", but the file that would be replaced is brooch.qmsproject,
    // which the user did not select. The save therefore refuses to overwrite it.
    dialogs_->choose(dir_ / "brooch");
    EXPECT_EQ(value("native_project_save_g139", args),
              "failed: " + (dir_ / "brooch.qmsproject").string() +
                  " already exists. Please choose a different name or explicitly select the existing .qmsproject "
                  "file to replace it.");
    // The extension is matched without regard to case and kept as typed. A different extension,
    // tried next, is refused and does not get .qmsproject added behind it.
    dialogs_->choose(dir_ / "brooch.QMSPROJECT");
    EXPECT_EQ(value("native_project_save_g139", args), (dir_ / "brooch.QMSPROJECT").string());
    dialogs_->choose(dir_ / "brooch.svg");
    EXPECT_EQ(value("native_project_save_g139", args),
              "failed: File extension must be .qmsproject for this export. Please choose the matching file type.");
}

TEST_F(ProjectCommandsTest, SaveWritesThePagesCuttingMachineIntoTheFile) {
    ASSERT_TRUE(create().is_object());
    const json machine = {{"version", 1}, {"units", "mm"}, {"format", "svg"}, {"smart", false}};
    dialogs_->choose(dir_ / "with-machine.qmsproject");
    EXPECT_EQ(value("native_project_save_g139", {{"session", 1}, {"expectedRevision", 0}, {"exportCutterCT01", machine}}),
              (dir_ / "with-machine.qmsproject").string());
    EXPECT_EQ((*read_json(test::read_file(dir_ / "with-machine.qmsproject")))["exportCutterCT01"], machine);
    // Null is the same as no machine: the document as it stands.
    dialogs_->choose(dir_ / "plain.qmsproject");
    // The revision is still 0 and the file holds the plain document, so the earlier save put the
    // machine into its file and not into the session.
    EXPECT_EQ(value("native_project_save_g139", {{"session", 1}, {"expectedRevision", 0}, {"exportCutterCT01", nullptr}}),
              (dir_ / "plain.qmsproject").string());
    EXPECT_EQ(test::read_file(dir_ / "plain.qmsproject"), kGoldenText);
    dialogs_->choose(dir_ / "refused.qmsproject");
    EXPECT_EQ(value("native_project_save_g139", {{"session", 1}, {"expectedRevision", 0}, {"exportCutterCT01", 12}}),
              "failed: Invalid cutting machine snapshot; project not saved.");
}

TEST_F(ProjectCommandsTest, ACommitDuringTheSaveDialogRefusesTheSave) {
    ASSERT_TRUE(create().is_object());
    const fs::path target = write("kept.qmsproject", "previous content");
    // The hook waits for the edit's answer before the dialog returns, so the save must leave the
    // session usable by other commands meanwhile. The edit moves the revision to 1, and the save,
    // asked for revision 0, has to compare again after the dialog closes.
    dialogs_->during = [&] {
        // The page edits while the dialog is open; the command runs on another worker.
        const json edited = value("native_project_edit_g139", {{"session", 1},
                                                               {"expectedRevision", 0},
                                                               {"jobId", 939000002},
                                                               {"edit", {{"action", "rename"}, {"name", "Later"}}}});
        EXPECT_EQ(edited["revision"], 1);
    };
    dialogs_->choose(target);
    EXPECT_EQ(value("native_project_save_g139", {{"session", 1}, {"expectedRevision", 0}}),
              "failed: Native document owner or revision mismatch");
    // The refusal must come before the target is touched: the old content stays, and the folder
    // still holds that one file.
    EXPECT_EQ(test::read_file(target), "previous content");
    EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
}

// The new-project request and the edit name each member once, the edit its action and intent too.
TEST(ProjectCommandsTestRepeats, RequestsRefuseAMemberNamedTwice) {
    // The arguments are raw JSON text because a `json` object holds a key once, so a repeated
    // member built that way would be lost before it reached the dispatcher. The last item of each
    // row is the repeated name.
    testing::expect_repeats_refused({
        {"native_project_create_g142", R"({"request":{"name":"a","name":"b"}})", "name"},
        {"native_project_edit_g139", R"({"session":1,"expectedRevision":0,"jobId":1,"edit":{"action":"rename","action":"rename"}})", "action"},
        {"native_project_edit_g139", R"({"session":1,"expectedRevision":0,"jobId":1,"edit":{"action":"text","intent":{"operation":"remove","operation":"remove"}}})", "operation"},
    });
}

}  // namespace
}  // namespace corv
