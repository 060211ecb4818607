/*
 * Decides for each stone position whether it belongs to one of the protected detail colours of a
 * coarse label map. After all settings and the detail report are checked, each point first gets
 * the strict test, in which the whole hole must lie on one label. Points that fail it are sampled
 * at 25 places under the visible stone, may be vetoed by the palette, and are then judged by the
 * rule of the requested method. Each point adds exactly one entry, a zero-based group index or
 * null, so results line up with the points. The two collecting helpers work on plain lists.
 */
#include "color/stone_attribution.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "color/color_math_profile.hpp"
#include "color/color_pipeline.hpp"
#include "color/requested_color_math.hpp"
#include "color/source_color_analysis.hpp"
#include "color/rare_color_detail.hpp"
#include "color/oklab.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_number_reading.hpp"
#include "common/mask_bits.hpp"
#include "common/safe_hypot.hpp"
#include "common/json_access.hpp"
#include "common/typed_reader.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kAttributionCancelled = "Native attribution cancelled";

// Empty both for a value that is not text and for text that does not parse; the callers turn
// either into the same failure.
std::optional<Oklab> read_attribution_hex(const json& v, ColorMathProfile profile) {
    if (!v.is_string()) return std::nullopt;
    auto lab = source_hex_to_oklab(v.get_ref<const std::string&>(), profile);
    if (!lab) return std::nullopt;
    return *lab;
}

// Distance from the grey axis, so 0 is a neutral colour.
double chroma(const Oklab& lab) { return safe_hypot(lab.a, lab.b); }

// A retained candidate of the detail report. The box is left, top, right, bottom in map cells, not
// millimetres; region_at does the scaling.
struct Region {
    json source_hex;
    double bbox[4] = {0, 0, 0, 0};
    double enclosure = 0;
    double mean_contrast = 0;
    double compactness = 0;
};

// A retained colour. The group number counts from 0, while the map stores it plus 1 because 0
// there means no label.
struct Group {
    std::uint64_t group = 0;
    json source_hex;
    Oklab lab{};
};

// Cosine and sine of the exact angles k x 22.5 degrees (k = 0..15), correctly rounded: 0 and 1
// exactly on the axes, so a sample straight up or down lies exactly on its column.
constexpr double kCos22 = 0.9238795325112867;
constexpr double kSin22 = 0.3826834323650898;
constexpr double kHalfRoot2 = 0.7071067811865476;
// Entry k is the direction at k times 22.5 degrees, so every second entry gives the eight
// directions 45 degrees apart.
constexpr std::array<std::pair<double, double>, 16> kSixteenth = {{
    {1, 0}, {kCos22, kSin22}, {kHalfRoot2, kHalfRoot2}, {kSin22, kCos22},
    {0, 1}, {-kSin22, kCos22}, {-kHalfRoot2, kHalfRoot2}, {-kCos22, kSin22},
    {-1, 0}, {-kCos22, -kSin22}, {-kHalfRoot2, -kHalfRoot2}, {-kSin22, -kCos22},
    {0, -1}, {kSin22, -kCos22}, {kHalfRoot2, -kHalfRoot2}, {kCos22, -kSin22},
}};

// Offsets as fractions of the stone's visible radius: the centre, eight points at 0.5 and sixteen
// at 0.9, together 25. The index starts at 1 so that entry 0 stays the centre, {0, 0}.
constexpr std::array<std::pair<double, double>, 25> kSampleOffsets = [] {
    std::array<std::pair<double, double>, 25> out{};
    std::size_t i = 1;
    for (std::size_t k = 0; k < 8; ++k) out[i++] = {0.5 * kSixteenth[2 * k].first, 0.5 * kSixteenth[2 * k].second};
    for (std::size_t k = 0; k < 16; ++k) out[i++] = {0.9 * kSixteenth[k].first, 0.9 * kSixteenth[k].second};
    return out;
}();

// Floor, not truncation, keeps positions just outside the grid outside: -0.3 becomes -1, where a
// plain cast would give cell 0. The clamp keeps the conversion to an integer defined for huge
// values.
std::int64_t floor_index(double v) { return static_cast<std::int64_t>(std::clamp(std::floor(v), -1e15, 1e15)); }

}  // namespace

std::span<const std::pair<double, double>, 25> attribution_sample_offsets() { return kSampleOffsets; }

// A null or otherwise non-unsigned result falls back to the vote at the same index, so results [2,
// null] with votes [5, 7] give [2, 7]. The longer list is cut to the length of the shorter.
std::vector<std::uint64_t> collect_mapped_ids(std::span<const json> results, std::span<const std::uint64_t> votes,
                                              bool use_results) {
    const std::size_t n = std::min(results.size(), votes.size());
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = use_results ? unsigned_value(&results[i]) : std::nullopt;
        out[i] = r ? *r : votes[i];
    }
    return out;
}

// Keeps the input order and any duplicates; only a flag of exactly 1 counts as used.
std::vector<std::string> collect_used_mapped_hexes(std::span<const std::string> hexes, std::span<const std::uint8_t> used) {
    std::vector<std::string> out;
    const std::size_t n = std::min(hexes.size(), used.size());
    for (std::size_t i = 0; i < n; ++i)
        if (used[i] == 1) out.push_back(hexes[i]);
    return out;
}

// A request that breaks a rule fails as a whole, with no partial results, whereas a point that
// merely matches nothing gets null. The checks below establish the ranges that the later indexing
// and divisions rely on.
std::expected<json, std::string> attribute_source_colors59c(const AttributionRequest& rq, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kAttributionCancelled);
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(rq.width, rq.height, &n)) return fail("Attribution dimensions overflow");
    const bool method_known = rq.method == "region" || rq.method == "hybrid" || rq.method == "footprint";
    if (!(rq.schema == 1 && rq.algorithm == kSourceCoverageVersion && rq.height <= 10'000 && rq.width <= 10'000 &&
          n >= 1 && n <= 4'000'000 && rq.rgba.size() == 4 * n && rq.mask.size() == n &&
          mask_bytes_are_bits(rq.mask) &&
          rq.points.size() <= 100'000 && rq.palette.size() <= 8 && method_known))
        return fail("Unsupported attribution contract");
    // The drilled hole is wider than the stone by the extra. Since the diameter is at least 0.8
    // and the hole must fit the frame both ways, the frame sides are at least 0.8 and can be
    // divided by.
    const double hole = rq.diameter + rq.hole_extra;
    if (!(std::isfinite(rq.frame_width) && std::isfinite(rq.frame_height) && std::isfinite(rq.diameter) &&
          std::isfinite(rq.hole_extra) && std::isfinite(rq.gap) && rq.diameter >= 0.8 && rq.diameter <= 12 &&
          rq.hole_extra >= 0 && rq.hole_extra <= 2 && hole <= rq.frame_width && rq.gap >= 0 && rq.gap <= 10 &&
          rq.frame_height <= 600 && rq.frame_width <= 600 && hole <= rq.frame_height))
        return fail("Unsupported attribution physical settings");
    // Points may lie outside the frame, even at negative coordinates, so every later lookup has to
    // check its cell or clamp it.
    for (const auto& [x, y] : rq.points)
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1200 || std::fabs(y) > 1200)
            return fail("Unsupported attribution physical settings");
    auto profile = requested_color_math_profile(rq.math_profile, "attribution");
    if (!profile) return std::unexpected(std::move(profile.error()));

    // Must outlive the lambdas and references below, because a missing member is returned as a
    // reference to this object.
    const json null_value;
    const auto member = [&](std::string_view key) -> const json& {
        if (!rq.detail.is_object()) return null_value;
        const auto it = rq.detail.find(key);
        return it == rq.detail.end() ? null_value : *it;
    };
    std::vector<std::uint8_t> map;
    // A missing map is not an error: every point then gets null. The rest of the detail report is
    // still read and can still fail.
    const bool has_map = !member("map").is_null();
    if (has_map) {
        auto bytes = read_u8_sequence(member("map"));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        map = std::move(*bytes);
    }
    const std::uint64_t w = unsigned_value(&member("w")).value_or(0);
    const std::uint64_t h = unsigned_value(&member("h")).value_or(0);
    // Labels run from 0 to 8, and the exact size match makes row * w + col a valid index for any
    // cell inside the grid.
    if (has_map && (w < 1 || w > 512 || h < 1 || h > 512 || map.size() != w * h ||
                    std::any_of(map.begin(), map.end(), [](std::uint8_t b) { return b > 8; })))
        return fail("Invalid attribution protected map");

    std::vector<Group> groups;
    if (member("retained").is_array()) {
        for (const json& g : member("retained")) {
            const json& index = g.is_object() && g.contains("group") ? g["group"] : null_value;
            const auto gi = unsigned_value(&index);
            // At most 7, so that the group number plus 1 stays within the labels the map may hold.
            if (!gi || *gi > 7) return fail("Invalid retained attribution group");
            const json& hex = g.is_object() && g.contains("sourceHex") ? g["sourceHex"] : null_value;
            const auto lab = read_attribution_hex(hex, *profile);
            if (!lab) return fail("Invalid attribution hex");
            groups.push_back({*gi, hex, *lab});
        }
    }
    std::vector<Oklab> baseline;
    if (member("baselineClusters").is_array()) {
        for (const json& c : member("baselineClusters")) {
            const json& lab = c.is_object() && c.contains("lab") ? c["lab"] : null_value;
            if (!lab.is_array() || lab.size() != 3 || !finite_number_within(lab[0], -2, 2) ||
                !finite_number_within(lab[1], -2, 2) || !finite_number_within(lab[2], -2, 2))
                return fail("Invalid attribution Lab");
            baseline.push_back({lab[0].get<double>(), lab[1].get<double>(), lab[2].get<double>()});
        }
    }
    // Pointers into the request's own detail object, which stays unchanged during the call.
    // Candidates not marked as retained are passed over without checking their other members.
    std::vector<const json*> region_entries;
    if (member("candidates").is_array())
        for (const json& c : member("candidates"))
            if (c.is_object() && c.contains("retained") && c["retained"].is_boolean() && c["retained"].get<bool>())
                region_entries.push_back(&c);
    // These limits apply only with a map, since without one no group, baseline or region is
    // consulted.
    if (has_map && (groups.size() > 8 || baseline.empty() || baseline.size() > 8 || region_entries.size() > 262'144))
        return fail("Invalid attribution source regions");
    std::vector<Region> regions;
    for (const json* c : region_entries) {
        const json& bbox = c->contains("bbox") ? (*c)["bbox"] : null_value;
        if (!bbox.is_array() || bbox.size() != 4) return fail("Invalid attribution region bounds");
        Region r;
        r.source_hex = c->contains("sourceHex") ? (*c)["sourceHex"] : null_value;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!finite_number_within(bbox[i], 0, 512)) return fail("Invalid attribution region metrics");
            r.bbox[i] = bbox[i].get<double>();
        }
        // Accepts finite, non-negative numbers only; a missing metric reads as null and is
        // rejected.
        const auto metric = [&](const char* key, double& out) {
            const json& v = c->contains(key) ? (*c)[key] : null_value;
            if (!finite_number_within(v, 0, std::numeric_limits<double>::max())) return false;
            out = v.get<double>();
            return true;
        };
        if (!metric("enclosure", r.enclosure) || !metric("meanContrast", r.mean_contrast) ||
            !metric("compactness", r.compactness))
            return fail("Invalid attribution region metrics");
        regions.push_back(std::move(r));
    }

    const double fw = rq.frame_width;
    const double fh = rq.frame_height;
    // Takes millimetres. With a frame 100 wide and 50 columns, x = 12.3 falls in column 6.
    // Positions outside the frame read as 0, the same as unlabelled cells.
    const auto label_at = [&](double x, double y) -> std::uint8_t {
        if (!has_map) return 0;
        const std::int64_t col = floor_index(x / fw * static_cast<double>(w));
        const std::int64_t row = floor_index(y / fh * static_cast<double>(h));
        if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(w) || row >= static_cast<std::int64_t>(h)) return 0;
        return map[static_cast<std::size_t>(row) * w + static_cast<std::size_t>(col)];
    };
    const auto group_of = [&](std::uint8_t k) -> const Group* {
        for (const Group& g : groups)
            if (g.group + 1 == k) return &g;
        return nullptr;
    };
    // Finds the first candidate with the group's source colour whose box, scaled to millimetres,
    // contains the point. The right and bottom edges are excluded: with a frame 100 wide and 50
    // columns, cells 10 to 20 cover 20 <= x < 40. Only the box is tested, not the region's exact
    // shape.
    const auto region_at = [&](std::uint8_t k, double x, double y) -> const Region* {
        const Group* g = group_of(k);
        if (!g) return nullptr;
        for (const Region& r : regions) {
            if (r.source_hex != g->source_hex) continue;
            if (r.bbox[0] * fw / static_cast<double>(w) <= x && x < fw * r.bbox[2] / static_cast<double>(w) &&
                r.bbox[1] * fh / static_cast<double>(h) <= y && y < fh * r.bbox[3] / static_cast<double>(h))
                return &r;
        }
        return nullptr;
    };
    // Reads the full-size source, not the coarse map. Samples outside the image count as not
    // opaque, so stones hanging over the edge lose coverage.
    const auto opaque_pixel = [&](double sx, double sy) {
        const std::int64_t col = floor_index(sx / fw * static_cast<double>(rq.width));
        const std::int64_t row = floor_index(sy / fh * static_cast<double>(rq.height));
        if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(rq.width) || row >= static_cast<std::int64_t>(rq.height))
            return false;
        const std::size_t i = static_cast<std::size_t>(row) * rq.width + static_cast<std::size_t>(col);
        return rq.mask[i] != 0 && rq.rgba[4 * i + 3] >= 49;
    };

    std::uint64_t baseline_assignments = 0;
    std::uint64_t new_assignments = 0;
    std::uint64_t vetoes = 0;
    json results = json::array();
    for (const auto& [x, y] : rq.points) {
        if (is_cancelled(cancel)) return fail(kAttributionCancelled);
        if (!has_map) {
            results.push_back(nullptr);
            continue;
        }
        // The footprint test wants its centre in cell units but its radius in millimetres, so only
        // the position is converted.
        const double u = x / fw * static_cast<double>(w);
        const double v = y / fh * static_cast<double>(h);
        const std::int64_t cu = floor_index(u);
        const std::int64_t cv = floor_index(v);
        if (cu >= 0 && cv >= 0 && cu < static_cast<std::int64_t>(w) && cv < static_cast<std::int64_t>(h)) {
            const std::uint8_t m = map[static_cast<std::size_t>(cv) * w + static_cast<std::size_t>(cu)];
            // The strict test uses the hole radius, which includes the extra. A point that passes
            // is assigned at once and never reaches the sampling, the palette veto or the method
            // rules.
            if (m != 0 && footprint_fits_label(map, w, h, u, v, hole / 2, fw, fh, m)) {
                results.push_back(m - 1);
                baseline_assignments += 1;
                continue;
            }
        }
        const std::uint8_t c = label_at(x, y);
        // The region and hybrid rules both need the centre to carry the winning label, so an
        // unlabelled centre could only end as null. Leaving here also keeps such points out of the
        // veto count.
        if (c == 0 && rq.method != "footprint") {
            results.push_back(nullptr);
            continue;
        }
        std::array<int, 256> counts{};
        int opaque = 0;
        // Sampling covers the visible stone, not the hole: with a diameter of 4 the scale is 2 and
        // the outer ring lies 1.8 from the centre.
        const double scale = rq.diameter * 0.5;
        for (const auto& [ox, oy] : kSampleOffsets) {
            const double sx = x + ox * scale;
            const double sy = y + oy * scale;
            if (opaque_pixel(sx, sy)) opaque += 1;
            const std::uint8_t l = label_at(sx, sy);
            if (l != 0) counts[l] += 1;
        }
        // The centre's label wins even when other labels cover more samples. Only an unlabelled
        // centre takes the most frequent label, and a tie goes to the lowest one.
        std::uint8_t k = c;
        if (k == 0) {
            for (int l = 1; l < 256; ++l)
                if (counts[l] > 0 && (k == 0 || counts[l] > counts[k])) k = static_cast<std::uint8_t>(l);
        }
        // At least 24 of the 25 samples must be opaque: 24 / 25 is 0.96 and passes, 23 / 25 is
        // 0.92 and does not.
        if (k == 0 || static_cast<double>(opaque) / 25.0 < 0.96) {
            results.push_back(nullptr);
            continue;
        }
        // Share of all 25 samples, with unlabelled ones counting against it. The limit 0.6 below
        // means 15 samples, and 0.7 means 18.
        const double f = static_cast<double>(counts[k]) / 25.0;
        const Group* group = group_of(k);
        if (k - 1 < static_cast<int>(rq.palette.size()) && !rq.palette[k - 1].is_null() && group) {
            const json& entry = rq.palette[k - 1];
            const json& mapped_hex = entry.is_object() && entry.contains("mappedHex") ? entry["mappedHex"] : null_value;
            const auto mapped = read_attribution_hex(mapped_hex, *profile);
            // An unreadable mapped colour fails the whole request, not just this point.
            if (!mapped) return fail("Invalid attribution hex");
            const bool manual = entry.is_object() && entry.contains("manual") && entry["manual"].is_boolean() &&
                                entry["manual"].get<bool>();
            // Refuses a nearly grey source colour that the palette maps to a clearly coloured
            // stone, unless the entry was set by hand. The gap between the two limits leaves
            // slightly tinted mappings alone.
            if (!manual && chroma(group->lab) < 0.035 && chroma(*mapped) > 0.055) {
                vetoes += 1;
                results.push_back(nullptr);
                continue;
            }
        }
        const Region* region = region_at(k, x, y);
        bool assigned = false;
        if (rq.method == "region") {
            // Here a region must be found; without one the point gets null however many samples
            // agree.
            assigned = region && k == c && f >= 0.6 && region->enclosure >= 0.9 && region->mean_contrast >= 0.12;
        } else if (rq.method == "hybrid") {
            if (k == c && f >= 0.6) {
                const double compactness = region ? region->compactness : 0;
                const double contrast = region ? region->mean_contrast : 0;
                // Full coverage without a region scores only 0.2 + 0.5 = 0.7 and fails. With f
                // 0.8, contrast 0.15 and compactness 0.8 the score is 0.6 + 0.075 + 0.12 = 0.795,
                // which passes.
                const double score = compactness * 0.15 + (std::min(contrast / 0.3, 1.0) * 0.15 + (f * 0.5 + 0.2));
                assigned = score >= 0.78;
            }
        } else if (c != 0) {
            assigned = f >= 0.7;
        } else if (f >= 0.7 && group && !baseline.empty()) {
            // Pulls a point outside the frame onto the nearest edge pixel, so the read below stays
            // inside the image.
            const auto clamp_index = [](double v, std::uint64_t size) {
                return static_cast<std::size_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(size - 1)));
            };
            const std::size_t col = clamp_index(x / fw * static_cast<double>(rq.width), rq.width);
            const std::size_t row = clamp_index(y / fh * static_cast<double>(rq.height), rq.height);
            const std::uint8_t* px = rq.rgba.data() + 4 * (row * rq.width + col);
            const Oklab lab = srgb_to_oklab({double(px[0]), double(px[1]), double(px[2])}, *profile);
            double nearest = std::numeric_limits<double>::infinity();
            for (const Oklab& b : baseline) nearest = std::min(nearest, oklab_distance(lab, b));
            // The pixel must be nearer to the group's colour than to the closest baseline colour
            // by more than 0.02: distances 0.07 and 0.10 pass, 0.09 and 0.10 do not.
            assigned = nearest - oklab_distance(lab, group->lab) > 0.02;
        }
        if (assigned) {
            results.push_back(k - 1);
            new_assignments += 1;
        } else {
            results.push_back(nullptr);
        }
    }
    // The two assignment counts together equal the number of non-null results. Vetoed points are
    // among the nulls.
    json metrics = {{"version", kSourceCoverageVersion},
                    {"method", rq.method},
                    {"nominalVisibleRadiusMM", rq.diameter / 2},
                    {"holeRadiusMM", hole / 2},
                    {"clearancePitchMM", hole + rq.gap},
                    {"samplingRadiusMM", rq.diameter / 2},
                    {"queries", rq.points.size()},
                    {"baselineAssignments", baseline_assignments},
                    {"newAssignments", new_assignments},
                    {"paletteVetoes", vetoes}};
    return json{{"atResults", std::move(results)}, {"metrics", std::move(metrics)}};
}

}  // namespace corv
