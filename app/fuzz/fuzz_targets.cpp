#include "fuzz_targets.hpp"

#include <cstdio>
#include <cstdlib>

namespace corv::fuzz {

void fuzz_fail(std::string_view target, std::string_view property) {
    std::fprintf(stderr, "fuzz target %.*s: property broken: %.*s\n", static_cast<int>(target.size()),
                 target.data(), static_cast<int>(property.size()), property.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace corv::fuzz
