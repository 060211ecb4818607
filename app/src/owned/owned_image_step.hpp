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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.hpp"
#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "document/activation_context.hpp"
#include "owned/owned_generation_core.hpp"
#include "owned/owned_image_projection.hpp"
#include "project/generation_apply.hpp"

namespace corv {

// The undefined token of every colour policy request of this step. Its input is the generated
// layout and the stored document, never page data, so it carries no markers of the page's token.
inline constexpr std::string_view kImageColorPolicyToken = "00000000-0000-4000-8000-00000000a108";

// The largest "s70a-" counter a project may hold before a regeneration: every counter of 50,000
// new stones then stays a safe integer for the page.
inline constexpr std::uint64_t kMaxImageIdentityCounter = 9'007'199'254'690'990ULL;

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

// ---------------------------------------------------------------------------------------------
// The colours of the new stones under a retained "Original Image Colors" policy.

// The uploaded source frame, copied before the generation takes its request: RGBA bytes, four a
// pixel, top row first.
struct CapturedSource {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    ByteBuffer rgba;
};

// Applies the project's retained policy to the generated layout (its "stones", "palette" and
// "preservePalette70" are rewritten) when a source was captured and the policy's mode is
// "original"; otherwise leaves the layout as it is. `options` is the job's options value (its
// "width", "height" and "diameter" frame the sampling). The context is only read. Failures: "Native
// image color policy cancelled", the retained policy's, the retained lettering's, "Missing native
// image color palette", the colour policy's, "Missing image records for color policy", "Missing
// native color eligibility", "Invalid native color eligibility", "Color eligibility outside
// generated image", "Invalid retained Original color sampling contract", the sampling's, "Missing
// mapped color layers".
std::expected<void, std::string> assign_image_colors_g162(nlohmann::json& layout, const ActivationContext& context,
                                                          const nlohmann::json& options,
                                                          std::optional<CapturedSource> captured,
                                                          const CancelFlag& cancel);

// ---------------------------------------------------------------------------------------------
// The whole step.

// Where the time of one step goes (filled in only when asked for).
struct ImageStepTimings {
    std::chrono::nanoseconds generation{0};  // the owned generation
    std::chrono::nanoseconds colors{0};      // the colour assignment
    std::chrono::nanoseconds stamping{0};    // checks, identities, lettering merge, document and ordered tree
    std::chrono::nanoseconds projection{0};  // the projection and its spacing report
};

// What tests and the benchmark can replace or observe.
struct ImageStepHooks {
    GenerationGuidSource guid = system_generation_guid;
    ImageStampObserver stamped;
    ImageStepTimings* timings = nullptr;
};

// Regenerates the image stones of the context's retained mixed project from the run's source under
// the owner-policy result ("options", "model", "preserveCurrent181"); the input is taken over. The
// context document must hold "base" with a "stones" array (and a "layers" array when the current
// layers are kept), else "Missing retained image document". Other failures, in check order:
// "Native image regeneration cancelled", the generation's, the colour assignment's, "No supported
// native image stones", "Invalid native image palette", "Native image generation contract failed",
// "Unsafe image identity counter", "Native image generation identity unavailable", "Invalid image
// generation ownership/color", the lettering merge's, "Missing regenerated layers", "Native image
// order encoding", the order tree's, the projection's, "Native image regeneration cancelled".
std::expected<ImageRegenerationResult, std::string> regenerate_owned_image_g160(ImageRegenerationInput input,
                                                                                const GenerationEngines& engines,
                                                                                const ImageStepHooks& hooks = {});

}  // namespace corv
