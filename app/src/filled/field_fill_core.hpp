#pragma once
// The placement core of the next-generation filled engine, complete: the floating-point seed stages,
// then the exact acceptance of the seeds, the fine fill, the geometry stage and the skeleton recovery
// with its exact merge. Returns at most kNextGenMaxStones centres on the 0.0001 mm grid.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/physical_settings.hpp"
#include "filled/skeleton_recovery.hpp"
#include "filled/field_fill_exact.hpp"
#include "filled/field_fill_model.hpp"

namespace corv {

// The merge polls the cancel flag before every this many proposals (the first included).
inline constexpr std::size_t kRecoveryMergePollStride = 128;

// The settings the core always hands the recovery pass.
RecoverySettings nextgen_recovery_settings();

// Merges proposals in order through the frame, mask-pixel and exact pitch tests, until the store holds
// kNextGenMaxStones. Fails with kNextGenCancelled when the flag is found set.
std::expected<void, std::string> merge_recovery_proposals(StoneStore& store, const ExactAcceptance& a,
                                                          std::span<const SeedPoint> proposals,
                                                          const NextGenCancel& cancel);

// The whole core. The failure is kNextGenCancelled, a recovery cancellation sentence, or the seed
// stages' own failure text.
std::expected<PlacementResult, std::string> place_nextgen_v5(const PlacementFields& fields, std::uint64_t W,
                                                             std::uint64_t H, const PhysicalSettings& physical,
                                                             double detail, const NextGenCancel& cancel,
                                                             std::size_t processors);
std::expected<PlacementResult, std::string> place_nextgen_v5(const PlacementFields& fields, std::uint64_t W,
                                                             std::uint64_t H, const PhysicalSettings& physical,
                                                             double detail, const NextGenCancel& cancel);

}  // namespace corv
