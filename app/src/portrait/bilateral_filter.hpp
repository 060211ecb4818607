#pragma once
// The edge-preserving bilateral filter of the portrait's gray plane, built into the program, and
// the engine's wrapper around it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "portrait/portrait_planes.hpp"

namespace corv {

// Statuses of the filter entry.
inline constexpr std::int32_t kBilateralInvalidArguments = -10001;  // missing or identical buffers, or a wrong length
inline constexpr std::int32_t kBilateralUnusableBuffers = -10002;   // kept for the status table; never returned here
inline constexpr std::int32_t kBilateralAllocationFailed = -10003;

// The filter as the engine calls it: source, its length, destination, its length; a status.
using BilateralFilterEntry = std::int32_t (*)(const std::uint8_t* source, std::uint64_t source_len,
                                              std::uint8_t* destination, std::uint64_t destination_len);

// Gaussian bilateral filter of a 640 x 640 gray plane: the 49 offsets with dx^2 + dy^2 <= 16,
// weights exp(-(dx^2 + dy^2) / 162) * exp(-|a - b|^2 / 968) (spatial variance 81, value variance 484,
// L1 value distance), mirrored border without repeating the edge pixel; each result is
// sum(w b) / sum(w) in double, taps summed row by row, rounded half up. Returns 0, or a status
// above. Never throws.
std::int32_t bilateral_filter_gray640(const std::uint8_t* source, std::uint64_t source_len,
                                      std::uint8_t* destination, std::uint64_t destination_len) noexcept;

// The filter's kernels: four pixels at a time in scalar registers (every processor), eight with
// AVX2, sixteen with AVX-512; each gives the same bytes. bilateral_filter_gray640 runs the widest the
// processor has; tests run each one it has against the plain one.
namespace bilateral_kernels {
enum class Kernel { plain, avx2, wide };
bool supported(Kernel kernel) noexcept;
// The filter of a 640 x 640 plane into another by the given kernel, which must be supported.
std::int32_t filter_with(Kernel kernel, const std::uint8_t* source, std::uint8_t* destination) noexcept;
}  // namespace bilateral_kernels

// The filtered copy of a 409,600-byte gray plane. Failures: "Expected fixed640 gray8 input", and
// "Pinned IPP bilateral refused: " followed by a negative filter status.
std::expected<BytePlane, std::string> bilateral_gray640(
    std::span<const std::uint8_t> gray, BilateralFilterEntry filter = bilateral_filter_gray640);

}  // namespace corv
