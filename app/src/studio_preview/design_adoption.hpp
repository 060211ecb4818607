#pragma once
// A design the page generated itself (artwork or Text Studio lettering laid out in the page) made a
// project session. A Text Studio draft with Scatter effects is adopted in two calls: the first
// composes the effects and answers a review of the combined design with the digest of its text,
// the second composes again and registers the text only when that digest still holds, so the
// session holds exactly what the user reviewed.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "document/document_sessions.hpp"
#include "studio/sealed_draft.hpp"

namespace corv {

inline constexpr std::string_view kUnsupportedGeneratedFormat = "The generated design uses an unsupported project format.";
inline constexpr std::string_view kInvalidGuidedProject = "Invalid guided project.";
inline constexpr std::string_view kMissingReviewedArtwork = "Missing reviewed lettering artwork.";
inline constexpr std::string_view kDraftArtworkMismatch = kSealedDraftMismatch;
inline constexpr std::string_view kReviewBeforeCreating =
    "Review the combined lettering and Scatter before creating the project.";
inline constexpr std::string_view kCannotEncodeComposition = "Cannot encode lettering composition.";
inline constexpr std::string_view kMissingCombinedHoles = "Missing combined holes.";
inline constexpr std::string_view kMissingCombinedPalette = "Missing combined palette.";
inline constexpr std::string_view kCombinedDesignChanged = "The combined design changed. Review it again.";
inline constexpr std::string_view kNoCompositionToReview = "No retained Scatter composition to review.";
inline constexpr std::string_view kAdoptWorkerFailed = "The design could not be prepared for editing.";
// The longest lettering artwork a reviewed draft may carry, in bytes.
inline constexpr std::size_t kMaxReviewedArtworkBytes = 16'000'000;

// The review stone entries [x, y, r, colour] of the shown stones among the first min(stones, radii):
// a stone is shown when its "color" is a non-negative integer naming a row that is not hidden. A
// row index past the rows shows the stone with colour null; no row beyond them is read.
nlohmann::json collect_review_stones(const nlohmann::json& stones, const std::vector<double>& radii,
                                     const nlohmann::json& rows);

// The stones that are not objects carrying "layerRR06": the artwork's own.
std::size_t count_base_stones(const nlohmann::json& stones);

// The text of the review (when `review` is set) or of the new session's snapshot at revision 0,
// written before the session is kept.
std::expected<JsonText, std::string> adopt_generated_design_task(std::string document_text, bool review,
                                                                 const std::optional<std::string>& digest,
                                                                 std::string_view owner,
                                                                 DocumentSessionsState& sessions);

}  // namespace corv
