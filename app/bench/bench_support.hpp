#pragma once
// Measures the benchmarks share: resident growth of a forked run, a timed run reporting both, result
// hashes, and the programs' main with or without recycled memory.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

namespace corv::bench {

// Peak resident growth of one run of `work`, in MB: the child's peak minus that of an idle child
// forked from the same state.
inline double forked_peak_mb(const std::function<void()>& work) {
    auto child_peak_kb = [](const std::function<void()>& body) -> long {
        const pid_t pid = fork();
        if (pid == 0) {
            if (body) body();
            _exit(0);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
        return usage.ru_maxrss;
    };
    const long idle = child_peak_kb(nullptr);
    const long busy = child_peak_kb(work);
    if (idle < 0 || busy < 0) return -1;
    return static_cast<double>(busy - idle) / 1024.0;
}

// Times `work` once per iteration: counter "ms".
inline void run_timed(benchmark::State& state, const std::function<void()>& work) {
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

// Times `work` once per iteration (counter "ms") after measuring its peak growth once ("peak_MB").
inline void run_timed_with_peak(benchmark::State& state, const std::function<void()>& work) {
    const double peak = forked_peak_mb(work);
    run_timed(state, work);
    state.counters["peak_MB"] = peak;
}

// The same, with one untimed call of `work` between the peak's fork and the timed calls. The fork
// leaves every page of the process shared with the child, so the first call after it takes a fault
// on each page it writes (thousands for a call that reuses tens of megabytes of heap); without the
// untimed call those faults fall on the first timed call, and on a side that writes more pages more.
inline void run_warm_timed_with_peak(benchmark::State& state, const std::function<void()>& work) {
    const double peak = forked_peak_mb(work);
    work();
    run_timed(state, work);
    state.counters["peak_MB"] = peak;
}

// FNV-1a over the bits of every x and y in order: equal for equal results only, so a change of speed
// that keeps the hash kept the result.
template <class Points>
std::uint64_t coordinate_hash(const Points& points, std::uint64_t hash = 1469598103934665603ULL) {
    for (const auto& p : points) {
        for (const double v : {static_cast<double>(p.x), static_cast<double>(p.y)}) {
            hash ^= std::bit_cast<std::uint64_t>(v);
            hash *= 1099511628211ULL;
        }
    }
    return hash;
}

// FNV-1a over the bytes of a text (a serialized result).
inline std::uint64_t text_hash(std::string_view text, std::uint64_t hash = 1469598103934665603ULL) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Appends a project's embedded artwork, `"artwork":"data:image/png;base64,…"` with `chars` characters
// of the base64 alphabet in a fixed spread: the largest member of a project text, as readers meet it.
inline void append_artwork_data_url(std::string& text, std::size_t chars) {
    text += R"("artwork":"data:image/png;base64,)";
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = text.size();
    text.resize(start + chars);
    for (std::size_t i = 0; i < chars; ++i) text[start + i] = kAlphabet[(i * 2654435761u >> 7) % 64];
    text += '"';
}

// The result hash as the benchmark's label "hash=<16 hex digits>", the form tools/bench_table.py reads.
inline void report_result_hash(benchmark::State& state, std::uint64_t hash) {
    char text[32];
    std::snprintf(text, sizeof text, "hash=%016llx", static_cast<unsigned long long>(hash));
    state.SetLabel(text);
}

// Keeps large blocks in the C library between calls (mallopt): figures taken on recycled memory.
inline void keep_large_blocks() {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// A benchmark program's main after its own set-up: refuses arguments the library does not know.
inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The main of a program that times on fresh memory unless CORV_BENCH_WARM_MEMORY=1 is in the
// environment, which keeps large blocks.
inline int run_benchmarks_on_chosen_memory(int argc, char** argv) {
    if (const char* warm = std::getenv("CORV_BENCH_WARM_MEMORY"); warm != nullptr && std::string_view(warm) == "1") {
        keep_large_blocks();
    }
    return run_benchmarks(argc, argv);
}

}  // namespace corv::bench
