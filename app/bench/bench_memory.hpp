#pragma once
// Memory figures the benchmarks share.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

}  // namespace corv::bench
