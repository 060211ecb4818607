// The resource package's file work on a generated package of about 200 MB of incompressible files
// (four pinned files of random bytes): staging (recognising the current package, inflating,
// extracting with every entry hashed, then the staging folder verified), the commit (the staged
// folder verified again and moved into place) and resolve_portrait_assets, which every portrait run
// pays. Anchor in the same run: one in-process SHA-256 pass over the same 200 MB. Counters: MB/s of
// the pinned bytes and the SHA-256 passes over them each step makes.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "common/sha256.hpp"
#include "common/splitmix64.hpp"
#include "portrait/package_commit.hpp"
#include "portrait/package_fixture.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/package_staging.hpp"

namespace {

using namespace corv;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 4;
constexpr std::size_t kFileBytes = 50'000'000;
constexpr double kPinnedMB = static_cast<double>(kFiles * kFileBytes) / 1e6;

struct BenchPackage {
    fs::path dir;
    fs::path file;
    PortraitPins pins;
    std::string contents;  // every file's bytes in a row, for the anchor
};

const BenchPackage& bench_package() {
    static const BenchPackage package = [] {
        BenchPackage p;
        std::string pattern = (fs::temp_directory_path() / "corv-bench-package-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        p.dir = pattern;
        p.pins.current = {1, std::string(kCurrentPackageId), true, {}};
        p.pins.earlier = {1, std::string(kEarlierPackageId), true, {}};
        std::vector<test::PackageEntry> entries;
        SplitMix64 random(127);
        for (std::size_t i = 0; i < kFiles; ++i) {
            std::string data(kFileBytes, '\0');
            for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
                const std::uint64_t v = random.next();
                std::memcpy(data.data() + k, &v, 8);
            }
            const std::string path = "MI02_Assets/file" + std::to_string(i) + ".bin";
            p.pins.current.files.push_back({path, data.size(), sha256_hex(data)});
            p.contents += data;
            entries.push_back({path, std::move(data)});
        }
        p.pins.earlier.files = {p.pins.current.files[0]};
        const std::string bytes = test::gzip_member(test::tar_stream(entries));
        test::pin_current_package(p.pins, bytes);
        p.file = p.dir / "package.kvmp";
        std::ofstream(p.file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }();
    return package;
}

void report(benchmark::State& state, double ms_per_call, int passes) {
    state.counters["MB_per_s"] = kPinnedMB / (ms_per_call / 1000.0);
    state.counters["sha256_passes"] = passes;
}

double ms_of(benchmark::State& state, double total_ms) { return total_ms / static_cast<double>(state.iterations()); }

void BM_Sha256Anchor(benchmark::State& state) {
    const auto& p = bench_package();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(sha256_hex(p.contents));
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, ms_of(state, total), 1);
}

// Staging: the package file hashed once to recognise it, each entry hashed while extracted, then the
// staging folder verified: three passes.
void BM_Stage(benchmark::State& state) {
    const auto& p = bench_package();
    const fs::path root = p.dir / "stage-root";
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto staged = stage_portrait_package(root, p.file, p.pins);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!staged) throw std::runtime_error(staged.error());
        state.PauseTiming();
        { StagedPackage dropped = std::move(*staged); }
        state.ResumeTiming();
    }
    report(state, ms_of(state, total), 3);
}

// Staging and the commit into an empty root: the commit verifies the staged folder once more.
void BM_StageAndCommit(benchmark::State& state) {
    const auto& p = bench_package();
    const fs::path root = p.dir / "commit-root";
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto staged = stage_portrait_package(root, p.file, p.pins);
        if (!staged) throw std::runtime_error(staged.error());
        auto installed = commit_staged_package(std::move(*staged));
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!installed) throw std::runtime_error(installed.error());
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    report(state, ms_of(state, total), 4);
}

void BM_ResolveAssets(benchmark::State& state) {
    const auto& p = bench_package();
    const fs::path root = p.dir / "installed-root";
    if (!fs::exists(root / kCurrentPackageId)) {
        auto staged = stage_portrait_package(root, p.file, p.pins);
        if (!staged || !commit_staged_package(std::move(*staged))) throw std::runtime_error("install failed");
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto assets = resolve_portrait_assets(root, p.pins);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!assets) throw std::runtime_error(assets.error());
    }
    report(state, ms_of(state, total), 1);
}

}  // namespace

BENCHMARK(BM_Sha256Anchor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Stage)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StageAndCommit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ResolveAssets)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench_package().dir, ignored);
    return 0;
}
