#pragma once
// The font metrics the style planner sizes lettering with. The host has no text shaper: the page
// measures each line with its canvas and sends the measurements back with the next call. A lookup
// that finds no measurement records the key as needed, and the run answers with the needed keys
// instead of plans until every key has been measured.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lettering/lettering_records.hpp"

namespace corv {

inline constexpr std::string_view kInvalidFontMetrics = "Invalid standard font metrics";
inline constexpr std::string_view kDuplicateFontMetric = "Duplicate standard font metric key";

// Font identifier to display label, as the page offers its fonts.
using FontLabels = std::map<std::string, std::string, std::less<>>;

// The state every layout builder of one planning run shares: the page's measurements (read only)
// and the keys found missing so far, in the order first found, never two equal ones.
struct PlanContext {
    const std::vector<Metric>& metrics;
    std::vector<MetricKey> needs;
};

// The five numbers of a found measurement.
struct FontMetricValues {
    double width = 0;
    double left = 0;
    double right = 0;
    double ascent = 0;
    double descent = 0;
};

// Sizes and spacings compare as doubles (0 equals -0.0); the texts byte for byte.
bool same_metric_key(const MetricKey& a, const MetricKey& b) noexcept;

// Every metric names a labelled font, a line of at most 100 UTF-16 units, a known baseline and
// alignment and bounded finite numbers; then no two share a key.
std::expected<void, std::string> check_metrics(const std::vector<Metric>& metrics, const FontLabels& labels);

// `object` is a planned text object whose `font` is a text and whose `size` and `spacing` are
// numbers. A miss appends the key to the context's needs unless an equal key is already there.
std::optional<FontMetricValues> lookup_font_metric(PlanContext& context, const nlohmann::json& object,
                                                   std::string_view line, std::string_view baseline,
                                                   std::string_view align);

// The needs list as the reply carries it: objects with their keys in byte order.
nlohmann::json encode_metric_needs(const std::vector<MetricKey>& needs);

// An object mapping font identifiers to label texts.
std::expected<FontLabels, std::string> read_font_labels(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
