// Reading the interface folder that becomes the asset table: one that finds no memory at any one of
// its allocations fails the reading by an ordinary exception and ends no process, where the standard
// library's folder iteration would end it. The reading is run again and again in a child process,
// failing its first allocation, then its second, and so on, until a run meets no failure.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/allocation_failure_sweep.hpp"
#include "common/test_file_support.hpp"
#include "shell/asset_folder.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace asset_folder_failures {
namespace {

namespace fs = std::filesystem;

constexpr int kNextReadingWrong = 20;  // the same reading, run again unfailed, answered otherwise

TEST(AssetFolderFailures, AReadingFailingAtAnyAllocationEndsNothing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const test::ScratchTestFolder scratch{"corv-asset-failures"};
    const fs::path root = scratch.path() / "web";
    fs::create_directories(root / "assets" / "sub");
    const auto write = [&](const std::string& relative, const std::string& content) {
        std::ofstream(root / relative, std::ios::binary) << content;
    };
    write("START.html", "<html></html>");
    write("assets/a.js", "a();");
    write("assets/sub/b.css", "body{}");
    const auto read = [&] {
        auto files = collect_asset_files(root);
        if (!files) return "failed: " + files.error();
        std::string keys;
        for (const AssetFile& file : *files) keys += file.key + "=" + file.bytes + ";";
        return keys;
    };
    struct Case {
        const char* name;
        const char* link;  // a link placed in the folder before the reading; nothing: none
    };
    const Case cases[] = {
        {"a folder of files", nullptr},
        // Refused when the walk meets it: the sentence is made as the walk goes.
        {"a folder holding a link", "assets/sub/link.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.link != nullptr) fs::create_symlink(root / "START.html", root / c.link);
        const std::string expected = read();
        ASSERT_EQ(expected.starts_with("failed: "), c.link != nullptr) << expected;

        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { (void)read(); }))
                return test::kAllocationNotReached;
            return read() == expected ? 0 : kNextReadingWrong;
        });
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, 0, "20: the next reading answered otherwise"));
    }
}

}  // namespace
}  // namespace asset_folder_failures
}  // namespace corv
