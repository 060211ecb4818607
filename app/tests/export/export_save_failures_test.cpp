// An export's save that fails by an exception at any one of its allocations (no memory for it)
// leaves the sessions lock usable and no temporary file beside the destination, and answers what
// it did: a failure leaves the destination as it was (absent, or the old file untouched), a success
// leaves exactly the export's bytes there, and a completed name that is taken is refused as taken
// with its file left alone. The save is run again and again in a child process, failing its first
// allocation, then its second, and so on, until a run meets no failure.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/allocation_failure_sweep.hpp"
#include "common/reason.hpp"
#include "common/test_file_support.hpp"
#include "document/read_model_fixtures.hpp"
#include "export/export_job.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace export_save_failures {
namespace {

namespace fs = std::filesystem;
using test::reason;

// The child's answers.
constexpr int kSessionsPoisoned = 30;
constexpr int kTemporaryLeft = 31;       // a file other than the destination left in the folder
constexpr int kFailureChangedFile = 32;  // failure answered, but the destination is not as it was
constexpr int kSuccessWithoutFile = 33;  // success answered, but the destination does not hold the export
constexpr int kNextSaveRefused = 34;     // the same save, run again unfailed, did not save
constexpr int kTakenNameWritten = 35;    // a taken completed name answered saved
constexpr int kTakenNotRefused = 36;     // a taken completed name refused otherwise than "exists"

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

constexpr std::string_view kExistsText = "exists";

struct SaveCase {
    const char* name;
    std::optional<std::string> old_file;  // the destination's bytes before the save, if any
    bool completed;                       // the program appended the extension to the chosen name
    // A completed name whose file stands there already (the old file): the save must refuse with
    // the destination's "exists" text and leave that file alone, failed or not.
    bool taken = false;
};

using SaveAnswer = std::expected<std::optional<nlohmann::json>, std::string>;

TEST(ExportSaveFailures, ASaveFailingAtAnyAllocationLeavesTheLockUsableAndTheDestinationAsAnswered) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    // Removed however the test leaves (a fatal assertion returns early).
    const test::ScratchTestFolder scratch("corv-export-save-failures");
    const fs::path dir = scratch.path() / "save";
    const fs::path target = dir / "layout.svg";
    // Bytes enough that the file is not one small write.
    std::string bytes = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
    for (int i = 0; i < 2000; ++i) bytes += "<circle cx=\"" + std::to_string(i) + "\" cy=\"1\" r=\"1.5\"/>";
    bytes += "</svg>";
    // The temporary names' generator is seeded on its thread's first draw, which allocates: drawn
    // once here, so that every child (a copy of this thread) sweeps the save's own allocations only,
    // whichever test of the program ran first.
    (void)temporary_file_name();

    const SaveCase cases[] = {
        {"a new file", std::nullopt, false},
        {"an old file replaced", std::string("<svg>old</svg>"), false},
        {"a completed name, free", std::nullopt, true},
        {"a completed name, taken", std::string("<svg>old</svg>"), true, true},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        DocumentSessionsState state;
        const std::uint64_t id = test::open_session(state.data, test::mixed_project(3));
        // The file is made by the caller and moved in, as the export job hands over the file it built.
        auto export_file = [&] { return ExportFile{test::kOwner, bytes, "svg", id, 0}; };
        auto save = [&](ExportFile file) {
            return save_export_file(
                std::move(file), "layout",
                [&](std::string_view, std::string_view) -> std::expected<std::optional<SaveDestination>, std::string> {
                    return std::optional<SaveDestination>(
                        SaveDestination{target, c.completed, c.completed ? std::string(kExistsText) : ""});
                },
                state, make_cancel_flag());
        };
        auto reset = [&] {
            for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
            if (c.old_file) write(target, *c.old_file);
        };
        // Whether the answer names the destination, read without allocating (inside the sweep).
        auto names_target = [&](const SaveAnswer& answer) {
            return answer && *answer && (*answer)->is_string() &&
                   (*answer)->get_ref<const std::string&>() == target.native();
        };
        auto old_file_untouched = [&] {
            return c.old_file ? fs::exists(target) && test::read_file(target) == *c.old_file : !fs::exists(target);
        };
        std::optional<SaveAnswer> answer;  // empty: the save left by an exception
        auto check = [&] {
            if (state.mutex.poisoned()) return kSessionsPoisoned;
            for (const fs::directory_entry& entry : fs::directory_iterator(dir))
                if (entry.path() != target) return kTemporaryLeft;
            const bool answered = answer && names_target(*answer);
            if (c.taken) {
                if (answered || !old_file_untouched()) return kTakenNameWritten;
                if (answer && *answer) return kTakenNotRefused;  // closed dialog or another answer
                if (answer && answer->error() != kExistsText) return kTakenNotRefused;
            } else if (answered) {
                if (!fs::exists(target) || test::read_file(target) != bytes) return kSuccessWithoutFile;
            } else if (!old_file_untouched()) {
                return kFailureChangedFile;
            }
            reset();
            auto again = save(export_file());
            if (c.taken) {
                if (again || again.error() != kExistsText || !old_file_untouched()) return kTakenNotRefused;
            } else if (!names_target(again) || test::read_file(target) != bytes) {
                return kNextSaveRefused;
            }
            return 0;
        };
        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            reset();
            answer.reset();
            ExportFile file = export_file();
            if (!test::attempt_with_allocation_failing(allocation, [&] { answer.emplace(save(std::move(file))); }))
                return test::kAllocationNotReached;
            return check();
        });
        // The save frees no JSON container: no point may end the child.
        EXPECT_TRUE(test::sweep_found_no_fault(
            sweep, 0,
            "30: the sessions lock poisoned, 31: a temporary file left, 32: failure answered but the destination "
            "changed, 33: success answered without the export's bytes, 34: the save run again did not save, 35: a "
            "taken name written or answered saved, 36: a taken name not refused as taken"));
        // Unfailed, the save answers the destination and leaves the export's bytes there alone, or
        // refuses a taken name and leaves its file alone.
        reset();
        auto saved = save(export_file());
        if (c.taken) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), kExistsText);
            EXPECT_EQ(test::read_file(target), *c.old_file);
        } else {
            ASSERT_TRUE(saved) << reason(saved);
            ASSERT_TRUE(*saved);
            EXPECT_TRUE(names_target(saved));
            EXPECT_EQ(test::read_file(target), bytes);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace export_save_failures
}  // namespace corv
