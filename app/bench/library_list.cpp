// The library panel's listing on a library at its size in use: 10,000 project items, one stored
// file of 4 KiB and one thumbnail per item. One run measures, side by side:
//   load_ms   load_library_catalog alone on the same library: the anchor
//   list_ms   the listing command's task (both locks, the load, the folder names, the sizes of
//             blobs and thumbs) and its reply text
// and the ratio list_ms / load_ms.
//
//   library_list [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sha256.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_store.hpp"
#include "library/library_listing.hpp"
#include "library/thumbnail_store.hpp"
#include "library_bench_items.hpp"

namespace {

namespace fs = std::filesystem;
using corv::CatalogEnvelope;
using corv::LibraryItem;

constexpr int kItems = 10'000;
constexpr std::size_t kBlobBytes = 4'096;

// The catalog's item `i` stored as `digest`, with one folder of 40 (the listing's folder set).
LibraryItem listed_item(int i, const std::string& digest) {
    LibraryItem item = corv::bench::library_bench_item(i);
    item.folder = "Folder " + std::to_string(i % 40);
    item.sha256 = digest;
    item.bytes = kBlobBytes;
    return item;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Written plainly at their paths: the store's flush per file would make the fixture take minutes.
bool write_plain(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool build_library(corv::LibraryHandle& library) {
    CatalogEnvelope envelope;
    std::string content(kBlobBytes, ' ');
    for (int i = 0; i < kItems; ++i) {
        const std::string n = std::to_string(i);
        content.replace(0, n.size() + 1, n + "\n");
        const std::string digest = corv::sha256_hex(content);
        auto blob = corv::blob_path(library.root, digest);
        auto thumbnail = corv::thumbnail_path(library.root, digest);
        if (!blob || !thumbnail || !write_plain(*blob, content)) return false;
        if (!write_plain(*thumbnail, "\x89PNG\r\n\x1a\n" + std::string(3'000, 'p') + n)) return false;
        envelope.data.items.push_back(listed_item(i, digest));
    }
    envelope.catalog_revision = 1;
    return corv::commit_library_catalog(library.root, envelope).has_value();
}

void library_list(benchmark::State& state) {
    corv::LibraryHandle library;
    library.root = fs::temp_directory_path() / ("corv-bench-list-" + std::to_string(::getpid()));
    fs::remove_all(library.root);
    fs::create_directories(library.root);
    if (!build_library(library)) {
        state.SkipWithError("fixture library failed");
        return;
    }
    double load_ms = 0;
    double list_ms = 0;
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto loaded = corv::load_library_catalog(library.root);
        load_ms += ms_since(start);
        if (!loaded || loaded->recovered) {
            state.SkipWithError("load failed or recovered");
            break;
        }
        benchmark::DoNotOptimize(loaded);

        start = std::chrono::steady_clock::now();
        auto listing = corv::library_list_task(library);
        std::expected<std::string, std::string> reply = std::unexpected(std::string("no listing"));
        if (listing) reply = corv::library_listing_json(*listing);
        list_ms += ms_since(start);
        if (!reply || listing->data.items.size() != kItems || listing->total_blob_bytes != kItems * kBlobBytes) {
            state.SkipWithError("listing failed");
            break;
        }
        reply_bytes = reply->size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["reply_MB"] = static_cast<double>(reply_bytes) / 1e6;
    state.counters["load_ms"] = load_ms / n;
    state.counters["list_ms"] = list_ms / n;
    state.counters["list_ratio"] = list_ms / load_ms;
    fs::remove_all(library.root);
}

BENCHMARK(library_list)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
