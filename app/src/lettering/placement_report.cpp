/*
 * Fills the measured parts of a lettering report and turns a report into JSON. One function reads
 * the letter field for stroke widths, counters and a recommended mode; another compares the placed
 * stones with the same field for leakage, extent and spacing. They write different members of the
 * shared report, and a value that is not measured is held as NaN, which becomes null in the JSON.
 * The JSON side checks the texts first, writes the flat members, then adds three nested sections,
 * with tables of member pointers naming what goes out.
 */
#include "lettering/placement_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <variant>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/overloaded.hpp"
#include "common/utf8_text.hpp"
#include "contour/edt.hpp"
#include "contour/min_root_union.hpp"

namespace corv {
namespace placement_report_detail {

// NaN keeps "not measured" apart from a measured 0. It never equals itself, so test for it with
// std::isnan and not with ==.
constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

// Picks the nearest rank without interpolating, so the input must already be in ascending order.
// With 11 values, q = 0.10 picks index 1 and q = 0.90 index 9; an empty list gives 0.
double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(std::llround(q * static_cast<double>(sorted.size() - 1)));
    return sorted[index];
}

// Buckets of stones on a square grid in mm.
struct StoneBuckets {
    double cell = 1;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
    // Packs both cell indices into one number, cx in the high half. Going through 32 bits first
    // stops a negative cy from spreading its sign bits over cx: (1, -1) becomes
    // 0x00000001FFFFFFFF. Keys are distinct as long as the indices fit in 32 bits.
    static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) | static_cast<std::uint32_t>(cy);
    }
    // Floor and not truncation: -0.5 must land in cell -1, or cell 0 would cover twice the width
    // and the ring distances would no longer hold.
    std::int64_t index(double v) const { return static_cast<std::int64_t>(std::floor(v / cell)); }
};

// One member of a report record as the studio reads it: counts, flags and texts as they are,
// measures as a number or null where they are not finite, an unset value as null.
template <class Record>
struct ReportMember {
    const char* name;
    // A member whose type is not listed here cannot be put in a table; adding a new kind means
    // adding it here, and to the visitor if the plain conversion does not suit it.
    std::variant<std::uint64_t Record::*, bool Record::*, double Record::*, std::optional<double> Record::*,
                 std::string Record::*, std::optional<std::string> Record::*, std::vector<std::string> Record::*>
        member;
};

// For measures and optional values the exact lambdas win over the generic one, which takes the
// counts, flags, texts and text lists. Without the double overload a NaN would go into the JSON
// value as a number. Keys are sorted by the JSON object itself, so the order of a table has no
// effect.
template <class Record, std::size_t N>
nlohmann::json members_to_json(const Record& record, const std::array<ReportMember<Record>, N>& members) {
    nlohmann::json out = nlohmann::json::object();
    for (const ReportMember<Record>& m : members) {
        out[m.name] = std::visit(
            Overloaded{[&](double Record::*measure) { return finite_or_null(record.*measure); },
                       [&](std::optional<double> Record::*measure) {
                           const std::optional<double>& value = record.*measure;
                           return value ? finite_or_null(*value) : nlohmann::json(nullptr);
                       },
                       [&](std::optional<std::string> Record::*text) {
                           const std::optional<std::string>& value = record.*text;
                           return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
                       },
                       [&](auto member) { return nlohmann::json(record.*member); }},
            m.member);
    }
    return out;
}

}  // namespace placement_report_detail

// The enumerator's value is the index, so kLetteringModeNames must keep the order of the
// enumeration.
std::string_view lettering_mode_name(LetteringMode mode) { return kLetteringModeNames[static_cast<std::size_t>(mode)]; }

void measure_letter_strokes(const LetterField& field, double hole_radius, double pitch, LetteringReport& report) {
    namespace d = placement_report_detail;
    // Handed straight to percentile, so these widths have to arrive in ascending order.
    const auto& widths = field.centre_line_widths;
    report.stroke_w_p10_mm = d::percentile(widths, 0.10);
    report.stroke_w_med_mm = median_stroke_width(field);
    report.stroke_w_p90_mm = d::percentile(widths, 0.90);
    // With no widths the tenth percentile is 0 and the ratio stays unmeasured instead of dividing
    // by zero. Widths of 1.5 and 3 mm give a ratio of 2.
    report.stroke_contrast_ratio =
        report.stroke_w_p10_mm > 0 ? report.stroke_w_p90_mm / report.stroke_w_p10_mm : d::kNotMeasured;

    const LabelPlane& labels = field.labels;
    // Slot 0 stands for pixels in no counter, so it is taken off here and skipped in the loops
    // below.
    report.counter_count = labels.counter_pixels.empty() ? 0 : labels.counter_pixels.size() - 1;
    report.min_counter_inradius_mm.reset();
    if (report.counter_count > 0) {
        const FieldValues centres =
            *compute_pixel_centre_distances(labels.counter_mask, field.columns, field.rows, nullptr);
        // Holds the largest distance found in each counter, which is the squared radius of the
        // biggest circle that fits it.
        std::vector<std::uint32_t> deepest(labels.counter_pixels.size(), 0);
        for (std::uint64_t k = 0; k < centres.size(); ++k) {
            const std::uint32_t label = labels.counter_labels[k];
            if (label != 0) deepest[label] = std::max(deepest[label], centres[k]);
        }
        double smallest = std::numeric_limits<double>::infinity();
        for (std::size_t c = 1; c < deepest.size(); ++c) {
            // Distances are squared and in half pixels, hence the root and the 0.5: a value of 100
            // is 10 half pixels, or 5 pixels, and at 0.05 mm a pixel that is 0.25 mm. The report
            // keeps the tightest counter, and the count above ensures that infinity is replaced.
            smallest = std::min(smallest, std::sqrt(static_cast<double>(deepest[c])) * 0.5 * field.cell);
        }
        report.min_counter_inradius_mm = smallest;
    }

    const double median = report.stroke_w_med_mm;
    report.ss6_viable = median >= 2.2;
    report.ss10_viable = median >= 3.0;
    report.ss16_viable = median >= 4.0;
    // Always the automatic choice, even when the settings asked for another mode, so it can differ
    // from the resolved mode.
    report.recommended_mode = std::string(lettering_mode_name(automatic_lettering_mode(field, hole_radius, pitch)));
    report.recommended_min_width_mm = d::kNotMeasured;
    report.compatibility.recommended_mode = report.recommended_mode;
    // Tested from the largest size down, because a wide stroke passes the smaller limits too. A
    // median of 3.2 mm is viable for SS6 and SS10 and recommends SS10; below 2.2 mm nothing is
    // recommended.
    report.compatibility.recommended_stone_size = report.ss16_viable   ? std::optional<std::string>("SS16")
                                                  : report.ss10_viable ? std::optional<std::string>("SS10")
                                                  : report.ss6_viable  ? std::optional<std::string>("SS6")
                                                                       : std::nullopt;
    report.compatibility.recommended_min_height_mm.reset();
}

// Leakage and extent are worked out for any number of stones, but spacing needs at least two and a
// positive pitch. The spacing measures are therefore set to NaN before the early return, so a
// reused report cannot keep old numbers.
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
    // Indexed by component label, with slot 0 for the background, which is why the warning loop
    // starts at 1.
    std::vector<std::uint8_t> component_has_stone(labels.label_pixels.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        // A stone with no cell, because the field has no ink plane or the position has no cell in
        // it, still counts as outside the glyph, but not as a counter intrusion.
        const auto cell = field.ink.empty() ? std::nullopt : field.cell_at(xs[i], ys[i]);
        if (!cell || field.ink[*cell] == 0) {
            ++leakage.stone_centers_outside_glyph;
            if (cell && labels.counter_mask[*cell] != 0) ++leakage.counter_center_intrusions;
            continue;
        }
        // The hole fits inside the ink when its centre is at least one radius deep. With a radius
        // of 1, a depth of 0.9 is not counted as contained, yet the stone still marks its letter
        // part as having one.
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
            // One warning is enough, however many parts have no stone.
            break;
        }
    }

    // minmax must not be given an empty range, so no stones means an extent of 0. Otherwise a
    // radius is added at each end: centres at 10 and 40 with radius 1.5 span 33 mm, and a single
    // stone spans 3 mm.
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
    // Stands as the answer when the function returns early, where no links are searched: no stones
    // give 0 and one gives 1.
    quality.stone_visual_components = n;
    if (n < 2 || !(pitch > 0)) return;

    // Nearest and second-nearest neighbours by growing rings of buckets; links within 1.6 p join
    // stones into one visual component.
    d::StoneBuckets buckets;
    // The bucket is as wide as the link distance, so two linked stones are in the same bucket or
    // in touching ones, and rings 0 and 1 find every link. A smaller cell would need more rings
    // for that.
    buckets.cell = 1.6 * pitch;
    for (std::size_t i = 0; i < n; ++i) {
        buckets.cells[d::StoneBuckets::key(buckets.index(xs[i]), buckets.index(ys[i]))].push_back(i);
    }
    const auto [bx_lo, bx_hi] = std::ranges::minmax(xs);
    const auto [by_lo, by_hi] = std::ranges::minmax(ys);
    // Enough rings to reach from any stone to any other, which also ends the search when no second
    // neighbour exists. With a pitch of 2.5 the cell is 4, so a span of 32 mm gives 8 + 1 = 9.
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
                    // Visits only the border of the square, since the inside was covered by
                    // earlier rings. Scanning a bucket twice would meet the nearest stone again
                    // and record it as the second nearest too.
                    if (std::max(std::abs(gx - cx), std::abs(gy - cy)) != ring) continue;
                    const auto it = buckets.cells.find(d::StoneBuckets::key(gx, gy));
                    if (it == buckets.cells.end()) continue;
                    for (const std::size_t j : it->second) {
                        if (j == i) continue;
                        const double dist = std::hypot(xs[i] - xs[j], ys[i] - ys[j]);
                        if (dist <= link) components.unite(i, j);
                        // The old nearest moves down to second: distances 5, 3, 4 end as 3 and 4.
                        // Two neighbours at the same distance fill both places, because the tie
                        // falls through to the second test.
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
        // With exactly two stones this stays infinite, and both then count as broken below.
        nn2[i] = second;
    }
    std::size_t roots = 0;
    // Each linked group has one stone that is its own root, so counting those counts the groups.
    for (std::size_t i = 0; i < n; ++i) roots += components.find(i) == i ? 1 : 0;
    quality.stone_visual_components = roots;

    std::vector<double> sorted = nn1;
    std::ranges::sort(sorted);
    // Takes the lower middle value, index 1 of 4, and divides by the pitch, so 1.0 means that
    // stones typically sit exactly one pitch apart.
    quality.nn1_med_p = sorted[(n - 1) / 2] / pitch;
    const double mean = std::accumulate(nn1.begin(), nn1.end(), 0.0) / static_cast<double>(n);
    double variance = 0;
    for (const double v : nn1) variance += (v - mean) * (v - mean);
    variance /= static_cast<double>(n);
    // Standard deviation over mean, with the variance divided by n and not n - 1. The mean is 0
    // only when every stone shares its position with another, and the ratio is then left
    // unmeasured.
    quality.nn1_cv = mean > 0 ? std::sqrt(variance) / mean : d::kNotMeasured;
    // Both limits are strict, so a distance equal to the limit does not count. Three isolated
    // stones out of 40 give 7.5 percent.
    const auto isolated = std::ranges::count_if(nn1, [&](double v) { return v > 1.5 * pitch; });
    const auto broken = std::ranges::count_if(nn2, [&](double v) { return v > 1.6 * pitch; });
    quality.iso_gt_1_5p_pct = 100.0 * static_cast<double>(isolated) / static_cast<double>(n);
    quality.broken_nn2_gt_1_6p_pct = 100.0 * static_cast<double>(broken) / static_cast<double>(n);
    // The material left between the two closest holes. It goes negative when they overlap: centres
    // 2.8 mm apart with radius 1.5 give -0.2.
    quality.min_bridge_mm = sorted.front() - 2 * r;
}

// Sets one key and replaces any earlier value there. The report passed in must be a JSON object or
// null, since a text key on another kind of value throws; the other two section writers need the
// same.
void write_report_compatibility(const LetteringCompatibility& compatibility, nlohmann::json& report) {
    using C = LetteringCompatibility;
    static constexpr std::array<placement_report_detail::ReportMember<C>, 6> kMembers{
        {{"grade", &C::grade}, {"recommended_mode", &C::recommended_mode},
         {"recommended_stone_size", &C::recommended_stone_size},
         {"recommended_min_height_mm", &C::recommended_min_height_mm},
         {"recommended_stroke_comp_mm", &C::recommended_stroke_comp_mm}, {"advisories", &C::advisories}}};
    report["compatibility"] = placement_report_detail::members_to_json(compatibility, kMembers);
}

void write_report_leakage(const LetteringLeakage& leakage, nlohmann::json& report) {
    using L = LetteringLeakage;
    static constexpr std::array<placement_report_detail::ReportMember<L>, 10> kMembers{
        {{"total_stones", &L::total_stones}, {"stone_centers_outside_glyph", &L::stone_centers_outside_glyph},
         {"counter_center_intrusions", &L::counter_center_intrusions},
         {"strictly_contained_stones", &L::strictly_contained_stones},
         {"thin_stroke_unavoidable_stones", &L::thin_stroke_unavoidable_stones},
         {"intentional_tip_or_wall_stones", &L::intentional_tip_or_wall_stones},
         {"cutting_hole_area_outside_pct", &L::cutting_hole_area_outside_pct},
         {"cutting_hole_gt45r_outside_pct", &L::cutting_hole_gt45r_outside_pct},
         {"nominal_crystal_area_outside_pct", &L::nominal_crystal_area_outside_pct},
         {"nominal_crystal_gt45r_outside_pct", &L::nominal_crystal_gt45r_outside_pct}}};
    report["leakage"] = placement_report_detail::members_to_json(leakage, kMembers);
}

void write_report_quality(const LetteringQuality& quality, nlohmann::json& report) {
    using Q = LetteringQuality;
    // The number in the array type must match the entries. Too many do not compile, but too few
    // leave a last entry with a null name and a null member pointer, which would fail only when
    // the table is read. This holds for the other tables as well.
    static constexpr std::array<placement_report_detail::ReportMember<Q>, 14> kMembers{
        {{"dw_fg_components", &Q::dw_fg_components}, {"stone_visual_components", &Q::stone_visual_components},
         {"extra_script_splits", &Q::extra_script_splits}, {"stroke_continuity_pct", &Q::stroke_continuity_pct},
         {"boundary_continuity_pct", &Q::boundary_continuity_pct}, {"corner_anchor_pct", &Q::corner_anchor_pct},
         {"counter_preserved_pct", &Q::counter_preserved_pct}, {"nn1_med_p", &Q::nn1_med_p}, {"nn1_cv", &Q::nn1_cv},
         {"iso_gt_1_5p_pct", &Q::iso_gt_1_5p_pct}, {"broken_nn2_gt_1_6p_pct", &Q::broken_nn2_gt_1_6p_pct},
         {"min_bridge_mm", &Q::min_bridge_mm}, {"actual_stones_width_mm", &Q::actual_stones_width_mm},
         {"actual_stones_height_mm", &Q::actual_stones_height_mm}}};
    report["quality"] = placement_report_detail::members_to_json(quality, kMembers);
}

std::expected<nlohmann::json, std::string> lettering_report_to_json(const LetteringReport& report) {
    using R = LetteringReport;
    for (const std::string* text : {&report.engine_version, &report.font_path, &report.text, &report.requested_mode,
                                    &report.resolved_mode, &report.mode_reason, &report.recommended_mode}) {
        // Serialising a JSON string that is not valid UTF-8 throws by default, so a bad text is
        // answered as an error here, before anything is built.
        if (find_utf8_fault(*text)) return std::unexpected(std::string("The lettering report holds a text that is not UTF-8."));
    }
    static constexpr std::array<placement_report_detail::ReportMember<R>, 33> kMembers{
        {{"engine_version", &R::engine_version}, {"cache_hit", &R::cache_hit}, {"font_path", &R::font_path},
         {"text", &R::text}, {"char_count", &R::char_count}, {"shaped_glyph_count", &R::shaped_glyph_count},
         {"ligatures_applied", &R::ligatures_applied}, {"kerning_delta_mm", &R::kerning_delta_mm},
         {"contour_count", &R::contour_count}, {"segment_count", &R::segment_count},
         {"fg_components", &R::fg_components}, {"connected_script_detected", &R::connected_script_detected},
         {"stroke_w_p10_mm", &R::stroke_w_p10_mm}, {"stroke_w_med_mm", &R::stroke_w_med_mm},
         {"stroke_w_p90_mm", &R::stroke_w_p90_mm}, {"stroke_contrast_ratio", &R::stroke_contrast_ratio},
         {"counter_count", &R::counter_count}, {"min_counter_inradius_mm", &R::min_counter_inradius_mm},
         {"ss6_viable", &R::ss6_viable}, {"ss10_viable", &R::ss10_viable}, {"ss16_viable", &R::ss16_viable},
         {"requested_mode", &R::requested_mode}, {"resolved_mode", &R::resolved_mode},
         {"mode_reason", &R::mode_reason}, {"recommended_mode", &R::recommended_mode},
         {"recommended_min_width_mm", &R::recommended_min_width_mm},
         {"recommended_stroke_comp_mm", &R::recommended_stroke_comp_mm},
         {"stroke_compensation_applied_mm", &R::stroke_compensation_applied_mm},
         {"word_width_mm", &R::word_width_mm}, {"word_height_mm", &R::word_height_mm},
         {"actual_stones_width_mm", &R::actual_stones_width_mm},
         {"actual_stones_height_mm", &R::actual_stones_height_mm}, {"warnings", &R::warnings}}};
    // Creates the object the section writers add to. The table has no "compatibility", "leakage"
    // or "quality" entry, so the nested sections overwrite nothing.
    nlohmann::json out = placement_report_detail::members_to_json(report, kMembers);
    write_report_compatibility(report.compatibility, out);
    write_report_leakage(report.leakage, out);
    write_report_quality(report.quality, out);
    return out;
}

}  // namespace corv
