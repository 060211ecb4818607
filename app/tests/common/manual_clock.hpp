#pragma once
// A monotonic clock the test moves by hand.

#include <atomic>
#include <chrono>
#include <memory>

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

private:
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> now_;
};

}  // namespace corv::testing
