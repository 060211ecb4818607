// Importing artwork into a personal library that already holds many items, and restoring a backup
// of many small artwork items, as a library grows.
//
// library_import/items:M imports 40 distinct 192 x 192 PNG files one after the other (each its
// own locked unit, committing one revision) into a library whose catalog holds M project items
// and whose thumbnail folder holds one 8 KiB thumbnail per item. One run measures, side by side:
//   import_ms   import_artwork_into_library per file
//   anchor_ms   per file, the work no import can leave out at that catalog size: the file's
//               description and thumbnail (describe_artwork_for_library), its SHA-256, the atomic
//               writes of its stored file and thumbnail, and the indented catalog text of the
//               grown catalog encoded once and written atomically twice (the commit file and
//               the projection)
//   import_ratio  the two (goal: at most 1.6)
//
// library_restore restores a backup of 3,000 artwork items, each with a stored file of its own
// (a 40 x 40 PNG), into an empty library, and then the same backup again into that library (every
// item skipped):
//   restore_ms, skipped_ms   restore_library_backup_archive each time
//   anchor_ms   zlib inflate of the archive plus SHA-256 of what comes out, and the description
//               and thumbnail of every item's file (which a restore derives for each item)
//   restore_ratio, skipped_ratio   each against the anchor (goal: at most 1.6 each)
//
//   library_import [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "common/splitmix64.hpp"
#include "export/png_render.hpp"
#include "library/artwork_summary.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_file.hpp"
#include "library/catalog_store.hpp"
#include "library/library_backup_export.hpp"
#include "library/library_backup_restore.hpp"
#include "library_bench_items.hpp"
#include "library/library_import.hpp"
#include "library/library_storage.hpp"
#include "library/thumbnail_store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kImportedFiles = 40;
constexpr int kRestoredItems = 3'000;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

corv::CancelFlag never() { return std::make_shared<std::atomic<bool>>(false); }

// A `side` x `side` opaque PNG of smooth colours with noise drawn from `seed`: each one distinct.
std::string artwork_png(std::uint32_t side, std::uint64_t seed) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4);
    corv::SplitMix64 draws(seed);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const std::uint64_t noise = draws.next();
            std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * side + x) * 4];
            px[0] = static_cast<std::uint8_t>(x * 255 / side ^ (noise & 7));
            px[1] = static_cast<std::uint8_t>(y * 255 / side ^ ((noise >> 3) & 7));
            px[2] = static_cast<std::uint8_t>((x + y) * 127 / side ^ ((noise >> 6) & 7));
            px[3] = 255;
        }
    }
    return corv::encode_png_rgba(side, side, rgba, false, never()).value_or(std::string());
}

fs::path fresh_root(const std::string& label) {
    const fs::path root = fs::temp_directory_path() / ("corv-bench-" + label + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// A library of `count` project items committed at once, with one 8 KiB thumbnail per item.
bool fill_library(corv::LibraryHandle& library, int count) {
    auto loaded = corv::load_library_catalog(library.root);
    if (!loaded) return false;
    const std::string thumbnail(8 * 1024, 't');
    for (int i = 0; i < count; ++i) {
        corv::LibraryItem item = corv::bench::library_bench_item(i);
        const fs::path thumb = library.root / corv::kThumbnailsFolder / (item.sha256 + ".png");
        if (i == 0) fs::create_directories(thumb.parent_path());
        std::ofstream(thumb, std::ios::binary) << thumbnail;
        loaded->envelope.data.items.push_back(std::move(item));
    }
    return corv::commit_next_revision(library, loaded->envelope).has_value();
}

void library_import(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    std::vector<std::string> files;
    for (int i = 0; i < kImportedFiles; ++i) files.push_back(artwork_png(192, 7'000 + static_cast<std::uint64_t>(i)));
    corv::LibraryHandle library;
    library.root = fresh_root("import");
    const fs::path scratch = fresh_root("import-anchor");
    bool ok = fill_library(library, items);
    // The anchor's catalog grows as the library's does.
    auto anchor_catalog = corv::load_library_catalog(library.root);
    ok = ok && anchor_catalog.has_value();

    double import_total = 0;
    double anchor_total = 0;
    for (auto _ : state) {
        for (int i = 0; ok && i < kImportedFiles; ++i) {
            const std::string& bytes = files[static_cast<std::size_t>(i)];
            auto start = std::chrono::steady_clock::now();
            auto summary = corv::describe_artwork_for_library(bytes, never());
            const std::string digest = corv::sha256_hex(bytes);
            ok = summary.has_value() && ok;
            ok = ok && corv::write_library_file_atomically(scratch, scratch / "blob.bin", bytes, corv::kLibraryBlobLimit).has_value();
            ok = ok && corv::write_library_file_atomically(scratch, scratch / "thumb.png", summary->thumbnail_png,
                                                           corv::kLibraryThumbnailLimit).has_value();
            if (ok) {
                corv::LibraryItem item = corv::bench::library_bench_item(items + i);
                item.sha256 = digest;
                anchor_catalog->envelope.data.items.push_back(std::move(item));
                auto checksum = corv::catalog_data_checksum(anchor_catalog->envelope.data);
                ok = checksum.has_value();
                if (ok) anchor_catalog->envelope.checksum_sha256 = *checksum;
                auto text = corv::encode_catalog_envelope(anchor_catalog->envelope);
                ok = ok && text.has_value();
                ok = ok && corv::write_library_file_atomically(scratch, scratch / "commit.json", *text, corv::kLibraryCatalogLimit).has_value();
                ok = ok && corv::write_library_file_atomically(scratch, scratch / "projection.json", *text, corv::kLibraryCatalogLimit).has_value();
            }
            anchor_total += ms_since(start);

            start = std::chrono::steady_clock::now();
            auto imported = corv::import_artwork_into_library(library, bytes, "art " + std::to_string(i) + ".png",
                                                              std::nullopt, std::nullopt, never());
            import_total += ms_since(start);
            ok = ok && imported.has_value() && !imported->duplicate;
        }
    }
    auto final_catalog = corv::load_library_catalog(library.root);
    ok = ok && final_catalog && final_catalog->envelope.data.items.size() == static_cast<std::size_t>(items + kImportedFiles);
    if (!ok) state.SkipWithError("an import or the anchor failed");
    const double n = static_cast<double>(state.iterations()) * kImportedFiles;
    state.counters["import_ms"] = import_total / n;
    state.counters["anchor_ms"] = anchor_total / n;
    state.counters["import_ratio"] = import_total / anchor_total;
    fs::remove_all(library.root);
    fs::remove_all(scratch);
}

BENCHMARK(library_import)->ArgName("items")->Arg(0)->Arg(1'000)->Arg(3'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void library_restore(benchmark::State& state) {
    corv::LibraryHandle source;
    source.root = fresh_root("restore-source");
    std::vector<std::string> files;
    auto loaded = corv::load_library_catalog(source.root);
    bool ok = loaded.has_value();
    for (int i = 0; ok && i < kRestoredItems; ++i) {
        files.push_back(artwork_png(40, 90'000 + static_cast<std::uint64_t>(i)));
        const std::string digest = corv::sha256_hex(files.back());
        ok = corv::store_blob(source.root, digest, files.back(), corv::kLibraryBlobLimit, 0).has_value();
        corv::LibraryItem item;
        item.id = "art-" + digest.substr(0, 16);
        item.kind = "artwork";
        item.origin = "personal";
        item.name = "Artwork " + std::to_string(i);
        item.filename = "artwork.png";
        item.folder = i % 2 == 0 ? "Logos" : "";
        item.created_at = 1'765'000'000'000 + i;
        item.modified_at = item.created_at;
        item.item_revision = 1;
        item.sha256 = digest;
        item.bytes = files.back().size();
        item.mime = "image/png";
        item.artwork_meta = corv::ArtworkMeta{40, 40, "image/png", false};
        loaded->envelope.data.items.push_back(std::move(item));
    }
    ok = ok && corv::commit_next_revision(source, loaded->envelope).has_value();
    const fs::path archive = source.root.parent_path() / ("corv-bench-restore-" + std::to_string(::getpid()) + ".tar.gz");
    ok = ok && corv::export_library_backup(source, archive).has_value();
    std::string archive_bytes;
    {
        std::ifstream in(archive, std::ios::binary);
        archive_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    corv::LibraryHandle target;
    target.root = source.root.parent_path() / ("corv-bench-restore-target-" + std::to_string(::getpid()));

    double restore_total = 0;
    double skipped_total = 0;
    double anchor_total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ok = corv::bench::inflate_and_hash_archive(archive_bytes) && ok;
        for (const std::string& file : files) ok = corv::describe_artwork_for_library(file, never()).has_value() && ok;
        anchor_total += ms_since(start);

        fs::remove_all(target.root);
        start = std::chrono::steady_clock::now();
        auto restored = corv::restore_library_backup_archive(target, archive);
        restore_total += ms_since(start);
        ok = ok && restored && restored->imported == static_cast<std::uint64_t>(kRestoredItems);

        start = std::chrono::steady_clock::now();
        auto again = corv::restore_library_backup_archive(target, archive);
        skipped_total += ms_since(start);
        ok = ok && again && again->skipped_existing == static_cast<std::uint64_t>(kRestoredItems);
    }
    if (!ok) state.SkipWithError("the backup, a restore or the anchor failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["restore_ms"] = restore_total / n;
    state.counters["skipped_ms"] = skipped_total / n;
    state.counters["anchor_ms"] = anchor_total / n;
    state.counters["restore_ratio"] = restore_total / anchor_total;
    state.counters["skipped_ratio"] = skipped_total / anchor_total;
    fs::remove_all(source.root);
    fs::remove_all(target.root);
    fs::remove(archive);
}

BENCHMARK(library_restore)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
