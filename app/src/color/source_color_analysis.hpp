#pragma once
// The source colour analysis: the colours of a masked RGBA source reduced to at most eight Oklab
// clusters (sampled histogram, farthest-point seeding, twelve weighted Lloyd iterations), the mode
// "single" or "auto", and, on request, the rare-detail refinement of the finished analysis.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "color/oklab.hpp"
#include "common/color_options.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kSourceAnalysisAlgorithm = "image-color-core-base70z-v1";
inline constexpr std::string_view kSourceAnalysisCancelled = "Native source-color analysis cancelled";

// What the callers fill. The pixels and the mask are borrowed for the call and only read.
struct SourceAnalysisInput {
    std::uint32_t schema = 1;
    std::string algorithm{kSourceAnalysisAlgorithm};
    std::string math_profile;
    std::span<const std::uint8_t> rgba;
    std::span<const std::uint8_t> mask;
    double white = 0;
    bool ignore_white = false;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t limit = 0;
};

struct SourceCluster {
    std::string source_hex;
    Oklab lab{};
    double weight = 0;
};

// The analysis object and, beside it, the raw cluster list (every centre in seed order, without
// "id"), which only the refinement reads.
struct SourceAnalysisCore {
    nlohmann::json analysis;
    nlohmann::json raw_clusters;
    ColorMathProfile profile = ColorMathProfile::rounded_portable;
};

// The analysis object, refined when detail59 is set and a cluster was found.
std::expected<nlohmann::json, std::string> analyze_source_colors(const SourceAnalysisInput& input,
                                                                 const ColorOptions& options, bool detail59,
                                                                 const CancelFlag& cancel);

// analyze_source_colors over a colour request's own pixels, mask, white handling and budget: R is
// a record built on ColorRequestHead with "mask", "options", "limit" and "detail59" beside it.
template <class R>
std::expected<nlohmann::json, std::string> analyze_request_source_colors(const R& r, const CancelFlag& cancel) {
    SourceAnalysisInput input;
    input.math_profile = r.math_profile;
    input.rgba = r.rgba;
    input.mask = r.mask;
    input.white = r.options.white;
    input.ignore_white = r.options.ignore_white;
    input.width = r.width;
    input.height = r.height;
    input.limit = r.limit;
    return analyze_source_colors(input, r.options, r.detail59, cancel);
}

// The analysis without the refinement.
std::expected<SourceAnalysisCore, std::string> analyze_source_colors_core(const SourceAnalysisInput& input,
                                                                         const CancelFlag& cancel);

// The rare-detail refinement of a finished analysis that holds at least one cluster: the finder is
// asked once with the raw clusters and the clusters without "id", and its answer merged.
std::expected<nlohmann::json, std::string> refine_with_rare_detail(nlohmann::json analysis,
                                                                   const nlohmann::json& raw_clusters,
                                                                   const SourceAnalysisInput& input,
                                                                   const ColorOptions& options,
                                                                   const CancelFlag& cancel);
// The finder's clusters and report put into the analysis (ids recomputed from "sourceHex") and the
// mode decided again. A finder answer without the shape the merge reads is an internal fault.
std::expected<nlohmann::json, std::string> merge_rare_detail(nlohmann::json analysis, const nlohmann::json& found);
// Sets "id" of every cluster object from its "sourceHex".
void add_cluster_ids(nlohmann::json& clusters);

// Whether the value is a JSON number, finite and at most `bound` in magnitude.
bool finite_number_within(const nlohmann::json& v, double bound);

// "Native color internal fault: " and what was wrong.
std::string color_internal_fault(std::string_view what);

// Where a mapped cluster's "mappedHex" text stands among the distinct ones met so far, the text
// added at the end when it is new; an internal fault for a cluster without the text.
std::expected<std::size_t, std::string> mapped_hex_index(const nlohmann::json& cluster,
                                                         std::vector<std::string>& distinct);

// {"lab": [L, a, b], "weight", "sourceHex"} and, when asked, "id"; non-finite numbers as null.
nlohmann::json write_cluster_json(const SourceCluster& cluster, bool with_id);
// "src-" and the sourceHex text without its first character.
std::string source_cluster_id(std::string_view source_hex);
// "auto" when at least two kept centres, some pair more than 0.09 apart and a chromatic fraction of
// at least 0.05; "single" otherwise.
std::string choose_analysis_mode(std::span<const Oklab> kept, double chromatic_fraction);

// The sampling step of a source of n pixels: ceil(sqrt(n / 24000)), at least 1.
std::uint64_t source_sampling_step(std::uint64_t pixels);

}  // namespace corv
