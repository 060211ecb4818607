// The artwork import as the page calls it: a project made through the dispatcher, the image picked
// through the file dialog's grant, and `native_project_import_image_g147` with the held session,
// revision, grant and job id.

#include "commands/artwork_import_command.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "artwork/project_fixtures.hpp"
#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "commands/command_fixture.hpp"
#include "commands/dialog_command_fixture.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/fake_dialogs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the import command through the dispatcher and checks both its answer and what it leaves
// behind: the project, the file grant and the job table. A test makes a project for its session,
// exchanges a dialog choice for a grant, sends both with a revision and a job id, then reads the
// stored document back. An answer is an object on success and a string starting with "failed: " on
// refusal, so the two compare directly. A grant works once, so the order of the command's checks
// shows in whether a refused call has used it up. An import or an undo raises the revision by one,
// and the next call must name the new one.
constexpr const char* kImport = "native_project_import_image_g147";
// This is 2^53 - 1, the largest integer up to which a double holds every whole number exactly. The
// tests send it as an accepted job id, and one more as a refused one.
constexpr std::uint64_t kLargestJobId = 9'007'199'254'740'991;

// Leaves the mutex poisoned: the exception unwinds while the guard is alive, so the lock is given
// up by a failing holder. The catch keeps the exception from ending the test. The mutex stays
// unusable afterwards, so a test can poison one only once it no longer needs it.
void poison(PoisonableMutex& mutex) {
    try {
        // The guard needs a name. An unnamed one would be released at the end of this statement,
        // before the throw, and nothing would be poisoned.
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

class ArtworkImportCommandTest : public testing::DialogCommandTest<testing::FakeDialogs> {
protected:
    void SetUp() override {
        start("corv-artwork-import");
        // The painted area runs from (5, 5) to (35, 25) on a 40 x 30 sheet, so its alpha bounds
        // are 35 - 5 = 30 wide and 25 - 5 = 20 high. The first test expects just these numbers in
        // the imported source.
        artwork_ = write("artwork.png", test::bordered_png(40, 30, 5, 5, 35, 25));
    }
    // Sends the request as given, so a test can leave members out, add one or use the array form.
    // The overload below fills in the four members.
    json import(const json& request) { return value(kImport, {{"request", request}}); }
    // `label`: the page's name for the import's step, none when null.
    json import(std::uint64_t session, std::uint64_t revision, std::uint64_t grant, std::uint64_t job_id,
                const json& label = nullptr) {
        json args{{"request", {{"session", session}, {"revision", revision}, {"grant", grant}, {"jobId", job_id}}}};
        // Without a label the argument is left out, not sent as null.
        if (!label.is_null()) args["stepLabel"] = label;
        return value(kImport, args);
    }

    // The draft is an argument beside the request, not a member of it, because the request refuses
    // members it doesn't know. The job id is the same for all calls; that works only while a
    // finished or refused import takes its id off the job table again.
    json import_sealed(std::uint64_t session, std::uint64_t revision, std::uint64_t grant, const json& sealed) {
        return value(kImport, {{"request", {{"session", session}, {"revision", revision}, {"grant", grant},
                                            {"jobId", 939000001}}},
                               {"textStudioTS07", sealed}});
    }

    fs::path write(const std::string& name, const test::Bytes& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the file is complete before its path is handed to the dialog.
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir_ / name;
    }
    // Returns 0 when the command fails. EXPECT is used because gtest's ASSERT macros can't stand
    // in a function that returns a value, so the test goes on and fails at its next step.
    std::uint64_t create_project() {
        const json created = value("native_project_create_g142", {{"request", json::object()}});
        EXPECT_TRUE(created.is_object()) << created.dump();
        return created.is_object() ? created["session"].get<std::uint64_t>() : 0;
    }
    std::uint64_t pick(const fs::path& path) {
        // The choice must be set before the command runs, since the command takes its answer from
        // the dialogs.
        dialogs_->choose(path);
        const json picked = value("pick_file", {{"kind", "image"}});
        EXPECT_TRUE(picked.is_object()) << picked.dump();
        return picked.is_object() ? picked["grant"].get<std::uint64_t>() : 0;
    }
    // The reply carries the project as text inside JSON, so it is parsed a second time. A null
    // expected revision lets a test read the project whatever its revision is. Text that can't be
    // parsed gives a null value.
    json document(std::uint64_t session) {
        const json read = value("native_project_read_g139", {{"session", session}, {"expectedRevision", nullptr}});
        EXPECT_TRUE(read.is_object()) << read.dump();
        auto parsed = read_json(read.value("documentText", std::string("null")));
        return parsed ? *parsed : json();
    }
    std::size_t listed_jobs() {
        auto jobs = states_->get<FilledJobs>();
        auto guard = jobs->mutex.lock();
        // 99 stands for a table that can't be locked. It differs from the 0 and 4 the tests
        // expect, so a failed lock can't pass as a right count.
        return guard ? jobs->jobs.size() : 99;
    }

    fs::path artwork_;
};

// The Text Studio's draft sealed over `data` (the source's image data text).
json sealed_draft(const std::string& data) {
    // The digest covers the text of the source's data, with its "data:" prefix, and not the bytes
    // of the PNG. Changing one character of that text breaks the seal.
    return json{{"schema", 1},
                {"kind", "CorvensteadTextStudio"},
                {"artworkSha256", sha256_hex(data)},
                {"composition", {{"schema", 1}, {"words", "HI"}, {"effects", json::array()}}},
                {"settings", {{"mode", "fill"}, {"size", "SS6"}}}};
}

// Builds the text the import is expected to store for the same PNG bytes. A draft sealed over it
// therefore matches only if the import keeps the file's bytes as they are.
std::string png_data_url(const test::Bytes& bytes) {
    std::string url = "data:image/png;base64,";
    append_base64(url, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    return url;
}

TEST_F(ArtworkImportCommandTest, ImportsTheImageAsOneUndoableEdit) {
    const std::uint64_t session = create_project();
    const std::uint64_t grant = pick(artwork_);
    const json reply = import(session, 0, grant, 939000001);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    // The session snapshot, nothing added.
    std::vector<std::string> keys;
    // The JSON library walks an object's members sorted by key, so the expected list is
    // alphabetical and says nothing about the order in the reply's text. A member added to the
    // snapshot makes this comparison fail.
    for (const auto& [key, _] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "canRedo", "canUndo", "documentText",
                                              "legacyGridCertified", "projectionRevision", "redoDepth", "redoLabel",
                                              "redoStep", "revision", "schema", "session", "undoDepth", "undoLabel",
                                              "undoStep"}));
    EXPECT_EQ(reply["revision"], 1);
    EXPECT_EQ(reply["canUndo"], true);
    EXPECT_EQ(reply["canRedo"], false);
    // A finished import has to leave the job table, otherwise its id and its place would stay
    // taken.
    EXPECT_EQ(listed_jobs(), 0u);

    const json imported = document(session);
    EXPECT_EQ(imported["source"]["type"], "image");
    EXPECT_EQ(imported["source"]["nativeOriginal147"]["width"], 40);
    EXPECT_EQ(imported["source"]["nativeOriginal147"]["alphaBounds"],
              (json{{"x", 5}, {"y", 5}, {"width", 30}, {"height", 20}}));
    EXPECT_EQ(imported["stones"], json::array());

    // The grant was used up.
    EXPECT_EQ(import(session, 1, grant, 939000002), "failed: File grant expired; select it again");

    // An undo is an edit of its own: it names revision 1 as the current one and yields revision 2,
    // not 0 again. That a single undo clears the source shows that the import was one step.
    const json undone = value("native_project_edit_g139", {{"session", session},
                                                           {"expectedRevision", 1},
                                                           {"jobId", 939000003},
                                                           {"edit", {{"action", "undo"}}}});
    ASSERT_TRUE(undone.is_object()) << undone.dump();
    EXPECT_EQ(undone["revision"], 2);
    EXPECT_TRUE(document(session)["source"].is_null());
}

// The same grant goes through six refused calls and then a successful one. The last call could not
// work if a refusal before it had taken the file.
TEST_F(ArtworkImportCommandTest, RefusalsBeforeTheGrantLeaveItUsable) {
    const std::uint64_t session = create_project();
    const std::uint64_t grant = pick(artwork_);
    struct Case {
        std::uint64_t session;
        std::uint64_t revision;
        std::uint64_t job_id;
        const char* failure;
        json label = nullptr;
    };
    // Job ids run from 1 to the largest one, so 0 and the largest plus one fall just outside. The
    // new project is at revision 0, which makes 3 a mismatch, and session + 40 is an id this test
    // never created. A label is refused for a line break and for a length of 121 characters.
    const Case cases[] = {
        {session, 0, 0, "Invalid native artwork import job"},
        {session, 0, kLargestJobId + 1, "Invalid native artwork import job"},
        {session, 3, 939000001, "Native document owner or revision mismatch"},
        {session + 40, 0, 939000001, "Native document session unavailable"},
        {session, 0, 939000001, "Unsupported native step label", "import\nartwork"},
        {session, 0, 939000001, "Unsupported native step label", std::string(121, 'a')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(import(c.session, c.revision, grant, c.job_id, c.label), json(std::string("failed: ") + c.failure))
            << c.failure;
    }
    EXPECT_EQ(listed_jobs(), 0u);
    // The step keeps the page's name for it.
    const json reply = import(session, 0, grant, kLargestJobId, "import artwork");
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["revision"], 1);
    // The label is stored with the step and comes back as the name of what Undo would take back.
    EXPECT_EQ(reply["undoLabel"], "import artwork");
}

TEST_F(ArtworkImportCommandTest, TheRequestIsReadStrictly) {
    const std::uint64_t session = create_project();
    const std::string prefix = "failed: invalid args `request` for command `native_project_import_image_g147`: ";
    EXPECT_EQ(import(json{{"session", session}, {"revision", 0}, {"grant", 1}}), json(prefix + "missing field `jobId`"));
    // A missing `request` argument and a missing member inside it read differently, but both carry
    // the prefix for invalid arguments.
    EXPECT_EQ(value(kImport, json::object()),
              json(prefix + "command native_project_import_image_g147 missing required key request"));
    // One unknown member, then three revisions that are no unsigned integer: negative, fractional
    // and text. The text "0" is not converted to a number. Grant 1 was not picked here, yet the
    // answers speak of the arguments, so reading the request comes before looking up the grant.
    const json refused[] = {
        json{{"session", session}, {"revision", 0}, {"grant", 1}, {"jobId", 1}, {"extra", 1}},
        json{{"session", session}, {"revision", -1}, {"grant", 1}, {"jobId", 1}},
        json{{"session", session}, {"revision", 0.5}, {"grant", 1}, {"jobId", 1}},
        json{{"session", session}, {"revision", "0"}, {"grant", 1}, {"jobId", 1}},
    };
    for (const json& request : refused) {
        const json answer = import(request);
        ASSERT_TRUE(answer.is_string()) << request.dump();
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the differing reasons open.
        EXPECT_EQ(answer.get<std::string>().rfind(prefix, 0), 0u) << answer.dump();
    }
    EXPECT_EQ(import(json::array({session, 0, 1})), json(prefix + "invalid length 3, expected struct ImportRequest with 4 elements"));

    // The array form in the order session, revision, grant, jobId.
    const std::uint64_t grant = pick(artwork_);
    const json reply = import(json::array({session, 0, grant, 939000001}));
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["revision"], 1);
}

TEST_F(ArtworkImportCommandTest, AFullJobTableConsumesTheGrantAndKeepsItsEntries) {
    const std::uint64_t session = create_project();
    auto jobs = states_->get<FilledJobs>();
    {
        // The inner block releases the table before the import is called, because the import needs
        // the same lock to register its job.
        auto guard = jobs->mutex.lock();
        ASSERT_TRUE(guard);
        jobs->jobs.emplace(939000007, make_cancel_flag());
    }
    // The id is taken.
    std::uint64_t grant = pick(artwork_);
    // The table holds only one entry here, so it is the repeated id that is refused, with the same
    // sentence as a full table.
    EXPECT_EQ(import(session, 0, grant, 939000007), "failed: Native artwork job limit reached");
    // The id is free this time, but the grant is gone: the refused call took the file before it
    // tried to register the job.
    EXPECT_EQ(import(session, 0, grant, 939000008), "failed: File grant expired; select it again");
    {
        auto guard = jobs->mutex.lock();
        ASSERT_TRUE(guard);
        // Three more entries beside 939000007 make four, which fills the table.
        for (std::uint64_t id : {1, 2, 3}) jobs->jobs.emplace(id, make_cancel_flag());
    }
    // Four jobs are registered.
    grant = pick(artwork_);
    EXPECT_EQ(import(session, 0, grant, 939000008), "failed: Native artwork job limit reached");
    // The refused import neither added an entry nor removed one belonging to another job.
    EXPECT_EQ(listed_jobs(), 4u);
    EXPECT_EQ(document(session)["source"], nullptr);
}

TEST_F(ArtworkImportCommandTest, UnusableLocksAnswerTheirSentences) {
    const std::uint64_t session = create_project();
    const std::uint64_t grant = pick(artwork_);

    // With the project sound and the file table poisoned, the call gets as far as the grant.
    poison(states_->get<Files>()->mutex);
    EXPECT_EQ(import(session, 0, grant, 939000001), "failed: Native artwork grant unavailable");

    // The file table is still poisoned, yet the answer now names the project lock. So the project
    // is checked before the grant, and poisoning the two in the other order would hide the grant's
    // sentence.
    poison(sessions_->mutex);
    EXPECT_EQ(import(session, 0, grant, 939000001), "failed: Native project lock unavailable");
}

TEST_F(ArtworkImportCommandTest, APoisonedJobTableRefusesAfterTheGrant) {
    const std::uint64_t session = create_project();
    const std::uint64_t grant = pick(artwork_);
    // Only the job table is poisoned, so the project check and the grant both succeed first. The
    // count of listed jobs is of no use after this, as it needs that lock.
    poison(states_->get<FilledJobs>()->mutex);
    EXPECT_EQ(import(session, 0, grant, 939000001), "failed: Native jobs unavailable");
    EXPECT_EQ(document(session)["source"], nullptr);
}

TEST_F(ArtworkImportCommandTest, AnUnreadableImageLeavesTheProjectAndUnlistsTheJob) {
    const std::uint64_t session = create_project();
    const std::string text = "not an image at all";
    // The dialog grants the file by its choice, whatever its content. The text is found not to be
    // an image only when the import tries to read it, after the job has been listed.
    const std::uint64_t grant = pick(write("fake.png", test::Bytes(text.begin(), text.end())));
    const json answer = import(session, 0, grant, 939000001);
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    EXPECT_EQ(answer.get<std::string>().rfind("failed: ", 0), 0u);
    // The failure path must unlist the job too, and the revision below must still be 0, as no edit
    // was made.
    EXPECT_EQ(listed_jobs(), 0u);
    const json read = value("native_project_read_g139", {{"session", session}, {"expectedRevision", nullptr}});
    EXPECT_EQ(read["revision"], 0);
}

// Lettering the page drew comes with its sealed draft, which becomes the new source's own in the
// same edit: one Undo takes the artwork and its draft back together.
TEST_F(ArtworkImportCommandTest, ASealedDraftIsWrittenIntoTheImportedSource) {
    const std::uint64_t session = create_project();
    const json sealed = sealed_draft(png_data_url(test::bordered_png(40, 30, 5, 5, 35, 25)));
    const json reply = import_sealed(session, 0, pick(artwork_), sealed);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    // Artwork and draft share one step. Written as a second edit, the draft would bring the depth
    // to 2, and one undo would leave the artwork without it.
    EXPECT_EQ(reply["undoDepth"], 1);
    const json source = document(session)["source"];
    EXPECT_EQ(source["textStudioTS07"], sealed);
    // The digest is worked out again from the data as stored, which proves that the draft belongs
    // to this very source and not just that it was copied.
    EXPECT_EQ(source["textStudioTS07"]["artworkSha256"], sha256_hex(source["data"].get<std::string>()));

    const json undone = value("native_project_edit_g139", {{"session", session},
                                                           {"expectedRevision", 1},
                                                           {"jobId", 939000003},
                                                           {"edit", {{"action", "undo"}}}});
    ASSERT_TRUE(undone.is_object()) << undone.dump();
    EXPECT_TRUE(document(session)["source"].is_null());
}

// A draft of another form is refused before the file is taken, so the grant stays usable; a draft
// sealed over other artwork is refused once the file is decoded. The project is unchanged either way.
TEST_F(ArtworkImportCommandTest, ADraftThatIsNotThisArtworksIsRefused) {
    const std::uint64_t session = create_project();
    const json good = sealed_draft(png_data_url(test::bordered_png(40, 30, 5, 5, 35, 25)));
    // Alters one member of a good draft, so that a case fails for one reason only. A discarded
    // value asks for the member's removal; null could not do so, being a value a member can have.
    auto changed = [&good](const char* key, json value) {
        json draft = good;
        if (value.is_discarded()) draft.erase(key);
        else draft[key] = std::move(value);
        return draft;
    };
    struct Case {
        const char* name;
        json draft;
        bool grant_kept;
        const char* failure;
    };
    const char* invalid = "Invalid or unsupported editable lettering draft.";
    // The first eight cases fail on the draft's form, which needs no file, so their grant is kept.
    // The last is well formed but sealed over a picture whose border starts at 4 instead of 5; its
    // digest can be compared only once the file has been taken.
    const Case cases[] = {
        {"not an object", json::array({1}), true, invalid},
        {"another kind", changed("kind", "CorvensteadText"), true, invalid},
        {"schema 2", changed("schema", 2), true, invalid},
        {"an upper-case digest", changed("artworkSha256", std::string(64, 'A')), true, invalid},
        {"no settings", changed("settings", json(json::value_t::discarded)), true, invalid},
        {"a member more", changed("extra", true), true, invalid},
        {"a composition that is no object", changed("composition", "HI"), true, invalid},
        {"a composition larger than a draft file", changed("composition", {{"words", std::string(250000, 'A')}}),
         true, invalid},
        {"sealed over other artwork", sealed_draft(png_data_url(test::bordered_png(40, 30, 4, 4, 35, 25))), false,
         "The saved lettering draft no longer matches its artwork."},
    };
    // The eight cases that keep their grant add an import and an undo each, two revisions per
    // round. The second case thus starts at revision 2 and the last one at 16.
    std::uint64_t revision = 0;
    for (const Case& c : cases) {
        const std::uint64_t grant = pick(artwork_);
        EXPECT_EQ(import_sealed(session, revision, grant, c.draft), json(std::string("failed: ") + c.failure))
            << c.name;
        EXPECT_TRUE(document(session)["source"].is_null()) << c.name;
        EXPECT_EQ(listed_jobs(), 0u) << c.name;
        // Tries the same grant again without a draft: an object means that the refusal had left
        // the file usable.
        const bool kept = import(session, revision, grant, 939000002).is_object();
        EXPECT_EQ(kept, c.grant_kept) << c.name;
        // With the grant used up this import failed as well, so there is no edit to undo.
        if (!kept) continue;
        // Back to the empty project for the next case.
        const json undone = value("native_project_edit_g139", {{"session", session},
                                                               {"expectedRevision", revision + 1},
                                                               {"jobId", 939000003},
                                                               {"edit", {{"action", "undo"}}}});
        ASSERT_TRUE(undone.is_object()) << undone.dump();
        revision = undone["revision"].get<std::uint64_t>();
    }
}

// The draft sits at the source of the project document, and at its deepest four levels down (the
// backup of the plain project that a switch to owned editing keeps): nested as deep as a project
// file read back can hold it there, it is written; one level deeper, the project could be neither
// saved nor opened again, and the draft is refused with the project unchanged.
TEST_F(ArtworkImportCommandTest, ADraftIsNestedNoDeeperThanTheProjectFileReadsBack) {
    const json good = sealed_draft(png_data_url(test::bordered_png(40, 30, 5, 5, 35, 25)));
    // The project document, its integration, its legacy backup, the backup's source, the draft
    // and its composition hold the nested arrays.
    const unsigned readable = JsonReadOptions{}.max_depth - 6;
    struct Case {
        unsigned arrays;
        bool written;
    };
    // The deepest nesting that fits and one array more. With a limit of 20, for instance, 14
    // arrays are written and 15 refused.
    const Case cases[] = {{readable, true}, {readable + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrays);
        // The innermost array counts as the first level, so the loop starts at 1: for three arrays
        // it wraps twice and gives [[[]]].
        json nested = json::array();
        for (unsigned level = 1; level < c.arrays; ++level) nested = json::array({std::move(nested)});
        json draft = good;
        draft["composition"]["nested"] = std::move(nested);
        // A project of its own for each case lets both imports start at revision 0.
        const std::uint64_t session = create_project();
        const json reply = import_sealed(session, 0, pick(artwork_), draft);
        if (c.written) {
            ASSERT_TRUE(reply.is_object()) << reply.dump();
            EXPECT_EQ(document(session)["source"]["textStudioTS07"], draft);
        } else {
            // Too deep a draft gets the same sentence as a malformed one.
            EXPECT_EQ(reply, json("failed: Invalid or unsupported editable lettering draft."));
            const json read = document(session);
            ASSERT_TRUE(read.is_object());
            EXPECT_TRUE(read["source"].is_null());
        }
    }
}

// The import request names each member once: a repeat is refused, not read with its last value.
TEST(ArtworkImportCommandTestRepeats, TheRequestRefusesAMemberNamedTwice) {
    // The request is written as raw text because a JSON value can't hold two members of one name;
    // building it as a value would lose the repeat before the command saw it. The last entry is
    // the member named twice.
    testing::expect_repeats_refused({
        {"native_project_import_image_g147", R"({"request":{"grant":1,"grant":2}})", "grant"},
    });
}

}  // namespace
}  // namespace corv
