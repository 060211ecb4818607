// Backing up and restoring a library of 512 stored files of 512 KiB each (256 MiB of random
// bytes, as stored artwork would be: nothing left to compress). The files are named by trash
// entries, so the export carries all of them and the restore proves every one without keeping it
// (no item joins: thumbnails, which live items would need, are not part of either anchor). One run
// measures, side by side:
//   export_ms          export_library_backup into a new file (both passes, the flush included)
//   export_anchor_ms   zlib deflate at level 6 plus SHA-256 of the same bytes, held in memory
//   restore_ms         restore_library_backup_archive of that file into an empty library
//   restore_anchor_ms  zlib inflate of the archive's bytes plus SHA-256 of what comes out
//   export_ratio, restore_ratio   each against its anchor (goal: at most 1.3)
//   export_MBps, restore_MBps     stored bytes per second
//   export_peak_MB, restore_peak_MB   resident growth of one run in a forked child (goal: under 64)
//
// A second run restores a backup whose catalog holds 20,000 live items sharing one small stored
// file, into an empty library: the work is the catalog's, not the files'.
//   items_restore_ms   restore_library_backup_archive of that backup
//   items_anchor_ms    parse_catalog_bytes of the backup's catalog text, then encode_catalog_envelope
//                      of what it gave (a restore reads one catalog and writes one of that size)
//   items_ratio        the two (goal: at most 6)
//
//   library_backup [--benchmark_repetitions=...]

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/sha256.hpp"
#include "common/splitmix64.hpp"
#include "export/png_render.hpp"
#include "library_bench_items.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_file.hpp"
#include "library/catalog_store.hpp"
#include "library/library_backup_export.hpp"
#include "library/library_backup_restore.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 512;
constexpr std::size_t kFileBytes = 512 * 1024;
constexpr double kStoredMB = static_cast<double>(kFiles * kFileBytes) / 1e6;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> random_files() {
    std::vector<std::string> files(kFiles, std::string(kFileBytes, '\0'));
    corv::SplitMix64 draws(20261219);
    for (std::string& file : files) {
        for (std::size_t i = 0; i < file.size(); i += 8) {
            const std::uint64_t value = draws.next();
            std::memcpy(file.data() + i, &value, 8);
        }
    }
    return files;
}

// Deflate at level 6 into a dropped buffer, and SHA-256 of each file.
bool export_anchor(const std::vector<std::string>& files) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<unsigned char> out(64 * 1024);
    bool ok = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ok = !corv::sha256_hex(files[i]).empty() && ok;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(files[i].data()));
        stream.avail_in = static_cast<uInt>(files[i].size());
        const int mode = i + 1 == files.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, mode);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return ok;
}

// Stored artwork item number `i` of the source library, whose file has `digest` and `bytes`.
corv::LibraryItem stored_artwork_item(std::size_t i, const std::string& digest, std::size_t bytes) {
    corv::LibraryItem item;
    item.id = "art-" + std::to_string(i);
    item.kind = "artwork";
    item.origin = "personal";
    item.name = "Stored " + std::to_string(i);
    item.filename = "stored.png";
    item.sha256 = digest;
    item.bytes = bytes;
    item.mime = "image/png";
    return item;
}

void library_backup(benchmark::State& state) {
    const fs::path base = fs::temp_directory_path() / ("corv-bench-backup-" + std::to_string(::getpid()));
    fs::remove_all(base);
    corv::LibraryHandle source;
    source.root = base / "source";
    fs::create_directories(source.root);
    const std::vector<std::string> files = random_files();
    auto loaded = corv::load_library_catalog(source.root);
    bool ok = loaded.has_value();
    for (std::size_t i = 0; ok && i < files.size(); ++i) {
        const std::string digest = corv::sha256_hex(files[i]);
        ok = corv::store_blob(source.root, digest, files[i], corv::kLibraryBlobLimit, 0).has_value();
        loaded->envelope.data.trash.push_back({1'700'000'000'000, stored_artwork_item(i, digest, files[i].size())});
    }
    ok = ok && corv::commit_next_revision(source, loaded->envelope).has_value();
    const fs::path archive = base / "out" / "backup.tar.gz";
    corv::LibraryHandle target;
    target.root = base / "target";
    auto export_once = [&] { return corv::export_library_backup(source, archive).has_value(); };
    auto restore_once = [&] {
        fs::remove_all(target.root);
        return corv::restore_library_backup_archive(target, archive).has_value();
    };
    ok = ok && export_once();
    std::string archive_bytes;
    {
        std::ifstream in(archive, std::ios::binary);
        archive_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }

    double export_total = 0;
    double export_anchor_total = 0;
    double restore_total = 0;
    double restore_anchor_total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ok = export_anchor(files) && ok;
        export_anchor_total += ms_since(start);
        start = std::chrono::steady_clock::now();
        ok = export_once() && ok;
        export_total += ms_since(start);
        start = std::chrono::steady_clock::now();
        ok = corv::bench::inflate_and_hash_archive(archive_bytes) && ok;
        restore_anchor_total += ms_since(start);
        fs::remove_all(target.root);
        start = std::chrono::steady_clock::now();
        ok = corv::restore_library_backup_archive(target, archive).has_value() && ok;
        restore_total += ms_since(start);
    }
    const double export_peak = corv::bench::forked_peak_mb([&] { (void)export_once(); });
    const double restore_peak = corv::bench::forked_peak_mb([&] { (void)restore_once(); });
    if (!ok) state.SkipWithError("a backup, restore or anchor failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["export_ms"] = export_total / n;
    state.counters["export_anchor_ms"] = export_anchor_total / n;
    state.counters["export_ratio"] = export_total / export_anchor_total;
    state.counters["export_MBps"] = kStoredMB / (export_total / n / 1000.0);
    state.counters["restore_ms"] = restore_total / n;
    state.counters["restore_anchor_ms"] = restore_anchor_total / n;
    state.counters["restore_ratio"] = restore_total / restore_anchor_total;
    state.counters["restore_MBps"] = kStoredMB / (restore_total / n / 1000.0);
    state.counters["export_peak_MB"] = export_peak;
    state.counters["restore_peak_MB"] = restore_peak;
    fs::remove_all(base);
}

BENCHMARK(library_backup)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kCatalogItems = 20'000;

void library_backup_items(benchmark::State& state) {
    const fs::path base = fs::temp_directory_path() / ("corv-bench-backup-items-" + std::to_string(::getpid()));
    fs::remove_all(base);
    corv::LibraryHandle source;
    source.root = base / "source";
    fs::create_directories(source.root);
    // One opaque pixel: the stored file costs next to nothing to prove.
    const std::vector<std::uint8_t> pixel{40, 80, 120, 255};
    const auto encoded = corv::encode_png_rgba(1, 1, pixel, false, std::make_shared<std::atomic<bool>>(false));
    const std::string png = encoded.value_or(std::string());
    const std::string digest = corv::sha256_hex(png);
    auto loaded = corv::load_library_catalog(source.root);
    bool ok = encoded.has_value() && loaded.has_value() && corv::store_blob(source.root, digest, png, corv::kLibraryBlobLimit, 0).has_value();
    for (int i = 0; ok && i < kCatalogItems; ++i) {
        loaded->envelope.data.items.push_back(stored_artwork_item(static_cast<std::size_t>(i), digest, png.size()));
    }
    ok = ok && corv::commit_next_revision(source, loaded->envelope).has_value();
    std::string catalog_text;
    {
        std::ifstream in(source.root / "catalog.v1.json", std::ios::binary);
        catalog_text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const fs::path archive = base / "out" / "backup.tar.gz";
    ok = ok && corv::export_library_backup(source, archive).has_value();
    corv::LibraryHandle target;
    target.root = base / "target";

    double restore_total = 0;
    double anchor_total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (ok) {
            auto parsed = corv::parse_catalog_bytes(catalog_text);
            ok = parsed.has_value() && corv::encode_catalog_envelope(parsed->envelope).has_value();
        }
        anchor_total += ms_since(start);
        fs::remove_all(target.root);
        start = std::chrono::steady_clock::now();
        if (ok) {
            auto restored = corv::restore_library_backup_archive(target, archive);
            ok = restored.has_value() && restored->imported == static_cast<std::size_t>(kCatalogItems);
        }
        restore_total += ms_since(start);
    }
    if (!ok) state.SkipWithError("the backup, its restore or the anchor failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["items_restore_ms"] = restore_total / n;
    state.counters["items_anchor_ms"] = anchor_total / n;
    state.counters["items_ratio"] = restore_total / anchor_total;
    fs::remove_all(base);
}

BENCHMARK(library_backup_items)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
