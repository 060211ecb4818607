// A stored project opened from the library that fails by an exception at any one of its allocations
// (no memory for it) leaves no session behind that nobody could close: the page learns the new
// session's id only from the answer, whose text, the library item's members included, is written
// before the session is kept. The open is run again and again in a child process, failing its first
// allocation, then its second, and so on, until a run meets no failure. The library's reads (the
// open among them, the exports, which write outside the library, the quarantine's listing and a
// check that finds nothing to repair) change nothing before they may fail, so none of them leaves the library's lock poisoned
// for the library commands after it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/allocation_failure_sweep.hpp"
#include "common/sha256.hpp"
#include "document/new_session_answer_checks.hpp"
#include "document/read_model_fixtures.hpp"
#include "intake_fixture.hpp"
#include "library/blob_store.hpp"
#include "library/library_backup_export.hpp"
#include "library/library_integrity.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_listing.hpp"
#include "library/library_open.hpp"
#include "library/library_portable_export.hpp"
#include "library/library_quarantine.hpp"
#include "library/library_save.hpp"
#include "library/library_thumbnail.hpp"
#include "library_fixture.hpp"
#include "shell/fake_dialogs.hpp"

namespace corv::library_test {
namespace {

static_assert(test::kEndedOutOfMemory > test::kNextNewSessionRefused &&
              test::kAllocationNotReached < test::kNewSessionLockPoisoned);

// A run's answer when the failed step left the library's lock poisoned for every later command.
inline constexpr int kLibraryLockPoisoned = 9;
// The points where a failure ends the child inside the catalog's load when it parses the catalog
// (the JSON values it frees); none when the catalog comes from the library's memo.
inline constexpr long kCatalogLoadEnds = 4;

class LibraryOpenFailures : public LibraryFolder {
protected:
    // The item the sweeps work on: one small project saved as a copy. Its id, or empty (and a
    // failure noted) when the save itself is refused.
    std::string save_logo(const std::string& text = sample_project(3, "Logo")) {
        ProjectSaveRequest request;
        request.mode = "copy";
        auto saved = save_project_to_library(library_, text, request);
        if (!saved) {
            ADD_FAILURE() << saved.error();
            return {};
        }
        return saved->item.id;
    }
};

TEST_F(LibraryOpenFailures, AnOpenFailingAtAnyAllocationLeavesNoSessionNobodyCanClose) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const std::string text = sample_project(3, "Logo");
    const std::string id = save_logo(text);
    ASSERT_FALSE(id.empty());
    auto item = library_edit_meta_task(library_, id, {std::nullopt, std::string("Shirts"), std::nullopt});
    ASSERT_TRUE(item) << item.error();
    const nlohmann::json members = {{"libraryItemId", item->id},
                                    {"libraryItemName", "Logo"},
                                    {"libraryItemFolder", "Shirts"},
                                    {"libraryItemRevision", item->item_revision}};
    DocumentSessionsState sessions;
    auto open = [&](LibraryHandle& library) {
        return open_library_project_task(sessions, library, test::kOwner, test::kRunningRelease, item->id);
    };

    // Swept as the first library operation of a process meets the catalog (read and parsed) and as a
    // later one does (proved unchanged since the edit's commit, taken from the library's memo).
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "catalog remembered" : "catalog read afresh");
        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            if (!remembered) library_.catalog_memo.reset();
            const std::uint64_t bytes_before = sessions.data.total_document_bytes;
            std::optional<std::expected<JsonText, std::string>> answer;
            if (!test::attempt_with_allocation_failing(allocation, [&] { answer.emplace(open(library_)); }))
                return test::kAllocationNotReached;
            if (const int outcome = test::new_session_outcome(sessions, answer, text, members, bytes_before); outcome != 0)
                return outcome;
            // Nothing was changed in the library, so its lock stays usable, and the next open,
            // unfailed, is taken in full through it and adds only its own session.
            if (library_.lock.poisoned()) return kLibraryLockPoisoned;
            const std::size_t sessions_next = sessions.data.sessions.size();
            const std::uint64_t bytes_next = sessions.data.total_document_bytes;
            auto next = open(library_);
            if (!next) return test::kNextNewSessionRefused;
            return test::new_session_as_answered(sessions, *next, text, members, sessions_next, bytes_next)
                       ? 0
                       : test::kNewSessionWrong;
        });
        // The ends are the JSON values the open frees as its failures unwind (the catalog's, when
        // it is parsed), pinned: one more is an allocation in a step that must not fail.
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, remembered ? 0 : kCatalogLoadEnds,
                                               "2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: the "
                                               "sessions lock poisoned, 6: a session left open, 7: opened wrongly, 8: "
                                               "the next open refused, 9: the library lock poisoned"));
    }
    auto opened = open(library_);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(test::new_session_as_answered(sessions, *opened, text, members, 0, 0));
}

// A read's answers besides the sweep's own and kLibraryLockPoisoned.
inline constexpr int kReadAnsweredWrongly = 5;  // a taken read answered other than the unfailed one
inline constexpr int kNextReadRefused = 6;      // the next read, unfailed, was refused
inline constexpr int kNextReadWrong = 7;        // the next read, unfailed, answered other than before

// One library read, its answer made into one text to compare.
struct LibraryReadCase {
    const char* name;
    std::function<std::expected<std::string, std::string>(LibraryHandle&, const std::string& id)> read;
    // The points whose failure may end the child: those where a JSON value freed as the failure
    // unwinds finds no room for its destructor's stack (the catalog's, as the load frees them when
    // it parses the catalog, and the read's own).
    long ended_pinned = kCatalogLoadEnds;
    // Of those, the catalog load's: none for a read that loads no catalog.
    long catalog_ends = kCatalogLoadEnds;
};

TEST_F(LibraryOpenFailures, AReadFailingAtAnyAllocationLeavesTheLibraryLockUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const std::string id = save_logo();
    ASSERT_FALSE(id.empty());
    // A quarantined file and its record, for the listing to list, and a file there that is no record,
    // for it to pass over: a record whose text finds no memory to be read is no unreadable record, and
    // must not be left out of a listing that still answers.
    write_file(root_ / "found.bin", "found");
    auto quarantined = quarantine_blob(root_, root_ / "found.bin", sha256_hex("stored"), 1);
    ASSERT_TRUE(quarantined) << quarantined.error();
    write_file(root_ / "quarantine" / "left.bin", "left");
    // The exports' destinations: written outside the library, under its lock only read.
    const test::ScratchTestFolder out{"corv-lib-out"};
    testing::FakeDialogs dialogs;

    const LibraryReadCase cases[] = {
        {"list",
         [](LibraryHandle& library, const std::string&) -> std::expected<std::string, std::string> {
             auto listing = library_list_task(library);
             if (!listing) return std::unexpected(std::move(listing.error()));
             return library_listing_json(*listing);
         }},
        {"read item",
         [](LibraryHandle& library, const std::string& item) -> std::expected<std::string, std::string> {
             auto read = read_library_item_verified(library, item);
             if (!read) return std::unexpected(std::move(read.error()));
             return read->item.id + "\n" + read->bytes;
         }},
        // The thumbnail is stored by the first, unfailed, read below, so that the swept reads serve
        // it: rendering and storing one is a change of the thumbnail folder, not a read.
        {"thumbnail", [](LibraryHandle& library, const std::string& item) { return library_thumbnail_task(library, item); }},
        {"portable export",
         [&](LibraryHandle& library, const std::string& item) -> std::expected<std::string, std::string> {
             dialogs.choose(out.path() / "Logo.qms70");
             auto written = library_export_portable_task(library, &dialogs, item);
             if (!written) return std::unexpected(std::move(written.error()));
             return *written ? (*written)->dump() : std::string("cancelled");
         }},
        {"backup",
         [&](LibraryHandle& library, const std::string&) -> std::expected<std::string, std::string> {
             auto exported = export_library_backup(library, out.path() / "library.tar.gz");
             if (!exported) return std::unexpected(std::move(exported.error()));
             return exported->text;
         }},
        {"integrity check",
         [](LibraryHandle& library, const std::string&) -> std::expected<std::string, std::string> {
             auto report = library_verify_integrity_task(library, false);
             if (!report) return std::unexpected(std::move(report.error()));
             return integrity_report_json(*report);
         },
         // Those of the load and of the catalog commit the check reads beside it.
         8},
        {"quarantine list",
         [](LibraryHandle& library, const std::string&) -> std::expected<std::string, std::string> {
             auto records = library_quarantine_list_task(library);
             if (!records) return std::unexpected(std::move(records.error()));
             return quarantine_list_json(*records);
         },
         // The record's JSON value, freed once it is read.
         1, 0},
        // A sound library: the repair finds nothing to change, and so only reads.
        {"integrity repair",
         [](LibraryHandle& library, const std::string&) -> std::expected<std::string, std::string> {
             auto report = library_verify_integrity_task(library, true);
             if (!report) return std::unexpected(std::move(report.error()));
             return integrity_report_json(*report);
         },
         8},
    };
    for (const LibraryReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A first run, unfailed, stores what a read may store (the thumbnail) and leaves the library
        // settled; the second's answer is every later one's.
        const auto first = c.read(library_, id);
        ASSERT_TRUE(first) << first.error();
        const auto expected = c.read(library_, id);
        ASSERT_TRUE(expected) << expected.error();
        for (const bool remembered : {false, true}) {
            SCOPED_TRACE(remembered ? "catalog remembered" : "catalog read afresh");
            const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
                if (!remembered) library_.catalog_memo.reset();
                std::optional<std::expected<std::string, std::string>> answer;
                if (!test::attempt_with_allocation_failing(allocation, [&] { answer.emplace(c.read(library_, id)); }))
                    return test::kAllocationNotReached;
                if (library_.lock.poisoned()) return kLibraryLockPoisoned;
                if (answer && *answer && **answer != *expected) return kReadAnsweredWrongly;
                const auto next = c.read(library_, id);
                if (!next) return kNextReadRefused;
                return *next == *expected ? 0 : kNextReadWrong;
            });
            // The ends are pinned: one more is an allocation in a step that must not fail.
            EXPECT_TRUE(test::sweep_found_no_fault(sweep, c.ended_pinned - (remembered ? c.catalog_ends : 0),
                                                   "2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: "
                                                   "answered wrongly, 6: the next read refused, 7: the next read wrong, 9: "
                                                   "the library lock poisoned"));
        }
        EXPECT_FALSE(library_.lock.poisoned());
    }
}

// A check whose load repairs the projection from a retained commit has changed what the next load
// can tell: one that then finds no memory for its report has not said so, and the next report
// must, once. Run with each of its allocations failing in turn, the projection removed each time.
TEST_F(LibraryOpenFailures, ARecoveryIsReportedEvenWhenTheCheckThatMadeItFoundNoMemory) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    ASSERT_FALSE(save_logo().empty());
    constexpr int kNextCheckRefused = 5;
    constexpr int kRecoveryLost = 6;       // the next report said false though none had said true
    constexpr int kRecoveryRepeated = 7;   // the next report said true again after one had said it
    const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
        fs::remove(root_ / "catalog.v1.json");
        std::optional<std::expected<IntegrityReport, std::string>> first;
        if (!test::attempt_with_allocation_failing(
                allocation, [&] { first.emplace(library_verify_integrity_task(library_, false)); }))
            return test::kAllocationNotReached;
        const bool reported = first && *first && (*first)->recovered_from_backup;
        const auto next = library_verify_integrity_task(library_, false);
        if (!next) return kNextCheckRefused;
        if (next->recovered_from_backup == reported) return reported ? kRecoveryRepeated : kRecoveryLost;
        return 0;
    });
    EXPECT_TRUE(test::sweep_found_no_fault(sweep, 8,
                                           "2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: "
                                           "the next check refused, 6: the recovery never reported, 7: reported twice"));
    EXPECT_FALSE(library_.lock.poisoned());
}

}  // namespace
}  // namespace corv::library_test
