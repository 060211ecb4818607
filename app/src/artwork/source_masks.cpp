#include "artwork/source_masks.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numbers>
#include <utility>

#include "artwork/mask_cleanup.hpp"

namespace corv {

namespace {

// Channel weights of the luminance; the tables hold exactly the products the formula forms.
struct LuminanceTables {
    std::array<double, 256> red{}, green{}, blue{};
    LuminanceTables() {
        for (int k = 0; k < 256; ++k) {
            red[k] = 0.2126 * k;
            green[k] = 0.7152 * k;
            blue[k] = 0.0722 * k;
        }
    }
};

const LuminanceTables& luminance_tables() {
    static const LuminanceTables tables;
    return tables;
}

std::expected<std::vector<std::uint8_t>, std::string> threshold_mask(const SourcePreparationRequest& request,
                                                                     bool lenient, PreparationBudget& budget) {
    const SourceSettings& s = request.settings;
    const LuminanceTables& lum = luminance_tables();
    const double factor = (s.contrast + 255) * 259 / ((259 - s.contrast) * 255);
    const double brightness = s.brightness;
    const double plain = s.threshold;
    const double effective = lenient ? std::min(s.threshold + 35, 255.0) : s.threshold;
    const bool invert = s.invert;
    const bool ignore_white = s.ignore_white;
    const double white = s.white;

    auto classify = [&](const std::uint8_t* px) -> std::uint8_t {
        const std::uint8_t r = px[0], g = px[1], b = px[2], a = px[3];
        const double luminance = (lum.red[r] + lum.green[g]) + lum.blue[b];
        double v = (luminance - 128) * factor + 128 + brightness;
        v = std::max(v, 0.0);
        v = std::min(v, 255.0);
        const bool is_white = ignore_white && static_cast<double>(std::min({r, g, b})) >= white;
        const bool ink = invert ? v > plain : v <= effective;
        return static_cast<std::uint8_t>(ink && a >= 49 && !is_white);
    };

    // The verdict depends on the four bytes only. Artwork repeats few colours, so the last pixel and
    // a small table of recent colours answer most pixels without the arithmetic.
    constexpr std::size_t kSlots = 4096;
    constexpr std::uint8_t kEmpty = 2;
    std::array<std::uint32_t, kSlots> keys{};
    std::array<std::uint8_t, kSlots> verdicts;
    verdicts.fill(kEmpty);
    auto lookup = [&](const std::uint8_t* px, std::uint32_t key) {
        const std::size_t slot = (key * 2654435761u) >> 20;
        if (verdicts[slot] != kEmpty && keys[slot] == key) return verdicts[slot];
        keys[slot] = key;
        verdicts[slot] = classify(px);
        return verdicts[slot];
    };

    const std::size_t pixels = static_cast<std::size_t>(request.width * request.height);
    std::vector<std::uint8_t> mask(pixels);
    const std::uint8_t* rgba = request.rgba.data();
    std::uint32_t last_key = 0;
    std::uint8_t last = kEmpty;
    for (std::size_t start = 0; start < pixels; start += kPreparationTickBlock) {
        if (auto ticked = tick_preparation_budget(budget); !ticked) return std::unexpected(std::move(ticked.error()));
        const std::size_t end = std::min(start + kPreparationTickBlock, pixels);
        for (std::size_t p = start; p < end; ++p) {
            std::uint32_t key;
            std::memcpy(&key, rgba + 4 * p, 4);
            if (last == kEmpty || key != last_key) {
                last = lookup(rgba + 4 * p, key);
                last_key = key;
            }
            mask[p] = last;
        }
    }
    return mask;
}

}  // namespace

std::expected<StageMasks, std::string> run_source70y_stages(const SourcePreparationRequest& request, bool lenient,
                                                            PreparationBudget& budget) {
    std::uint64_t pixels = 0;
    if (request.width == 0 || request.height == 0 || __builtin_mul_overflow(request.width, request.height, &pixels) ||
        pixels > kSourcePixelLimit || request.rgba.size() != pixels * 4) {
        // Callers validate first; a record that skipped it is refused rather than read out of bounds.
        return std::unexpected(std::string("Unsupported native source contract/dimensions/mode"));
    }
    const std::size_t width = static_cast<std::size_t>(request.width);
    const std::size_t height = static_cast<std::size_t>(request.height);

    StageMasks out;
    auto mask = threshold_mask(request, lenient, budget);
    if (!mask) return std::unexpected(std::move(mask.error()));
    out.mask = std::move(*mask);
    if (request.trace) out.initial = out.mask;

    if (request.mode == "silhouette") {
        if (auto filled = fill_mask_holes(out.mask, width, height, budget); !filled) {
            return std::unexpected(std::move(filled.error()));
        }
    }
    if (request.trace) out.before_small = out.mask;

    const double per_mm = source_pixels_per_mm(request.width, request.height, request.physical);
    const double radius = per_mm * request.settings.min_feature * 0.5;
    const double area = std::numbers::pi * (radius * radius);
    if (area > 1) {
        auto removed = remove_small_mask_components(out.mask, width, height, area, budget);
        if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return out;
}

std::expected<std::vector<float>, std::string> chamfer_distance_field(std::span<const std::uint8_t> mask,
                                                                      std::size_t width, std::size_t height,
                                                                      PreparationBudget& budget) {
    return mask_chamfer_distance(mask, width, height, budget);
}

}  // namespace corv
