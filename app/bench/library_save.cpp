// Saving a large project into the personal library as a new copy: a generated project of 50,000
// stones (a 250 x 200 grid, two layers). One run measures, side by side:
//   parse_ms    read_json of the document text: the anchor
//   summary_ms  summarize_project_for_library (save validation, parse, description, thumbnail)
//   validate_ms validate_project_save_g139 alone, the part of the summary the document area owns
//   hash_ms     sha256_hex of the bytes
//   save_ms     the whole save_project_to_library (the two above, then under both library locks the
//               catalog load, the blob and thumbnail writes and the commit)
//   locked_ms   save_ms - summary_ms - hash_ms
// and the ratio save_ms / parse_ms, and the same ratio of the thread's CPU time (save_cpu_ratio: on
// a loaded machine it tells the work better, though it leaves out the waits of the flushed writes). The catalog grows by one item per iteration. The save's reply
// keeps the document its summary read, and each reply is released after its clock has stopped, as
// the save commands release it after their answer.
//
//   library_save [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "document/document_fixtures.hpp"
#include "document/save_validation.hpp"
#include "library/library_save.hpp"
#include "library/project_summary.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 50,000 stones of 2.0 mm holes 2.4 mm apart fill 600 x 480 mm, the largest design a save accepts.
std::string large_project() {
    json document = corv::test::development_document(0);
    json& body = document["project"];
    body["name"] = "Large grid";
    json& options = body["options"];
    options["width"] = 600;
    options["height"] = 480;
    options["diameter"] = 1.8;
    options["holeExtra"] = 0.2;
    options["gap"] = 0.4;
    json& stones = body["stones"];
    for (int row = 0; row < 200; ++row) {
        for (int column = 0; column < 250; ++column) {
            stones.push_back({{"x", (12 + 24 * column) / 10.0}, {"y", (12 + 24 * row) / 10.0}, {"color", (row + column) % 2}});
        }
    }
    return corv::test::compact(document);
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void library_save(benchmark::State& state) {
    const std::string bytes = large_project();
    if (auto summary = corv::summarize_project_for_library(bytes); !summary) {
        state.SkipWithError(summary.error().c_str());
        return;
    }
    corv::LibraryHandle library;
    library.root = fs::temp_directory_path() / ("corv-bench-library-save-" + std::to_string(::getpid()));
    fs::remove_all(library.root);
    fs::create_directories(library.root);
    const corv::ProjectSaveRequest request{std::nullopt, std::nullopt, std::nullopt, "copy", std::nullopt};

    double parse_ms = 0;
    double summary_ms = 0;
    double hash_ms = 0;
    double save_ms = 0;
    double validate_ms = 0;
    double parse_cpu_ms = 0;
    double save_cpu_ms = 0;
    for (auto _ : state) {
        double cpu = thread_cpu_ms();
        auto start = std::chrono::steady_clock::now();
        auto parsed = corv::read_json(bytes);
        parse_ms += ms_since(start);
        parse_cpu_ms += thread_cpu_ms() - cpu;
        benchmark::DoNotOptimize(parsed);

        start = std::chrono::steady_clock::now();
        auto summary = corv::summarize_project_for_library(bytes);
        summary_ms += ms_since(start);
        benchmark::DoNotOptimize(summary);

        start = std::chrono::steady_clock::now();
        auto valid = corv::validate_project_save_g139(bytes);
        validate_ms += ms_since(start);
        benchmark::DoNotOptimize(valid);

        start = std::chrono::steady_clock::now();
        auto digest = corv::sha256_hex(bytes);
        hash_ms += ms_since(start);
        benchmark::DoNotOptimize(digest);

        // The commands hand their bytes over; the copy for this call is made before the clock starts.
        std::string handed = bytes;
        cpu = thread_cpu_ms();
        start = std::chrono::steady_clock::now();
        auto saved = corv::save_project_to_library(library, std::move(handed), request);
        save_ms += ms_since(start);
        save_cpu_ms += thread_cpu_ms() - cpu;
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
        saved = std::unexpected(std::string());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["text_MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["parse_ms"] = parse_ms / n;
    state.counters["summary_ms"] = summary_ms / n;
    state.counters["hash_ms"] = hash_ms / n;
    state.counters["validate_ms"] = validate_ms / n;
    state.counters["save_ms"] = save_ms / n;
    state.counters["locked_ms"] = (save_ms - summary_ms - hash_ms) / n;
    state.counters["save_ratio"] = save_ms / parse_ms;
    state.counters["save_cpu_ratio"] = save_cpu_ms / parse_cpu_ms;
    fs::remove_all(library.root);
}

BENCHMARK(library_save)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
