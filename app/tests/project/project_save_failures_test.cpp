// A save that fails by an exception at any one of its allocations (no memory for it) leaves the
// sessions lock usable and marks the session saved only when its file was replaced: the user can
// save again. The save is run again and again in a child process, failing its first allocation,
// then its second, and so on, until a run meets no failure.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/json.hpp"

#include "common/counted_allocation_failures.hpp"
#include "common/reason.hpp"
#include "project/project_edit.hpp"
#include "project/project_save.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace project_save_failures {
namespace {

namespace fs = std::filesystem;
namespace counted = test::counted_allocation;
using test::reason;

// The child's answers.
constexpr int kSessionsPoisoned = 20;
constexpr int kSavedWithoutTheFile = 21;  // marked saved, but the file does not hold the session's text
constexpr int kNextSaveRefused = 22;      // the same save, run again unfailed, did not save

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ProjectSaveFailures, ASaveFailingAtAnyAllocationLeavesTheLockUsableAndMarksOnlyAReplacedFile) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const fs::path dir = fs::temp_directory_path() / ("corv-project-save-failures-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const fs::path target = dir / "ring.qmsproject";

    DocumentSessionsState state;
    const std::uint64_t id = test::open_session(state, test::text_of(test::plain_project(3)));
    FilledJobs jobs;
    // Unsaved work: the session is one revision past the one it was opened at.
    ASSERT_TRUE(run_project_edit(jobs, state, {std::string(test::kOwner), id, 0, 1, edit::Rename{"Renamed"}}));
    const std::string text = *session_document_text(state.data, test::kOwner, id, 1);
    ASSERT_EQ(test::session_of(state, id).saved_revision, 0u);

    auto save = [&] {
        return save_native_project(
            state, test::kOwner, id, 1,
            [&](std::string_view, std::string_view) -> std::expected<std::optional<SaveDestination>, std::string> {
                return std::optional<SaveDestination>(SaveDestination{target, false, {}});
            },
            nullptr);
    };
    auto check = [&] {
        if (state.mutex.poisoned()) return kSessionsPoisoned;
        const std::uint64_t saved = test::session_of(state, id).saved_revision;
        if (saved != 0 && (saved != 1 || !fs::exists(target) || read(target) != text)) return kSavedWithoutTheFile;
        auto again = save();
        if (!again || !*again || test::session_of(state, id).saved_revision != 1 || read(target) != text)
            return kNextSaveRefused;
        return 0;
    };
    const counted::SweepOutcome outcome = counted::sweep_failing_allocations(
        [&] { (void)save(); }, check, [&] { fs::remove(target); });
    fs::remove_all(dir);
    EXPECT_EQ(outcome.fault, 0) << "failing allocation " << outcome.fault_at
                                << " (20: the sessions lock poisoned, 21: marked saved without the file, 22: the "
                                   "save run again did not save, 256 on: ended by a signal)";
    if (outcome.fault == 0) {
        EXPECT_GT(outcome.allocations, 0) << "the save allocates";
        EXPECT_LT(outcome.ended, outcome.allocations / 2) << "most failures are answered";
    }
}

}  // namespace
}  // namespace project_save_failures
}  // namespace corv
