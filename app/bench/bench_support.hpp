#pragma once
// Measures the benchmarks share: resident growth of a forked run, and a timed run reporting both.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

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

// Times `work` once per iteration (counter "ms") after measuring its peak growth once ("peak_MB").
inline void run_timed_with_peak(benchmark::State& state, const std::function<void()>& work) {
    const double peak = forked_peak_mb(work);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["peak_MB"] = peak;
}

}  // namespace corv::bench
