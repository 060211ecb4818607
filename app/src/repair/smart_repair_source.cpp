#include "repair/smart_repair_source.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "artwork/source_preparation.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/physical_settings.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kSourceLimits = "SmartRepair source dimensions/layers exceed supported limits";
constexpr std::uint8_t kLeastLabelledAlpha = 49;

std::unexpected<std::string> source_failure(std::string text) { return std::unexpected(std::move(text)); }

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Colours already judged, 24-bit colour to group, open addressing in twice the room the bound
// needs; once kRepairColorCacheLimit colours are held no new one is kept.
class GroupColorCache {
public:
    GroupColorCache() : slots_(2 * kRepairColorCacheLimit, kEmpty) {}

    // The group of the colour, or -1 when it is not held.
    int find(std::uint32_t rgb) const {
        for (std::size_t at = slot_of(rgb);; at = (at + 1) & (slots_.size() - 1)) {
            const std::uint32_t entry = slots_[at];
            if (entry == kEmpty) return -1;
            if ((entry & 0xFFFFFF) == rgb) return static_cast<int>(entry >> 24);
        }
    }
    void keep(std::uint32_t rgb, std::uint8_t group) {
        if (held_ >= kRepairColorCacheLimit) return;
        std::size_t at = slot_of(rgb);
        while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = rgb | (static_cast<std::uint32_t>(group) << 24);
        ++held_;
    }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // group 255 never occurs
    std::size_t slot_of(std::uint32_t rgb) const { return (rgb * 0x9E3779B1u >> 19) & (slots_.size() - 1); }
    std::vector<std::uint32_t> slots_;
    std::size_t held_ = 0;
};

std::uint8_t nearest_group(const Oklab& pixel, const std::vector<Oklab>& groups) {
    std::uint8_t best = 0;
    double best_distance = 0.0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double dL = pixel.L - groups[g].L;
        const double da = pixel.a - groups[g].a;
        const double db = pixel.b - groups[g].b;
        const double distance = db * db + (da * da + dL * dL);
        if (g == 0 || distance < best_distance) {
            best = static_cast<std::uint8_t>(g);
            best_distance = distance;
        }
    }
    return best;
}

double round_half_away(double v) { return v < 0.0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> label_repair_source_pixels(std::span<const std::uint8_t> mask,
                                                                 std::span<const std::uint8_t> pixels,
                                                                 const std::vector<Oklab>& groups,
                                                                 const SmartRepairSettings& settings) {
    const auto white = read_number_setting(settings.options, "white", 245.0);
    if (!white) return source_failure(white.error());
    const bool ignore_white = json_truthy(member(settings.options, "ignoreWhite"));
    std::vector<std::uint8_t> plane(mask.size(), 0);
    GroupColorCache cache;
    std::uint32_t last_rgb = 0xFFFFFFFF;
    std::uint8_t last_label = 0;
    for (std::size_t p = 0; p < mask.size(); ++p) {
        if (p % 1024 == 0) {
            if (auto live = check_repair_cancelled(settings); !live) return source_failure(live.error());
        }
        if (mask[p] == 0) continue;
        const std::uint8_t* px = pixels.data() + 4 * p;
        if (px[3] < kLeastLabelledAlpha) continue;
        if (ignore_white && static_cast<double>(std::min({px[0], px[1], px[2]})) >= *white) continue;
        const std::uint32_t rgb = px[0] | (std::uint32_t{px[1]} << 8) | (std::uint32_t{px[2]} << 16);
        if (rgb != last_rgb) {
            const int held = cache.find(rgb);
            if (held >= 0) {
                last_label = static_cast<std::uint8_t>(held + 1);
            } else {
                const std::uint8_t group = nearest_group(oklab_from_rgb_bytes(px[0], px[1], px[2]), groups);
                cache.keep(rgb, group);
                last_label = static_cast<std::uint8_t>(group + 1);
            }
            last_rgb = rgb;
        }
        plane[p] = last_label;
    }
    return plane;
}

std::optional<std::array<std::uint8_t, 3>> parse_repair_hex_color(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t c = 0; c < 3; ++c) {
        const int high = hex_digit_value(text[1 + 2 * c]);
        const int low = hex_digit_value(text[2 + 2 * c]);
        if (high < 0 || low < 0) return std::nullopt;
        rgb[c] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return rgb;
}

bool validate_color_clusters(std::span<const json> groups) {
    if (groups.size() < 2 || groups.size() > 8) return false;
    std::unordered_set<std::string> ids;
    for (const json& group : groups) {
        const json* id = member(group, "id");
        if (id == nullptr || !id->is_string()) return false;
        if (!parse_repair_hex_color(member_or_null(group, "sourceHex")) ||
            !parse_repair_hex_color(member_or_null(group, "mappedHex"))) {
            return false;
        }
        if (!ids.insert(id->get<std::string>()).second) return false;
    }
    return true;
}

std::vector<Oklab> cluster_source_oklab(std::span<const json> groups) {
    std::vector<Oklab> out;
    for (const json& group : groups) {
        const auto rgb = parse_repair_hex_color(member_or_null(group, "sourceHex")).value_or(std::array<std::uint8_t, 3>{});
        out.push_back(oklab_from_rgb_bytes(rgb[0], rgb[1], rgb[2]));
    }
    return out;
}

std::vector<json> collect_cluster_ids(std::span<const json> groups) {
    std::vector<json> out;
    for (const json& group : groups) out.push_back(member_or_null(group, "id"));
    return out;
}

std::vector<std::int64_t> map_clusters_to_layers(std::span<const json> groups, std::span<const json> layers) {
    std::vector<std::int64_t> out;
    for (const json& group : groups) {
        const json* mapped = member(group, "mappedHex");
        std::int64_t found = -1;
        for (std::size_t i = 0; i < layers.size() && found < 0 && mapped != nullptr && mapped->is_string(); ++i) {
            const json& layer = layers[i];
            if (!layer.is_object() || json_truthy(member(layer, "hidden"))) continue;
            const json* color = member(layer, "color");
            if (color != nullptr && color->is_string() &&
                same_text_ignoring_ascii_case(color->get_ref<const std::string&>(), mapped->get_ref<const std::string&>())) {
                found = static_cast<std::int64_t>(i);
            }
        }
        out.push_back(found);
    }
    return out;
}

std::vector<std::uint64_t> hidden_layer_indices(std::span<const json> layers) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].is_object() && json_truthy(member(layers[i], "hidden"))) out.push_back(i);
    }
    return out;
}

std::expected<SmartRepairSource, std::string> prepare_smart_repair_source(
    std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> mask,
    std::optional<std::span<const std::uint8_t>> pixels, const json& options, std::span<const json> layers,
    const json& color_settings, const CancelFlag& cancel) {
    const auto settings = read_smart_repair_settings(options, empty_smart_repair_source(), cancel);
    if (!settings) return source_failure(settings.error());
    std::uint64_t count = 0;
    if (width < 1 || height < 1 || __builtin_mul_overflow(width, height, &count) || count > kMaxRepairSourcePixels ||
        mask.size() != count || layers.size() > kMaxRepairSourceLayers) {
        return source_failure(kSourceLimits);
    }
    PhysicalSettings physical;
    physical.width = settings->width;
    physical.height = settings->height;
    physical.gap = settings->gap;
    physical.density = settings->density;
    const struct {
        const char* key;
        double fallback;
        double* out;
    } fields[] = {{"diameter", 2.8, &physical.diameter},
                  {"holeExtra", 0.2, &physical.hole_extra},
                  {"spaceX", 0.0, &physical.space_x},
                  {"spaceY", 0.0, &physical.space_y}};
    for (const auto& field : fields) {
        const auto value = read_number_setting(settings->options, field.key, field.fallback);
        if (!value) return source_failure(value.error());
        *field.out = *value;
    }
    auto paths = prepare_research_source70y(mask, width, height, physical, settings->detail, cancel);
    if (!paths) return source_failure(std::move(paths.error()));

    const json* clusters = member(color_settings, "clusters");
    std::span<const json> groups;
    if (clusters != nullptr && clusters->is_array()) groups = clusters->get_ref<const json::array_t&>();
    std::shared_ptr<const std::vector<std::uint8_t>> plane;
    json source_ids;
    json layer_for_group;
    if (clusters != nullptr && clusters->is_array() && validate_color_clusters(groups) && pixels.has_value()) {
        if (pixels->size() / 4 != count || pixels->size() % 4 != 0) return source_failure("Incomplete SmartRepair source pixels");
        source_ids = collect_cluster_ids(groups);
        layer_for_group = map_clusters_to_layers(groups, layers);
        auto labels = label_repair_source_pixels(mask, *pixels, cluster_source_oklab(groups), *settings);
        if (!labels) return source_failure(std::move(labels.error()));
        plane = std::make_shared<const std::vector<std::uint8_t>>(std::move(*labels));
    }
    const double pixels_per_mm = std::min(static_cast<double>(width) / settings->width,
                                          static_cast<double>(height) / settings->height);
    const double vote = std::clamp(round_half_away(pixels_per_mm * physical.diameter * 0.15), 1.0, 4.0);

    json path_list = json::array();
    for (const SourcePath& path : *paths) {
        json points = json::array();
        for (const SourcePoint& point : path) points.push_back(json{{"x", point.x}, {"y", point.y}});
        path_list.push_back(std::move(points));
    }
    json model = {{"paths", std::move(path_list)},
                  {"w", width},
                  {"h", height},
                  {"sourceRegions", nullptr},
                  {"sourceIds", std::move(source_ids)},
                  {"layerForGroup", std::move(layer_for_group)},
                  {"voteRadius", vote},
                  {"ambiguousColors", layers.size() >= 2 && plane == nullptr},
                  {"excludedColors", hidden_layer_indices(layers)}};
    return SmartRepairSource{std::make_shared<const json>(std::move(model)), std::move(plane)};
}

}  // namespace corv
