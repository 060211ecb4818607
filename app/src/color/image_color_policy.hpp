#pragma once
// The image colour policy: which stones of a design may be recoloured automatically under the
// whole-design colour cap, and the palette and stones rebuilt from sampled or restored colours.
// Colours of hidden layers, lettering, hand-set, protected and user-changed stones, manual source
// clusters, excluded colours and prepared lettering are reserved and survive. Colours are opaque
// ASCII texts compared byte for byte (after lower-casing A-Z where the operation says so); no
// colour distance is measured and no stone moves.
//
// Operations on the contract "color-policy-g136-v1": "prepare" (the free stones and the colours
// left for them), "finish" (new colours for the free stones), "single" (one colour for every image
// stone). Pure: the page's command, the owned colour jobs and the image colour assignment call it
// with a request of the same form.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "color/text_core_request.hpp"
#include "common/exclusive_jobs.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kColorPolicyAlgorithm = "color-policy-g136-v1";
inline constexpr std::size_t kColorPolicyMaxStones = 50'000;
inline constexpr std::size_t kColorPolicyMaxLayers = 256;
inline constexpr std::size_t kColorPolicyMaxClusters = 256;
inline constexpr std::size_t kColorPolicyMaxPrepared = 128;
inline constexpr std::size_t kColorPolicyMaxColorBytes = 128;
inline constexpr std::uint64_t kColorPolicyMaxCap = 256;

// The request record: the text cores' five members (a repeated member keeps its last value); its
// input is owned: "finish" and "single" rewrite a copy.
struct ColorPolicyRequest : TextCoreRequest {};

// Members of the input that an in-process caller lends instead of copying them in (the stones of a
// document it holds, unchanged while the policy runs): each is read where it lies as the member of
// that name, which the input, an object, does not hold; the input walk counts them where the input
// would hold them. "finish" and "single" copy a lent `list` into the input before they rewrite it.
using LentPolicyMembers = std::vector<std::pair<std::string, const nlohmann::json*>>;

std::expected<ColorPolicyRequest, std::string> read_color_policy_request(const nlohmann::json& v,
                                                                         RepeatCursor at = {});

// The page command's job sentences: one policy action at a time, listed under the page's job id.
inline constexpr ExclusiveJobTexts kColorPolicyJobTexts{
    .identity = "Unsupported color policy job identity",
    .busy = "A native color policy action is still finishing",
    .lock = kTextCompositionJobsUnavailable,
    .cancelled = "Cancelled color policy result discarded",
    .failure = "Native color policy task failed",
};

// The reply {schema 1, algorithm, operation, out} or the failure sentence. The flag is only read.
std::expected<nlohmann::json, std::string> apply_color_policy_g136(ColorPolicyRequest request,
                                                                   const CancelFlag& cancel);

// The same on the caller's request, without copying its input: "prepare" leaves request.input as it
// was; "finish" and "single" rewrite its list and move it into the reply.
std::expected<nlohmann::json, std::string> apply_color_policy_in_place(ColorPolicyRequest& request,
                                                                       const CancelFlag& cancel,
                                                                       LentPolicyMembers lent = {});

// The key under which a stone's `sourceColorId` and a cluster's `id` are compared: "undefined" for
// an absent value or the undefined marker of `token`, the compact JSON text of a scalar (so 3 and
// "3" differ); an array or object fails with "Unsupported source color identity".
std::expected<std::string, std::string> source_color_identity(const nlohmann::json* value, std::string_view token);

}  // namespace corv
