#pragma once
// The transport bounds of page-sent metadata (stone lists, lettering records, colour settings):
// depth, node count and text bytes, walked before any stage reads the value, with the caller's
// cancel flag polled on the way. The image colour policy is its first caller; the text-object
// jobs (composition, preservation, preparation) use it from here, since they sit in areas above
// this one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
// Lettering added to a design, by the text composition or by the manual workflow, that would take
// the design past kProjectColorCount colours or past its stone limit.
inline constexpr std::string_view kCompositionEightColors =
    "Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused layers "
    "first.";
inline constexpr std::string_view kCompositionStoneLimit =
    "Combined artwork and text exceed the supported stone limit. Nothing changed.";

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

// A step of a route into the walked value: the member of that name of an object, or (with `each`)
// every element of an array.
struct TextMetadataStep {
    std::string_view member;
    bool each = false;
};

// Called on each value at the end of the route once the walk has counted it and all below it, with
// the element positions the route's `each` steps took to reach it; the walk goes on after it returns.
// The value is the caller's to read or to take away (the walk does not come back to it).
using TextMetadataReached = std::function<void(nlohmann::json& value, std::span<const std::size_t> elements)>;

// The walk of check_text_composition_limits (the same counts, polls and failures, in the same order),
// from the top of `value` (depth 0), handing the values at the end of `route` to `reached` as it
// passes them. A caller that works on each of those values does so while the walk has just brought
// it into the cache, instead of in a second pass over a value too large to stay there. A value off
// the route, or not the object or array its step needs, is walked as usual. Stops at the first
// failure.
std::expected<void, std::string> check_text_composition_limits_along(nlohmann::json& value,
                                                                     std::span<const TextMetadataStep> route,
                                                                     const TextMetadataReached& reached,
                                                                     TextMetadataCounters& counters,
                                                                     const CancelFlag& cancel);

}  // namespace corv
