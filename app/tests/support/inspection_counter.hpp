#pragma once
// The test programs that link inspection_counter.cpp reach the C library's fstatat through a
// stand-in that counts, on its thread, the calls made while a CountedInspections lives: how many
// folder entries the code under test looks at.

#include <cstddef>

namespace corv::test {

extern thread_local std::size_t* counted_inspections;

class CountedInspections {
public:
    CountedInspections() : earlier_(counted_inspections) { counted_inspections = &count_; }
    ~CountedInspections() { counted_inspections = earlier_; }
    CountedInspections(const CountedInspections&) = delete;
    CountedInspections& operator=(const CountedInspections&) = delete;

    std::size_t count() const { return count_; }

private:
    std::size_t count_ = 0;
    std::size_t* earlier_;
};

}  // namespace corv::test
