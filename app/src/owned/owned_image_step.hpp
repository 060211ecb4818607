#pragma once
// The generate step of the owned image job: it regenerates the image stones of a retained mixed
// project from the uploaded source while the project's lettering stays. The generation runs, the
// project's "Original Image Colors" policy is applied again to the new stones (sampling the source
// under every stone the policy leaves free), the generator's contract is checked, every new stone
// gets a stable identity, the image owner, its home position and the generation's identity, the
// lettering is merged back, and the result is written into copies of the document and its ordered
// tree. Everything runs on the job's worker thread on copies; no lock is held and nothing shared
// changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"

namespace corv {

// The undefined token of every colour policy request of this step. Its input is the generated
// layout and the stored document, never page data, so it carries no markers of the page's token.
inline constexpr std::string_view kImageColorPolicyToken = "00000000-0000-4000-8000-00000000a108";

// The largest "s70a-" counter a project may hold before a regeneration: every counter of 50,000
// new stones then stays a safe integer for the page.
inline constexpr std::uint64_t kMaxImageIdentityCounter = 9'007'199'254'690'990ULL;

inline constexpr std::string_view kImageRegenerationCancelled = "Native image regeneration cancelled";

// The "out" member of the colour policy engine's reply to `operation` on `input` (null when the
// reply has none), or the engine's sentence unchanged. The flag is only read.
std::expected<nlohmann::json, std::string> run_image_color_policy_step(const CancelFlag& cancel,
                                                                       std::string_view operation,
                                                                       nlohmann::json input);

// The path of the image owner's record in the mixed-size model.
inline constexpr std::array<std::string_view, 3> kMixedImagePath = {"mixed", "objects", "image"};

// The keys as a path the order tree takes.
std::vector<std::string> clone_order_path(std::span<const std::string_view> keys);

// Whether the path is exactly "mixed", "objects", "image".
bool is_mixed_image_path(std::span<const std::string> path);

// The largest counter of an "s70a-<digits>" identity among the stones (0 when none), or "Unsafe
// image identity counter" for a digit run beyond 64 bits or a counter above the limit.
std::expected<std::uint64_t, std::string> largest_image_identity_counter(const nlohmann::json& stones);

// Called with each stone's position after its flag check and before it is stamped.
using ImageStampObserver = std::function<void(std::size_t)>;

// Copies of the generated stones, in order, each with "id70a" ("s70a-" and the next counter after
// `counter`), "owner70a" "image", "homeX"/"homeY" (its "x"/"y", null when missing), "generationId"
// and "anchorId" (the identity, ":" and its position). Before each stone the flag is checked
// ("Native image regeneration cancelled"); a stone with a non-empty text "text65", or whose "color"
// is not a JSON integer at or above zero below `palette_size`, fails with "Invalid image generation
// ownership/color".
std::expected<nlohmann::json, std::string> stamp_image_stones(const nlohmann::json& stones, std::size_t palette_size,
                                                              std::uint64_t counter, std::string_view generation_id,
                                                              const CancelFlag& cancel,
                                                              const ImageStampObserver& observer = {});

}  // namespace corv
