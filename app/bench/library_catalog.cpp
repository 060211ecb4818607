// The personal library's catalog at its size in use: 10,000 project items (about 6 MB of indented
// text) with four retained commit files. One run measures, side by side:
//   parse_ms   one parse_catalog_bytes of the projection text (JSON read plus the checksum): the anchor
//   load_ms    load_library_catalog (listing, projection read and parse, newest commit read, hashed
//              and parsed)
//   commit_ms  commit_library_catalog of the next revision (checksum, encoding, commit file and
//              projection written, every retained commit verified for pruning)
// and the ratios load_ms / parse_ms and commit_ms / parse_ms.
//
//   library_catalog [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/sha256.hpp"
#include "library/catalog_store.hpp"
#include "library_bench_items.hpp"
#include "library/library_storage.hpp"

namespace {

namespace fs = std::filesystem;
using corv::CatalogData;
using corv::CatalogEnvelope;

constexpr int kItems = 10'000;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void library_catalog(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("corv-bench-library-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    CatalogEnvelope envelope;
    for (int i = 0; i < kItems; ++i) envelope.data.items.push_back(corv::bench::library_bench_item(i));
    // Four commits leave four retained commit files.
    for (int revision = 1; revision <= 4; ++revision) {
        envelope.catalog_revision = static_cast<std::uint64_t>(revision);
        if (!corv::commit_library_catalog(root, envelope)) {
            state.SkipWithError("fixture commit failed");
            return;
        }
    }
    auto text = corv::read_library_file_bounded(root / corv::kCatalogProjectionName, corv::kLibraryCatalogLimit);
    if (!text) {
        state.SkipWithError("fixture projection missing");
        return;
    }
    double parse_ms = 0;
    double load_ms = 0;
    double commit_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto parsed = corv::parse_catalog_bytes(*text);
        parse_ms += ms_since(start);
        benchmark::DoNotOptimize(parsed);

        start = std::chrono::steady_clock::now();
        auto loaded = corv::load_library_catalog(root);
        load_ms += ms_since(start);
        if (!loaded || loaded->recovered) {
            state.SkipWithError("load failed or recovered");
            break;
        }

        loaded->envelope.catalog_revision = corv::next_catalog_revision(loaded->envelope.catalog_revision);
        start = std::chrono::steady_clock::now();
        auto committed = corv::commit_library_catalog(root, loaded->envelope);
        commit_ms += ms_since(start);
        if (!committed) {
            state.SkipWithError(committed.error().c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["text_MB"] = static_cast<double>(text->size()) / 1e6;
    state.counters["parse_ms"] = parse_ms / n;
    state.counters["load_ms"] = load_ms / n;
    state.counters["commit_ms"] = commit_ms / n;
    state.counters["load_ratio"] = load_ms / parse_ms;
    state.counters["commit_ratio"] = commit_ms / parse_ms;
    fs::remove_all(root);
}

BENCHMARK(library_catalog)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
