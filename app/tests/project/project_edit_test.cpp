#include "project/project_edit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reply_text_value.hpp"
#include "artwork/artwork_edit_actions.hpp"
#include "document/session_history.hpp"
#include "project/cutting_machine.hpp"
#include "project/project_create.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::uint64_t kLargestJobId = (std::uint64_t{1} << 53) - 1;

Edit parse_edit(std::string_view text) {
    auto value = read_json(text);
    EXPECT_TRUE(value) << text;
    auto edit = read_project_edit(*value);
    EXPECT_TRUE(edit) << text << ": " << (edit ? "" : edit.error());
    return edit ? std::move(*edit) : Edit(edit::Undo{});
}

class ProjectEditTest : public ::testing::Test {
protected:
    std::uint64_t open(const json& document) { return test::open_session(state_, test::text_of(document)); }

    // The reply's text, as the command hands it to the page.
    std::expected<JsonText, std::string> reply_text(std::uint64_t session, std::uint64_t revision,
                                                    std::string_view edit_text, std::uint64_t job_id = 939000001) {
        return run_project_edit(jobs_, state_, {std::string(test::kOwner), session, revision, job_id, parse_edit(edit_text)});
    }
    std::expected<json, std::string> edit(std::uint64_t session, std::uint64_t revision, std::string_view edit_text,
                                          std::uint64_t job_id = 939000001) {
        return test::reply_value(reply_text(session, revision, edit_text, job_id));
    }
    // The text of the session's snapshot at `revision` with the edit's job added: what the command
    // answered when it wrote the edit's reply value itself.
    std::string snapshot_text(std::uint64_t session, std::uint64_t revision, std::uint64_t job_id = 939000001) {
        auto snapshot = project_session_snapshot(state_.data, test::kOwner, session, revision);
        if (!snapshot) return snapshot.error();
        (*snapshot)["jobId"] = job_id;
        return reply_json_text(*snapshot);
    }
    std::string failure(std::uint64_t session, std::uint64_t revision, std::string_view edit_text,
                        std::uint64_t job_id = 939000001) {
        auto reply = edit(session, revision, edit_text, job_id);
        return reply ? "(accepted)" : reply.error();
    }
    json document(std::uint64_t session) {
        auto text = session_document_text(state_.data, test::kOwner, session, test::session_of(state_, session).revision);
        return *read_json(*text);
    }

    DocumentSessionsState state_;
    FilledJobs jobs_;
};

TEST_F(ProjectEditTest, RenameUndoRedoMoveTheRevisionAndTheStacks) {
    const std::uint64_t id = open(test::plain_project(1));
    auto renamed = edit(id, 0, R"({"action":"rename","name":"Brooch"})");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ((*renamed)["revision"], 1);
    EXPECT_EQ((*renamed)["jobId"], 939000001);
    EXPECT_EQ((*renamed)["undoDepth"], 1);
    EXPECT_EQ(document(id)["name"], "Brooch");

    auto undone = edit(id, 1, R"({"action":"undo"})");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["revision"], 2);
    EXPECT_EQ((*undone)["canUndo"], false);
    EXPECT_EQ((*undone)["redoDepth"], 1);
    EXPECT_EQ(document(id)["name"], "Row");

    auto redone = edit(id, 2, R"(["redo"])");
    ASSERT_TRUE(redone) << redone.error();
    EXPECT_EQ((*redone)["revision"], 3);
    EXPECT_EQ(document(id)["name"], "Brooch");

    EXPECT_EQ(failure(id, 3, R"({"action":"redo"})"), "Nothing to redo");
    EXPECT_EQ(test::session_of(state_, id).revision, 3u);
}

// An undo or redo may name the step it means, as the snapshot named it: another step there is
// refused as a stale revision is, and nothing changes. Two windows on one session reach equal
// documents by different histories (one undid its step, the other made one and undid it), so only
// the step's identity tells which step a redo would bring back. Without a name it takes the top.
TEST_F(ProjectEditTest, AnUndoOrRedoThatNamesAStepTakesOnlyThatStep) {
    const std::string mismatch = "Native document owner or revision mismatch";
    struct Case {
        const char* label;
        std::vector<const char*> before;  // edits made from revision 0
        const char* step;
        const char* refusal;  // nullptr: accepted
        const char* name;     // the project's name afterwards
    };
    const char* rename_a = R"({"action":"rename","name":"Mine"})";
    const char* rename_b = R"({"action":"rename","name":"Theirs"})";
    const char* undo = R"({"action":"undo"})";
    const std::vector<const char*> mine_undone_then_theirs = {rename_a, undo, rename_b, undo};
    const std::vector<const char*> two_steps = {rename_a, rename_b};
    const Case cases[] = {
        {"a redo of a step the window showed, after another's step and its undo",
         mine_undone_then_theirs, R"({"action":"redo","step":1})", mismatch.c_str(), "Row"},
        {"a redo of the step on top", mine_undone_then_theirs, R"({"action":"redo","step":2})", nullptr, "Theirs"},
        {"a redo that names no step", mine_undone_then_theirs, R"({"action":"redo"})", nullptr, "Theirs"},
        {"a redo whose step is null", mine_undone_then_theirs, R"({"action":"redo","step":null})", nullptr, "Theirs"},
        {"a redo in array form", mine_undone_then_theirs, R"(["redo",2])", nullptr, "Theirs"},
        {"an undo of a step below the top", two_steps, R"({"action":"undo","step":1})", mismatch.c_str(), "Theirs"},
        {"an undo of a step never given", two_steps, R"({"action":"undo","step":3})", mismatch.c_str(), "Theirs"},
        {"an undo of the step on top", two_steps, R"({"action":"undo","step":2})", nullptr, "Mine"},
        {"an undo with nothing to undo", {rename_a, undo}, R"({"action":"undo","step":1})", "Nothing to undo", "Row"},
        {"a redo with nothing to redo", two_steps, R"({"action":"redo","step":2})", "Nothing to redo", "Theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::uint64_t id = open(test::plain_project(1));
        std::uint64_t revision = 0;
        for (const char* made : c.before) {
            auto reply = edit(id, revision, made);
            ASSERT_TRUE(reply) << made << ": " << reply.error();
            revision = (*reply)["revision"].get<std::uint64_t>();
        }
        const DocumentSession& session = test::session_of(state_, id);
        const std::pair<std::size_t, std::size_t> depths{session.undo.size(), session.redo.size()};
        auto reply = edit(id, revision, c.step);
        if (c.refusal != nullptr) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.refusal);
            EXPECT_EQ(session.revision, revision);
            EXPECT_EQ(std::make_pair(session.undo.size(), session.redo.size()), depths);
        } else {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ((*reply)["revision"], revision + 1);
        }
        EXPECT_EQ(document(id)["name"], c.name);
        ASSERT_TRUE(close_document_session(state_.data, test::kOwner, id, session.revision));
    }
}

// A change takes the page's label for its step, which every later snapshot names while the step is
// the one an undo or redo would take; an undo or redo keeps the step's own label whatever it is
// sent with. A label that is too long or holds a control character is refused before any work,
// and nothing changes.
TEST_F(ProjectEditTest, AChangeKeepsThePageLabelOfItsStep) {
    const std::string refusal = "Unsupported native step label";
    struct Case {
        const char* name;
        std::optional<std::string> label;
        const char* refused;  // nullptr: accepted
        json named;           // the reply's "undoLabel" after the rename
    };
    const std::string longest(120, 'a');
    const Case cases[] = {
        {"a label", "rename", nullptr, "rename"},
        {"no label", std::nullopt, nullptr, nullptr},
        {"an empty label", "", nullptr, nullptr},
        {"120 bytes", longest, nullptr, longest},
        {"letters beyond ASCII", "recolour 2 stones \u00b7 teal", nullptr, "recolour 2 stones \u00b7 teal"},
        {"121 bytes", longest + "a", refusal.c_str(), nullptr},
        {"a tab", "rename\tagain", refusal.c_str(), nullptr},
        {"a line break", "rename\n", refusal.c_str(), nullptr},
        {"a C1 control", "rename\u0085", refusal.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t id = open(test::plain_project(1));
        auto renamed = test::reply_value(run_project_edit(
            jobs_, state_, {std::string(test::kOwner), id, 0, 939000001, edit::Rename{"Brooch"}, c.label}));
        if (c.refused != nullptr) {
            ASSERT_FALSE(renamed);
            EXPECT_EQ(renamed.error(), c.refused);
            EXPECT_EQ(test::session_of(state_, id).revision, 0u);
            EXPECT_TRUE(jobs_.jobs.empty());
        } else {
            ASSERT_TRUE(renamed) << renamed.error();
            EXPECT_EQ((*renamed)["undoLabel"], c.named);
            EXPECT_EQ((*renamed)["redoLabel"], nullptr);
            // Undo and redo move the step with its own label, not the one they were sent with.
            auto undone = test::reply_value(run_project_edit(
                jobs_, state_, {std::string(test::kOwner), id, 1, 939000002, edit::Undo{}, "other"}));
            ASSERT_TRUE(undone) << undone.error();
            EXPECT_EQ(json::array({(*undone)["undoLabel"], (*undone)["redoLabel"]}), json::array({nullptr, c.named}));
            auto redone = test::reply_value(run_project_edit(
                jobs_, state_, {std::string(test::kOwner), id, 2, 939000003, edit::Redo{}}));
            ASSERT_TRUE(redone) << redone.error();
            EXPECT_EQ(json::array({(*redone)["undoLabel"], (*redone)["redoLabel"]}), json::array({c.named, nullptr}));
        }
        ASSERT_TRUE(close_document_session(state_.data, test::kOwner, id, test::session_of(state_, id).revision));
    }
}

// A project text as a person or another writer might leave it, which the encoder would not write:
// spread over lines, decimals with trailing zeros, a name with an escaped letter.
std::string hand_written_project_text() {
    std::string text = test::text_of(test::plain_project(2));
    const std::pair<std::string_view, std::string_view> rewrites[] = {
        {R"({"appVersion")", "{\n  \"appVersion\""},
        {R"(,"name":"Row",)", ",\n  \"name\": \"Caf\\u00e9\",\n  "},
        {R"("diameter":2.8,)", R"("diameter":2.80,)"},
        {R"("holeExtra":0.2,)", R"("holeExtra":0.20,)"},
    };
    for (const auto& [from, to] : rewrites) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text + "\n";
}

// The reply's text is written before the commit counts, from the figures the commit will give the
// session: it must be the text of the snapshot the session gives afterwards, byte for byte, through
// changes past the undo queue's limit (which discard its oldest entries), undos, a redo, and an undo
// back to the opened text, which is then answered byte for byte as it was opened.
TEST_F(ProjectEditTest, TheEditsReplyIsTheSnapshotOfTheCommittedSession) {
    const std::uint64_t id = open(test::plain_project(1));
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < kUndoEntryLimit + 2; ++i)
        steps.push_back(R"({"action":"rename","name":"Name )" + std::to_string(i) + "\"}");
    steps.insert(steps.end(), {R"({"action":"undo"})", R"({"action":"undo"})", R"({"action":"redo"})"});
    const std::string opened_text = hand_written_project_text();
    ASSERT_NE(opened_text, test::text_of(*read_json(opened_text))) << "a text the encoder would not write";
    const std::uint64_t fresh = test::open_session(state_, opened_text);
    ASSERT_NE(fresh, 0U);
    const std::pair<std::uint64_t, std::vector<std::string>> sessions[] = {
        {id, steps},
        {fresh, {R"({"action":"rename","name":"Brooch"})", R"({"action":"undo"})"}},
    };
    json last_reply;
    for (const auto& [session, edits] : sessions) {
        std::uint64_t revision = 0;
        for (const std::string& step : edits) {
            SCOPED_TRACE(step);
            auto text = reply_text(session, revision, step);
            ASSERT_TRUE(text) << text.error();
            ++revision;
            ASSERT_EQ(test::session_of(state_, session).revision, revision);
            EXPECT_EQ(text->text, snapshot_text(session, revision));
            auto reply = test::reply_value(std::move(*text));
            ASSERT_TRUE(reply) << reply.error();
            last_reply = std::move(*reply);
        }
    }
    EXPECT_EQ(test::session_of(state_, id).undo.size(), kUndoEntryLimit - 1);
    // Undone back to the document as it was opened: the answer is the opened text itself.
    EXPECT_EQ(last_reply.at("documentText"), opened_text);
    auto opened = project_session_snapshot(state_.data, test::kOwner, fresh, 2);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->at("documentText"), opened_text);
    EXPECT_EQ(test::session_of(state_, fresh).opened_text, opened_text);
}

TEST_F(ProjectEditTest, AnEditThatChangesNothingKeepsRevisionAndHistory) {
    const std::uint64_t id = open(test::plain_project(1));
    EXPECT_EQ(failure(id, 0, R"({"action":"undo"})"), "Nothing to undo");
    for (const char* same : {R"({"action":"rename","name":"Row"})",
                             R"({"action":"layer_visibility","layer":0,"hidden":false})",
                             R"({"action":"delete","selected":[]})",
                             R"({"action":"toggle_repair_protection","selected":[]})"}) {
        auto text = reply_text(id, 0, same);
        ASSERT_TRUE(text) << same << ": " << text.error();
        EXPECT_EQ(text->text, snapshot_text(id, 0)) << same;
        auto reply = test::reply_value(std::move(*text));
        ASSERT_TRUE(reply) << same << ": " << reply.error();
        EXPECT_EQ((*reply)["revision"], 0) << same;
        EXPECT_EQ((*reply)["undoDepth"], 0) << same;
    }
    EXPECT_TRUE(jobs_.jobs.empty());
}

TEST_F(ProjectEditTest, RenameAndLayerRules) {
    const std::uint64_t id = open(test::plain_project(0));
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case names[] = {{std::string(160, 'n'), true}, {std::string(161, 'n'), false}, {"", true},
                          {"a\tb", false},                {"a\xC2\x9F", false},          {"\xC2\xA0ok", true}};
    std::uint64_t revision = 0;
    for (const Case& c : names) {
        auto reply = edit(id, revision, json({{"action", "rename"}, {"name", c.name}}).dump());
        if (c.accepted) {
            ASSERT_TRUE(reply) << c.name;
            revision = (*reply)["revision"].get<std::uint64_t>();
        } else {
            EXPECT_EQ(reply.error(), "Unsupported native project name") << c.name;
        }
    }
    EXPECT_EQ(failure(id, revision, R"({"action":"layer_visibility","layer":1,"hidden":true})"),
              "Layer outside native project");
    auto hidden = edit(id, revision, R"({"action":"layer_visibility","layer":0,"hidden":true})");
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_EQ(document(id)["layers"][0]["hidden"], true);
}

// The project's cutting machine is one step of the history, kept in the document's root: undo
// takes it back to what the project had (no member, the machine a file brought with its own key
// order, a project without one) and redo brings it again; the same machine again is no step.
TEST_F(ProjectEditTest, TheCuttingMachineIsOneStepOfTheHistory) {
    const json mat = {{"version", 1}, {"units", "mm"}, {"profile", {{"name", "Mat"}, {"margin", 2}}}};
    const json roll = {{"version", 1}, {"units", "in"}, {"profile", {{"name", "Roll"}, {"margin", 0}}}};
    const auto choose = [](const json& machine) {
        return json({{"action", "cutting_machine"}, {"configuration", machine}}).dump();
    };
    const auto machine_of = [&](std::uint64_t session) {
        const json root = document(session);
        return root.contains("exportCutterCT01") ? root["exportCutterCT01"] : json("(none)");
    };

    const std::uint64_t id = open(test::plain_project(1));
    const json design = document(id);
    struct Step {
        std::string edit;
        json machine;  // the document's machine after the step
        std::uint64_t undo_depth;
    };
    const Step steps[] = {
        {choose(mat), mat, 1},           {R"(["undo"])", "(none)", 0},   {R"(["redo"])", mat, 1},
        {choose(roll), roll, 2},         {choose(nullptr), nullptr, 3}, {R"(["undo"])", roll, 2},
        {R"(["cutting_machine",)" + mat.dump() + "]", mat, 3},           {R"(["undo"])", roll, 2},
        {R"(["undo"])", mat, 1},         {R"(["undo"])", "(none)", 0},
    };
    std::uint64_t revision = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.edit);
        auto reply = edit(id, revision, step.edit);
        ASSERT_TRUE(reply) << reply.error();
        revision += 1;
        EXPECT_EQ((*reply)["revision"], revision);
        EXPECT_EQ((*reply)["undoDepth"], step.undo_depth);
        EXPECT_EQ(machine_of(id), step.machine);
        EXPECT_EQ(read_json((*reply)["documentText"].get<std::string>())->value("exportCutterCT01", json("(none)")),
                  step.machine);
    }
    // The design itself never moved.
    EXPECT_EQ(document(id), design);

    // The same machine again changes nothing, whatever order its members come in.
    ASSERT_TRUE(edit(id, revision, choose(mat)));
    revision += 1;
    auto same = edit(id, revision, R"({"action":"cutting_machine","configuration":{"profile":{"margin":2,"name":"Mat"},"units":"mm","version":1}})");
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ((*same)["revision"], revision);

    // A machine a file brought comes back with the key order the file gave it once the change is
    // taken back, after the text has been written anew (a rename).
    std::string text = test::text_of(test::plain_project(1));
    text.insert(1, R"("exportCutterCT01":{"version":1,"units":"mm","format":"svg"},)");
    const std::uint64_t opened = test::open_session(state_, text);
    ASSERT_TRUE(edit(opened, 0, R"(["rename","Brooch"])"));
    ASSERT_TRUE(edit(opened, 1, choose(roll)));
    auto undone = edit(opened, 2, R"(["undo"])");
    ASSERT_TRUE(undone) << undone.error();
    const std::string undone_text = (*undone)["documentText"].get<std::string>();
    EXPECT_NE(undone_text.find(R"("exportCutterCT01":{"version":1,"units":"mm","format":"svg"})"), std::string::npos)
        << undone_text;
}

// A new project made with the page's machine holds it from its creation: the first machine chosen
// for it is taken back to that one, not to none, and every reply's document carries it.
TEST_F(ProjectEditTest, ANewProjectsFirstMachineChoiceIsTakenBackToTheMachineItWasMadeWith) {
    const json made_with = {{"version", 1}, {"units", "mm"}, {"profile", {{"name", "Default"}, {"margin", 2}}}};
    const json chosen = {{"version", 1}, {"units", "in"}, {"profile", {{"name", "Roll"}, {"margin", 0}}}};
    auto created = test::reply_value(create_native_project(state_, test::kOwner, {}, &made_with));
    ASSERT_TRUE(created) << created.error();
    const std::uint64_t id = (*created)["session"].get<std::uint64_t>();
    EXPECT_EQ(read_json((*created)["documentText"].get<std::string>())->value("exportCutterCT01", json()), made_with);

    const struct {
        std::string edit;
        json machine;
    } steps[] = {
        {json({{"action", "cutting_machine"}, {"configuration", chosen}}).dump(), chosen},
        {R"(["undo"])", made_with},
        {R"(["redo"])", chosen},
        {R"(["undo"])", made_with},
    };
    std::uint64_t revision = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.edit);
        auto reply = edit(id, revision, step.edit);
        ASSERT_TRUE(reply) << reply.error();
        revision += 1;
        EXPECT_EQ(document(id)["exportCutterCT01"], step.machine);
        EXPECT_EQ(read_json((*reply)["documentText"].get<std::string>())->value("exportCutterCT01", json()), step.machine);
    }
}

// Only an object within the bound, or null, may be the project's machine; a refusal leaves the
// project as it was.
TEST_F(ProjectEditTest, ACuttingMachineThatIsNoObjectOrTooLargeIsRefused) {
    const std::uint64_t id = open(test::plain_project(1));
    const json too_large = {{"name", std::string(kMaxSavedCutterBytes, 'x')}};
    json within = {{"name", ""}};
    within["name"] = std::string(kMaxSavedCutterBytes - json(within).dump().size(), 'x');
    ASSERT_EQ(within.dump().size(), kMaxSavedCutterBytes);
    for (const json& refused : {json("mat"), json(12), json::array({1}), json(true), too_large}) {
        SCOPED_TRACE(refused.dump().substr(0, 40));
        EXPECT_EQ(failure(id, 0, json({{"action", "cutting_machine"}, {"configuration", refused}}).dump()),
                  kInvalidChosenCutter);
    }
    EXPECT_EQ(test::session_of(state_, id).revision, 0u);
    EXPECT_FALSE(document(id).contains("exportCutterCT01"));
    auto accepted = edit(id, 0, json({{"action", "cutting_machine"}, {"configuration", within}}).dump());
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(document(id)["exportCutterCT01"], within);
}

// A project is opened, shown and saved only up to 60,000,000 bytes of text: a step past that would
// leave a session the page cannot take back nor save, every later step refused as stale. Such a
// step is refused and the project stays as it was; a step to the limit itself is taken.
TEST_F(ProjectEditTest, AStepThatWouldTakeTheProjectPastSixtyMegabytesIsRefused) {
    json project = test::plain_project(40);
    project["pad"] = "";
    const std::size_t bare = test::text_of(project).size();
    project["pad"] = std::string(kMaxDocumentTextBytes - 1 - bare, 'p');
    ASSERT_EQ(test::text_of(project).size(), kMaxDocumentTextBytes - 1);
    const std::uint64_t id = open(project);
    const std::string refusal(kDocumentOverLimit);

    struct Step {
        const char* what;
        std::string edit;
        bool taken;
        std::string name;  // the project's name afterwards
    };
    const Step steps[] = {
        {"a name one byte longer reaches the limit", R"({"action":"rename","name":"Rowx"})", true, "Rowx"},
        {"one more byte passes it", R"({"action":"rename","name":"Rowxy"})", false, "Rowx"},
        {"a copy of a stone passes it", R"({"action":"duplicate","selected":[0]})", false, "Rowx"},
        {"undo takes the project back under it", R"({"action":"undo"})", true, "Row"},
        {"redo brings it to the limit again", R"({"action":"redo"})", true, "Rowx"},
    };
    std::uint64_t revision = 0;
    std::uint64_t job = 939000001;
    for (const Step& step : steps) {
        const std::string before = session_document_text(state_.data, test::kOwner, id, revision).value_or("");
        auto reply = edit(id, revision, step.edit, job++);
        if (step.taken) {
            ASSERT_TRUE(reply) << step.what << ": " << reply.error();
            revision = (*reply)["revision"].get<std::uint64_t>();
        } else {
            ASSERT_FALSE(reply) << step.what;
            EXPECT_EQ(reply.error(), refusal) << step.what;
            EXPECT_EQ(session_document_text(state_.data, test::kOwner, id, revision).value_or(""), before) << step.what;
        }
        EXPECT_EQ(test::session_of(state_, id).revision, revision) << step.what;
        EXPECT_EQ(document(id)["name"], step.name) << step.what;
        EXPECT_LE(session_document_text(state_.data, test::kOwner, id, revision).value_or("").size(),
                  kMaxDocumentTextBytes)
            << step.what;
    }
    EXPECT_EQ(test::session_of(state_, id).undo.size(), 1u);
    EXPECT_TRUE(test::session_of(state_, id).redo.empty());
}

TEST_F(ProjectEditTest, DeleteAndProtectionThroughTheCommand) {
    const std::uint64_t id = open(test::plain_project(5));
    auto deleted = edit(id, 0, R"({"action":"delete","selected":[3,1]})");
    ASSERT_TRUE(deleted) << deleted.error();
    std::vector<int> kept;
    const json after = document(id);
    for (const json& stone : after["stones"]) kept.push_back(stone["i"].get<int>());
    EXPECT_EQ(kept, (std::vector<int>{0, 2, 4}));

    auto protect = edit(id, 1, R"({"action":"toggle_repair_protection","selected":[0,2]})");
    ASSERT_TRUE(protect) << protect.error();
    EXPECT_EQ(document(id)["stones"][2]["repairProtected"], true);
    EXPECT_EQ(failure(id, 2, R"({"action":"delete","selected":[2]})"), "Protected native stones cannot be deleted");
    EXPECT_EQ(failure(id, 2, R"({"action":"delete","selected":[1,1]})"), "Unsupported native deletion selection");
    EXPECT_EQ(failure(id, 2, R"({"action":"toggle_repair_protection","selected":[3]})"),
              "Invalid native point selection");

    // Undo twice restores the five stones; the text is the opened one again, byte for byte.
    ASSERT_TRUE(edit(id, 2, R"({"action":"undo"})"));
    ASSERT_TRUE(edit(id, 3, R"({"action":"undo"})"));
    EXPECT_EQ(*session_document_text(state_.data, test::kOwner, id, 4), test::text_of(test::plain_project(5)));

    const std::uint64_t locked = open(test::plain_project(2, {{"locked", 1}}));
    EXPECT_EQ(failure(locked, 0, R"({"action":"delete","selected":[0]})"), "Protected native stones cannot be deleted");
    EXPECT_EQ(test::session_of(state_, locked).revision, 0u);
}

TEST_F(ProjectEditTest, JobIdentityAndTheJobTable) {
    const std::uint64_t id = open(test::plain_project(0));
    EXPECT_EQ(failure(id, 0, R"(["undo"])", 0), "Unsupported native project job identity");
    EXPECT_EQ(failure(id, 0, R"(["undo"])", kLargestJobId + 1), "Unsupported native project job identity");
    EXPECT_EQ(failure(id, 0, R"(["rename","a"])", 1), "(accepted)");
    EXPECT_EQ(failure(id, 1, R"(["rename","b"])", kLargestJobId), "(accepted)");

    for (std::uint64_t job = 1; job <= 4; ++job) jobs_.jobs.emplace(job * 10, make_cancel_flag());
    EXPECT_EQ(failure(id, 2, R"(["rename","c"])", 5), "Native project job limit reached");
    EXPECT_EQ(jobs_.jobs.size(), 4u);
    jobs_.jobs.erase(40);
    EXPECT_EQ(failure(id, 2, R"(["rename","c"])", 30), "Native project job limit reached");
    EXPECT_TRUE(jobs_.jobs.contains(30));
    // A failing edit unlists its job as well as a succeeding one.
    EXPECT_EQ(failure(id, 1, R"(["rename","c"])", 7), "Native document owner or revision mismatch");
    EXPECT_EQ(jobs_.jobs.size(), 3u);

    test::break_lock(jobs_.mutex);
    EXPECT_EQ(failure(id, 2, R"(["rename","c"])", 8), "Native job map unavailable");
}

// The job table's lock broken while the edit runs: an edit that committed is answered as committed
// (the project changed), one that did not answers that its job cannot be unlisted.
TEST_F(ProjectEditTest, ACommittedEditIsAnsweredWhenTheJobTableBreaksMeanwhile) {
    const std::uint64_t id = open(test::plain_project(1));
    constexpr std::uint64_t kJob = 939000001;
    struct Case {
        const char* edit;
        const char* failure;  // nullptr: committed
    };
    const Case cases[] = {{R"(["rename","Brooch"])", nullptr}, {R"(["redo"])", "Native job map unavailable"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        FilledJobs jobs;
        const std::uint64_t revision = test::session_of(state_, id).revision;
        std::expected<json, std::string> reply = std::unexpected(std::string("(not run)"));
        std::thread editing;
        {
            // The sessions lock is held, so that the edit waits for it with its job listed.
            auto held = state_.mutex.lock();
            ASSERT_TRUE(held);
            editing = std::thread([&] {
                reply = test::reply_value(
                    run_project_edit(jobs, state_, {std::string(test::kOwner), id, revision, kJob, parse_edit(c.edit)}));
            });
            for (;;) {
                auto table = jobs.mutex.lock();
                if (!table || jobs.jobs.contains(kJob)) break;
                table->unlock();
                std::this_thread::yield();
            }
            test::break_lock(jobs.mutex);
        }
        editing.join();
        if (c.failure == nullptr) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ((*reply)["revision"], revision + 1);
            EXPECT_EQ((*reply)["jobId"], kJob);
            EXPECT_EQ(document(id)["name"], "Brooch");
        } else {
            EXPECT_EQ(reply ? "(accepted)" : reply.error(), c.failure);
            EXPECT_EQ(test::session_of(state_, id).revision, revision);
        }
    }
}

TEST_F(ProjectEditTest, SessionLookupCancellationAndTheRevisionLimit) {
    const std::uint64_t id = open(test::plain_project(0));
    EXPECT_EQ(failure(id + 1, 0, R"(["undo"])"), "Native document session unavailable");
    EXPECT_EQ(failure(id, 1, R"(["undo"])"), "Native document owner or revision mismatch");
    auto other = run_project_edit(jobs_, state_, {"someone", id, 0, 9, parse_edit(R"(["rename","x"])")});
    EXPECT_EQ(other.error(), "Native document owner or revision mismatch");

    const CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    EXPECT_EQ(run_project_edit_task(state_, cancelled, test::kOwner, id, 0, parse_edit(R"(["rename","x"])")).error(),
              "Native project transaction cancelled");

    DocumentSession& session = test::session_of(state_, id);
    session.revision = kLargestJobId - 1;
    auto last = edit(id, kLargestJobId - 1, R"(["rename","x"])");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ((*last)["revision"], kLargestJobId);
    for (const char* any : {R"(["rename","y"])", R"(["undo"])", R"(["redo"])"})
        EXPECT_EQ(failure(id, kLargestJobId, any), "Native revision limit") << any;

    test::break_lock(state_.mutex);
    EXPECT_EQ(failure(id, kLargestJobId, R"(["undo"])"), "Native project lock unavailable");
    EXPECT_TRUE(jobs_.jobs.empty());
}

TEST_F(ProjectEditTest, TwoEditsOfOneRevisionOnTwoThreadsCommitOnce) {
    const std::uint64_t id = open(test::plain_project(200));
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t revision = test::session_of(state_, id).revision;
        std::barrier start(2);
        std::vector<std::expected<JsonText, std::string>> results(2, std::unexpected(std::string()));
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                // Names differ from each other and from the current one: both edits are real changes.
                const std::string name = "round " + std::to_string(round) + " thread " + std::to_string(t);
                Edit rename = edit::Rename{name};
                start.arrive_and_wait();
                results[t] = run_project_edit(jobs_, state_,
                                              {std::string(test::kOwner), id, revision,
                                               939000100 + static_cast<std::uint64_t>(round * 2 + t), rename});
            });
        }
        for (auto& thread : threads) thread.join();
        const int succeeded = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
        ASSERT_EQ(succeeded, 1) << "round " << round;
        const auto& loser = results[0] ? results[1] : results[0];
        EXPECT_EQ(loser.error(), "Native document owner or revision mismatch");
        EXPECT_EQ(test::session_of(state_, id).revision, revision + 1);
    }
    EXPECT_TRUE(jobs_.jobs.empty());
}

TEST_F(ProjectEditTest, ArtworkActionsAreWiredToTheirOwnRefusals) {
    const std::uint64_t id = open(test::plain_project(0));
    EXPECT_EQ(failure(id, 0, R"({"action":"prepare_artwork"})"),
              "Changing layout settings currently requires uncalibrated uniform artwork without separate text; project "
              "retained");
    EXPECT_EQ(failure(id, 0, R"({"action":"frame_artwork","reset":false})"),
              "Fit artwork before generating stones. Existing artwork and edits were retained.");
}

// Several settings changed at once are one step of the history: one revision, one Undo back to the
// opened text. They end where the same single setting edits one after the other end, each reading
// what the ones before it wrote (a stone size moves the gap; a spacing preset then reads the new
// size), and one refusal among them refuses them all.
TEST_F(ProjectEditTest, SeveralArtworkSettingsAreOneStepOfTheHistory) {
    const char* intents[] = {
        R"({"setting":"number","field":"cropL","value":5})",
        R"({"setting":"number","field":"scale","value":80})",
        R"({"setting":"size","value":"SS20"})",
        R"({"setting":"spacing","value":"open"})",
        R"({"setting":"number","field":"offsetY","value":-12.5})",
    };
    const std::uint64_t single = open(test::plain_project(0));
    std::uint64_t revision = 0;
    for (const char* intent : intents) {
        auto done = edit(single, revision, std::string(R"({"action":"artwork_setting","intent":)") + intent + "}");
        ASSERT_TRUE(done) << intent << ": " << done.error();
        revision = (*done)["revision"].get<std::uint64_t>();
    }
    ASSERT_EQ(revision, 5u);

    const std::uint64_t together = open(test::plain_project(0));
    const json opened = document(together);
    std::string all = R"({"action":"artwork_settings","intents":[)";
    for (const char* intent : intents) all += std::string(intent) + ",";
    all.back() = ']';
    all += "}";
    auto done = edit(together, 0, all);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["revision"], 1);
    EXPECT_EQ((*done)["undoDepth"], 1);
    EXPECT_EQ(test::text_of(document(together)), test::text_of(document(single)));
    EXPECT_EQ(document(together)["options"]["cropL"], 5);

    auto undone = edit(together, 1, R"({"action":"undo"})");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["canUndo"], false);
    EXPECT_EQ(test::text_of(document(together)), test::text_of(opened));

    // A crop past its limit after a good one: nothing of the change goes in.
    EXPECT_EQ(failure(together, 2, R"({"action":"artwork_settings","intents":[)"
                                   R"({"setting":"number","field":"cropL","value":5},)"
                                   R"({"setting":"number","field":"cropR","value":50}]})"),
              "Native cropR must be within 0\u201345");
    EXPECT_EQ(test::session_of(state_, together).revision, 2u);
    EXPECT_EQ(test::text_of(document(together)), test::text_of(opened));

    std::string many = R"({"action":"artwork_settings","intents":[)";
    for (std::size_t i = 0; i <= kMaxArtworkSettingsPerChange; ++i) many += R"({"setting":"number","field":"cropL","value":5},)";
    many.back() = ']';
    many += "}";
    EXPECT_EQ(failure(together, 2, many), "Too many artwork settings in one change");
}

// An alignment that leaves the stones as they were answers the unchanged project either way; the
// answer says which way it was: no place found for them (a refusal), or already where they were
// asked to go (nothing to do).
TEST_F(ProjectEditTest, AnUnchangedAlignmentSaysWhenItFoundNoPlacement) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> centres;
        const char* mode;
        std::uint64_t revision;  // after the edit
        bool no_placement;
    };
    const Case cases[] = {
        {"the third would land on the second", {{20, 60}, {22, 70}, {30, 70.5}}, "left", 0, true},
        {"already lined up", {{20, 20}, {40, 40}, {20, 60}}, "left", 0, false},
        {"already the ends of their spread", {{20, 20}, {40, 40}, {30, 60}}, "distributeY", 0, false},
        {"moved", {{20, 20}, {40, 40}, {30, 60}}, "left", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json project = test::plain_project(0);
        for (const auto& [x, y] : c.centres) project["stones"].push_back({{"x", x}, {"y", y}, {"color", 0}});
        const std::uint64_t id = open(project);
        auto reply = edit(id, 0, std::string(R"({"action":"align","selected":[0,2],"mode":")") + c.mode + "\"}");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["revision"], c.revision);
        EXPECT_EQ(reply->contains("noPlacement"), c.no_placement);
        if (c.no_placement) {
            EXPECT_EQ((*reply)["noPlacement"], true);
        }
    }
}

TEST(ProjectEditReader, TagsFieldsAndTheAcceptedActions) {
    struct Case {
        const char* text;
        const char* reason;  // a fragment of the reader's reason; nullptr: accepted
    };
    const Case cases[] = {
        {R"({"action":"undo"})", nullptr},
        {R"({"action":"undo","x":1})", "unknown field `x`"},
        {R"({"action":"undo","step":7})", nullptr},
        {R"({"action":"redo","step":null})", nullptr},
        {R"(["undo",7])", nullptr},
        {R"({"action":"redo","step":-1})", "invalid"},
        {R"({"action":"undo","step":"7"})", "invalid type"},
        {R"({"action":"rename"})", "missing field `name`"},
        {R"({"action":"rename","name":5})", "invalid type"},
        {R"({"name":"a"})", "missing field `action`"},
        {R"({"action":"add","x":1,"y":1,"color":0,"zoom":1})", nullptr},
        {R"({"action":"add","x":1,"y":1,"color":0})", "missing field `zoom`"},
        {R"({"action":"add","x":1,"y":1,"color":-1,"zoom":1})", "invalid"},
        {R"(["add",1,2.5,0,1])", nullptr},
        {R"({"action":"restore_positions","selected":[2,0]})", nullptr},
        {R"({"action":"restore_positions","selected":[0],"zoom":1})", "unknown field `zoom`"},
        {R"({"action":"delete","selected":[1.5]})", "invalid type"},
        {R"({"action":"layer_visibility","layer":0,"hidden":true})", nullptr},
        {R"(["layer_visibility",0])", "invalid length 1"},
        {R"(["delete",[0,1]])", nullptr},
        {R"("undo")", "internally tagged enum Edit"},
        {R"({"action":"artwork_settings","intents":[{"setting":"number","field":"cropL","value":5}]})", nullptr},
        {R"({"action":"artwork_settings","intents":[]})", nullptr},
        {R"({"action":"artwork_settings"})", "missing field `intents`"},
        {R"({"action":"artwork_settings","intents":{"setting":"mode","value":"fill"}})", "invalid type"},
        {R"({"action":"artwork_settings","intents":[{"setting":"crop","value":5}]})", "unknown variant `crop`"},
        {R"({"action":"cutting_machine","configuration":null})", nullptr},
        {R"({"action":"cutting_machine"})", "missing field `configuration`"},
        {R"({"action":"cutting_machine","configuration":{},"units":"mm"})", "unknown field `units`"},
    };
    for (const Case& c : cases) {
        auto edit = read_project_edit(*read_json(c.text));
        if (c.reason == nullptr) {
            EXPECT_TRUE(edit) << c.text << ": " << edit.error();
        } else {
            ASSERT_FALSE(edit) << c.text;
            EXPECT_NE(edit.error().find(c.reason), std::string::npos) << c.text << ": " << edit.error();
        }
    }
    // The object and the array form of an edit are refused alike.
    for (const char* text : {R"({"action":"move"})", R"(["move"])"}) {
        auto unknown = read_project_edit(*read_json(text));
        ASSERT_FALSE(unknown) << text;
        EXPECT_EQ(unknown.error(),
                  "unknown variant `move`, expected one of `frame_artwork`, `prepare_artwork`, `restore_positions`, "
                  "`text`, `artwork_setting`, `add`, `rename`, `layer_visibility`, `duplicate`, `align`, `cleanup`, "
                  "`delete`, `recolor`, "
                  "`toggle_repair_protection`, `undo`, `redo`")
            << text;
    }
    // The text action carries its intent, whose own reader names its operations.
    EXPECT_EQ(read_project_edit(*read_json(R"({"action":"text"})")).error(), "missing field `intent`");
    EXPECT_EQ(read_project_edit(*read_json(R"({"action":"text","intent":{"operation":"recolour","id":"t65-a"}})"))
                  .error(),
              "unknown variant `recolour`, expected `recolor` or `remove`");
    auto text = read_project_edit(*read_json(R"(["text",{"operation":"remove","id":"t65-a"}])"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(std::get<text_intent::Remove>(std::get<edit::Text>(*text).intent).id, "t65-a");
}

}  // namespace
}  // namespace corv
