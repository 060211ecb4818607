#include "lettering/placement_report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/utf8_text.hpp"
#include "contour/edt.hpp"
#include "contour/min_root_union.hpp"

namespace corv {
namespace placement_report_detail {

constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(std::llround(q * static_cast<double>(sorted.size() - 1)));
    return sorted[index];
}

// Buckets of stones on a square grid in mm.
struct StoneBuckets {
    double cell = 1;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
    static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) | static_cast<std::uint32_t>(cy);
    }
    std::int64_t index(double v) const { return static_cast<std::int64_t>(std::floor(v / cell)); }
};

}  // namespace placement_report_detail

std::string_view lettering_mode_name(LetteringMode mode) { return kLetteringModeNames[static_cast<std::size_t>(mode)]; }

void measure_letter_strokes(const LetterField& field, double hole_radius, double pitch, LetteringReport& report) {
    namespace d = placement_report_detail;
    const auto& widths = field.centre_line_widths;
    report.stroke_w_p10_mm = d::percentile(widths, 0.10);
    report.stroke_w_med_mm = median_stroke_width(field);
    report.stroke_w_p90_mm = d::percentile(widths, 0.90);
    report.stroke_contrast_ratio =
        report.stroke_w_p10_mm > 0 ? report.stroke_w_p90_mm / report.stroke_w_p10_mm : d::kNotMeasured;

    const LabelPlane& labels = field.labels;
    report.counter_count = labels.counter_pixels.empty() ? 0 : labels.counter_pixels.size() - 1;
    report.min_counter_inradius_mm.reset();
    if (report.counter_count > 0) {
        const FieldValues centres =
            *compute_pixel_centre_distances(labels.counter_mask, field.columns, field.rows, nullptr);
        std::vector<std::uint32_t> deepest(labels.counter_pixels.size(), 0);
        for (std::uint64_t k = 0; k < centres.size(); ++k) {
            const std::uint32_t label = labels.counter_labels[k];
            if (label != 0) deepest[label] = std::max(deepest[label], centres[k]);
        }
        double smallest = std::numeric_limits<double>::infinity();
        for (std::size_t c = 1; c < deepest.size(); ++c) {
            smallest = std::min(smallest, std::sqrt(static_cast<double>(deepest[c])) * 0.5 * field.cell);
        }
        report.min_counter_inradius_mm = smallest;
    }

    const double median = report.stroke_w_med_mm;
    report.ss6_viable = median >= 2.2;
    report.ss10_viable = median >= 3.0;
    report.ss16_viable = median >= 4.0;
    report.recommended_mode = std::string(lettering_mode_name(automatic_lettering_mode(field, hole_radius, pitch)));
    report.recommended_min_width_mm = d::kNotMeasured;
    report.compatibility.recommended_mode = report.recommended_mode;
    report.compatibility.recommended_stone_size = report.ss16_viable   ? std::optional<std::string>("SS16")
                                                  : report.ss10_viable ? std::optional<std::string>("SS10")
                                                  : report.ss6_viable  ? std::optional<std::string>("SS6")
                                                                       : std::nullopt;
    report.compatibility.recommended_min_height_mm.reset();
}

void measure_placed_stones(const LetterField& field, const PlacedCentres& centres, const StoneRules& rules,
                           LetteringReport& report) {
    namespace d = placement_report_detail;
    const std::size_t n = centres.xs.size();
    const double r = rules.hole_radius;
    const double pitch = 2 * r + rules.gap;
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = static_cast<double>(centres.xs[i]) / 10000.0;
        ys[i] = static_cast<double>(centres.ys[i]) / 10000.0;
    }

    LetteringLeakage& leakage = report.leakage;
    leakage.total_stones = n;
    const LabelPlane& labels = field.labels;
    std::vector<std::uint8_t> component_has_stone(labels.label_pixels.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto cell = field.ink.empty() ? std::nullopt : field.cell_at(xs[i], ys[i]);
        if (!cell || field.ink[*cell] == 0) {
            ++leakage.stone_centers_outside_glyph;
            if (cell && labels.counter_mask[*cell] != 0) ++leakage.counter_center_intrusions;
            continue;
        }
        if (field.depth[*cell] >= r) ++leakage.strictly_contained_stones;
        component_has_stone[labels.labels[*cell]] = 1;
    }
    leakage.cutting_hole_area_outside_pct = d::kNotMeasured;
    leakage.cutting_hole_gt45r_outside_pct = d::kNotMeasured;
    leakage.nominal_crystal_area_outside_pct = d::kNotMeasured;
    leakage.nominal_crystal_gt45r_outside_pct = d::kNotMeasured;

    report.warnings.clear();
    for (std::size_t c = 1; c < component_has_stone.size(); ++c) {
        if (component_has_stone[c] == 0) {
            report.warnings.emplace_back(kWarningStonelessLetterParts);
            break;
        }
    }

    if (n > 0) {
        const auto [min_x, max_x] = std::ranges::minmax(xs);
        const auto [min_y, max_y] = std::ranges::minmax(ys);
        report.actual_stones_width_mm = max_x - min_x + 2 * r;
        report.actual_stones_height_mm = max_y - min_y + 2 * r;
    } else {
        report.actual_stones_width_mm = report.actual_stones_height_mm = 0;
    }

    LetteringQuality& quality = report.quality;
    quality.actual_stones_width_mm = report.actual_stones_width_mm;
    quality.actual_stones_height_mm = report.actual_stones_height_mm;
    quality.stroke_continuity_pct = quality.boundary_continuity_pct = d::kNotMeasured;
    quality.corner_anchor_pct = quality.counter_preserved_pct = d::kNotMeasured;
    quality.nn1_med_p = quality.nn1_cv = quality.iso_gt_1_5p_pct = d::kNotMeasured;
    quality.broken_nn2_gt_1_6p_pct = quality.min_bridge_mm = d::kNotMeasured;
    quality.stone_visual_components = n;
    if (n < 2 || !(pitch > 0)) return;

    // Nearest and second-nearest neighbours by growing rings of buckets; links within 1.6 p join
    // stones into one visual component.
    d::StoneBuckets buckets;
    buckets.cell = 1.6 * pitch;
    for (std::size_t i = 0; i < n; ++i) {
        buckets.cells[d::StoneBuckets::key(buckets.index(xs[i]), buckets.index(ys[i]))].push_back(i);
    }
    const auto [bx_lo, bx_hi] = std::ranges::minmax(xs);
    const auto [by_lo, by_hi] = std::ranges::minmax(ys);
    const auto max_ring =
        static_cast<std::int64_t>(std::ceil(std::max(bx_hi - bx_lo, by_hi - by_lo) / buckets.cell)) + 1;
    MinRootUnion<std::size_t> components;
    components.parent.resize(n);
    std::iota(components.parent.begin(), components.parent.end(), std::size_t{0});
    const double link = 1.6 * pitch;
    std::vector<double> nn1(n), nn2(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t cx = buckets.index(xs[i]), cy = buckets.index(ys[i]);
        double first = std::numeric_limits<double>::infinity(), second = first;
        for (std::int64_t ring = 0; ring <= max_ring; ++ring) {
            for (std::int64_t gy = cy - ring; gy <= cy + ring; ++gy) {
                for (std::int64_t gx = cx - ring; gx <= cx + ring; ++gx) {
                    if (std::max(std::abs(gx - cx), std::abs(gy - cy)) != ring) continue;
                    const auto it = buckets.cells.find(d::StoneBuckets::key(gx, gy));
                    if (it == buckets.cells.end()) continue;
                    for (const std::size_t j : it->second) {
                        if (j == i) continue;
                        const double dist = std::hypot(xs[i] - xs[j], ys[i] - ys[j]);
                        if (dist <= link) components.unite(i, j);
                        if (dist < first) {
                            second = first;
                            first = dist;
                        } else if (dist < second) {
                            second = dist;
                        }
                    }
                }
            }
            // Stones beyond this ring lie at least ring cells away.
            if (ring >= 1 && second <= static_cast<double>(ring) * buckets.cell) break;
        }
        nn1[i] = first;
        nn2[i] = second;
    }
    std::size_t roots = 0;
    for (std::size_t i = 0; i < n; ++i) roots += components.find(i) == i ? 1 : 0;
    quality.stone_visual_components = roots;

    std::vector<double> sorted = nn1;
    std::ranges::sort(sorted);
    quality.nn1_med_p = sorted[(n - 1) / 2] / pitch;
    const double mean = std::accumulate(nn1.begin(), nn1.end(), 0.0) / static_cast<double>(n);
    double variance = 0;
    for (const double v : nn1) variance += (v - mean) * (v - mean);
    variance /= static_cast<double>(n);
    quality.nn1_cv = mean > 0 ? std::sqrt(variance) / mean : d::kNotMeasured;
    const auto isolated = std::ranges::count_if(nn1, [&](double v) { return v > 1.5 * pitch; });
    const auto broken = std::ranges::count_if(nn2, [&](double v) { return v > 1.6 * pitch; });
    quality.iso_gt_1_5p_pct = 100.0 * static_cast<double>(isolated) / static_cast<double>(n);
    quality.broken_nn2_gt_1_6p_pct = 100.0 * static_cast<double>(broken) / static_cast<double>(n);
    quality.min_bridge_mm = sorted.front() - 2 * r;
}

void write_report_compatibility(const LetteringCompatibility& compatibility, nlohmann::json& report) {
    namespace d = placement_report_detail;
    nlohmann::json out = nlohmann::json::object();
    out["grade"] = compatibility.grade;
    out["recommended_mode"] = compatibility.recommended_mode;
    out["recommended_stone_size"] = compatibility.recommended_stone_size ? nlohmann::json(*compatibility.recommended_stone_size)
                                                                         : nlohmann::json(nullptr);
    out["recommended_min_height_mm"] = compatibility.recommended_min_height_mm
                                           ? finite_or_null(*compatibility.recommended_min_height_mm)
                                           : nlohmann::json(nullptr);
    out["recommended_stroke_comp_mm"] = finite_or_null(compatibility.recommended_stroke_comp_mm);
    out["advisories"] = compatibility.advisories;
    report["compatibility"] = std::move(out);
}

void write_report_leakage(const LetteringLeakage& leakage, nlohmann::json& report) {
    namespace d = placement_report_detail;
    nlohmann::json out = nlohmann::json::object();
    out["total_stones"] = leakage.total_stones;
    out["stone_centers_outside_glyph"] = leakage.stone_centers_outside_glyph;
    out["counter_center_intrusions"] = leakage.counter_center_intrusions;
    out["strictly_contained_stones"] = leakage.strictly_contained_stones;
    out["thin_stroke_unavoidable_stones"] = leakage.thin_stroke_unavoidable_stones;
    out["intentional_tip_or_wall_stones"] = leakage.intentional_tip_or_wall_stones;
    out["cutting_hole_area_outside_pct"] = finite_or_null(leakage.cutting_hole_area_outside_pct);
    out["cutting_hole_gt45r_outside_pct"] = finite_or_null(leakage.cutting_hole_gt45r_outside_pct);
    out["nominal_crystal_area_outside_pct"] = finite_or_null(leakage.nominal_crystal_area_outside_pct);
    out["nominal_crystal_gt45r_outside_pct"] = finite_or_null(leakage.nominal_crystal_gt45r_outside_pct);
    report["leakage"] = std::move(out);
}

void write_report_quality(const LetteringQuality& quality, nlohmann::json& report) {
    namespace d = placement_report_detail;
    nlohmann::json out = nlohmann::json::object();
    out["dw_fg_components"] = quality.dw_fg_components;
    out["stone_visual_components"] = quality.stone_visual_components;
    out["extra_script_splits"] = quality.extra_script_splits;
    out["stroke_continuity_pct"] = finite_or_null(quality.stroke_continuity_pct);
    out["boundary_continuity_pct"] = finite_or_null(quality.boundary_continuity_pct);
    out["corner_anchor_pct"] = finite_or_null(quality.corner_anchor_pct);
    out["counter_preserved_pct"] = finite_or_null(quality.counter_preserved_pct);
    out["nn1_med_p"] = finite_or_null(quality.nn1_med_p);
    out["nn1_cv"] = finite_or_null(quality.nn1_cv);
    out["iso_gt_1_5p_pct"] = finite_or_null(quality.iso_gt_1_5p_pct);
    out["broken_nn2_gt_1_6p_pct"] = finite_or_null(quality.broken_nn2_gt_1_6p_pct);
    out["min_bridge_mm"] = finite_or_null(quality.min_bridge_mm);
    out["actual_stones_width_mm"] = finite_or_null(quality.actual_stones_width_mm);
    out["actual_stones_height_mm"] = finite_or_null(quality.actual_stones_height_mm);
    report["quality"] = std::move(out);
}

std::expected<nlohmann::json, std::string> lettering_report_to_json(const LetteringReport& report) {
    namespace d = placement_report_detail;
    for (const std::string* text : {&report.engine_version, &report.font_path, &report.text, &report.requested_mode,
                                    &report.resolved_mode, &report.mode_reason, &report.recommended_mode}) {
        if (find_utf8_fault(*text)) return std::unexpected(std::string("The lettering report holds a text that is not UTF-8."));
    }
    nlohmann::json out = nlohmann::json::object();
    out["engine_version"] = report.engine_version;
    out["cache_hit"] = report.cache_hit;
    out["font_path"] = report.font_path;
    out["text"] = report.text;
    out["char_count"] = report.char_count;
    out["shaped_glyph_count"] = report.shaped_glyph_count;
    out["ligatures_applied"] = report.ligatures_applied;
    out["kerning_delta_mm"] = finite_or_null(report.kerning_delta_mm);
    out["contour_count"] = report.contour_count;
    out["segment_count"] = report.segment_count;
    out["fg_components"] = report.fg_components;
    out["connected_script_detected"] = report.connected_script_detected;
    out["stroke_w_p10_mm"] = finite_or_null(report.stroke_w_p10_mm);
    out["stroke_w_med_mm"] = finite_or_null(report.stroke_w_med_mm);
    out["stroke_w_p90_mm"] = finite_or_null(report.stroke_w_p90_mm);
    out["stroke_contrast_ratio"] = finite_or_null(report.stroke_contrast_ratio);
    out["counter_count"] = report.counter_count;
    out["min_counter_inradius_mm"] =
        report.min_counter_inradius_mm ? finite_or_null(*report.min_counter_inradius_mm) : nlohmann::json(nullptr);
    out["ss6_viable"] = report.ss6_viable;
    out["ss10_viable"] = report.ss10_viable;
    out["ss16_viable"] = report.ss16_viable;
    out["requested_mode"] = report.requested_mode;
    out["resolved_mode"] = report.resolved_mode;
    out["mode_reason"] = report.mode_reason;
    out["recommended_mode"] = report.recommended_mode;
    out["recommended_min_width_mm"] = finite_or_null(report.recommended_min_width_mm);
    out["recommended_stroke_comp_mm"] = finite_or_null(report.recommended_stroke_comp_mm);
    out["stroke_compensation_applied_mm"] = finite_or_null(report.stroke_compensation_applied_mm);
    out["word_width_mm"] = finite_or_null(report.word_width_mm);
    out["word_height_mm"] = finite_or_null(report.word_height_mm);
    out["actual_stones_width_mm"] = finite_or_null(report.actual_stones_width_mm);
    out["actual_stones_height_mm"] = finite_or_null(report.actual_stones_height_mm);
    write_report_compatibility(report.compatibility, out);
    write_report_leakage(report.leakage, out);
    write_report_quality(report.quality, out);
    out["warnings"] = report.warnings;
    return out;
}

}  // namespace corv
