#pragma once
// Milliseconds of the monotonic clock since `start`, as the stage records report them: whole seconds
// and the nanosecond rest converted apart, so long runs keep their sub-millisecond digits. And the
// step timings that add up nanoseconds.

#include <chrono>

namespace corv {

inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto span = std::chrono::steady_clock::now() - start;
    if (span.count() <= 0) return 0.0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
    return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Adds the monotonic time since `since` to the timing at `into`; none when no timing is asked for.
inline void add_elapsed(std::chrono::nanoseconds* into, std::chrono::steady_clock::time_point since) {
    if (into != nullptr) {
        *into += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    }
}

}  // namespace corv
