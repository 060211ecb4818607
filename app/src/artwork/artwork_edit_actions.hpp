#pragma once
// The project edits that work on the artwork of a plain image project: fitting the artwork to the
// design area ("frame_artwork"), changing one artwork setting ("artwork_setting") or several at once
// ("artwork_settings") and clearing
// an untouched generated layout so that it can be laid out again ("prepare_artwork"). Each reads a
// session without changing it and returns the replacement the edit command commits; the edit
// command holds the sessions lock for the whole call.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "artwork/artwork_settings.hpp"
#include "common/job_registry.hpp"
#include "common/order_tree.hpp"

namespace corv {

struct DocumentSession;

inline constexpr std::size_t kMaxEmbeddedImageDataBytes = 16'000'000;

// What an artwork edit replaces: the whole body (here the document root, with its new order tree)
// or the body's "stones" (an empty array).
enum class ArtworkEditTarget : std::uint8_t { body, stones };

struct ArtworkEditOutcome {
    ArtworkEditTarget target = ArtworkEditTarget::body;
    std::shared_ptr<nlohmann::json> value;  // the new root (body) or the new stones array
    OrderNodePtr order;                     // the order of that value
};

// Fits the imported artwork (reset false: into its transparent border; reset true: back to the
// whole image) by writing cropL, cropR, cropT, cropB, scale, offsetX and offsetY into "options".
// Decodes the stored image again, so it runs on a blocking worker.
std::expected<ArtworkEditOutcome, std::string> frame_artwork_g138(const DocumentSession& session, bool reset,
                                                                  const CancelFlag& cancel);

// Applies one artwork setting intent to the body's options (over the default project options) or to
// the source's colour settings, and checks the resulting document.
std::expected<ArtworkEditOutcome, std::string> apply_artwork_setting_g138(const DocumentSession& session,
                                                                          const ArtworkSettingIntent& intent,
                                                                          const CancelFlag& cancel);

// The most intents one change of several settings may carry (a framing proposal sets eight).
inline constexpr std::size_t kMaxArtworkSettingsPerChange = 32;

// Several settings the person changed at once (a framing proposal's crop, scale, rotation and
// offsets) as one change, so that one Undo takes all of them back: the intents apply in order, each
// to the options the ones before it left, as the same number of single setting edits would; the
// first refusal refuses the whole change. More than kMaxArtworkSettingsPerChange intents:
// "Too many artwork settings in one change".
std::expected<ArtworkEditOutcome, std::string> apply_artwork_settings(const DocumentSession& session,
                                                                      std::span<const ArtworkSettingIntent> intents,
                                                                      const CancelFlag& cancel);

// Empties "stones" when every stone is still exactly as the layout engine generated it.
std::expected<ArtworkEditOutcome, std::string> prepare_artwork_g138(const DocumentSession& session,
                                                                    const CancelFlag& cancel);

}  // namespace corv
