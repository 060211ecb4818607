// The Effects gallery's preset images: each Scatter preset run by the scatter layer stage around one
// fixed sample artwork (a disc of stones in the middle of a square design area, same seed, size mix
// and colours for every preset), drawn with the export area's disc renderer and written as PNG.
//
//   corv_preset_gallery <folder>   writes <folder>/00.png ... 17.png, in the catalogue's preset order
//
// The images are committed under web/assets/rr07-presets/; a test runs this tool again and compares,
// so that the gallery always shows what the engine makes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "export/png_render.hpp"
#include "scatter/effect_presets.hpp"
#include "scatter/scatter_stone.hpp"
#include "studio_preview/layer_generation.hpp"
#include "studio_preview/layer_placement.hpp"
#include "studio_preview/scatter_layer.hpp"

namespace {

constexpr double kAreaMm = 120;           // the sample design area, square
constexpr double kArtworkRadiusMm = 22;   // the sample artwork: a disc of stones around the centre
constexpr double kArtworkHoleMm = 1.5;    // SS10's cutting hole radius
constexpr double kArtworkPitchMm = 3.6;   // hole diameter plus the working gap
constexpr std::uint32_t kImagePx = 192;
constexpr std::uint32_t kSeed = 17;
const char* const kArtworkColor = "#4b3a78";

std::vector<corv::ScatterStone> sample_artwork() {
    std::vector<corv::ScatterStone> stones;
    const double centre = kAreaMm / 2;
    const double row = kArtworkPitchMm * std::sqrt(3.0) / 2;
    const int rows = static_cast<int>(std::floor(kArtworkRadiusMm / row));
    for (int j = -rows; j <= rows; ++j) {
        const double y = centre + j * row;
        const double shift = (j % 2 == 0) ? 0 : kArtworkPitchMm / 2;
        const int columns = static_cast<int>(std::floor(kArtworkRadiusMm / kArtworkPitchMm)) + 1;
        for (int i = -columns; i <= columns; ++i) {
            const double x = centre + i * kArtworkPitchMm + shift;
            if (std::hypot(x - centre, y - centre) + kArtworkHoleMm > kArtworkRadiusMm) continue;
            stones.push_back(corv::ScatterStone{.color = kArtworkColor, .ordinal = stones.size(), .x = x, .y = y,
                                                .r = kArtworkHoleMm});
        }
    }
    return stones;
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The artwork and the preset's stones as one image; colours are numbered as they first appear.
std::string preset_image(const std::vector<corv::ScatterStone>& artwork, const std::vector<corv::ScatterStone>& added,
                         std::string& failure) {
    nlohmann::json stones = nlohmann::json::array();
    nlohmann::json colours = nlohmann::json::array();
    std::map<std::string, std::size_t> index;
    std::vector<double> radii;
    for (const auto* list : {&artwork, &added}) {
        for (const auto& stone : *list) {
            auto [it, fresh] = index.emplace(stone.color, colours.size());
            if (fresh) colours.push_back({{"color", stone.color}, {"hidden", false}});
            stones.push_back({{"x", stone.x}, {"y", stone.y}, {"color", it->second}});
            radii.push_back(stone.r);
        }
    }
    const auto cancel = corv::make_cancel_flag();
    auto rgba = corv::render_project_png(kImagePx, kImagePx, kAreaMm, kAreaMm, stones, colours, kArtworkHoleMm,
                                         std::span<const double>(radii), false, cancel);
    if (!rgba) {
        failure = rgba.error();
        return {};
    }
    auto png = corv::encode_png_rgba(kImagePx, kImagePx, *rgba, false, cancel);
    if (!png) {
        failure = png.error();
        return {};
    }
    return std::move(*png);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corv_preset_gallery <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    const auto artwork = sample_artwork();
    auto field = corv::build_artwork_field(artwork, kAreaMm, kAreaMm);
    if (!field) {
        std::fprintf(stderr, "sample artwork field: %s\n", field.error().c_str());
        return 1;
    }
    const auto presets = corv::build_effect_presets();
    for (std::size_t i = 0; i < presets.size(); ++i) {
        corv::Effect effect;
        effect.preset = presets[i].id;
        effect.target = "artwork";
        effect.size = "mixed";
        effect.seed = kSeed;
        const auto cancel = corv::make_cancel_flag();
        auto added = corv::run_scatter_layer(effect, "layer-1", *field, artwork, corv::kMinStudioGap, false, cancel);
        if (!added) {
            std::fprintf(stderr, "%s: %s\n", presets[i].id.c_str(), added.error().c_str());
            return 1;
        }
        std::string failure;
        const auto png = preset_image(artwork, *added, failure);
        if (png.empty()) {
            std::fprintf(stderr, "%s: %s\n", presets[i].id.c_str(), failure.c_str());
            return 1;
        }
        const std::string name = (i < 10 ? "0" : "") + std::to_string(i) + ".png";
        if (!write_file(folder / name, png)) {
            std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
