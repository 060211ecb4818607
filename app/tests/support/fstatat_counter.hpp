#pragma once
// How many folder entries the code under test looks at. Test programs that link
// fstatat_counter.cpp get an fstatat that counts its calls on the calling thread while a
// CountedInspections is alive, then calls the C library's own.

#include <cstddef>

namespace corv::test {

// The calling thread's counter, or null. Taken through these functions, not as a thread_local of
// the header: the sanitizer build checks such a variable of another file as a null pointer, and
// ends the test program at the first count.
std::size_t* inspections_counter();
void set_inspections_counter(std::size_t* counter);

class CountedInspections {
public:
    CountedInspections() : earlier_(inspections_counter()) { set_inspections_counter(&count_); }
    ~CountedInspections() { set_inspections_counter(earlier_); }
    CountedInspections(const CountedInspections&) = delete;
    CountedInspections& operator=(const CountedInspections&) = delete;

    std::size_t count() const { return count_; }

private:
    std::size_t count_ = 0;
    std::size_t* earlier_;
};

}  // namespace corv::test
