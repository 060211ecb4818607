/*
 * Measures a preview's mask, distance map and colours against the physical hole and pitch, and
 * reports the results as JSON. read_quality_physical validates the settings and derives the hole
 * and pitch that the scans compare with. measure_quality_preview then runs the pixel pass, the
 * component labelling and the close-run count in turn, and builds warnings from their totals. When
 * stones are supplied, the same labels, components and bounds feed the layout comparison. The
 * scans poll the shared cancel flag, and the first failure is returned in place of a report.
 */
#include "quality/preview_measurements.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/finite_fields.hpp"
#include "common/inclusive_pixel_box.hpp"
#include "common/json_access.hpp"
#include "common/number_text.hpp"
#include "common/physical_settings.hpp"
#include "quality/layout_comparison.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kLimitations =
    "Preview-resolution estimates, not semantic recognition or manufacturing validation. No judgment of readable "
    "letters, eyes or artistic quality. Coverage uses current visible cutting discs; it cannot establish which "
    "settings produced an edited or reopened layout.";

// Inclusive, and required of red, green and blue together: 231, 231, 231 is pale, while 255, 255,
// 230 is not.
constexpr std::uint8_t kPaleChannel = 231;

json write_finding(const QualityFinding& f) {
    return json{{"id", f.id}, {"text", f.text}, {"advice", f.advice}};
}

// A value is a ridge along one axis when it is at least both neighbours and above one of them.
inline bool ridge_between(float before, float v, float after) {
    // The last test rejects flat stretches: 3, 3, 3 is no ridge, but 2, 3, 3 and 3, 3, 2 are, so
    // both edges of a plateau count.
    return v >= before && v >= after && (v > before || v > after);
}

}  // namespace

std::expected<double, std::string> read_quality_number(const json& object, std::string_view key) {
    return read_finite_member(object, key, "quality");
}

std::expected<double, std::string> read_quality_member(const json* member, std::string_view key) {
    return read_finite_field(member, key, "quality");
}

// Returned as an ordinary failure, so callers pass cancellation up the same way as a bad setting.
std::expected<void, std::string> check_quality_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kQualityCancelled);
    return {};
}

std::expected<QualityPhysical, std::string> read_quality_physical(const json& options) {
    QualityPhysical p;
    // The targets point into p, so one loop fills the fields. The order here decides which bad
    // field is reported first.
    std::pair<std::string_view, double*> reads[] = {
        {"width", &p.width}, {"height", &p.height}, {"diameter", &p.diameter}, {"holeExtra", &p.hole_extra},
        {"density", &p.density}};
    for (auto& [key, target] : reads) {
        auto v = read_quality_number(options, key);
        if (!v) return std::unexpected(std::move(v.error()));
        *target = *v;
    }
    // Derived before the range check, which limits the full hole rather than the diameter and the
    // extra separately.
    p.hole = p.diameter + p.hole_extra;
    // Zero is refused and the upper limit is allowed. The positive density this ensures also keeps
    // the pitch division below from dividing by zero.
    const auto within = [](double v, double most) { return v > 0 && v <= most; };
    if (!within(p.width, kMaxQualityDesignSide) || !within(p.height, kMaxQualityDesignSide) ||
        !within(p.hole, kMaxQualityHole) || !within(p.density, 100.0)) {
        return fail("Unsupported quality physical settings");
    }
    // Read after the range check because the effective gap depends on a valid hole; settings out
    // of range are therefore reported before a bad gap.
    auto gap = read_quality_number(options, "gap");
    if (!gap) return std::unexpected(std::move(gap.error()));
    p.gap = effective_stone_gap(*gap, p.hole);
    // Density is a percentage of stones per area, so spacing grows with the inverse square root.
    // With a hole of 3 and a gap of 0.5, density 100 gives a pitch of 3.5, and density 25 gives
    // 3.5 / 0.5 = 7.
    p.pitch = (p.hole + p.gap) / std::sqrt(p.density / 100);
    return p;
}

// Started on a cache line: the mask scan's loop then fits one line, and the pass's speed no longer
// moves with the code that precedes it in the build.
__attribute__((aligned(64))) std::expected<QualityPixelCounts, std::string> run_quality_pixel_pass(
    const QualityPreview& preview, const QualityPhysical& physical, const CancelFlag& cancel) {
    const std::size_t w = preview.width;
    const std::size_t h = preview.height;
    const std::size_t n = w * h;
    // Millimetres per pixel on the finer axis. A 100 by 100 mm design previewed at 200 by 100
    // pixels has scales 0.5 and 1, so 0.5 is used and widths are estimated on the low side.
    const double s_min = std::min(physical.width / static_cast<double>(w), physical.height / static_cast<double>(h));
    const std::uint8_t* mask = preview.mask.data();
    const float* d = preview.distance.data();
    const std::uint8_t* rgba = preview.rgba.data();
    QualityPixelCounts c;
    // One past the last column and row, so the first retained pixel lowers both. With no
    // foreground they stay there, and the box must not be used.
    c.min_x = w;
    c.min_y = h;
    std::size_t x = 0;
    std::size_t y = 0;
    // The flag is polled once per block, which keeps the check out of the per-pixel loop.
    for (std::size_t block = 0; block < n; block += kQualityCancelStride) {
        if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));
        const std::size_t end = std::min(n, block + kQualityCancelStride);
        for (std::size_t p = block; p < end; ++p) {
            if (mask[p] != 0) {
                ++c.foreground;
                c.min_x = std::min(c.min_x, x);
                c.max_x = std::max(c.max_x, x);
                c.min_y = std::min(c.min_y, y);
                // Rows are visited in ascending order, so the latest retained row is the largest
                // and no comparison is needed.
                c.max_y = y;
                const std::uint8_t* px = rgba + 4 * p;
                if (px[0] >= kPaleChannel && px[1] >= kPaleChannel && px[2] >= kPaleChannel) ++c.pale;
                // Leaves out the outermost pixels so that all four neighbours exist; at width 4, x
                // may be 1 or 2. Adding 2 to x rather than subtracting it from w avoids unsigned
                // wraparound at width 1.
                if (x >= 1 && y >= 1 && x + 2 <= w && y + 2 <= h) {
                    const float v = d[p];
                    if (ridge_between(d[p - 1], v, d[p + 1]) || ridge_between(d[p - w], v, d[p + w])) {
                        ++c.ridge_samples;
                        // The distance is treated as a half-width in pixels. With v = 2.5 and
                        // s_min = 0.5 the stroke is estimated at 2.5 mm, narrower than a 3 mm hole
                        // and so counted; a stroke equal to the hole is not.
                        if (physical.hole > 2 * static_cast<double>(v) * s_min) ++c.narrow_ridges;
                    }
                }
            }
            // Outside the mask test, because x and y must advance over background pixels too to
            // stay in step with p.
            if (++x == w) {
                x = 0;
                ++y;
            }
        }
    }
    return c;
}

// Flood fills each four-connected region breadth first, so pixels touching only at a corner belong
// to different components. Components are ordered by their first pixel in row order. Pixel indexes
// and labels are stored in 32 bits, so w * h must fit in them.
std::expected<QualityLabelling, std::string> label_quality_components(const QualityPreview& preview,
                                                                      const QualityPhysical& physical,
                                                                      const CancelFlag& cancel) {
    const std::size_t w = preview.width;
    const std::size_t h = preview.height;
    const std::size_t n = w * h;
    const std::uint8_t* mask = preview.mask.data();
    QualityLabelling out;
    // Zero means background or not yet reached. Label k belongs to components[k - 1].
    out.labels.assign(n, 0);
    std::uint32_t* labels = out.labels.data();
    // One queue for every component: each pixel enters it once, and a component's entries are the
    // stretch from where it started.
    std::vector<std::uint32_t> queue(n);
    std::size_t tail = 0;
    for (std::size_t start = 0; start < n; ++start) {
        // Polled before the skip below, so long stretches of background can still be cancelled.
        if (start % kQualityCancelStride == 0) {
            if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));
        }
        if (mask[start] == 0 || labels[start] != 0) continue;
        const auto label = static_cast<std::uint32_t>(out.components.size() + 1);
        const std::size_t first = tail;
        // Pixels are labelled when queued, not when taken out. Otherwise two neighbours could
        // queue the same pixel, inflating the count and running past the queue's n entries.
        labels[start] = label;
        queue[tail++] = static_cast<std::uint32_t>(start);
        InclusivePixelBox box;
        // visit moves tail forward during the loop, so it ends only when the region has no
        // unlabelled neighbour left.
        for (std::size_t head = first; head < tail; ++head) {
            if ((head - first) % kQualityCancelStride == 0) {
                if (auto polled = check_quality_cancelled(cancel); !polled)
                    return std::unexpected(std::move(polled.error()));
            }
            const std::size_t p = queue[head];
            const std::size_t x = p % w;
            const std::size_t y = p / w;
            box.add(x, y);
            const auto visit = [&](std::size_t q) {
                if (mask[q] != 0 && labels[q] == 0) {
                    labels[q] = label;
                    queue[tail++] = static_cast<std::uint32_t>(q);
                }
            };
            // The edge tests matter because p - 1 and p + 1 would otherwise join the end of one
            // row to the start of the next.
            if (x > 0) visit(p - 1);
            if (x + 1 < w) visit(p + 1);
            if (y > 0) visit(p - w);
            if (y + 1 < h) visit(p + w);
        }
        QualityComponent component;
        // tail is never reset, so subtracting this component's starting point gives its own pixel
        // count.
        component.pixels = tail - first;
        component.min_x = box.min_x;
        component.min_y = box.min_y;
        component.box_width = box.width();
        component.box_height = box.height();
        // Pixel count times the area of one pixel: 50 pixels at 0.5 by 0.5 mm make 12.5 mm².
        component.area_mm2 = static_cast<double>(component.pixels) * physical.width / static_cast<double>(w) *
                             physical.height / static_cast<double>(h);
        out.components.push_back(component);
    }
    return out;
}

// Scans every row and then every column for short background gaps between retained pixels. Each
// line counts separately, so a vertical gap crossing 10 rows can add 10 runs, and the total
// depends on the preview resolution.
std::expected<std::uint64_t, std::string> count_quality_close_runs(const QualityPreview& preview,
                                                                   const QualityPhysical& physical,
                                                                   const CancelFlag& cancel) {
    const std::size_t w = preview.width;
    const std::size_t h = preview.height;
    const double sx = physical.width / static_cast<double>(w);
    const double sy = physical.height / static_cast<double>(h);
    const std::uint8_t* mask = preview.mask.data();
    std::uint64_t runs = 0;
    // Along one line: every retained pixel after an earlier one closes a run from the latest one.
    const auto walk = [&](std::size_t first, std::size_t stride, std::size_t count, double scale) {
        bool met = false;
        std::size_t latest = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (mask[first + i * stride] == 0) continue;
            // Background before the first retained pixel is not a gap, and neither is any after
            // the last one, since only a later retained pixel closes a run.
            if (met) {
                const std::size_t span = i - latest;
                // A span of 1 means touching pixels, so at least 2 is needed for a gap. Pixels 3
                // and 7 at 0.5 mm each span 2 mm, which counts against a pitch of 3.5; a span
                // equal to the pitch does not.
                if (span >= 2 && physical.pitch > static_cast<double>(span) * scale) ++runs;
            }
            met = true;
            latest = i;
        }
    };
    for (std::size_t y = 0; y < h; ++y) {
        if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));
        walk(y * w, 1, w, sx);
    }
    for (std::size_t x = 0; x < w; ++x) {
        if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));
        walk(x, w, h, sy);
    }
    return runs;
}

std::uint64_t count_small_components(std::span<const QualityComponent> components, double hole) {
    const double hole_area = (hole * 0.5) * (hole * 0.5) * M_PI;
    std::uint64_t small = 0;
    for (const QualityComponent& c : components) {
        // Tiny components are left out as too small to judge. For a 3 mm hole the area is about
        // 7.07 mm², so a component of 5 mm² counts and one of 7.5 mm² does not.
        if (c.pixels >= kTinyComponentPixels && c.area_mm2 < hole_area) ++small;
    }
    return small;
}

std::expected<json, std::string> measure_quality_preview(const QualityPreview& preview,
                                                         const QualityPhysical& physical, const json& options,
                                                         const CancelFlag& cancel) {
    auto counts = run_quality_pixel_pass(preview, physical, cancel);
    if (!counts) return std::unexpected(std::move(counts.error()));
    auto labelling = label_quality_components(preview, physical, cancel);
    if (!labelling) return std::unexpected(std::move(labelling.error()));
    auto close_runs = count_quality_close_runs(preview, physical, cancel);
    if (!close_runs) return std::unexpected(std::move(close_runs.error()));

    const double w = static_cast<double>(preview.width);
    const double h = static_cast<double>(preview.height);
    // Stays empty without foreground, which later writes the bounds as null.
    std::optional<QualityBoundsMM> source_bounds;
    if (counts->foreground > 0) {
        // The pixel box is inclusive, hence the + 1: columns 10 to 19 are 10 pixels, which at 0.5
        // mm each give x = 5 and width = 5.
        source_bounds = QualityBoundsMM{
            static_cast<double>(counts->min_x) / w * physical.width,
            static_cast<double>(counts->min_y) / h * physical.height,
            static_cast<double>(counts->max_x + 1 - counts->min_x) / w * physical.width,
            static_cast<double>(counts->max_y + 1 - counts->min_y) / h * physical.height};
    }

    const auto& components = labelling->components;
    const std::uint64_t all = components.size();
    const auto kept = static_cast<std::uint64_t>(std::count_if(
        components.begin(), components.end(), [](const QualityComponent& c) { return c.pixels >= kTinyComponentPixels; }));
    const std::uint64_t small = count_small_components(components, physical.hole);
    // Required on every call, although only the fine-details warning prints it; a missing or
    // non-string size fails the whole report.
    const auto size = options.find("size");
    if (size == options.end() || !size->is_string()) return fail("Unsupported quality stone size");

    const std::string hole_text = format_hundredths(physical.hole);
    const std::string pitch_text = format_hundredths(physical.pitch);
    json warnings = json::array();
    // Needs at least 10 samples, which also rules out a zero divisor, and strictly more than a
    // quarter of them narrow: 3 of 10 warns, 5 of 20 does not.
    if (counts->ridge_samples > 9 &&
        static_cast<double>(counts->narrow_ridges) / static_cast<double>(counts->ridge_samples) > 0.25) {
        warnings.push_back(write_finding({
            "fine-details", "Fine source details may not reproduce clearly with " + size->get<std::string>() + " at this size.",
            "Estimated narrow ridge samples: " + std::to_string(counts->narrow_ridges) + "/" +
                std::to_string(counts->ridge_samples) + "; hole " + hole_text +
                " mm. Review at a larger physical size or try smaller stones. Thin strokes can still support "
                "centerline-style representations; this does not prove impossibility."}));
    }
    if (small > 0) {
        warnings.push_back(write_finding({
            "small-components",
            std::to_string(small) + " separate source components are smaller in area than one cutting hole.",
            "Check small dots and accents manually. Some may be intentional; some may be noise. Larger artwork or "
            "smaller stones may help. Components below 9 preview pixels are excluded from this count."}));
    }
    // Ten runs are the least that warn, so a few isolated gaps stay silent. The exact number is
    // still reported as "closeRuns".
    if (*close_runs > 9) {
        warnings.push_back(write_finding({
            "close-features", "Some source edges are close compared with the selected hole and spacing.",
            std::to_string(*close_runs) + " horizontal/vertical sample runs span less than " + pitch_text +
                " mm center spacing. Review narrow gaps at high zoom; this proxy cannot tell intentional counters from "
                "noise or predict whether features will merge."}));
    }
    // One percent of the foreground, but never below 9 pixels. With 500 retained pixels the limit
    // is 9, so 10 pale ones warn; with 10,000 it is 100, so 101 are needed.
    if (static_cast<double>(counts->pale) > std::max(0.01 * static_cast<double>(counts->foreground), 9.0)) {
        warnings.push_back(write_finding({
            "pale-source", "Some retained artwork is pale. Check its boundary against the background.",
            "Review sensitivity, white-background exclusion and the original preview. No automatic contrast or "
            "background changes have been made."}));
    }

    // Without stones, or with a null entry, "post" stays null and the evidence array stays empty,
    // so the report has the same keys either way.
    json post = nullptr;
    json evidence = json::array();
    const auto stones = options.find("__qualityStones");
    if (stones != options.end() && !stones->is_null()) {
        // Reuses the results of the scans above, so the comparison works on the same components
        // and bounds that the report gives.
        QualityLayoutInputs inputs{preview.width, preview.height, &physical,          labelling->labels,
                                   preview.mask,  components,     counts->foreground, source_bounds};
        auto compared = compare_quality_layout(*stones, inputs, cancel);
        if (!compared) return std::unexpected(std::move(compared.error()));
        post = write_quality_layout_check(compared->post);
        for (const QualityComponentCoverage& entry : compared->evidence) {
            // entry.component is used directly as an index, so it must be a zero-based position,
            // not the one-based label stored in the pixels.
            json written = write_component_evidence(components[entry.component]);
            written["coveredFraction"] = entry.covered_fraction;
            evidence.push_back(std::move(written));
        }
        // Layout findings follow the source warnings, which keeps the order of the list stable.
        for (const QualityFinding& f : compared->findings) warnings.push_back(write_finding(f));
    }
    // A flag raised after the comparison's last poll, or after the scans when there are no stones,
    // still yields the cancellation text rather than a finished report.
    if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));

    json bounds = nullptr;
    if (source_bounds) {
        bounds = json{{"x", finite_or_null(source_bounds->x)},
                      {"y", finite_or_null(source_bounds->y)},
                      {"width", finite_or_null(source_bounds->width)},
                      {"height", finite_or_null(source_bounds->height)}};
    }
    // "components" counts all regions, tiny ones included. The ignored number is the remainder: 12
    // regions with 9 kept gives 3, and it cannot wrap because kept is counted from the same list.
    json measurements = {
        {"preview", json::array({static_cast<std::uint64_t>(preview.width), static_cast<std::uint64_t>(preview.height)})},
        {"foregroundPixels", counts->foreground},
        {"sourceBoundsMM", std::move(bounds)},
        {"holeMM", finite_or_null(physical.hole)},
        {"pitchMM", finite_or_null(physical.pitch)},
        {"ridgeSamples", counts->ridge_samples},
        {"narrowRidges", counts->narrow_ridges},
        {"closeRuns", *close_runs},
        {"components", all},
        {"smallComponents", small},
        {"ignoredTinyComponents", all - kept},
    };
    return json{{"version", std::string(kQualityContract)},
                {"warnings", std::move(warnings)},
                {"measurements", std::move(measurements)},
                {"post", std::move(post)},
                {"componentEvidence", std::move(evidence)},
                {"limitations", std::string(kLimitations)}};
}

}  // namespace corv
