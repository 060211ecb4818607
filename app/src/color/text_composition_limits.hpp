#pragma once
// The transport bounds of page-sent metadata (stone lists, lettering records, colour settings):
// depth, node count and text bytes, walked before any stage reads the value, with the caller's
// cancel flag polled on the way. The image colour policy is its first caller; the text-object
// jobs (composition, preservation, preparation) use it from here, since they sit in areas above
// this one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::size_t kTextMetadataMaxDepth = 64;
inline constexpr std::uint64_t kTextMetadataMaxNodes = 2'000'000;
inline constexpr std::uint64_t kTextMetadataMaxBytes = 16'000'000;
inline constexpr std::uint64_t kTextMetadataCancelStride = 1024;
// The text composition's cancel sentence; the walk below ends with it too.
inline constexpr std::string_view kCompositionCancelled = "Native text composition cancelled";

struct TextMetadataCounters {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
};

// Walks `value` depth first, `depth` being its own depth (0 at the top). Every visited value counts
// one node; texts count their bytes and object members the bytes of their names. Fails with
// "Native text composition cancelled" when the node count reaches a multiple of 1024 with the flag
// raised, "Text metadata exceeds native transport limits" at a depth of 65 or more or above
// 2,000,000 nodes, "Text metadata exceeds native byte limit" above 16,000,000 bytes. A compact byte
// array counts as the array of its bytes. Only reads the value.
std::expected<void, std::string> check_text_composition_limits(const nlohmann::json& value, std::size_t depth,
                                                               TextMetadataCounters& counters,
                                                               const CancelFlag& cancel);

// The same walk of an object at `depth` whose members lie apart, given as names and values in the
// order the object would hold them (names ascending).
using TextMetadataMember = std::pair<std::string_view, const nlohmann::json*>;
std::expected<void, std::string> check_text_composition_limits_of_members(std::span<const TextMetadataMember> members,
                                                                          std::size_t depth,
                                                                          TextMetadataCounters& counters,
                                                                          const CancelFlag& cancel);

}  // namespace corv
