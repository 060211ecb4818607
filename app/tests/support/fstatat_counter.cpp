#include "support/fstatat_counter.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace corv::test {
namespace {

thread_local std::size_t* counted_inspections = nullptr;

}  // namespace

std::size_t* inspections_counter() { return counted_inspections; }
void set_inspections_counter(std::size_t* counter) { counted_inspections = counter; }

}  // namespace corv::test

// Defined in the test program, this takes the place of the C library's function for every caller
// in it and then calls that function.
extern "C" int fstatat(int folder, const char* path, struct stat* info, int flags) noexcept {
    using Fstatat = int (*)(int, const char*, struct stat*, int);
    static const auto system_fstatat = reinterpret_cast<Fstatat>(::dlsym(RTLD_NEXT, "fstatat"));
    if (std::size_t* const counter = corv::test::inspections_counter(); counter != nullptr) ++*counter;
    return system_fstatat(folder, path, info, flags);
}
