// Saving a small file again and again into a folder of 100,000 other files (a download folder, a
// big library's thumbnails), beside the same save into a folder that holds nothing else: the
// anchor. Each save writes a new temporary file, flushes it and renames it over the destination,
// as every save of the program does; before it, the save looks the folder through for what killed
// saves left. One run measures, side by side:
//   empty_ms  the save into the empty folder: the anchor
//   many_ms   the save into the folder of many files
// and their ratio many_ratio (the folder's listing must not be read at every save).
//
//   file_save [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/file_save.hpp"
#include "common/test_file_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kOtherFiles = 100'000;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool fill(const fs::path& folder) {
    for (int i = 0; i < kOtherFiles; ++i) {
        const std::string name = (folder / ("design-" + std::to_string(i) + ".png")).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// Answers false after a failed save.
bool save(const fs::path& destination, const std::string& bytes) {
    auto temporary = corv::save_file_atomically(destination, std::span<const char>(bytes.data(), bytes.size()), 1 << 20);
    return temporary && corv::replace_destination_file(std::move(*temporary), destination).has_value();
}

void file_save(benchmark::State& state) {
    const corv::test::ScratchTestFolder empty("corv-bench-save-empty");
    const corv::test::ScratchTestFolder many("corv-bench-save-many");
    if (!fill(many.path())) {
        state.SkipWithError("cannot fill the folder");
        return;
    }
    const std::string bytes(4096, 'x');
    double empty_ms = 0;
    double many_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const bool into_empty = save(empty.path() / "layout.svg", bytes);
        empty_ms += ms_since(start);
        start = std::chrono::steady_clock::now();
        const bool into_many = save(many.path() / "layout.svg", bytes);
        many_ms += ms_since(start);
        if (!into_empty || !into_many) {
            state.SkipWithError("the save failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["empty_ms"] = empty_ms / n;
    state.counters["many_ms"] = many_ms / n;
    state.counters["many_ratio"] = many_ms / empty_ms;
}

BENCHMARK(file_save)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
