#pragma once
// One studio preview: the design brought into the unified form, the page's one change applied to
// copies of it, and the outcome checked as a whole (colour rows, colour budget, stone sizes, the
// design area and the exact cutting clearance of every hole). A complete but unsafe outcome is no
// failure: it comes back without a document and with the problem in the preview.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "lettering/lettering_placement.hpp"
#include "studio/studio_records.hpp"
#include "studio_preview/layer_generation.hpp"
#include "studio_preview/preview_reply.hpp"
#include "studio_preview/studio_envelope.hpp"

namespace corv {

inline constexpr std::string_view kStudioColorLimit =
    "This composition exceeds the project's color limit. Choose fewer colors.";
inline constexpr std::string_view kTooManyColorRows = "This design has too many independent color rows.";
inline constexpr std::string_view kInvalidCuttingGeometry = "Invalid combined cutting geometry.";
inline constexpr std::string_view kCannotRetainLayerRecipes = "Cannot retain layer recipes.";
inline constexpr std::size_t kMaxStudioColorRows = 48;
// How far a hole may reach past the design area's edge and still count as inside, in mm.
inline constexpr double kFrameContainmentTolerance = 1e-8;

// The clearance inspection a preview ran on its candidate: the settings it ran under (the design's
// effective options) and its report.
struct PreviewInspection {
    nlohmann::json options;
    nlohmann::json report;
};

// The candidate document (null when the outcome cannot be applied) and what the page draws.
struct StudioPreviewOutcome {
    nlohmann::json document;
    StudioPreview preview;
    // Set when the candidate passed the inspection; its members are the document's own.
    std::shared_ptr<const PreviewInspection> inspection = nullptr;
};

// Where the time of one preview went, for the benchmark; every member in milliseconds.
struct StudioPreviewTimings {
    double preparation = 0;  // the unified form, the gates and the working copies
    double intent = 0;       // the change itself, its generating stage included
    double stage = 0;        // the generating stage alone (Scatter, lettering or Text Studio)
    double checks = 0;       // colour rows and budget, resolution, containment, hole sizes
    double inspection = 0;   // the exact clearance check
    double writing = 0;      // the preview and the candidate document
};

// The view is taken by value so that a caller who no longer needs its document can hand it over
// without a copy. `timings`, when given, receives the split of the time spent.
std::expected<StudioPreviewOutcome, std::string> compute_studio_preview(StudioSessionView view,
                                                                        const StudioIntent& intent,
                                                                        std::optional<std::array<double, 2>> expansion,
                                                                        LetteringCache& cache,
                                                                        const StudioPreviewEngines& engines,
                                                                        const CancelFlag& cancel,
                                                                        StudioPreviewTimings* timings = nullptr);

}  // namespace corv
