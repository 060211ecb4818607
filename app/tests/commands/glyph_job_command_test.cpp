// The owned glyph job through the dispatcher: the whole road from begin to apply and undo on a
// retained mixed project, then the registry's refusals step by step.

#include "commands/glyph_job_command.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/filled_cancel_command.hpp"
#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "document/document_sessions.hpp"
#include "document/save_validation.hpp"
#include "document/read_model_fixtures.hpp"
#include "lettering/glyph_job_fixtures.hpp"
#include "project/project_edit.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Raster bytes per chunk, counted before the base64 encoding; the offsets sent with the chunks
// count the same raw bytes.
constexpr std::size_t kChunkBytes = 65'536;

using PrepareStep = std::function<void()>;

// Fixture for the glyph job commands: the real services run behind a hook in front of the
// preparation, on a manual clock. The tests send requests through the dispatcher and also look
// straight into the job registry, the cancellation table and the sessions, so they can check the
// state that a reply leaves behind.
struct GlyphJobCommandTest : testing::OwnedCommandFixture {
    // Shared with the states the commands run on, so that tests see the same registry and begin
    // flag as the commands do.
    std::shared_ptr<GlyphJobs> glyphs = std::make_shared<GlyphJobs>();
    // Runs before each begin preparation when set (a test holds or breaks the preparation with it).
    std::shared_ptr<PrepareStep> before_prepare = std::make_shared<PrepareStep>();
    // The session that begin() and document_text() work on. A test may replace it; 0 means none is
    // open yet.
    std::uint64_t session = 0;
    std::shared_ptr<CommandTable> table;

    // The states and both commands have to be in place before start(), because the dispatcher
    // works from them. The session is opened last.
    void SetUp() override {
        OwnedCommandFixture::SetUp();
        states->add(glyphs);
        table = std::make_shared<CommandTable>();
        GlyphJobServices services = program_glyph_job_services(clock.source());
        // The lambda holds a copy of the shared pointer, not of the function, so a hook assigned
        // after registration is still picked up by the next begin. The real preparation follows
        // the hook unless the hook throws.
        services.prepare = [hook = before_prepare](ActivationContext context, const Params& params,
                                                   const std::optional<std::string>& id) {
            // An empty std::function tests as false, so without a hook the preparation runs
            // directly; calling it empty would throw.
            if (*hook) (*hook)();
            return prepare_glyph_begin(std::move(context), params, id);
        };
        ASSERT_TRUE(register_glyph_job_command(*table, std::move(services)));
        ASSERT_TRUE(register_filled_cancel_command(*table));
        start(table);
        session = test::open_session(sessions->data, test::glyph_project(), test::kGlyphOwner);
    }

    CommandAnswer call(const json& request) { return call_request("native_project_glyph_g165", request); }

    CommandAnswer begin(const json& params = test::glyph_params(), const json& id = nullptr) {
        return begin_on(session, params, id);
    }
    // The revision is fixed at 0, so this fits only sessions that have not been edited yet.
    CommandAnswer begin_on(std::uint64_t on, const json& params = test::glyph_params(), const json& id = nullptr) {
        return call({{"operation", "begin"}, {"session", on}, {"revision", 0}, {"params", params}, {"id", id}});
    }
    // Session 0 stands for the fixture's own session. A refused begin is recorded as a failure and
    // gives job 0, since a fatal assertion cannot be used in a function that returns a value.
    std::uint64_t begun_job(std::uint64_t on = 0) {
        auto begun = begin_on(on == 0 ? session : on);
        EXPECT_TRUE(begun.ok) << begun.text;
        return begun.ok ? json::parse(begun.text)["job"].get<std::uint64_t>() : 0;
    }
    std::uint64_t another_session() {
        return test::open_session(sessions->data, test::glyph_project(), test::kGlyphOwner);
    }
    // Counts under the registry's lock. If the lock cannot be had the answer is 99, which matches
    // none of the counts the tests expect, so the test fails instead of reading unguarded data.
    std::size_t resident() {
        auto guard = glyphs->registry->mutex.lock();
        return guard ? glyphs->registry->jobs.size() : 99;
    }
    // The same count for the cancellation table, where a job is entered beside its place in the
    // registry. Tests compare both to see that neither keeps a job the other has dropped.
    std::size_t listed() {
        auto filled = states->get<FilledJobs>();
        auto guard = filled->mutex.lock();
        return guard ? filled->jobs.size() : 99;
    }

    // Sends every chunk of the raster; the answer of the first refused one, else of the last.
    CommandAnswer upload(std::uint64_t job, const std::vector<std::uint8_t>& rgba, std::size_t* chunks = nullptr) {
        // An empty raster sends nothing and returns this default answer.
        CommandAnswer last;
        std::size_t count = 0;
        for (std::size_t offset = 0; offset < rgba.size(); offset += kChunkBytes) {
            // The last chunk carries only what is left, so the raster needs no padding to a whole
            // number of chunks.
            const std::size_t n = std::min(kChunkBytes, rgba.size() - offset);
            last = call({{"operation", "chunk"},
                         {"job", job},
                         {"offset", offset},
                         {"chunk", encode_base64(std::span(rgba).subspan(offset, n))}});
            // Counted before the check, so a refused chunk is included in the number.
            ++count;
            if (!last.ok) break;
        }
        if (chunks != nullptr) *chunks = count;
        return last;
    }

    CommandAnswer metrics(std::uint64_t job, const json& boxes = test::il_line_boxes(),
                          const json& glyph_records = test::il_glyph_records()) {
        return call({{"operation", "metrics"}, {"job", job}, {"boxes", boxes}, {"glyphs", glyph_records}});
    }

    std::string document_text() {
        // The snapshot is asked for at the session's current revision, so the helper works after
        // any number of edits. An unknown session makes at() throw.
        auto snapshot = project_session_snapshot(sessions->data, test::kGlyphOwner, session,
                                                 sessions->data.sessions.at(session).revision);
        EXPECT_TRUE(snapshot);
        return snapshot ? (*snapshot)["documentText"].get<std::string>() : std::string();
    }
};

TEST_F(GlyphJobCommandTest, NewLetteringFromBeginToUndo) {
    const std::string before = document_text();
    auto begun = begin();
    ASSERT_TRUE(begun.ok) << begun.text;
    const json plan = json::parse(begun.text);
    EXPECT_EQ(plan["algorithm"], "owned-glyph-g165-v1");
    EXPECT_EQ(plan["width"], 1524u);
    EXPECT_EQ(plan["height"], 1524u);
    EXPECT_EQ(plan["spec"]["color"], "#22aa44");
    const std::uint64_t job = plan["job"];
    EXPECT_EQ(job, 12'000'000'000'001ULL);
    const std::string text_id = plan["spec"]["id"];
    EXPECT_EQ(text_id, "t65-native-" + std::to_string(session) + "-0-0");

    ASSERT_EQ(metrics(job).text, "true");
    const auto rgba = test::render_glyph_ink(plan, test::il_glyph_ink());
    // 1524 x 1524 pixels at 4 bytes each.
    EXPECT_EQ(rgba.size(), 9'290'304u);
    std::size_t chunks = 0;
    auto uploaded = upload(job, rgba, &chunks);
    ASSERT_TRUE(uploaded.ok) << uploaded.text;
    // 141 full chunks cover 9,240,576 bytes, and the remaining 49,728 go into the 142nd.
    EXPECT_EQ(chunks, 142u);

    auto generated = call({{"operation", "generate"}, {"job", job}});
    ASSERT_TRUE(generated.ok) << generated.text;
    const json preview = json::parse(generated.text);
    EXPECT_EQ(preview["job"], job);
    EXPECT_EQ(preview["canApply"], true) << preview["check"].dump();
    EXPECT_TRUE(preview["warning"].is_null());
    const json& stones = preview["stones"];
    ASSERT_EQ(preview["radii"].size(), stones.size());
    std::size_t fresh = 0;
    std::uint64_t next = 204;  // after the 200 image and 3 text stones
    for (const json& stone : stones) {
        // Stones without a text65 key yield null here, which differs from any string, so image
        // stones and those of the other text are skipped.
        if (stone.value("text65", json()) != text_id) continue;
        EXPECT_EQ(stone["id70a"], "s70a-" + std::to_string(next++));
        EXPECT_EQ(stone["anchorId"], text_id + ":" + std::to_string(fresh));
        // Only the first stone of the new text carries the audit record.
        EXPECT_EQ(stone.contains("audit66"), fresh == 0);
        ++fresh;
    }
    // Without this the loop above could pass by matching no stone at all.
    EXPECT_GT(fresh, 10u);
    // Index 203 is the first new stone, straight after the 203 that were there before.
    EXPECT_EQ(stones[203]["textPhysical65"], test::kGlyphTextPhysical);
    // No earlier stone was dropped or added: everything beyond the 203 belongs to the new text.
    EXPECT_EQ(stones.size(), 203u + fresh);

    auto applied = call({{"operation", "apply"}, {"job", job}});
    ASSERT_TRUE(applied.ok) << applied.text;
    const json snapshot = json::parse(applied.text);
    EXPECT_EQ(snapshot["revision"], 1u);
    const std::string after = snapshot["documentText"];
    // The other text's stones are carried over as they were written.
    const std::string kept = test::glyph_text_stone(test::kGlyphTextId, 1, 202).dump();
    // Searching the serialized stone in the document text checks its key order and number format
    // too, which a comparison of parsed values would miss.
    EXPECT_NE(after.find(kept), std::string::npos);
    // A successful apply uses the job up, so a second one finds no job and cannot add the
    // lettering twice.
    auto again = call({{"operation", "apply"}, {"job", job}});
    EXPECT_EQ(again.text, "Native glyph owner/job mismatch");

    // Undo names revision 1, the one that apply produced, and has to bring back the very same
    // text.
    auto undone = run_project_edit_task(*sessions, make_cancel_flag(), test::kGlyphOwner, session, 1, Edit(edit::Undo{}));
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(document_text(), before);
}

// A project whose removals left eleven owner records of texts behind, as many as a save takes
// besides the image's and the listed text's: new lettering takes the place of those records, and
// the project it makes saves and opens again as it is, through undo and redo.
TEST_F(GlyphJobCommandTest, NewLetteringAfterRemovedTextsSavesAndReopens) {
    json project = test::glyph_project();
    for (int k = 0; k < 11; ++k) project["mixed"]["objects"]["t65-removed-" + std::to_string(k)] = test::glyph_text_owner();
    // Replaces the session opened in SetUp, because begin() and document_text() read this field.
    session = test::open_session(sessions->data, project, test::kGlyphOwner);
    ASSERT_NE(session, 0u);
    const std::string before = document_text();
    auto begun = begin();
    ASSERT_TRUE(begun.ok) << begun.text;
    const json plan = json::parse(begun.text);
    const std::uint64_t job = plan["job"];
    const std::string text_id = plan["spec"]["id"];
    ASSERT_EQ(metrics(job).text, "true");
    ASSERT_TRUE(upload(job, test::render_glyph_ink(plan, test::il_glyph_ink())).ok);
    auto generated = call({{"operation", "generate"}, {"job", job}});
    ASSERT_TRUE(generated.ok) << generated.text;
    auto applied = call({{"operation", "apply"}, {"job", job}});
    ASSERT_TRUE(applied.ok) << applied.text;
    const std::string after = json::parse(applied.text)["documentText"];

    const json document = json::parse(after);
    std::vector<std::string> owners;
    for (const auto& [key, value] : document["mixed"]["objects"].items()) owners.push_back(key);
    // The JSON object lists its keys in sorted order, so this order follows from the names and not
    // from insertion. All eleven removed records are gone, while the image and the listed text
    // stay.
    EXPECT_EQ(owners, (std::vector<std::string>{"image", text_id, test::kGlyphTextId}));
    auto saved = validate_project_save_g139(after);
    EXPECT_TRUE(saved) << saved.error();
    auto reopened = parse_native_document(test::kGlyphOwner, after);
    ASSERT_TRUE(reopened) << reopened.error();
    // Equality with the parsed text shows that opening the project repaired or dropped nothing.
    EXPECT_EQ(*reopened->document, document);

    auto undone = run_project_edit_task(*sessions, make_cancel_flag(), test::kGlyphOwner, session, 1, Edit(edit::Undo{}));
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(document_text(), before);
    // Undo is an edit of its own and raises the revision from 1 to 2, so redo has to name 2.
    auto redone = run_project_edit_task(*sessions, make_cancel_flag(), test::kGlyphOwner, session, 2, Edit(edit::Redo{}));
    ASSERT_TRUE(redone) << redone.error();
    EXPECT_EQ(document_text(), after);
}

TEST_F(GlyphJobCommandTest, OneBeginAtATimeInTheProcess) {
    std::promise<void> entered;
    std::promise<void> release;
    // A std::function must be copyable, and a plain future is not; the shared one can be captured
    // by value.
    auto gate = release.get_future().share();
    // Only the first preparation is held. The hook is not replaced while that one runs it: the
    // assignment would destroy the function under the running call.
    std::atomic<bool> held{false};
    *before_prepare = [&entered, &held, gate] {
        // Later preparations pass straight through. Setting the promise twice would throw, and
        // waiting at the gate would hang this thread, which is the one that opens it.
        if (held.exchange(true)) return;
        entered.set_value();
        gate.wait();
    };
    auto first = std::async(std::launch::async, [this] { return begin(); });
    // Waits until the first begin is inside its preparation, so the refusals below do not depend
    // on timing.
    entered.get_future().wait();
    EXPECT_EQ(begin().text, "Native glyph preparation already active");
    // A different session is refused as well: the flag covers the whole process, not one session.
    EXPECT_EQ(begin_on(another_session()).text, "Native glyph preparation already active");
    release.set_value();
    // get() returns only once the first begin has finished, so the hook is no longer running when
    // it is cleared next.
    EXPECT_TRUE(first.get().ok);
    *before_prepare = nullptr;
    EXPECT_FALSE(glyphs->flag->load());

    // A preparation that fails abnormally answers the task's sentence and frees the flag.
    *before_prepare = [] { throw std::runtime_error("broken"); };
    EXPECT_EQ(begin_on(another_session()).text, "Native glyph begin task failed");
    EXPECT_FALSE(glyphs->flag->load());
    *before_prepare = nullptr;
    // The first job is still resident, and two is the most that fit. This begin succeeds only
    // because the broken one left no job behind.
    EXPECT_TRUE(begin_on(another_session()).ok);
}

// Two limits share one sentence: a session can hold one job, and the registry holds two in all.
// The refused begins must leave no entry, so both counts stay at 2.
TEST_F(GlyphJobCommandTest, ResidentJobs) {
    begun_job();
    EXPECT_EQ(begin().text, "Native glyph resident/duplicate job limit");
    begun_job(another_session());
    EXPECT_EQ(begin_on(another_session()).text, "Native glyph resident/duplicate job limit");
    EXPECT_EQ(resident(), 2u);
    EXPECT_EQ(listed(), 2u);
}

TEST_F(GlyphJobCommandTest, StepRefusalsEndTheJob) {
    auto chunk_at = [&](std::uint64_t job, std::uint64_t offset) {
        // AAAA is valid base64 for three zero bytes, so the payload decodes and the offset decides
        // the first refusal.
        return call({{"operation", "chunk"}, {"job", job}, {"offset", offset}, {"chunk", "AAAA"}});
    };
    std::uint64_t job = begun_job();
    EXPECT_EQ(chunk_at(job, 3).text, "Invalid native glyph upload state/offset");
    // Offset 0 is where an upload starts; the mismatch shows that the refusal before it has
    // already removed the job.
    EXPECT_EQ(chunk_at(job, 0).text, "Native glyph owner/job mismatch");
    EXPECT_EQ(resident(), 0u);
    EXPECT_EQ(listed(), 0u);

    json five = json::array();
    for (int i = 0; i < 5; ++i) five.push_back(test::il_line_boxes()[0]);
    json many = json::array();
    for (int i = 0; i < 101; ++i) many.push_back(test::il_glyph_records()[0]);
    // Each round pairs one overlong list with a valid one, so the refusal can be put down to a
    // single list.
    for (const auto& [boxes, records] : {std::pair{five, test::il_glyph_records()}, std::pair{test::il_line_boxes(), many}}) {
        // Every round needs a new job because the refusal ends the old one. That begin works on
        // the same session also proves the old job is gone.
        job = begun_job();
        EXPECT_EQ(metrics(job, boxes, records).text, "Unsupported native glyph metrics/state");
        EXPECT_EQ(metrics(job).text, "Native glyph owner/job mismatch");
    }
    job = begun_job();
    EXPECT_EQ(metrics(job).text, "true");
    // Metrics are taken once per job; sending them again is a state error that ends the job like
    // the others.
    EXPECT_EQ(metrics(job).text, "Unsupported native glyph metrics/state");

    job = begun_job();
    EXPECT_EQ(call({{"operation", "generate"}, {"job", job}}).text,
              "Native glyph upload/metrics incomplete or work already active");
    job = begun_job();
    EXPECT_EQ(call({{"operation", "apply"}, {"job", job}}).text, "Preview native glyphs before applying");
    EXPECT_EQ(call({{"operation", "apply"}, {"job", job}}).text, "Native glyph owner/job mismatch");
    EXPECT_EQ(resident(), 0u);
    // Cancel answers true both for a job that has already ended and for a number that was never
    // handed out, so a page may send it at any time.
    for (const std::uint64_t unknown : {job, std::uint64_t{5}})
        EXPECT_EQ(call({{"operation", "cancel"}, {"job", unknown}}).text, "true");
}

TEST_F(GlyphJobCommandTest, ExpiryCancelAndTheSweeper) {
    std::uint64_t job = begun_job();
    // The lifetime is 120,000 ms from begin. At 119,999 a step still succeeds, and one more
    // millisecond ends the job although that step has just been answered: a step does not extend
    // the time.
    clock.advance(std::chrono::milliseconds(119'999));
    EXPECT_EQ(metrics(job).text, "true");
    clock.advance(std::chrono::milliseconds(1));
    const std::vector<std::uint8_t> bytes(4, 0);
    EXPECT_EQ(upload(job, bytes).text, "Native glyph job cancelled or expired");

    job = begun_job();
    clock.advance(std::chrono::seconds(120));
    SweepOptions options;
    // With the table set, the sweep clears the cancellation entry together with the job; listed()
    // checks that below.
    options.table = states->get<FilledJobs>();
    EXPECT_EQ(sweep_job_registry_once(*glyphs->registry, options, clock.now()).removed, 1u);
    EXPECT_EQ(resident(), 0u);
    EXPECT_EQ(listed(), 0u);
    // A swept job is unknown, so the answer is the mismatch and not the expiry sentence.
    EXPECT_EQ(metrics(job).text, "Native glyph owner/job mismatch");

    job = begun_job();
    // The general cancel only marks the job. It is still in the registry afterwards, which is why
    // the next step answers with the cancelled sentence.
    auto cancelled = testing::call_and_wait(*dispatcher, testing::json_call("native_filled_cancel", json{{"jobId", job}}.dump()));
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_EQ(metrics(job).text, "Native glyph job cancelled or expired");
}

// Begins, chunks and cancels from several page threads on a dispatcher with several threads of each
// kind, beside a sweeper and a general cancel that take jobs away while they are used. Meant for the
// thread sanitizer build; in any build every answer must be one of the steps' own, and afterwards the
// registry, the cancellation table and the begin flag agree.
TEST_F(GlyphJobCommandTest, BeginChunkCancelAndTheSweeperRace) {
    // The dispatcher from SetUp is dropped and a new one is started on the same table, so
    // commands, states and hook stay as they were.
    dispatcher.reset();
    start(table, 4);
    const std::vector<std::uint8_t> bytes(kChunkBytes, 0x7F);
    const std::string chunk = encode_base64(bytes);
    constexpr int kPages = 3;
    constexpr int kRounds = 6;
    std::vector<std::uint64_t> page_sessions;
    // Sessions are opened here, before any thread runs, because the helper works on the session
    // data directly.
    for (int i = 0; i < kPages; ++i) page_sessions.push_back(another_session());

    std::mutex seen_mutex;
    std::vector<std::string> unexpected;
    std::atomic<int> begun_jobs{0};
    // Refusals that losing a race can bring. Any other sentence is collected by note() and fails
    // the test at the end.
    const std::set<std::string> expected_refusals = {
        "Native glyph preparation already active", "Native glyph resident/duplicate job limit",
        "Native job limit reached",                "Native glyph owner/job mismatch",
        "Native glyph job cancelled or expired",
    };
    auto note = [&](const CommandAnswer& answer) {
        if (answer.ok || expected_refusals.contains(answer.text)) return;
        std::lock_guard lock(seen_mutex);
        unexpected.push_back(answer.text);
    };
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> newest{0};

    std::vector<std::thread> pages;
    for (int page = 0; page < kPages; ++page) {
        // The session number is copied into the thread at creation; a reference to the loop
        // variable would change or dangle under it.
        pages.emplace_back([&, on = page_sessions[static_cast<std::size_t>(page)]] {
            for (int round = 0; round < kRounds; ++round) {
                auto begun = begin_on(on);
                note(begun);
                if (!begun.ok) continue;
                ++begun_jobs;
                const std::uint64_t job = json::parse(begun.text)["job"];
                newest.store(std::max(newest.load(), job));
                // Three chunks at offsets 0, 65,536 and 131,072 leave the upload far from
                // complete, so each job stays open for the canceller and the sweeper to take away.
                for (std::size_t k = 0; k < 3; ++k) {
                    auto sent = call({{"operation", "chunk"}, {"job", job}, {"offset", k * kChunkBytes}, {"chunk", chunk}});
                    note(sent);
                    if (!sent.ok) break;
                }
                // Odd rounds leave their job in place, so the next begin on this session may meet
                // the duplicate limit.
                if (round % 2 == 0) note(call({{"operation", "cancel"}, {"job", job}}));
            }
        });
    }
    // The page's general cancel, aimed at the newest job.
    std::thread canceller([&] {
        while (!done.load()) {
            const std::uint64_t job = newest.load();
            // 0 means that no begin has succeeded yet, so there is nothing to cancel.
            if (job != 0)
                note(testing::call_and_wait(*dispatcher, testing::json_call("native_filled_cancel", json{{"jobId", job}}.dump())));
            std::this_thread::yield();
        }
    });
    // The sweeper, with the clock moving so that jobs also expire under it.
    std::jthread sweeper([&](std::stop_token stop) {
        SweepOptions options;
        options.table = states->get<FilledJobs>();
        while (!stop.stop_requested()) {
            // At 7 seconds a turn, a job passes its 120 seconds after 18 turns (126 seconds).
            clock.advance(std::chrono::seconds(7));
            sweep_job_registry_once(*glyphs->registry, options, clock.now());
            std::this_thread::yield();
        }
    });
    // The pages end by themselves after their rounds; the canceller and the sweeper loop until
    // told to stop. All of them are joined before the checks, so nothing changes the state while
    // it is read.
    for (std::thread& page : pages) page.join();
    done.store(true);
    canceller.join();
    sweeper.request_stop();
    sweeper.join();

    EXPECT_EQ(unexpected, std::vector<std::string>{});
    // Guards against a run in which every begin was refused and nothing was raced at all.
    EXPECT_GT(begun_jobs.load(), 0);
    EXPECT_FALSE(glyphs->flag->load());
    // Whatever is still resident is listed, and nothing else is.
    {
        // In the begin task's order: the cancellation table, then the registry.
        auto filled = states->get<FilledJobs>();
        // Both locks are held together to get one consistent view. Taking them in another order
        // than the begin task could deadlock with it.
        auto filled_guard = filled->mutex.lock();
        auto registry_guard = glyphs->registry->mutex.lock();
        ASSERT_TRUE(filled_guard && registry_guard);
        // Equal sizes together with every registry number being listed mean that the two sets are
        // the same.
        EXPECT_EQ(glyphs->registry->jobs.size(), filled->jobs.size());
        for (const auto& [id, entry] : glyphs->registry->jobs) EXPECT_TRUE(filled->jobs.contains(id)) << id;
    }
}

TEST_F(GlyphJobCommandTest, AnEditBetweenGenerateAndApplyWins) {
    auto begun = begin();
    ASSERT_TRUE(begun.ok) << begun.text;
    const json plan = json::parse(begun.text);
    const std::uint64_t job = plan["job"];
    ASSERT_EQ(metrics(job).text, "true");
    ASSERT_TRUE(upload(job, test::render_glyph_ink(plan, test::il_glyph_ink())).ok);
    ASSERT_TRUE(call({{"operation", "generate"}, {"job", job}}).ok);
    // The rename moves the session from revision 0 to 1, while the job was begun on revision 0.
    auto renamed = run_project_edit_task(*sessions, make_cancel_flag(), test::kGlyphOwner, session, 0,
                                         Edit(edit::Rename{"Edited"}));
    ASSERT_TRUE(renamed) << renamed.error();
    auto applied = call({{"operation", "apply"}, {"job", job}});
    EXPECT_FALSE(applied.ok);
    // Still 1: the refused apply added no revision, and it has also ended its job, as the resident
    // count shows.
    EXPECT_EQ(sessions->data.sessions.at(session).revision, 1u);
    EXPECT_NE(document_text().find("\"Edited\""), std::string::npos);
    EXPECT_EQ(resident(), 0u);
}

TEST_F(GlyphJobCommandTest, ARepeatedParamsKeyRefusesTheRequest) {
    // Written as text because a json object cannot hold the same key twice; building the request
    // with call() would lose the repetition before it is sent.
    const std::string args = R"({"request":{"operation":"begin","session":)" + std::to_string(session) +
                             R"(,"revision":0,"params":{"text":"IL","text":"LI","size":"SS10","extra":0.2,"em":40,)"
                             R"("x":127,"y":150,"color":"#22aa44"},"id":null}})";
    auto answer = testing::call_and_wait(*dispatcher, testing::json_call("native_project_glyph_g165", args));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with(
        "invalid args `request` for command `native_project_glyph_g165`: duplicate field `text`"))
        << answer.text;
    // The request is refused while its arguments are read, so no job is ever registered.
    EXPECT_EQ(resident(), 0u);
}

}  // namespace
}  // namespace corv
