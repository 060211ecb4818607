#pragma once
// Internal to the Smart Repair source: the labelling of whole blocks by the estimate alone, done
// by the kernel the processor allows; tests run every kernel against the exact labels.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "color/oklab.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv::repair_label_kernels {

// Eight pixels from staged channels, eight through gathers, sixteen in 64-byte registers.
enum class Kernel { staged, gathered, wide };

// Whether this processor can run the kernel (staged always can).
bool supported(Kernel kernel) noexcept;

// label_repair_source_pixels with every block labelled by the given kernel, the way blocks are
// once the colour cache is full; the labels are the same. The kernel must be supported.
std::expected<std::vector<std::uint8_t>, std::string> label_by_estimate_with(Kernel kernel,
                                                                             std::span<const std::uint8_t> mask,
                                                                             std::span<const std::uint8_t> pixels,
                                                                             const std::vector<Oklab>& groups,
                                                                             const SmartRepairSettings& settings);

}  // namespace corv::repair_label_kernels
