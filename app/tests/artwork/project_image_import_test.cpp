/*
 * Runs the artwork import against document sessions and temporary files, first the task alone and
 * then the command around it. OpenProject puts a parsed document into its own session table, and
 * its import helper hands the task an open file, an expected revision and a cancel flag. The
 * command tests go through start, run and finish in that order: start lists the job with its flag,
 * run commits to the session, and finish takes the job off the list. GrantDouble gives out a file
 * grant that works once, which shows at which step a grant is spent.
 */
#include "artwork/project_image_import.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/project_fixtures.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/reply_text_value.hpp"

namespace corv {
namespace {

using nlohmann::json;

// One text answers for a stone, an extra artwork member, an envelope, a missing list and a foreign
// format alike, so a test that expects it must differ from an importable document in one respect
// to prove anything.
constexpr const char* kNotEmpty = "Native artwork import requires empty uniform artwork; existing project retained";

struct OpenProject {
    DocumentSessionsState state;
    std::uint64_t id = 0;

    // A non-empty text wins and the document is then ignored. Tests pass raw text when the order
    // of keys matters, because nlohmann::json sorts its keys when dumped.
    explicit OpenProject(const json& document, std::string text = "") {
        if (text.empty()) text = document.dump();
        auto parsed = parse_native_document("main", std::move(text));
        EXPECT_TRUE(parsed) << parsed.error();
        id = *insert_document_session(state.data, std::move(*parsed));
    }
    // Gives the stored session itself, not a copy, so tests can also alter it behind the parser's
    // back.
    DocumentSession& session() { return state.data.sessions.at(id); }

    // Revision 0 is that of a session just opened; after a successful import the caller has to
    // pass the new one.
    std::expected<json, std::string> import(const test::Bytes& bytes, std::uint64_t revision = 0,
                                            CancelFlag cancel = make_cancel_flag()) {
        // The file must exist until the task returns. It does, because the task runs to its end
        // inside the return statement and the file is removed only afterwards.
        test::TempFile file(bytes);
        return test::reply_value(
            run_project_image_import(state, ProjectImageImport{"main", id, revision, file.open(), std::move(cancel), {}}));
    }
};

// Opaque for x from 3 to 36 and y from 3 to 26, which leaves a transparent border of three pixels
// on each side of a 34 by 24 block.
test::Bytes artwork() { return test::bordered_png(40, 30, 3, 3, 37, 27); }

TEST(ProjectImageImport, IntoAnEmptyProjectThenUndo) {
    const json original = test::new_project_document();
    OpenProject project(original);
    auto reply = project.import(artwork());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("revision"), 1);
    EXPECT_EQ(reply->at("canUndo"), true);
    EXPECT_EQ(reply->at("canRedo"), false);
    EXPECT_EQ(reply->at("undoDepth"), 1);
    EXPECT_EQ(reply->at("algorithm"), "project-authority-g138-v1");
    const json written = *read_json(reply->at("documentText").get<std::string>());
    // Importing the same bytes directly must give the same record, so the task adds nothing of its
    // own to the source.
    EXPECT_TRUE(json_equal_exact(written.at("source"), test::image_source_of(artwork())));
    // Only "source" is taken over from the reply; a change to any other member of the project
    // would break the comparison.
    json expected = original;
    expected["source"] = written.at("source");
    EXPECT_TRUE(json_values_equal_numeric(*project.session().document, expected));

    // Undo takes the project back to what it was.
    DocumentSession& s = project.session();
    // The undo names the newest entry of the undo list and revision 1, the one the import left
    // behind.
    ProjectTransaction undo{TransactionOperation::undo, s.undo.back(), "main", project.id, 1};
    auto undone = commit_project_transaction(project.state.data, undo, make_cancel_flag());
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_TRUE(json_values_equal_numeric(*s.document, original));
    // Undo moves the revision forward to 2 and does not return it to 0, although the content is
    // the original again.
    auto text = session_document_text(project.state.data, "main", project.id, 2);
    ASSERT_TRUE(text);
    EXPECT_TRUE(json_values_equal_numeric(*read_json(*text), original));
}

TEST(ProjectImageImport, SourceKeepsItsKeyPositionOrGoesLast) {
    // Written by hand to put "source" ahead of "name", an order that a sorted dump could not show.
    const std::string with_source =
        R"({"format":"CorvensteadDivurarozoRurade","version":1,"source":null,"name":"a","options":)" +
        test::new_project_document().at("options").dump() + R"(,"layers":[{"color":"#7655c5","hidden":false}],"stones":[]})";
    OpenProject kept(json(), with_source);
    auto first = kept.import(artwork());
    ASSERT_TRUE(first) << first.error();
    const std::string text = first->at("documentText");
    EXPECT_LT(text.find("\"source\""), text.find("\"name\""));

    std::string without_source = with_source;
    // 14 is the length of the erased text, its trailing comma included, so the rest remains valid
    // JSON.
    without_source.erase(without_source.find("\"source\":null,"), 14);
    OpenProject appended(json(), without_source);
    auto second = appended.import(artwork());
    ASSERT_TRUE(second) << second.error();
    const std::string appended_text = second->at("documentText");
    // "stones" is the last key of the text given, so a source found after it was appended at the
    // end.
    EXPECT_GT(appended_text.find("\"source\""), appended_text.find("\"stones\""));
}

TEST(ProjectImageImport, OnlyEmptyUniformProjects) {
    const json base = test::new_project_document();
    std::vector<std::pair<const char*, json>> refused;
    json d = base;
    d["stones"] = json::array({{{"x", 1}, {"y", 2}, {"color", 0}}});
    refused.emplace_back("a stone", d);
    d = base;
    // An empty object is enough for a refusal: the member's presence counts, not what it holds.
    d["mixed70a"] = json::object();
    refused.emplace_back("mixed70a object", d);
    d = base;
    // Zero is a value like any other here; compare the null typography further down, which is
    // accepted.
    d["repair"] = 0;
    refused.emplace_back("repair 0", d);
    // The project inside the envelope could be imported by itself, so it is the wrapping that is
    // refused.
    d = {{"format", "Corvenstead70SRepair"}, {"version", 1}, {"project", base}};
    refused.emplace_back("envelope", d);
    for (const auto& [name, doc] : refused) {
        OpenProject project(doc);
        auto r = project.import(artwork());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), kNotEmpty) << name;
        // Revision 0 and an empty undo list together show that nothing was committed.
        EXPECT_EQ(project.session().revision, 0U);
        EXPECT_TRUE(project.session().undo.empty());
    }
    json typography_null = base;
    typography_null["typography"] = nullptr;
    OpenProject accepted(typography_null);
    EXPECT_TRUE(accepted.import(artwork()));

    // A document the format check admits can still lack "stones" or carry another format only when
    // it is changed underneath; the test itself refuses those too.
    OpenProject changed(base);
    // Done on the live document after parsing, since the aim is to reach the import's own test and
    // not the parser's.
    changed.session().document->erase("stones");
    EXPECT_EQ(changed.import(artwork()).error(), kNotEmpty);
    (*changed.session().document)["stones"] = json::array();
    (*changed.session().document)["format"] = "CorvensteadDivurarozoRuradx";
    // "stones" is back in place, so the changed last letter of the format is the sole cause.
    EXPECT_EQ(changed.import(artwork()).error(), kNotEmpty);
    // The document has no "project" member. Its format is still the altered one, yet the path
    // error is what comes back, so the path is resolved before the document is tested for
    // emptiness.
    changed.session().body_path = {"project"};
    EXPECT_EQ(changed.import(artwork()).error(), "Native document path corrupted");
}

TEST(ProjectImageImport, FailuresLeaveTheSessionUnchanged) {
    OpenProject project(test::new_project_document());
    // The session stands at revision 0, so an import prepared for revision 3 is turned away.
    EXPECT_EQ(project.import(artwork(), 3).error(), "Native document owner or revision mismatch");
    CancelFlag cancel = make_cancel_flag();
    // Raised before the run, with a matching revision and good bytes, so cancelling is the one
    // thing that can stop it.
    raise_cancel_flag(cancel);
    EXPECT_EQ(project.import(artwork(), 0, cancel).error(), "Native artwork import cancelled");
    EXPECT_EQ(project.import(test::Bytes{'G', 'I', 'F', '8', '9', 'a'}).error(), "Choose PNG, JPEG or WebP artwork");
    test::Bytes big = artwork();
    // The bytes still begin with the whole PNG, so the refusal is about length and not about the
    // kind of image.
    big.resize(11'999'901, 0);
    EXPECT_EQ(project.import(big).error(), "File exceeds 60 MB");
    EXPECT_EQ(project.session().revision, 0U);
    EXPECT_TRUE(project.session().undo.empty());
    // A file that cannot be read gives the system's text, before the session is looked at.
    EXPECT_EQ(run_project_image_import(project.state, ProjectImageImport{"other", project.id, 0, UniqueFd(),
                                                                         make_cancel_flag(), {}})
                  .error(),
              system_error_text(EBADF));
}

// Valid ids run from 1 to 2^53 - 1, which is 9007199254740991, the largest integer up to which a
// double holds each whole number exactly. Both ends are tried from either side.
TEST(ProjectImageImport, JobIds) {
    EXPECT_EQ(check_image_import_job_id(0).error(), "Invalid native artwork import job");
    EXPECT_EQ(check_image_import_job_id(std::uint64_t{1} << 53).error(), "Invalid native artwork import job");
    EXPECT_TRUE(check_image_import_job_id(1));
    EXPECT_TRUE(check_image_import_job_id((std::uint64_t{1} << 53) - 1));
}

// The command's steps around the task, with a grant table of one pending grant.
struct GrantDouble {
    // 0 means that no grant is left, so a request for grant 0 is refused as well.
    std::uint64_t pending = 7;
    test::Bytes bytes;
    // Counts refused calls too, so 0 proves that the command never asked.
    int takes = 0;
    // Held here so that the file outlives the call that opened it; the next successful take
    // replaces and removes it.
    std::unique_ptr<test::TempFile> file;

    // The returned function points back to this object, which therefore has to outlive it.
    TakeFileGrant taker() {
        return [this](std::uint64_t grant) -> std::expected<UniqueFd, std::string> {
            ++takes;
            if (pending == 0 || grant != pending) return std::unexpected("File grant expired; select it again");
            pending = 0;
            file = std::make_unique<test::TempFile>(bytes);
            return file->open();
        };
    }
};

TEST(ProjectImageImportCommand, StepsBeforeTheTask) {
    OpenProject project(test::new_project_document());
    FilledJobs jobs;
    GrantDouble grants;
    grants.bytes = artwork();
    // The request lists the session id, the expected revision, the grant and the job id.
    auto start = [&](ImageImportRequest r) {
        return start_project_image_import(project.state, jobs, "main", r, grants.taker());
    };
    EXPECT_EQ(start({project.id, 0, 7, 0}).error(), "Invalid native artwork import job");
    EXPECT_EQ(start({project.id, 0, 7, std::uint64_t{1} << 53}).error(), "Invalid native artwork import job");
    // A session at another revision leaves the grant for a second attempt.
    EXPECT_EQ(start({project.id, 1, 7, 5}).error(), "Native document owner or revision mismatch");
    EXPECT_EQ(start({project.id + 1, 0, 7, 5}).error(), "Native document session unavailable");
    // Four refusals so far and no call to the taker: job id and session are checked before the
    // grant is touched.
    EXPECT_EQ(grants.takes, 0);
    // Asking for grant 8 calls the taker but leaves grant 7 pending for the next steps.
    EXPECT_EQ(start({project.id, 0, 8, 5}).error(), "File grant expired; select it again");

    // Four listed jobs fill the table; the new id 5 differs from all of them, so the number of
    // jobs is what refuses it.
    for (std::uint64_t id = 100; id < 104; ++id) jobs.jobs.emplace(id, make_cancel_flag());
    EXPECT_EQ(start({project.id, 0, 7, 5}).error(), "Native artwork job limit reached");
    EXPECT_EQ(jobs.jobs.size(), 4U);
    EXPECT_EQ(start({project.id, 0, 7, 5}).error(), "File grant expired; select it again");  // it was used
}

TEST(ProjectImageImportCommand, WholeRunUnlistsTheJob) {
    OpenProject project(test::new_project_document());
    FilledJobs jobs;
    GrantDouble grants;
    grants.bytes = artwork();
    // A single entry with the same id as the request. A duplicate id gets the same answer as a
    // full table.
    jobs.jobs.emplace(5, make_cancel_flag());
    EXPECT_EQ(start_project_image_import(project.state, jobs, "main", {project.id, 0, 7, 5}, grants.taker()).error(),
              "Native artwork job limit reached");

    // The refused start had already spent the grant, so it is set up again.
    grants.pending = 7;
    auto started = start_project_image_import(project.state, jobs, "main", {project.id, 0, 7, 9007199254740991ULL},
                                              grants.taker());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(jobs.jobs.contains(9007199254740991ULL));
    // Copied before the task is moved away, because finishing needs it to recognise its own entry.
    const CancelFlag flag = started->task.cancel;
    // Both are the same flag object, which is how a cancel through the table reaches the running
    // task.
    EXPECT_EQ(jobs.jobs.at(started->job_id).get(), flag.get());
    auto result = run_project_image_import(project.state, std::move(started->task));
    auto reply = test::reply_value(finish_project_image_import(jobs, started->job_id, flag, std::move(result)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("revision"), 1);
    EXPECT_FALSE(jobs.jobs.contains(started->job_id));

    // Cancelled through the registry while it runs: the session stays, the job is unlisted.
    grants.pending = 7;
    // Revision 1 is the result of the first import; 0 would now be refused as a mismatch.
    auto again = start_project_image_import(project.state, jobs, "main", {project.id, 1, 7, 6}, grants.taker());
    ASSERT_TRUE(again);
    raise_cancel_flag(jobs.jobs.at(6));
    // Taken out beforehand because the order in which call arguments are evaluated is not fixed,
    // and the task is moved in one of them.
    const CancelFlag again_flag = again->task.cancel;
    auto cancelled = finish_project_image_import(jobs, 6, again_flag,
                                                 run_project_image_import(project.state, std::move(again->task)));
    EXPECT_EQ(cancelled.error(), "Native artwork import cancelled");
    EXPECT_FALSE(jobs.jobs.contains(6));
    EXPECT_EQ(project.session().revision, 1U);
}

TEST(ProjectImageImportCommand, FinishingKeepsAnotherJobsEntry) {
    FilledJobs jobs;
    const CancelFlag mine = make_cancel_flag();
    const CancelFlag other = make_cancel_flag();
    jobs.jobs.emplace(3, other);
    // No result at all means that the worker failed. The entry under id 3 carries a different
    // flag, so it stays.
    EXPECT_EQ(finish_project_image_import(jobs, 3, mine, std::nullopt).error(), "Native image import worker failed");
    EXPECT_TRUE(jobs.jobs.contains(3));
    // With the matching flag the entry goes, and the task's own error text is passed on unchanged.
    EXPECT_EQ(finish_project_image_import(jobs, 3, other, std::unexpected(std::string("decoder sentence"))).error(),
              "decoder sentence");
    EXPECT_FALSE(jobs.jobs.contains(3));
}

// A job table whose lock broke while the import ran: a committed import is answered as committed
// (the project changed); any other outcome answers that the job cannot be unlisted.
TEST(ProjectImageImportCommand, ACommittedImportIsAnsweredWhenTheJobTableIsBroken) {
    FilledJobs jobs;
    const CancelFlag flag = make_cancel_flag();
    jobs.jobs.emplace(3, flag);
    try {  // the lock left the way a holder that failed inside leaves it
        auto guard = jobs.mutex.lock();
        throw 1;
    } catch (int) {
    }
    // The reply comes through unaltered even though the job cannot be taken off the list.
    auto committed = finish_project_image_import(jobs, 3, flag, JsonText{R"({"revision":1})"});
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(committed->text, R"({"revision":1})");
    // The same error that is passed on with a working table is replaced here.
    EXPECT_EQ(finish_project_image_import(jobs, 3, flag, std::unexpected(std::string("decoder sentence"))).error(),
              "Native jobs unavailable");
    EXPECT_EQ(finish_project_image_import(jobs, 3, flag, std::nullopt).error(), "Native jobs unavailable");
}

}  // namespace
}  // namespace corv
