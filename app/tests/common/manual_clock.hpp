#pragma once
// A monotonic clock the test moves by hand.

#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "common/job_registry.hpp"

namespace corv::testing {

class ManualClock {
public:
    ManualClock() : now_(std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(1'000'000'000'000)) {}
    MonotonicInstant now() const {
        return MonotonicInstant(std::chrono::steady_clock::duration(now_->load()));
    }
    template <class D>
    void advance(D by) {
        now_->fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count());
    }
    MonotonicClock source() const {
        return [now = now_] { return MonotonicInstant(std::chrono::steady_clock::duration(now->load())); };
    }
    // The same clock, except that its `reading`th reading (from 1) throws, as a step that runs out of
    // memory at that point would.
    MonotonicClock source_failing_at(int reading) const {
        return [now = now_, readings = std::make_shared<std::atomic<int>>(0), reading] {
            if (readings->fetch_add(1) + 1 == reading) throw std::bad_alloc();
            return MonotonicInstant(std::chrono::steady_clock::duration(now->load()));
        };
    }

private:
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> now_;
};

}  // namespace corv::testing
