/*
 * Checks the font measurements handed in, finds one by its exact key, and records the keys that
 * have none. lookup_font_metric searches the context's metrics first and its needs second, and
 * adds the key when neither holds it; encode_metric_needs later turns that list into JSON.
 * Duplicates, matches and recorded needs are all decided by same_metric_key, so a change to it
 * shifts all three together.
 */
#include "lettering/font_metrics.hpp"

#include <cmath>
#include <expected>

#include "common/json.hpp"
#include "common/utf8_text.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxMetricTextUnits = 100;
constexpr double kMaxMetricMagnitude = 100'000;

// The limit is inclusive and holds for both signs: -100000 passes, 100000.5 does not.
bool bounded(double value) { return std::isfinite(value) && std::abs(value) <= kMaxMetricMagnitude; }

bool metric_valid(const Metric& m, const FontLabels& labels) {
    const MetricKey& k = m.key;
    if (!labels.contains(k.font)) return false;
    if (utf16_length(k.text) > kMaxMetricTextUnits) return false;
    if (k.baseline != "alphabetic" && k.baseline != "middle") return false;
    if (k.align != "start" && k.align != "center") return false;
    for (double value : {k.size, k.spacing, m.width, m.left, m.right, m.ascent, m.descent}) {
        if (!bounded(value)) return false;
    }
    return true;
}

}  // namespace

bool same_metric_key(const MetricKey& a, const MetricKey& b) noexcept {
    // Numbers are compared without tolerance, so a size that came back rounded, 12.1 for 12.125,
    // would not match and its key would be needed again.
    return a.size == b.size && a.spacing == b.spacing && a.font == b.font && a.text == b.text &&
           a.baseline == b.baseline && a.align == b.align;
}

std::expected<void, std::string> check_metrics(const std::vector<Metric>& metrics, const FontLabels& labels) {
    for (const Metric& m : metrics) {
        if (!metric_valid(m, labels)) return std::unexpected(std::string(kInvalidFontMetrics));
    }
    // Runs after every metric has passed its own check, so an invalid entry is reported ahead of a
    // duplicate. Each metric is compared with the earlier ones: 4 metrics take 6 comparisons.
    for (std::size_t i = 1; i < metrics.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (same_metric_key(metrics[i].key, metrics[j].key)) {
                return std::unexpected(std::string(kDuplicateFontMetric));
            }
        }
    }
    return {};
}

std::optional<FontMetricValues> lookup_font_metric(PlanContext& context, const json& object, std::string_view line,
                                                   std::string_view baseline, std::string_view align) {
    // at and get throw on a missing or mistyped member, so the caller must have checked the object
    // beforehand.
    MetricKey key{object.at("font").get<std::string>(),
                  object.at("size").get<double>(),
                  object.at("spacing").get<double>(),
                  std::string(line),
                  std::string(baseline),
                  std::string(align)};
    for (const Metric& m : context.metrics) {
        if (same_metric_key(m.key, key)) return FontMetricValues{m.width, m.left, m.right, m.ascent, m.descent};
    }
    for (const MetricKey& needed : context.needs) {
        if (same_metric_key(needed, key)) return std::nullopt;
    }
    // The key is moved away here, so this must stay its last use. The caller gets the same empty
    // result for a new need and for one already recorded.
    context.needs.push_back(std::move(key));
    return std::nullopt;
}

json encode_metric_needs(const std::vector<MetricKey>& needs) {
    json out = json::array();
    for (const MetricKey& k : needs) {
        out.push_back(json{{"align", k.align},
                           {"baseline", k.baseline},
                           {"font", k.font},
                           {"size", k.size},
                           {"spacing", k.spacing},
                           {"text", k.text}});
    }
    return out;
}

std::expected<FontLabels, std::string> read_font_labels(const json& v, RepeatCursor) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    FontLabels labels;
    for (const auto& [font, label] : v.items()) {
        // The first label that is not a text ends the reading, and the labels gathered so far are
        // dropped.
        if (!label.is_string()) return std::unexpected(invalid_type(label, "a string"));
        labels.emplace(font, label.get<std::string>());
    }
    return labels;
}

}  // namespace corv
