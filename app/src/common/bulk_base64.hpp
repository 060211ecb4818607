#pragma once
// Internal to the base64 decoder: lets tests run each bulk kernel against the scalar decoder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corv::base64_kernels {

enum class Kernel { scalar, ssse3, avx2 };

// Whether this processor can run the kernel (scalar always can).
bool supported(Kernel kernel) noexcept;

// decode_base64_strict_into and check_base64_strict with the bulk of the text handled by the
// given kernel instead of the one picked for this processor. The kernel must be supported.
std::expected<std::size_t, std::string> decode_into_with(Kernel kernel, std::string_view text, std::uint8_t* out);
std::expected<std::size_t, std::string> check_with(Kernel kernel, std::string_view text);

}  // namespace corv::base64_kernels
