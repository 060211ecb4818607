// The library's integrity check on a library of 2,000 project items whose stored files hold 128 KiB
// each (250 MiB) with their thumbnails. One run measures, side by side:
//   check_MBps   library_verify_integrity_task with repair false over the stored bytes
//   hash_MBps    a streaming SHA-256 of the same files, read in 64 KiB pieces: the anchor
// and check_ratio = check_MBps / hash_MBps (the goal: at least 0.6), and rss_growth_KiB, the peak
// resident size the checks added beyond what the fixture and the anchor had already touched: one
// stored file at a time and the loaded catalog, never the library's content at once.
//
//   library_integrity [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_store.hpp"
#include "library/library_integrity.hpp"
#include "library/thumbnail_store.hpp"
#include "library_bench_items.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kItems = 2'000;
constexpr std::size_t kBlobBytes = 128 * 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool write_plain(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool build_library(const fs::path& root, std::vector<fs::path>& blobs) {
    corv::CatalogEnvelope envelope;
    std::string content(kBlobBytes, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
    for (int i = 0; i < kItems; ++i) {
        const std::string n = std::to_string(i) + "\n";
        content.replace(0, n.size(), n);
        const std::string digest = corv::sha256_hex(content);
        auto blob = corv::blob_path(root, digest);
        auto thumbnail = corv::thumbnail_path(root, digest);
        if (!blob || !thumbnail || !write_plain(*blob, content)) return false;
        if (!write_plain(*thumbnail, "\x89PNG\r\n\x1a\n" + std::string(3'000, 'p'))) return false;
        corv::LibraryItem item = corv::bench::library_bench_item(i);
        item.sha256 = digest;
        item.bytes = kBlobBytes;
        envelope.data.items.push_back(std::move(item));
        blobs.push_back(*blob);
    }
    envelope.catalog_revision = 1;
    return corv::commit_library_catalog(root, envelope).has_value();
}

// The anchor: every stored file read in pieces into one hasher each.
bool hash_files(const std::vector<fs::path>& paths) {
    std::vector<char> piece(64 * 1024);
    for (const fs::path& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        corv::Sha256Hasher hasher;
        for (;;) {
            const ssize_t got = ::read(fd, piece.data(), piece.size());
            if (got < 0) {
                ::close(fd);
                return false;
            }
            if (got == 0) break;
            hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        }
        ::close(fd);
        auto digest = hasher.finish_hex();
        if (!digest) return false;
        benchmark::DoNotOptimize(digest);
    }
    return true;
}

void library_integrity(benchmark::State& state) {
    corv::LibraryHandle library;
    library.root = fs::temp_directory_path() / ("corv-bench-integrity-" + std::to_string(::getpid()));
    fs::remove_all(library.root);
    fs::create_directories(library.root);
    std::vector<fs::path> blobs;
    if (!build_library(library.root, blobs)) {
        state.SkipWithError("fixture library failed");
        return;
    }
    const double megabytes = static_cast<double>(kItems) * kBlobBytes / 1e6;
    // One untimed pass of each puts the files in the page cache; the peak resident size is taken
    // before the first check, so that its growth is what the checks hold at once.
    const long rss_before = hash_files(blobs) ? peak_rss_kib() : -1;
    if (rss_before < 0 || !corv::library_verify_integrity_task(library, false)) {
        state.SkipWithError("warm-up failed");
        return;
    }
    double check_s = 0;
    double hash_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const bool hashed = hash_files(blobs);
        hash_s += seconds_since(start);

        start = std::chrono::steady_clock::now();
        auto report = corv::library_verify_integrity_task(library, false);
        check_s += seconds_since(start);
        if (!hashed || !report || !report->ok || report->items_checked != kItems || !report->missing_thumbs.empty()) {
            state.SkipWithError("check failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["check_MBps"] = megabytes * n / check_s;
    state.counters["hash_MBps"] = megabytes * n / hash_s;
    state.counters["check_ratio"] = hash_s / check_s;
    state.counters["rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - rss_before);
    fs::remove_all(library.root);
}

BENCHMARK(library_integrity)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
