/*
 * Reduces the visible pixels of a source to a few weighted Oklab clusters and decides between one
 * colour and several. The core samples pixels on a grid into colour bins, seeds centres from the
 * bins, moves them with weighted averaging, and writes both the kept clusters and the raw list of
 * every centre. When detail is asked for and a cluster exists, the refinement hands both lists to
 * the rare-detail finder, and the merge replaces the clusters, rebuilds their ids and decides the
 * mode again. Nothing is shared between calls; cancellation and failures come back as error text.
 */
#include "color/source_color_analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "color/rare_color_detail.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::uint64_t kMaxSide = 10'000;
constexpr std::uint64_t kMaxPixels = 4'000'000;
// Target for the number of sampled pixels, not a hard cap, since the step is rounded up to a whole
// number of pixels.
constexpr double kSampleBudget = 24000.0;
// Oklab distance, not squared: the seeding compares it with the root of best_d2.
constexpr double kSeedSeparation = 0.075;
constexpr int kLloydIterations = 12;
constexpr double kKeptWeight = 0.02;
constexpr double kChromaticChroma = 0.035;

std::unexpected<std::string> analysis_cancelled() { return std::unexpected(std::string(kSourceAnalysisCancelled)); }

// Running sums of 8-bit channel values; dividing by count gives the mean colour of the bin, which
// is finer than the bin's own 16-level grid.
struct ColorBin {
    double sum_r = 0;
    double sum_g = 0;
    double sum_b = 0;
    std::uint64_t count = 0;
};

// One non-empty bin after conversion. The bin number is kept only to break ties when sorting.
struct BinSample {
    std::uint64_t count = 0;
    std::uint64_t bin = 0;
    Oklab lab{};
};

// Expects n to be width times height, already checked for overflow. The size checks here are what
// allow the sampling loop to index rgba and mask without further tests.
bool contract_holds(const SourceAnalysisInput& in, std::uint64_t n) {
    if (in.schema != 1 || in.algorithm != kSourceAnalysisAlgorithm) return false;
    if (in.height > kMaxSide || in.width > kMaxSide || n < 1 || n > kMaxPixels) return false;
    if (in.rgba.size() != 4 * n || in.mask.size() != n) return false;
    for (const std::uint8_t m : in.mask)
        if (m > 1) return false;
    if (in.limit < 1 || in.limit > 8) return false;
    // Negative zero compares equal to zero and passes.
    if (!std::isfinite(in.white) || in.white < 0 || in.white > 256) return false;
    return true;
}

}  // namespace

// For 1000 x 1000 pixels, 1,000,000 / 24000 is about 41.7, its root about 6.45, so the step is 7.
// Sampling then starts at 3 and takes 143 columns and 143 rows, 20,449 samples.
std::uint64_t source_sampling_step(std::uint64_t pixels) {
    const double step = std::ceil(std::sqrt(static_cast<double>(pixels) / kSampleBudget));
    // Clamped before the conversion; n is at most 4,000,000 here, so the clamp never bites.
    return static_cast<std::uint64_t>(std::clamp(step, 1.0, 1e9));
}

// The empty case is handled apart because substr(1) on an empty view would throw.
std::string source_cluster_id(std::string_view source_hex) {
    return "src-" + std::string(source_hex.empty() ? source_hex : source_hex.substr(1));
}

json write_cluster_json(const SourceCluster& cluster, bool with_id) {
    json out = json::object();
    out["lab"] = json::array({finite_or_null(cluster.lab.L), finite_or_null(cluster.lab.a), finite_or_null(cluster.lab.b)});
    out["weight"] = finite_or_null(cluster.weight);
    out["sourceHex"] = cluster.source_hex;
    if (with_id) out["id"] = source_cluster_id(cluster.source_hex);
    return out;
}

// Both conditions are needed: a dark and a light grey lie far apart but have no chromatic share,
// so they stay "single". The search stops at the first far pair.
std::string choose_analysis_mode(std::span<const Oklab> kept, double chromatic_fraction) {
    if (kept.size() < 2) return "single";
    bool far_pair = false;
    for (std::size_t i = 0; i < kept.size() && !far_pair; ++i)
        for (std::size_t j = i + 1; j < kept.size(); ++j)
            if (oklab_distance(kept[i], kept[j]) > 0.09) {
                far_pair = true;
                break;
            }
    return far_pair && chromatic_fraction >= 0.05 ? "auto" : "single";
}

std::expected<SourceAnalysisCore, std::string> analyze_source_colors_core(const SourceAnalysisInput& in,
                                                                         const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return analysis_cancelled();
    std::uint64_t n = 0;
    // The product is checked before the contract, because a wrapped n could otherwise match the
    // buffer sizes.
    if (__builtin_mul_overflow(in.width, in.height, &n)) return std::unexpected(std::string("Source-color dimensions overflow"));
    if (!contract_holds(in, n)) return std::unexpected(std::string("Unsupported native source-color contract"));
    auto profile = parse_color_math_profile(in.math_profile);
    if (!profile) return std::unexpected(std::string("Unsupported source-color math profile"));
    if (auto checked = check_color_math_profile(*profile); !checked)
        return std::unexpected("Source-color fractional math runtime is not verified: " + checked.error());

    // Sampling into the 4,096-bin histogram.
    const std::uint64_t step = source_sampling_step(n);
    // Starting half a step in puts each sample near the middle of its step-sized cell instead of
    // on the top and left edges.
    const std::uint64_t half = step / 2;
    std::array<ColorBin, 4096> bins{};
    std::uint64_t total = 0;
    for (std::uint64_t y = half; y < in.height; y += step) {
        if (is_cancelled(cancel)) return analysis_cancelled();
        const std::uint64_t row = y * in.width;
        for (std::uint64_t x = half; x < in.width; x += step) {
            const std::uint64_t i = row + x;
            if (in.mask[i] == 0) continue;
            const std::uint8_t* px = in.rgba.data() + 4 * i;
            // Alpha 48 and below counts as background; the stone attribution uses the same limit
            // from the other side, alpha 49 and above.
            if (px[3] <= 48) continue;
            // A pixel is dropped as white when its darkest channel reaches the threshold. With
            // white at 250, (255, 252, 250) is dropped and (255, 255, 249) is kept.
            if (in.ignore_white && !(in.white > static_cast<double>(std::min({px[0], px[1], px[2]})))) continue;
            // The top four bits of each channel form the index, so (255, 128, 0) goes to 15 * 256
            // + 8 * 16 + 0 = 3968.
            ColorBin& bin = bins[(px[0] >> 4) * 256 + (px[1] >> 4) * 16 + (px[2] >> 4)];
            bin.sum_r += px[0];
            bin.sum_g += px[1];
            bin.sum_b += px[2];
            bin.count += 1;
            total += 1;
        }
    }

    SourceAnalysisCore core;
    core.profile = *profile;
    core.raw_clusters = json::array();
    // With no foreground sample there is nothing to divide by, so a complete empty answer is
    // returned here. Its empty cluster list also makes analyze_source_colors skip the refinement.
    if (total == 0) {
        core.analysis = json::object();
        core.analysis["clusters"] = json::array();
        core.analysis["mode"] = "single";
        core.analysis["foregroundSamples"] = 0;
        core.analysis["chromaticFraction"] = 0;
        return core;
    }

    std::vector<BinSample> samples;
    for (std::uint64_t b = 0; b < bins.size(); ++b) {
        const ColorBin& bin = bins[b];
        if (bin.count == 0) continue;
        const double c = static_cast<double>(bin.count);
        samples.push_back({bin.count, b, srgb_to_oklab({bin.sum_r / c, bin.sum_g / c, bin.sum_b / c}, *profile)});
    }
    // Most populated bin first, since the front sample becomes the first seed. The tie on bin
    // number gives a total order, so equal counts cannot change the result between runs.
    std::sort(samples.begin(), samples.end(), [](const BinSample& p, const BinSample& q) {
        return p.count != q.count ? p.count > q.count : p.bin < q.bin;
    });
    const double total_d = static_cast<double>(total);

    // Farthest-point seeding weighted by the square root of each bin's share.
    std::vector<Oklab> centres{samples.front().lab};
    while (centres.size() < in.limit) {
        if (is_cancelled(cancel)) return analysis_cancelled();
        // Scores are never negative, so -1 lets the first sample win at least once; the strict
        // comparison below then keeps the earlier sample on a tie.
        double best_score = -1;
        double best_d2 = 0;
        std::size_t best = 0;
        for (std::size_t s = 0; s < samples.size(); ++s) {
            double d2 = std::numeric_limits<double>::infinity();
            for (const Oklab& c : centres) d2 = std::min(d2, oklab_distance_squared(samples[s].lab, c));
            // The root softens the effect of size: a bin with 1% of the samples gets the factor
            // 0.1 and one with 25% gets 0.5, so small but distant colours can still become seeds.
            const double score = std::sqrt(static_cast<double>(samples[s].count) / total_d) * d2;
            if (score > best_score) {
                best_score = score;
                best_d2 = d2;
                best = s;
            }
        }
        // Tests the plain distance of the winning bin, without its weight. Seeding ends as soon as
        // that winner is nearer than the separation to an existing centre, so there may be fewer
        // centres than the limit.
        if (std::sqrt(best_d2) < kSeedSeparation) break;
        centres.push_back(samples[best].lab);
    }

    std::vector<std::uint64_t> counts(centres.size(), 0);
    // A fixed number of rounds with no convergence test. The counts left by the last round become
    // the weights, and they belong to the assignment made before the final move of the centres.
    for (int iteration = 0; iteration < kLloydIterations; ++iteration) {
        if (is_cancelled(cancel)) return analysis_cancelled();
        std::vector<Oklab> sums(centres.size(), Oklab{0, 0, 0});
        std::fill(counts.begin(), counts.end(), 0);
        for (const BinSample& s : samples) {
            const std::size_t c = nearest_oklab(centres, s.lab);
            const double w = static_cast<double>(s.count);
            sums[c].L += w * s.lab.L;
            sums[c].a += w * s.lab.a;
            sums[c].b += w * s.lab.b;
            counts[c] += s.count;
        }
        for (std::size_t c = 0; c < centres.size(); ++c) {
            // A centre that attracted no bin stays where it was, which avoids dividing by zero. It
            // still appears in the raw list, with weight 0 if this happens in the last round.
            if (counts[c] == 0) continue;
            const double k = static_cast<double>(counts[c]);
            centres[c] = {sums[c].L / k, sums[c].a / k, sums[c].b / k};
        }
    }

    std::vector<SourceCluster> clusters;
    clusters.reserve(centres.size());
    for (std::size_t c = 0; c < centres.size(); ++c) {
        clusters.push_back({oklab_to_hex(centres[c], *profile), centres[c], static_cast<double>(counts[c]) / total_d});
        core.raw_clusters.push_back(write_cluster_json(clusters.back(), false));
    }
    // The weights add up to one over at most eight clusters, so the largest is at least about
    // 0.125 and at least one cluster passes the cut.
    std::vector<SourceCluster> kept;
    for (const SourceCluster& c : clusters)
        if (c.weight >= kKeptWeight) kept.push_back(c);
    // Heaviest first, then by hex text; clusters equal in both keep their seed order.
    std::stable_sort(kept.begin(), kept.end(), [](const SourceCluster& p, const SourceCluster& q) {
        if (p.weight != q.weight) return p.weight > q.weight;
        return p.source_hex < q.source_hex;
    });

    // Counted over all bins, including those whose cluster was dropped for its low weight.
    std::uint64_t chromatic = 0;
    for (const BinSample& s : samples) {
        if (safe_hypot(s.lab.a, s.lab.b) > kChromaticChroma) chromatic += s.count;
    }
    const double chromatic_fraction = static_cast<double>(chromatic) / total_d;

    std::vector<Oklab> kept_labs;
    json kept_json = json::array();
    for (const SourceCluster& c : kept) {
        kept_labs.push_back(c.lab);
        kept_json.push_back(write_cluster_json(c, true));
    }
    core.analysis = json::object();
    // Null marks an analysis without refinement; merge_rare_detail overwrites it.
    core.analysis["detail59"] = nullptr;
    core.analysis["clusters"] = std::move(kept_json);
    core.analysis["mode"] = choose_analysis_mode(kept_labs, chromatic_fraction);
    core.analysis["foregroundSamples"] = total;
    core.analysis["chromaticFraction"] = finite_or_null(chromatic_fraction);
    return core;
}

// Calls the overload that takes a lower and an upper bound, so this is not recursion.
bool finite_number_within(const json& v, double bound) { return finite_number_within(v, -bound, bound); }

std::string color_internal_fault(std::string_view what) {
    return "Native color internal fault: " + std::string(what);
}

// Indices handed out earlier stay valid because texts are only appended. The iterator is taken
// again after push_back, which may have moved the storage.
std::expected<std::size_t, std::string> mapped_hex_index(const json& cluster, std::vector<std::string>& distinct) {
    const json& hex = member_or_null(cluster, "mappedHex");
    if (!hex.is_string()) return std::unexpected(color_internal_fault("mapped cluster without a mappedHex text"));
    const std::string& h = hex.get_ref<const std::string&>();
    auto it = std::find(distinct.begin(), distinct.end(), h);
    if (it == distinct.end()) {
        distinct.push_back(h);
        it = distinct.end() - 1;
    }
    return static_cast<std::size_t>(it - distinct.begin());
}

// Throws when a cluster has no "sourceHex" text, so callers must check the shape first, as
// merge_rare_detail does for both lists.
void add_cluster_ids(json& clusters) {
    for (json& c : clusters) c["id"] = source_cluster_id(c.at("sourceHex").get_ref<const std::string&>());
}

// The new cluster list is checked in full before the analysis is changed. The analysis is held by
// value, so a fault further down cannot leave the caller with a half-merged object.
std::expected<json, std::string> merge_rare_detail(json analysis, const json& found) {
    const auto fault = [] { return std::unexpected(color_internal_fault("rare-detail result without its clusters")); };
    if (!found.is_object()) return fault();
    const auto clusters = found.find("clusters");
    if (clusters == found.end() || !clusters->is_array()) return fault();
    std::vector<Oklab> labs;
    for (const json& c : *clusters) {
        if (!c.is_object()) return fault();
        const auto hex = c.find("sourceHex");
        const auto lab = c.find("lab");
        if (hex == c.end() || !hex->is_string() || lab == c.end() || !lab->is_array() || lab->size() < 3) return fault();
        if (!(*lab)[0].is_number() || !(*lab)[1].is_number() || !(*lab)[2].is_number()) return fault();
        labs.push_back({(*lab)[0].get<double>(), (*lab)[1].get<double>(), (*lab)[2].get<double>()});
    }
    const auto fraction = analysis.find("chromaticFraction");
    // A chromatic fraction that was written as null because it was not finite ends here as a
    // fault.
    if (fraction == analysis.end() || !fraction->is_number()) return fault();
    const double chromatic_fraction = fraction->get<double>();
    json merged = *clusters;
    add_cluster_ids(merged);
    analysis["clusters"] = std::move(merged);
    const auto detail = found.find("detail");
    analysis["detail59"] = detail == found.end() ? json(nullptr) : *detail;
    json& d = analysis["detail59"];
    if (d.is_object()) {
        if (const auto baseline = d.find("baselineClusters"); baseline != d.end()) {
            if (!baseline->is_array()) return fault();
            for (const json& c : *baseline)
                if (!c.is_object() || !c.contains("sourceHex") || !c["sourceHex"].is_string()) return fault();
            // The baseline clusters were sent to the finder without ids, so any it reports back
            // get theirs again here.
            add_cluster_ids(*baseline);
        }
    }
    // Uses the finder's colours but the chromatic fraction of the first analysis, which the merge
    // leaves unchanged.
    analysis["mode"] = choose_analysis_mode(labs, chromatic_fraction);
    return analysis;
}

// The request only borrows the pixels and mask, so the input's buffers must stay alive until the
// finder returns. Its points are left empty here.
std::expected<json, std::string> refine_with_rare_detail(json analysis, const json& raw_clusters,
                                                         const SourceAnalysisInput& input, const ColorOptions& options,
                                                         const CancelFlag& cancel) {
    RareDetailRequest request;
    request.math_profile = input.math_profile;
    request.rgba = input.rgba;
    request.mask = input.mask;
    for (const json& c : raw_clusters) request.raw_clusters.push_back(c);
    for (const json& c : analysis["clusters"]) {
        json copy = c;
        // Works on a copy, so the analysis itself keeps its ids until the merge.
        copy.erase("id");
        request.baseline_clusters.push_back(std::move(copy));
    }
    request.options = options;
    request.width = input.width;
    request.height = input.height;
    request.limit = input.limit;
    auto found = find_rare_detail59(request, cancel);
    if (!found) return std::unexpected(std::move(found.error()));
    return merge_rare_detail(std::move(analysis), *found);
}

std::expected<json, std::string> analyze_source_colors(const SourceAnalysisInput& input, const ColorOptions& options,
                                                       bool detail59, const CancelFlag& cancel) {
    auto core = analyze_source_colors_core(input, cancel);
    if (!core) return std::unexpected(std::move(core.error()));
    if (!detail59 || core->analysis["clusters"].empty()) return std::move(core->analysis);
    // Only the analysis member is moved out; raw_clusters is a separate member and is still intact
    // when it is read.
    return refine_with_rare_detail(std::move(core->analysis), core->raw_clusters, input, options, cancel);
}

}  // namespace corv
