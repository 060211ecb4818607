// The resource package's file work on a generated package of about 200 MB of incompressible files
// (four pinned files of random bytes): staging (recognising the current package, inflating,
// extracting with every entry hashed, then the staging folder verified), the commit (the staged
// folder verified again and moved into place) and resolve_portrait_assets, which every portrait run
// pays. Anchor in the same run: one in-process SHA-256 pass over the same 200 MB. Counters: MB/s of
// the pinned bytes, the SHA-256 passes over them each step makes and the CPU time of all the
// process's threads per call (the steps read, hash and write on threads beside the benchmark's).
//
// Beside them, the steps' file work without any digest, in the same run, so that each goal's floor
// can be read off: the installed files read in 65,536-byte pieces (what verification reads), the
// package file read likewise (what its recognition reads), the package read and inflated with its
// gzip check (what extraction reads), and the pinned bytes written as new files and flushed (what
// extraction writes). Resolving is one digest pass plus one read of the files; staging and the
// commit are four digest passes plus a read of the package, its inflation, the writes and two reads
// of the files.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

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

// The CPU time of every thread of the process, in ms: the steps hash and write on threads of their
// own, which the benchmark thread's CPU time leaves out.
double process_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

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
    double cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_ms();
        auto staged = stage_portrait_package(root, p.file, p.pins);
        cpu += process_cpu_ms() - cpu_start;
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!staged) throw std::runtime_error(staged.error());
        state.PauseTiming();
        { StagedPackage dropped = std::move(*staged); }
        state.ResumeTiming();
    }
    report(state, ms_of(state, total), 3);
    state.counters["process_cpu_ms"] = ms_of(state, cpu);
}

// Staging and the commit into an empty root: the commit verifies the staged folder once more.
void BM_StageAndCommit(benchmark::State& state) {
    const auto& p = bench_package();
    const fs::path root = p.dir / "commit-root";
    double total = 0;
    double cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_ms();
        auto staged = stage_portrait_package(root, p.file, p.pins);
        if (!staged) throw std::runtime_error(staged.error());
        auto installed = commit_staged_package(std::move(*staged));
        cpu += process_cpu_ms() - cpu_start;
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!installed) throw std::runtime_error(installed.error());
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    report(state, ms_of(state, total), 4);
    state.counters["process_cpu_ms"] = ms_of(state, cpu);
}

// The current package installed once, for the steps that read an installation.
const fs::path& installed_root();

void BM_ResolveAssets(benchmark::State& state) {
    const auto& p = bench_package();
    const fs::path& root = installed_root();
    double total = 0;
    double cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_ms();
        auto assets = resolve_portrait_assets(root, p.pins);
        cpu += process_cpu_ms() - cpu_start;
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!assets) throw std::runtime_error(assets.error());
    }
    report(state, ms_of(state, total), 1);
    state.counters["process_cpu_ms"] = ms_of(state, cpu);
}

// Reads a file in 65,536-byte pieces and drops them; the bytes read.
std::uint64_t read_through(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    static char block[65'536];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) throw std::runtime_error("read");
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(block);
    return total;
}

const fs::path& installed_root() {
    static const fs::path root = [] {
        const auto& p = bench_package();
        const fs::path r = p.dir / "installed-root";
        if (!fs::exists(r / kCurrentPackageId)) {
            auto staged = stage_portrait_package(r, p.file, p.pins);
            if (!staged || !commit_staged_package(std::move(*staged))) throw std::runtime_error("install failed");
        }
        return r;
    }();
    return root;
}

// What verification reads: the installed files in 65,536-byte pieces.
void BM_ReadInstalledFiles(benchmark::State& state) {
    const auto& p = bench_package();
    const fs::path folder = installed_root() / kCurrentPackageId;
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (const Pin& pin : p.pins.current.files) total += read_through(folder / pin.path);
        if (total != kFiles * kFileBytes) throw std::runtime_error("short read");
    }
    state.counters["sha256_passes"] = 0;
}

// What the recognition of the current package reads: the package file in 65,536-byte pieces.
void BM_ReadPackageFile(benchmark::State& state) {
    const auto& p = bench_package();
    for (auto _ : state) benchmark::DoNotOptimize(read_through(p.file));
    state.counters["sha256_passes"] = 0;
}

// What extraction reads: the package file read and inflated as one gzip member (with its CRC-32
// check), the output dropped.
void BM_InflatePackage(benchmark::State& state) {
    const auto& p = bench_package();
    static unsigned char in[65'536];
    static unsigned char out[65'536];
    for (auto _ : state) {
        const int fd = ::open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open");
        z_stream stream{};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
        int status = Z_OK;
        std::uint64_t produced = 0;
        while (status != Z_STREAM_END) {
            const ssize_t got = ::read(fd, in, sizeof in);
            if (got <= 0) throw std::runtime_error("read");
            stream.next_in = in;
            stream.avail_in = static_cast<uInt>(got);
            while (stream.avail_in > 0 && status != Z_STREAM_END) {
                stream.next_out = out;
                stream.avail_out = sizeof out;
                status = inflate(&stream, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END) throw std::runtime_error("inflate");
                produced += sizeof out - stream.avail_out;
            }
        }
        inflateEnd(&stream);
        ::close(fd);
        if (produced < kFiles * kFileBytes) throw std::runtime_error("short inflate");
        benchmark::DoNotOptimize(out);
    }
    state.counters["sha256_passes"] = 0;
}

// What extraction writes: the pinned bytes as new files in 65,536-byte pieces, each flushed.
void BM_WritePinnedFiles(benchmark::State& state) {
    const auto& p = bench_package();
    const fs::path folder = p.dir / "write-root";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        state.ResumeTiming();
        for (std::size_t i = 0; i < kFiles; ++i) {
            const fs::path path = folder / ("file" + std::to_string(i) + ".bin");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error("create");
            const char* data = p.contents.data() + i * kFileBytes;
            for (std::size_t at = 0; at < kFileBytes; at += 65'536) {
                const std::size_t piece = std::min<std::size_t>(65'536, kFileBytes - at);
                if (::write(fd, data + at, piece) != static_cast<ssize_t>(piece)) throw std::runtime_error("write");
            }
            if (::fsync(fd) != 0) throw std::runtime_error("fsync");
            ::close(fd);
        }
    }
    fs::remove_all(folder);
    state.counters["sha256_passes"] = 0;
}

}  // namespace

BENCHMARK(BM_Sha256Anchor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Stage)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StageAndCommit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ResolveAssets)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadInstalledFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadPackageFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflatePackage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WritePinnedFiles)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench_package().dir, ignored);
    return 0;
}
