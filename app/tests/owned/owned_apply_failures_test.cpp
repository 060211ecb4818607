// An apply that fails by an exception at any one of its allocations (no memory for it) answers what
// it did: a failure leaves the project as it was, a success exactly as an unfailed apply leaves it,
// and every lock stays usable: the next project command is taken. Each kind's apply is run again and again in a child
// process, failing its first allocation, then its second, and so on, until a run meets no failure.
// The project's own edits, which take the same road to the commit, are run the same way, and so is
// the portrait apply, which commits while its job still views the document.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/project_fixtures.hpp"
#include "artwork/project_image_import.hpp"
#include "common/allocation_failure_sweep.hpp"
#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_reply_text.hpp"
#include "common/manual_clock.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "document/document_sessions.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/mixed_editing_fixtures.hpp"
#include "owned/owned_colors_job.hpp"
#include "owned/owned_enable_job.hpp"
#include "owned/owned_portrait_fixtures.hpp"
#include "owned/owned_portrait_job.hpp"
#include "owned/owned_sizes_job.hpp"
#include "project/project_edit.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace owned_apply_failures {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kApplyOwner = test::kMixedOwner;
static_assert(std::string_view(test::kMixedOwner) == test::kOwner);
static_assert(std::string_view(test::kMixedOwner) == test::kPortraitOwner);

struct ApplyFixture {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    FilledJobs jobs;
    EnableRegistry enable_registry;
    SizeRegistry size_registry;
    ColorJobRegistry color_registry;
    std::atomic<bool> color_preparing{false};
    OwnedColorsServices color_services;
    // What the recolour's apply is done with, kept after its answer as the command keeps it.
    OwnedColorsLeftovers color_leftovers;
    PortraitRegistry portraits;
    PortraitJobs portrait_resources;
    OwnedPortraitServices portrait_services;
    std::uint64_t session = 0;
    std::uint64_t job = 0;
    std::string original;  // the project's text before the apply
    std::string applied;   // the project's text after the apply, unfailed, at revision 1
    // The snapshot replies' texts before the apply and after it, unfailed: revisions, stacks and
    // projection revision besides the text.
    std::string original_reply;
    std::string applied_reply;
    // The text an unfailed apply answers, as the command hands it to the reply: the snapshot's, with
    // the edits' job named besides.
    std::string applied_answer;
    // The clock the apply reads, made before it runs, so that the sweep fails only the apply's own
    // allocations.
    MonotonicClock apply_clock;

    std::string text_at(std::uint64_t revision) {
        auto text = session_document_text(sessions.data, kApplyOwner, session, revision);
        return text ? *text : reason(text);
    }
    std::string reply_at(std::uint64_t revision) {
        auto reply = project_session_snapshot(sessions.data, kApplyOwner, session, revision);
        return reply ? reply_json_text(*reply) : reason(reply);
    }

    OwnedPortraitStates portrait_states() { return {sessions, portraits, portrait_resources, jobs}; }
    OwnedColorsStates color_states() { return {sessions, jobs, color_registry, color_preparing}; }
};

// A portrait job on the session with its generated preview waiting to be applied, made by a
// stand-in engine: the frame uploaded and generated unfailed, so that the sweep fails only the
// apply's own allocations.
void prepare_portrait_preview(ApplyFixture& f) {
    OwnedPortraitServices& services = f.portrait_services;
    services.runtime_check = [] { return std::expected<void, std::string>(); };
    services.resolve_assets = [] { return std::expected<std::filesystem::path, std::string>("/assets"); };
    services.run_portrait = [](const std::filesystem::path&, PortraitRequest, const CancelFlag&,
                               const Framing&) -> std::expected<json, std::string> {
        return test::portrait_generation(test::portrait_points(30));
    };
    services.build.guid = [] {
        return std::optional<GenerationGuid>(GenerationGuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x4D, 0xEF, 0x80,
                                                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    };
    services.clock = f.clock.source();
    portrait_request::Begin begin;
    begin.session = f.session;
    begin.revision = 0;
    begin.size = PortraitStoneSize::SS10;
    begin.interpretation = "p06-p10-p12-mask-only-v1";
    begin.subject_kind = "people";
    begin.shadow_lift = 30;
    begin.framing = framing::Original{};
    auto begun = begin_owned_portrait_job(f.portrait_states(), kApplyOwner, begin, f.clock.now());
    ASSERT_TRUE(begun) << reason(begun);
    f.job = begun->at("job").get<std::uint64_t>();
    const std::vector<std::uint8_t> frame = test::portrait_frame();
    for (std::size_t at = 0; at < frame.size(); at += kMaxPortraitChunkBytes) {
        const std::size_t n = std::min(kMaxPortraitChunkBytes, frame.size() - at);
        auto sent = append_owned_portrait_chunk(f.portrait_states(), kApplyOwner, f.job, at,
                                                encode_base64(std::span(frame).subspan(at, n)), f.clock.now());
        ASSERT_TRUE(sent) << reason(sent);
    }
    auto generated = generate_owned_portrait(f.portrait_states(), kApplyOwner, f.job, services);
    ASSERT_TRUE(generated) << reason(generated);
}

// The recolour jobs listed in their registry and in the table of every kind, each read under its
// lock; nothing when a lock is broken.
std::optional<std::pair<std::size_t, std::size_t>> listed_color_jobs(ApplyFixture& f) {
    auto registry = f.color_registry.mutex.lock();
    if (!registry) return std::nullopt;
    const std::size_t in_registry = f.color_registry.jobs.size();
    registry->unlock();
    auto table = f.jobs.mutex.lock();
    if (!table) return std::nullopt;
    return std::make_pair(in_registry, f.jobs.jobs.size());
}

struct ApplyCase {
    const char* name;
    // Opens the project, begins the job and previews it.
    std::function<void(ApplyFixture&)> prepare;
    // Answers the text the command hands to its reply, unchanged.
    std::function<std::expected<JsonText, std::string>(ApplyFixture&)> apply;
    // The job's registry after the run: 0 when it is as the apply must leave it, else an answer below.
    std::function<int(ApplyFixture&)> registry_left;
    // The points whose failure ends the child: one per JSON container the apply frees where its
    // failure finds it (see sweep_allocation_failures), pinned so that one more is a fault. The
    // answer is kept past the run (the probe reads it), so its reply is never among them.
    long ended_pinned = 0;
    // A project edit: its answer names its job (kEditJob) besides the snapshot's members.
    bool names_edit_job = false;
    // An owned job's apply given the page's name for its step; unset for the edits and the import,
    // whose names are checked by their commands before the task runs.
    std::function<std::expected<JsonText, std::string>(ApplyFixture&, const std::optional<std::string>&)> labelled{};
};

// The child's answers besides those of exit_code_where_threads_are_refused and the sweep's own.
constexpr int kSessionsPoisoned = 5;
constexpr int kRegistryPoisoned = 6;
constexpr int kProjectChanged = 7;  // a failed apply left another project than before or after it
constexpr int kCommandRefused = 8;  // the next project command was refused
constexpr int kJobsPoisoned = 10;   // the table of every kind's live jobs poisoned
constexpr int kJobNotEnded = 12;    // the apply's job still in its registry
constexpr int kFailedButChanged = 13;    // a failure answered, but the project is not as it was
constexpr int kAnsweredUnchanged = 14;  // success answered, but the project is not the applied one
constexpr int kSharedStonesChanged = 15;  // a failure answered, but the stones' shared form replaced
// The project edits' job, listed in the table of every kind while the edit runs.
constexpr std::uint64_t kEditJob = 939000001;
static_assert(test::kEndedOutOfMemory > kJobsPoisoned && test::kEndedOutOfMemory < kJobNotEnded &&
              test::kAllocationNotReached < kSessionsPoisoned);

// The snapshot reply's text an answer's text gives: the edits' answer names their job besides.
std::string snapshot_answered(const std::string& answer) {
    auto value = read_json(answer);
    if (!value) return "unreadable answer: " + value.error().text();
    if (value->contains("jobId") && (*value)["jobId"] == kEditJob) value->erase("jobId");
    return reply_json_text(*value);
}

// Every edit unlists its job, committed or not, from a table that stays usable.
int edit_job_left(ApplyFixture& f) {
    if (f.jobs.mutex.poisoned()) return kJobsPoisoned;
    return f.jobs.jobs.empty() ? 0 : kJobNotEnded;
}

int apply_failing_at(ApplyFixture& f, const ApplyCase& c, long allocation) {
    // The text the apply answered success with, as the command hands it to the reply; an exception
    // out of it is a failure answered too. Everything up to that text is inside the swept region.
    std::optional<std::string> answer;
    // The stones' shared form before the run: a failed one must leave the very same (edits and the
    // next text build on it).
    const void* const shared_stones = f.sessions.data.sessions.at(f.session).shared_stones.get();
    // The document's value and its projection revision, which the texts at revision 0 cannot show:
    // there the opened text is still current and is answered word for word, whatever the document
    // holds.
    auto value_of = [&] {
        const DocumentSession& s = f.sessions.data.sessions.at(f.session);
        auto text = encode_ordered_project_json(*s.document, &s.order);
        return (text ? *text : "unwritable: " + text.error()) + " at projection " +
               std::to_string(s.projection_revision);
    };
    const std::string value_before = value_of();
    if (!test::attempt_with_allocation_failing(allocation, [&] {
            auto applied = c.apply(f);
            if (applied) answer = std::move(applied->text);
        }))
        return test::kAllocationNotReached;
    const bool answered = answer.has_value();
    // The commit makes all its room before its first write and gives the lock back on any failure;
    // every other step under the lock only reads. A poisoned lock is a fault wherever it comes from.
    if (f.sessions.mutex.poisoned()) return kSessionsPoisoned;
    if (const int registry = c.registry_left(f); registry != 0) return registry;
    if (f.jobs.mutex.poisoned()) return kJobsPoisoned;
    const DocumentSession& session = f.sessions.data.sessions.at(f.session);
    // The answer says what happened: success, the applied project at the next revision (the one an
    // unfailed apply leaves); failure, the project as it was. No failure may come after the commit,
    // or the page would be told of one although the project changed. A commit that counted its
    // revision over a write that did not happen shows here too.
    if (session.revision > 1) return kProjectChanged;
    // Read before the texts below, which make the shared form where there is none. A form made on
    // need where there was none is the session's to keep; one there was stays.
    if (!answered && shared_stones != nullptr && session.shared_stones.get() != shared_stones)
        return kSharedStonesChanged;
    if (answered && (session.revision != 1 || f.text_at(1) != f.applied || *answer != f.applied_answer ||
                     f.reply_at(1) != f.applied_reply))
        return kAnsweredUnchanged;
    if (!answered && (session.revision != 0 || value_of() != value_before || f.text_at(0) != f.original ||
                      f.reply_at(0) != f.original_reply))
        return kFailedButChanged;
    const std::uint64_t revision = session.revision;
    auto next = with_document_sessions(f.sessions, [&](DocumentSessions& data) {
        return project_session_snapshot(data, kApplyOwner, f.session, revision);
    });
    return next ? 0 : kCommandRefused;
}

// The program's allocator serves every test of this program: it fails the counted allocation, the
// aligned ones included, and otherwise keeps the library's promise to ask the new-handler for room.
TEST(OwnedApplyFailures, TheProgramsAllocatorCountsAlignedBlocksAndAsksTheNewHandler) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    struct alignas(64) Aligned {
        char bytes[64];
    };
    struct Probe {
        const char* name;
        std::function<int()> run;  // 0, else 5: the allocation that should fail did not, 6: the next failed
    };
    const Probe probes[] = {
        {"an aligned block counted",
         [] {
             test::fail_allocation_after(0);
             try {
                 Aligned* volatile block = new Aligned{};  // volatile: the pair is not optimised away
                 delete block;
             } catch (const std::bad_alloc&) {
                 return test::allocation_failure_reached() ? 0 : 5;
             }
             return 5;
         }},
        {"the handler's room given back",
         [] {
             fail_the_next_allocation();
             try {
                 std::string(100, 'x').swap(*std::make_unique<std::string>());
                 return 5;
             } catch (const std::bad_alloc&) {
             }
             try {
                 std::string(100, 'x').swap(*std::make_unique<std::string>());
             } catch (const std::bad_alloc&) {
                 return 6;
             }
             return 0;
         }},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(exit_code_where_threads_are_refused(p.run), 0);
    }
}

// Each kind of apply the sweeps cover, from its preparation to its answer.
std::vector<ApplyCase> apply_cases() {
    return {
        {"enable (a whole new document)",
         [](ApplyFixture& f) {
             f.session = test::open_mixed_session(f.sessions.data, test::plain_mixed_candidate());
             auto begun = begin_owned_enable({f.sessions, f.jobs, f.enable_registry}, kApplyOwner, f.session, 0,
                                             f.clock.now());
             ASSERT_TRUE(begun) << reason(begun);
             f.job = begun->at("job").get<std::uint64_t>();
             const OwnedEnableServices services{f.clock.source()};
             auto previewed = preview_owned_enable_job({f.sessions, f.jobs, f.enable_registry}, kApplyOwner, f.job,
                                                       services);
             ASSERT_TRUE(previewed) << reason(previewed);
             f.apply_clock = f.clock.source();
         },
         [](ApplyFixture& f) {
             return apply_owned_enable({f.sessions, f.jobs, f.enable_registry}, kApplyOwner, f.job, f.apply_clock);
         },
         [](ApplyFixture& f) { return f.enable_registry.mutex.poisoned() ? kRegistryPoisoned : 0; },
         42,
         false,
         [](ApplyFixture& f, const std::optional<std::string>& label) {
             return apply_owned_enable({f.sessions, f.jobs, f.enable_registry}, kApplyOwner, f.job, f.apply_clock,
                                       label);
         }},
        {"sizes (a stone array)",
         [](ApplyFixture& f) {
             f.session = test::open_session(f.sessions.data, test::mixed_project(4));
             auto begun = begin_owned_sizes({f.sessions, f.jobs, f.size_registry}, kApplyOwner,
                                            SizesBegin{f.session, 0, {1}, StoneSizeName::SS6}, f.clock.now());
             ASSERT_TRUE(begun) << reason(begun);
             f.job = begun->at("job").get<std::uint64_t>();
             auto previewed =
                 preview_owned_sizes({f.sessions, f.jobs, f.size_registry}, kApplyOwner, f.job, f.clock.source());
             ASSERT_TRUE(previewed) << reason(previewed);
             f.apply_clock = f.clock.source();
         },
         [](ApplyFixture& f) {
             return apply_owned_sizes({f.sessions, f.jobs, f.size_registry}, kApplyOwner, f.job, f.apply_clock);
         },
         [](ApplyFixture& f) { return f.size_registry.mutex.poisoned() ? kRegistryPoisoned : 0; },
         34,
         false,
         [](ApplyFixture& f, const std::optional<std::string>& label) {
             return apply_owned_sizes({f.sessions, f.jobs, f.size_registry}, kApplyOwner, f.job, f.apply_clock, label);
         }},
        {"a project edit (a rename)",
         [](ApplyFixture& f) { f.session = test::open_session(f.sessions.data, test::mixed_project(4)); },
         [](ApplyFixture& f) {
             return run_project_edit(f.jobs, f.sessions, {kApplyOwner, f.session, 0, kEditJob, Edit(edit::Rename{"Renamed"})});
         },
         edit_job_left,
         0,
         true},
        {"an artwork import (the document viewed meanwhile)",
         [](ApplyFixture& f) { f.session = test::open_session(f.sessions.data, test::new_project_document()); },
         [](ApplyFixture& f) {
             test::TempFile file(test::bordered_png(40, 30, 3, 3, 37, 27));
             return run_project_image_import(
                 f.sessions, ProjectImageImport{kApplyOwner, f.session, 0, file.open(), make_cancel_flag(), {}});
         },
         [](ApplyFixture&) { return 0; },
         37},
        {"a portrait (its generated preview committed while the job still views it)",
         [](ApplyFixture& f) {
             f.session = test::open_portrait_session(f.sessions.data, test::portrait_project_text());
             prepare_portrait_preview(f);
         },
         [](ApplyFixture& f) {
             return apply_owned_portrait_job(f.portrait_states(), kApplyOwner, f.job, f.clock.now());
         },
         [](ApplyFixture& f) {
             if (f.portraits.mutex.poisoned() || f.portrait_resources.mutex.poisoned()) return kRegistryPoisoned;
             // Every apply ends its job, committed or not. The table is read before the lookup below,
             // whose sweep would drop a job left behind with its flag raised.
             if (!f.portraits.jobs.empty()) return kJobNotEnded;
             // The lock taken once more: one left held would stop the child here until its alarm.
             auto guard = f.portraits.mutex.lock();
             if (!guard) return kRegistryPoisoned;
             auto flag = portrait_preview_cancel_flag(f.portraits, kApplyOwner, f.job, f.clock.now());
             return !flag && flag.error() == kPortraitPreviewGone ? 0 : kJobNotEnded;
         },
         42,
         false,
         [](ApplyFixture& f, const std::optional<std::string>& label) {
             return apply_owned_portrait_job(f.portrait_states(), kApplyOwner, f.job, f.clock.now(), {}, label);
         }},
        {"a project edit (a stone deleted)",
         [](ApplyFixture& f) { f.session = test::open_session(f.sessions.data, test::mixed_project(4)); },
         [](ApplyFixture& f) {
             return run_project_edit(f.jobs, f.sessions, {kApplyOwner, f.session, 0, kEditJob, Edit(edit::Delete{{1}})});
         },
         edit_job_left,
         9,
         true},
        {"a recolour (legacy colours, its transaction built under the sessions lock)",
         [](ApplyFixture& f) {
             // The mixed fixture with imported artwork; each stone's colour before automatic colouring is
             // the other layer's, so the legacy review changes every stone.
             json document = test::mixed_project(3);
             document["base"]["source"] = {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}};
             for (std::size_t i = 0; i < document["base"]["stones"].size(); ++i)
                 document["base"]["stones"][i]["legacyHex70"] = i % 2 == 0 ? "#445566" : "#112233";
             f.session = test::open_session(f.sessions.data, document);
             f.color_services.clock = f.clock.source();
             // Legacy colours need no frame: begin asks for no upload, and generate previews at once.
             auto begun = begin_owned_colors(f.color_states(), kApplyOwner, f.session, 0,
                                             OwnedColorParams{OwnedColorMode::legacy, 8}, f.color_services);
             ASSERT_TRUE(begun) << reason(begun);
             f.job = begun->at("job").get<std::uint64_t>();
             auto previewed = generate_owned_colors(f.color_states(), kApplyOwner, f.job, f.color_services);
             ASSERT_TRUE(previewed) << reason(previewed);
             // The job is listed in its registry and in the table of every kind, so that the check
             // below that the apply unlisted it has something to find.
             ASSERT_EQ(listed_color_jobs(f), std::make_pair(std::size_t{1}, std::size_t{1}));
         },
         [](ApplyFixture& f) {
             // With somewhere to put what it is done with, as the command gives it.
             return apply_owned_colors(f.color_states(), kApplyOwner, f.job, f.color_services, &f.color_leftovers);
         },
         [](ApplyFixture& f) {
             if (f.color_registry.mutex.poisoned()) return kRegistryPoisoned;
             if (f.jobs.mutex.poisoned()) return kJobsPoisoned;
             // Every apply ends its job, committed or not, and unlists it from the table of every kind.
             // Read under their locks: one left held would stop the child here until its alarm.
             const auto listed = listed_color_jobs(f);
             if (!listed) return kRegistryPoisoned;
             return *listed == std::make_pair(std::size_t{0}, std::size_t{0}) ? 0 : kJobNotEnded;
         },
         // The document captured at begin goes to the leftovers, freed after the answer.
         5,
         false,
         [](ApplyFixture& f, const std::optional<std::string>& label) {
             return apply_owned_colors(f.color_states(), kApplyOwner, f.job, f.color_services, &f.color_leftovers,
                                       label);
         }},
    };
}

TEST(OwnedApplyFailures, AnApplyFailingAtAnyAllocationLeavesTheProjectAndTheLocksUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const std::vector<ApplyCase> cases = apply_cases();
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The applied project: a second fixture prepared the same way and applied unfailed.
        std::string applied_text;
        std::string applied_reply;
        std::string applied_answer;
        {
            auto reference = std::make_unique<ApplyFixture>();
            c.prepare(*reference);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            auto applied = c.apply(*reference);
            ASSERT_TRUE(applied) << reason(applied);
            ASSERT_EQ(reference->sessions.data.sessions.at(reference->session).revision, 1U);
            applied_text = reference->text_at(1);
            applied_answer = applied->text;
            applied_reply = reference->reply_at(1);
            ASSERT_EQ(snapshot_answered(applied_answer), applied_reply)
                << "the answer is the committed session's snapshot";
        }
        // Swept with the stones' shared form yet to be made, as opened, and made already, so that a
        // failure is seen to keep the very form the session had.
        for (const bool shared_form_made : {false, true}) {
            SCOPED_TRACE(shared_form_made ? "the stones' shared form made before" : "no shared form before");
            auto f = std::make_unique<ApplyFixture>();
            c.prepare(*f);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            if (shared_form_made) session_shared_stones(f->sessions.data.sessions.at(f->session));
            f->original = f->text_at(0);
            f->original_reply = f->reply_at(0);
            f->applied = applied_text;
            f->applied_reply = applied_reply;
            f->applied_answer = applied_answer;
            const test::AllocationSweep sweep = test::sweep_allocation_failures(
                [&](long allocation) { return apply_failing_at(*f, c, allocation); });
            EXPECT_TRUE(test::sweep_found_no_fault(sweep, c.ended_pinned,
                                                   "2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: "
                                                   "the sessions lock poisoned, 6: the registry poisoned, 7: the project "
                                                   "changed, 8: the next command refused, 10: the jobs table poisoned, "
                                                   "12: the job not ended, 13: a failure answered for a changed "
                                                   "project, 14: success answered without the applied project, 15: "
                                                   "a failure answered with the stones' shared form replaced"));
            // Unfailed, the apply still answers the applied project.
            auto applied = c.apply(*f);
            EXPECT_TRUE(applied) << reason(applied);
            // The same project as the second fixture's: what the sweep compares is the apply's own text,
            // not one of a clock or a name that differs from run to run.
            EXPECT_EQ(f->text_at(1), f->applied);
            EXPECT_EQ(c.registry_left(*f), 0) << "the job's registry after the unfailed apply";
        }
    }
}

// An owned job's apply names the step it commits as the page named it, so that another window and
// the page started again say which step an undo takes; without a name the step has none. A name
// that breaks the rule refuses the apply before any work: the project is as it was, and the job
// ends as after any failed apply.
TEST(OwnedApplyFailures, AnOwnedApplyNamesItsStepAsThePageNamedIt) {
    struct LabelCase {
        const char* name;
        std::optional<std::string> label;
        // The snapshot's "undoLabel" after the apply, or the refusal.
        std::expected<json, std::string> expected;
    };
    const LabelCase labels[] = {
        {"named", "recolor layers", json("recolor layers")},
        {"named at the longest", std::string(120, 'n'), json(std::string(120, 'n'))},
        {"no name", std::nullopt, json(nullptr)},
        {"an empty name", "", json(nullptr)},
        {"too long", std::string(121, 'n'), std::unexpected(std::string("Unsupported native step label"))},
        {"a control character", "two\nlines", std::unexpected(std::string("Unsupported native step label"))},
    };
    for (const ApplyCase& c : apply_cases()) {
        if (!c.labelled) continue;
        for (const LabelCase& l : labels) {
            SCOPED_TRACE(std::string(c.name) + ": " + l.name);
            auto f = std::make_unique<ApplyFixture>();
            c.prepare(*f);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            const std::string before = f->text_at(0);
            auto applied = c.labelled(*f, l.label);
            EXPECT_EQ(c.registry_left(*f), 0) << "every apply ends its job";
            if (!l.expected) {
                EXPECT_EQ(reason(applied), l.expected.error());
                EXPECT_EQ(f->sessions.data.sessions.at(f->session).revision, 0U);
                EXPECT_EQ(f->text_at(0), before);
                continue;
            }
            ASSERT_TRUE(applied) << reason(applied);
            auto snapshot = project_session_snapshot(f->sessions.data, kApplyOwner, f->session, 1);
            ASSERT_TRUE(snapshot) << reason(snapshot);
            EXPECT_EQ((*snapshot)["undoLabel"], *l.expected);
        }
    }
}

// The answer's text is written inside the commit, before it counts; it is the very text the command
// answered when it wrote the committed session's snapshot value itself (the edits' job added), byte
// for byte: the same members in the same order, the numbers in the same layout.
TEST(OwnedApplyFailures, AnAppliesAnswerIsTheTextOfTheCommittedSnapshotByteForByte) {
    for (const ApplyCase& c : apply_cases()) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<ApplyFixture>();
        c.prepare(*f);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        auto applied = c.apply(*f);
        ASSERT_TRUE(applied) << reason(applied);
        auto snapshot = project_session_snapshot(f->sessions.data, kApplyOwner, f->session, 1);
        ASSERT_TRUE(snapshot) << reason(snapshot);
        if (c.names_edit_job) (*snapshot)["jobId"] = kEditJob;
        EXPECT_EQ(applied->text, reply_json_text(*snapshot));
    }
}

}  // namespace
}  // namespace owned_apply_failures
}  // namespace corv
