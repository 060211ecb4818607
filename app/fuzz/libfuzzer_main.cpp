// libFuzzer entry point of one target, chosen at compile time by CORV_FUZZ_TARGET (the body's
// function name).
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corv::fuzz::CORV_FUZZ_TARGET(corv::fuzz::Input(data, size));
    return 0;
}
