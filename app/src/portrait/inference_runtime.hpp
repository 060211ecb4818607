#pragma once
// The inference runtime, loaded once per process from the verified copy of the package's runtime
// file and never unloaded. A plain C interface: a success flag and a message written into the
// caller's buffer (at most `message_size` bytes, terminated; nothing for size 0). Nothing here
// throws.

#include "portrait/ort_c_abi.h"

#include <cstddef>

extern "C" {

// `runtime_path` is the name the loader opens (the verified copy's /proc/self/fd path). The first
// successful load wins: later calls hand out the cached table and environment without looking at
// their path.
int ort_load_runtime(const char* runtime_path, char* message, std::size_t message_size, const OrtApi** api_out,
                     OrtEnv** env_out) noexcept;

}  // extern "C"

namespace corv {

// Writes `text` into the caller's buffer, truncated and terminated; nothing for size 0.
void write_shim_message(char* message, std::size_t message_size, const char* text) noexcept;

}  // namespace corv
