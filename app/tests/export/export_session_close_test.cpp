// Closing the project an export writes from, while the export runs: the export is cancelled, asks
// for no destination once it knows, and leaves no file; closing another project changes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/test_file_support.hpp"
#include "document/read_model_fixtures.hpp"
#include "export/export_job.hpp"

namespace corv {
namespace export_session_close {
namespace {

namespace fs = std::filesystem;
using test::reason;

// The moments are relative to the destination callback: before_the_dialog closes once
// start_export_job has returned but before the job runs, and while_the_dialog_is_open closes from
// inside the callback.
enum class CloseAt { before_the_dialog, while_the_dialog_is_open, never };

// Also called from the destination callback, so the close then happens in the middle of
// run_layout_export_job, on the same state the job was given.
std::expected<void, std::string> close_session(DocumentSessionsState& state, std::uint64_t id) {
    return with_document_sessions(
        state, [&](DocumentSessions& data) { return close_document_session(data, test::kOwner, id, 0); });
}

TEST(ExportSessionClose, ClosingTheExportedProjectCancelsTheExportAndWritesNothing) {
    const struct {
        const char* what;
        CloseAt close;
        bool other_project;  // the project closed is another one than the export's
        int dialogs;
        const char* answer;  // the failure, or "" for the file written
    } cases[] = {
        {"closed before the dialog", CloseAt::before_the_dialog, false, 0, "Native cutting export cancelled"},
        {"closed while the dialog is open", CloseAt::while_the_dialog_is_open, false, 1,
         "Native cutting export cancelled"},
        {"another project closed", CloseAt::before_the_dialog, true, 1, ""},
        {"nothing closed", CloseAt::never, false, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so a file written by one row cannot upset the emptiness check
        // or the entry count of another.
        const test::ScratchTestFolder scratch("corv-export-session-close");
        const fs::path target = scratch.path() / "layout.csv";
        DocumentSessionsState state;
        FilledJobs jobs;
        const std::uint64_t exported = test::open_session(state.data, test::mixed_project(3));
        const std::uint64_t other = test::open_session(state.data, test::mixed_project(2));
        ASSERT_NE(exported, 0u);
        ASSERT_NE(other, 0u);
        // In the third row this is the other session: a close does happen, yet one dialog and a
        // written file are still expected.
        const std::uint64_t closed = c.other_project ? other : exported;
        auto started = start_export_job(state, jobs, test::kOwner, exported, 0, 9);
        ASSERT_TRUE(started) << reason(started);

        if (c.close == CloseAt::before_the_dialog) {
            ASSERT_TRUE(close_session(state, closed));
        }
        int dialogs = 0;
        const ChooseSaveDestination choose =
            [&](std::string_view, std::string_view) -> std::expected<std::optional<SaveDestination>, std::string> {
            ++dialogs;
            if (c.close == CloseAt::while_the_dialog_is_open) {
                // A fatal assertion returns without a value, which this lambda cannot do, so the
                // check is a non-fatal one.
                EXPECT_TRUE(close_session(state, closed));
            }
            // A destination is handed back even when the project was just closed. The second row
            // thus expects the job to stop after a valid choice: one dialog, the cancelled answer
            // and an empty folder.
            return std::optional<SaveDestination>(SaveDestination{target, false, ""});
        };
        auto answer = run_layout_export_job(std::move(started->input), ExportFormat::csv, false, started->cancel,
                                            choose, state);
        EXPECT_EQ(dialogs, c.dialogs);
        if (*c.answer != '\0') {
            EXPECT_EQ(reason(answer), c.answer);
            EXPECT_TRUE(fs::is_empty(scratch.path()));
        } else {
            ASSERT_TRUE(answer) << reason(answer);
            // The answer has two layers, an expected around an optional. Both are asserted before
            // the double dereference below.
            ASSERT_TRUE(*answer);
            EXPECT_EQ(**answer, nlohmann::json(target.string()));
            EXPECT_TRUE(fs::exists(target));
            // The target is known to exist, so a count of one means nothing else, such as a
            // temporary file, was left beside it.
            EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
        }
    }
}

}  // namespace
}  // namespace export_session_close
}  // namespace corv
