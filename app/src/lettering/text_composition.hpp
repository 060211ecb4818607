#pragma once
// Text composition: prepared lettering rows merged with the other stones of a design and its
// palette ("assemble"), and the whole-design colour budget of a design ("budget"), under the
// contract "text-composition-g135-v1". Pure: the page's command, the image merge of retained
// lettering, the owned glyph merge and the owned text edits all call it with a request of the same
// form and keep nothing between calls.
//
// Colours are compared by key: an ASCII text of at most 128 bytes with A-Z folded to a-z. Page
// values may hold the undefined marker of the request's token; only where a member is asked
// whether it is set does a marker count as unset.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "color/text_core_request.hpp"
#include "common/exclusive_jobs.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kTextCompositionAlgorithm = "text-composition-g135-v1";
inline constexpr std::size_t kCompositionMaxStones = 50'000;
inline constexpr std::size_t kCompositionMaxLayers = 256;
inline constexpr std::size_t kCompositionMaxRows = 128;
inline constexpr std::size_t kCompositionMaxColorBytes = 128;
inline constexpr std::uint64_t kCompositionMaxCap = 256;

inline constexpr std::string_view kCompositionColorFailure = "Unsupported text composition color";

// The page command's job sentences: one composition action at a time, listed under the page's id.
// A poisoned job table is worded as the composition jobs, for preservation as well.
inline constexpr ExclusiveJobTexts kTextCompositionJobTexts{
    .identity = "Unsupported text composition job identity",
    .busy = "A native text composition action is still finishing",
    .lock = kTextCompositionJobsUnavailable,
    .cancelled = "Cancelled text composition result discarded",
    .failure = "Native text composition task failed",
};

// The request; its operation is "assemble" or "budget".
struct CompositionRequest : TextCoreRequest {};

std::expected<CompositionRequest, std::string> read_composition_request(const nlohmann::json& v, RepeatCursor at = {});

// The reply {schema 1, algorithm, operation, out} or the failure sentence. The flag is only read:
// at the start, every 1024th value of the limits walk, before each prepared stone and each budget
// point, and once more at the end, where a raised flag discards a finished result.
std::expected<nlohmann::json, std::string> run_text_composition(CompositionRequest request, const CancelFlag& cancel);

// The colour key of a value: a text of at most 128 bytes, all ASCII, with A-Z folded to a-z; nothing
// for any other value (nullptr: absent).
std::optional<std::string> fold_color_key(const nlohmann::json* value);

// The colour key of `value` (nullptr: absent), or "Unsupported text composition color".
std::expected<std::string, std::string> read_composition_color(const nlohmann::json* value);

// One key per layer in order; a layer that is not an object or has no `color` reads as null (and
// so fails).
std::expected<std::vector<std::string>, std::string> collect_composition_colors(const nlohmann::json& layers);

// The array under `member` of the object `value` when it holds at most `max` entries, else
// "Unsupported text composition " + member.
std::expected<const nlohmann::json*, std::string> read_composition_array(const nlohmann::json& value,
                                                                         std::string_view member, std::size_t max);

std::expected<void, std::string> check_composition_cancel(const CancelFlag& cancel);

// The "budget" operation: a copy of the input's `out`, or the first refusal.
std::expected<nlohmann::json, std::string> check_text_color_budget(const nlohmann::json& input,
                                                                   const CancelFlag& cancel);

}  // namespace corv
