#pragma once
// How many folder entries the code under test looks at. Test programs that link
// fstatat_counter.cpp get an fstatat that counts its calls on the calling thread while a
// CountedInspections is alive, then calls the C library's own.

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
