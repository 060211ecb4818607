/*
 * Gives each stone of a layout its colour from a finished source colour assignment and rebuilds
 * the layout's palette to match. configure_source_colors runs the pipeline and hands its
 * assignment to attribute_prepared_colors, which returns early for a single-coloured source or an
 * assignment without mapped clusters. Otherwise each stone gets a placement vote and a detail
 * vote, and collect_mapped_ids turns both into one index into mapped_clusters. Votes, ids and
 * stones are matched by position alone, so their order must not change between steps. Failures
 * come back as text in the unexpected value.
 */
#include "color/configured_color.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "color/stone_attribution.hpp"
#include "color/source_color_analysis.hpp"
#include "color/rare_color_detail.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

json single_color_palette(const SharedJson& settings) {
    return json::array({settings ? member_or_null(*settings, "singleColor") : json(nullptr)});
}

std::int64_t clamp_floor(double v, std::int64_t low, std::int64_t high) {
    if (std::isnan(v)) return low;
    return static_cast<std::int64_t>(std::clamp(std::floor(v), static_cast<double>(low), static_cast<double>(high)));
}

}  // namespace

// Samples nine pixels, the stone's own and eight lying r pixels away in each direction, and counts
// their labels.
std::expected<std::uint64_t, std::string> vote_stone_cluster(const SourceColorAssignment& a,
                                                             std::span<const std::uint8_t> labels, std::uint64_t n,
                                                             double x, double y) {
    // The votes array has slots 0 to 32, so this bound keeps the search over 1 to n inside it.
    if (n > 32) return std::unexpected(color_internal_fault("more than 32 labelling clusters"));
    // At least 1, so that the upper clamp limits w - 1 and h - 1 never fall below 0.
    const auto w = static_cast<std::int64_t>(std::max<std::uint64_t>(a.request.width, 1));
    const auto h = static_cast<std::int64_t>(std::max<std::uint64_t>(a.request.height, 1));
    const double fw = a.request.options.width;
    const double fh = a.request.options.height;
    if (labels.size() < static_cast<std::size_t>(w * h))
        return std::unexpected(color_internal_fault("label raster smaller than the source"));
    const std::int64_t cx = clamp_floor(x * static_cast<double>(w) / fw, 0, w - 1);
    const std::int64_t cy = clamp_floor(y * static_cast<double>(h) / fh, 0, h - 1);
    // The sampling distance is 15% of the diameter in source pixels, on the axis with fewer pixels
    // per mm, rounded to nearest. At 10 pixels per mm a diameter of 2 gives 3 + 0.5, floored to 3.
    const double reach = std::floor(std::min(static_cast<double>(w) / fw, static_cast<double>(h) / fh) *
                                        a.request.options.diameter * 0.15 +
                                    0.5);
    // A NaN reach, as from a zero frame and a zero diameter, makes all nine samples read the
    // centre pixel.
    const std::int64_t r = std::isnan(reach) ? 0 : static_cast<std::int64_t>(std::clamp(reach, 1.0, 4.0));
    std::array<std::uint64_t, 33> votes{};
    bool any = false;
    for (const std::int64_t dy : {-r, std::int64_t{0}, r}) {
        for (const std::int64_t dx : {-r, std::int64_t{0}, r}) {
            // At a border the clamp reads edge pixels again, so they gain weight: with cx = 0 and
            // r = 2, both dx = -2 and dx = 0 read column 0.
            const std::int64_t sx = std::clamp<std::int64_t>(cx + dx, 0, w - 1);
            const std::int64_t sy = std::clamp<std::int64_t>(cy + dy, 0, h - 1);
            const std::uint8_t l = labels[static_cast<std::size_t>(sy * w + sx)];
            if (l == 0) continue;
            if (l > 32) return std::unexpected(color_internal_fault("label above 32 in a raster"));
            // The centre counts twice, so two neighbours of another label only tie with it and
            // three beat it.
            votes[l] += (dx == 0 && dy == 0) ? 2 : 1;
            any = true;
        }
    }
    // Tested after the sampling, so a label above 32 is reported even when there is just one
    // cluster.
    if (n <= 1 || !any) return 0;
    std::uint64_t best = 1;
    // The strict comparison gives a tie to the lowest label: 4 votes each for labels 2 and 5
    // return index 1.
    for (std::uint64_t l = 2; l <= n; ++l)
        if (votes[l] > votes[best]) best = l;
    // Labels between n + 1 and 32 are counted but not searched. If they got all the votes, best is
    // still 1 with no votes, and the result is 0.
    return votes[best] == 0 ? 0 : best - 1;
}

std::expected<std::vector<std::uint64_t>, std::string> vote_stone_clusters(const json& stones,
                                                                           const SourceColorAssignment& a) {
    std::vector<std::uint64_t> out;
    for (const json& s : stones) {
        auto v = vote_stone_cluster(a, a.source_labels, a.cluster_count, s["x"].get<double>(), s["y"].get<double>());
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
    }
    return out;
}

// Adds one entry for every stone, null included, so that entry i belongs to stone i.
std::vector<json> vote_stone_details(const json& stones, const SourceColorAssignment& a) {
    std::vector<json> out;
    const double fw = a.request.options.width;
    const double fh = a.request.options.height;
    const double radius = (a.request.options.diameter + a.request.options.hole_extra) / 2;
    for (const json& s : stones) {
        if (!a.detail_map) {
            out.push_back(nullptr);
            continue;
        }
        const auto w = static_cast<double>(a.detail_width);
        const auto h = static_cast<double>(a.detail_height);
        // The position stays fractional for the footprint test; the floored copies only pick the
        // cell.
        const double px = w * (s["x"].get<double>() / fw);
        const double py = s["y"].get<double>() / fh * h;
        const double fx = std::floor(px);
        const double fy = std::floor(py);
        // Written as a negated conjunction so that NaN is rejected as well; this must come before
        // the casts to size_t.
        if (!(fx >= 0 && fy >= 0 && fx < w && fy < h)) {
            out.push_back(nullptr);
            continue;
        }
        const std::size_t cell = static_cast<std::size_t>(fy) * a.detail_width + static_cast<std::size_t>(fx);
        const std::uint8_t label = cell < a.detail_map->size() ? (*a.detail_map)[cell] : 0;
        // The label under the centre is not enough: footprint_fits_label must accept the hole's
        // radius around it too. Label 3 is then stored as cluster index 2.
        if (label != 0 && footprint_fits_label(*a.detail_map, a.detail_width, a.detail_height, px, py, radius, fw, fh, label))
            out.push_back(label - 1);
        else
            out.push_back(nullptr);
    }
    return out;
}

// Lends the assignment's own pixels, mask and settings; the spans view buffers in a, which
// outlives the call.
std::expected<json, std::string> attribute_prepared_colors(const SourceColorAssignment& a, json result,
                                                           const CancelFlag& cancel) {
    return attribute_prepared_colors(a, AttributionSource{a.request.rgba, a.request.mask, a.request.settings, a.single},
                                     std::move(result), cancel);
}

std::expected<json, std::string> attribute_prepared_colors(const SourceColorAssignment& a, const AttributionSource& src,
                                                           json result, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kCombinedColorCancelled);
    if (!result.is_object() || !result.contains("stones") || !result["stones"].is_array()) return fail("Missing stone array");
    // This refers into result, so every read through it must come before result["stones"] is
    // replaced.
    const json& stones = result["stones"];
    if (auto checked = check_source_color_stones(stones); !checked) return std::unexpected(std::move(checked.error()));

    // Every stone takes index 0 of a one-entry palette, and the votes and region labels are null
    // because no voting takes place.
    if (src.single) {
        for (json& s : result["stones"]) s["color"] = 0;
        result["palette"] = single_color_palette(src.settings);
        return json{{"result", std::move(result)}, {"placementVotes", nullptr}, {"colorVotes", nullptr}, {"regionLabels", nullptr}};
    }
    json analysis = a.analysis;
    json region_labels = json::array();
    region_labels.get_ref<json::array_t&>().reserve(a.output_labels.size());
    for (const std::uint8_t l : a.output_labels) region_labels.push_back(l);

    if (a.mapped_clusters.empty()) {
        // Counted before the next line empties the array that stones refers to. The votes still
        // have one zero per incoming stone: three stones give [0, 0, 0].
        const std::size_t count = stones.size();
        result["stones"] = json::array();
        result["palette"] = single_color_palette(src.settings);
        analysis["clusters"] = json::array();
        result["colorAnalysis"] = std::move(analysis);
        const json zeros(json::array_t(count, json(0)));
        return json{{"result", std::move(result)}, {"placementVotes", zeros}, {"colorVotes", zeros},
                    {"regionLabels", std::move(region_labels)}};
    }

    // These votes stand unless the attribution below runs and replaces them all.
    std::vector<json> detail_votes = vote_stone_details(stones, a);
    auto placement = vote_stone_clusters(stones, a);
    if (!placement) return std::unexpected(std::move(placement.error()));
    const bool detail_on = a.detail_map.has_value();
    if (detail_on && a.request.attribution_method) {
        AttributionRequest rq;
        rq.math_profile = a.request.math_profile;
        rq.method = *a.request.attribution_method;
        // Pixels and mask come from src but width and height from the assignment's request, so
        // both must describe the same source.
        rq.rgba = src.rgba;
        rq.mask = src.mask;
        rq.width = a.request.width;
        rq.height = a.request.height;
        for (const json& m : a.mapped_clusters) rq.palette.push_back(m);
        for (const json& s : stones) rq.points.emplace_back(s["x"].get<double>(), s["y"].get<double>());
        rq.frame_width = a.request.options.width;
        rq.frame_height = a.request.options.height;
        rq.diameter = a.request.options.diameter;
        rq.hole_extra = a.request.options.hole_extra;
        rq.gap = a.request.gap;
        rq.detail = member_or_null(a.analysis, "detail59");
        auto attributed = attribute_source_colors59c(rq, cancel);
        if (!attributed) return std::unexpected(std::move(attributed.error()));
        const json& at = member_or_null(*attributed, "atResults");
        if (!at.is_array()) return std::unexpected(color_internal_fault("atResults is not an array"));
        // A shorter or longer answer would drop stones or leave some uncoloured while reporting success.
        if (at.size() != stones.size()) return std::unexpected(color_internal_fault("atResults length differs from the stones"));
        detail_votes.assign(at.begin(), at.end());
        analysis["attribution59c"] = member_or_null(*attributed, "metrics");
    }
    const std::vector<std::uint64_t> final_ids = collect_mapped_ids(detail_votes, *placement, detail_on);

    std::vector<std::string> distinct;
    std::vector<std::size_t> hex_of_cluster;
    // Maps each cluster to its slot in distinct, which starts empty and grows during this loop;
    // used can therefore be sized only afterwards.
    for (const json& m : a.mapped_clusters) {
        const auto index = mapped_hex_index(m, distinct);
        if (!index) return std::unexpected(std::move(index.error()));
        hex_of_cluster.push_back(*index);
    }
    std::vector<std::uint8_t> used(distinct.size(), 0);
    for (const std::uint64_t id : final_ids) {
        // Also keeps the mapped_clusters lookup in the stone loop below within range.
        if (id >= a.mapped_clusters.size()) return std::unexpected(color_internal_fault("cluster index beyond the mapped clusters"));
        used[hex_of_cluster[id]] = 1;
    }
    const std::vector<std::string> palette = collect_used_mapped_hexes(distinct, used);

    json new_stones = json::array();
    const std::size_t count = std::min(stones.size(), final_ids.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (is_cancelled(cancel)) return fail(kCombinedColorCancelled);
        json stone = stones[i];
        const json& cluster = a.mapped_clusters[final_ids[i]];
        const std::string& hex = cluster["mappedHex"].get_ref<const std::string&>();
        // The colour is a position in the palette of used hexes, not a cluster index. Clusters
        // sharing a hex give their stones the same colour, while sourceColorId still tells them
        // apart.
        stone["color"] = static_cast<std::uint64_t>(std::find(palette.begin(), palette.end(), hex) - palette.begin());
        stone["sourceColorId"] = member_or_null(cluster, "id");
        new_stones.push_back(std::move(stone));
    }
    analysis["mappedClusters59c"] = a.mapped_clusters;
    analysis["clusters"] = a.mapped_clusters;
    result["stones"] = std::move(new_stones);
    // With no used hex, the palette falls back to the single-colour entry and so is never empty.
    result["palette"] = palette.empty() ? single_color_palette(src.settings) : json(palette);
    result["colorAnalysis"] = std::move(analysis);
    json color_votes = json::array();
    // These are cluster indices, unlike the palette positions written to the stones.
    for (const std::uint64_t id : final_ids) color_votes.push_back(id);
    json placement_votes = json::array();
    for (const std::uint64_t id : *placement) placement_votes.push_back(id);
    return json{{"result", std::move(result)}, {"placementVotes", std::move(placement_votes)},
                {"colorVotes", std::move(color_votes)}, {"regionLabels", std::move(region_labels)}};
}

std::expected<json, std::string> configure_source_colors(ColorAnalysisRequest request, const CancelFlag& cancel) {
    auto assignment = run_combined_color_pipeline(std::move(request), cancel);
    if (!assignment) return std::unexpected(std::move(assignment.error()));
    // The layout is copied out before the request's result is swapped for an empty stub. A request
    // without a result yields null here, which the attribution rejects as a missing stone array.
    json layout = assignment->request.result ? *assignment->request.result : json();
    assignment->request.result = std::make_shared<const json>(json{{"stones", json::array()}});
    return attribute_prepared_colors(*assignment, std::move(layout), cancel);
}

}  // namespace corv
