#include "lettering/feature_support.hpp"

#include <cmath>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "lettering/centre_grid.hpp"
#include "lettering/glyph_anatomy.hpp"
#include "lettering/lettering_measure.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kFeatureNote = "Source-conditioned zone support; heuristic, not semantic stroke recognition.";

}  // namespace

double feature_reach(const PhysicalSettings& physical) noexcept {
    const double pitch = stone_pitch(physical.diameter, physical.hole_extra, physical.gap, physical.density);
    return 0.28 * pitch + (physical.diameter + physical.hole_extra) / 2;
}

std::expected<json, std::string> assess_feature_support(const FitAlphaSource& alpha, std::uint64_t width,
                                                        std::uint64_t height, const LetteringSpec& spec,
                                                        const PhysicalSettings& physical,
                                                        std::span<const FitPoint> centres, const json& glyphs,
                                                        const json& counters, WorkBudget& work) {
    // Each side at most 3,000,000 before multiplying, so the product cannot wrap.
    if (width < 2 || height < 2 || width > kFitRasterPixelLimit || height > kFitRasterPixelLimit ||
        width * height > kFitRasterPixelLimit ||
        (alpha.samples == nullptr && alpha.raster.size() != width * height)) {
        return std::unexpected(std::string("Invalid fit source alpha"));
    }
    const double hole_radius = (physical.diameter + physical.hole_extra) / 2;
    const double reach = feature_reach(physical);
    const CentreGrid grid(centres);

    json features = json::array();
    if (glyphs.is_array()) {
        for (const json& glyph : glyphs) {
            if (auto ok = work.check(); !ok) return std::unexpected(std::move(ok.error()));
            auto parts = sample_glyph_anatomy(glyph, spec, physical.width, physical.height, width, height, work);
            if (!parts) return std::unexpected(std::move(parts.error()));
            for (const PartSamples& part : *parts) {
                std::uint64_t ink = 0;
                std::uint64_t supported = 0;
                for (const AnatomySample& s : part.samples) {
                    std::uint8_t a = 0;
                    if (alpha.samples != nullptr) {
                        const auto it = alpha.samples->find(s.index);
                        if (it == alpha.samples->end()) {
                            return std::unexpected(std::string("Missing requested native fit alpha sample"));
                        }
                        a = it->second;
                    } else {
                        a = alpha.raster[s.index];
                    }
                    if (a < kInkAlpha) continue;
                    ++ink;
                    if (grid.any_within({s.x, s.y}, reach)) ++supported;
                }
                const json support =
                    ink == 0 ? json(nullptr) : json(static_cast<double>(supported) / static_cast<double>(ink));
                const bool weak = ink > 2 && static_cast<double>(supported) / static_cast<double>(ink) < 0.7;
                features.push_back(json{{"char", member_or_null(glyph, "char")},
                                        {"feature", part.part},
                                        {"index", member_or_null(glyph, "index")},
                                        {"line", member_or_null(glyph, "line")},
                                        {"note", kFeatureNote},
                                        {"samples", ink},
                                        {"support", support},
                                        {"weak", weak}});
            }
        }
    }

    json cleared = json::array();
    if (counters.is_array()) {
        for (const json& counter : counters) {
            if (auto ok = work.check(); !ok) return std::unexpected(std::move(ok.error()));
            json copy = counter;
            const FitPoint at{number_or_nan(counter, "x"), number_or_nan(counter, "y")};
            if (copy.is_object()) {
                copy["remainingCenterClearanceMM"] = finite_or_null(grid.nearest(at) - hole_radius);
            }
            cleared.push_back(std::move(copy));
        }
    }
    return json{{"counters", std::move(cleared)}, {"features", std::move(features)}};
}

}  // namespace corv
