#pragma once
// Projects for the preview engine's tests: the default design settings, artwork of SS10 stones on the
// 0.0001 mm grid with valid clearance, the session view of an ordinary or a unified project, and one
// call of the engine with the real stages and engines.

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "document/default_project_options.hpp"
#include "owned/owned_generation_engines.hpp"
#include "studio_preview/studio_fixtures.hpp"
#include "studio_preview/studio_preview_engine.hpp"

namespace corv::studio_test {

using nlohmann::json;

// The nearest 0.0001 mm, written with at most four decimals.
inline double grid(double mm) { return std::round(mm * 10000) / 10000; }

// The default design settings overlaid with `own`.
inline json effective_options(const json& own) {
    json options = *parse_default_project_options();
    overlay_project_options(options, own);
    return options;
}

inline json artwork_stone(double x, double y, std::uint64_t row = 0) {
    return json{{"x", grid(x)}, {"y", grid(y)}, {"color", row}};
}

// Stones of the default size on a square grid of `pitch` mm whose holes lie inside the disc.
inline json disc_artwork(double cx, double cy, double radius, double pitch = 3.6) {
    json stones = json::array();
    const int n = static_cast<int>(radius / pitch) + 1;
    for (int j = -n; j <= n; ++j) {
        for (int i = -n; i <= n; ++i) {
            const double dx = i * pitch;
            const double dy = j * pitch;
            if (std::hypot(dx, dy) + 1.5 <= radius) stones.push_back(artwork_stone(cx + dx, cy + dy));
        }
    }
    return stones;
}

// An ordinary project of `stones` in one black row, on a design area of width x height mm.
inline json ordinary_project(json stones, double width = 254, double height = 254, json own = json::object()) {
    own["width"] = width;
    own["height"] = height;
    return json{{"options", own},
                {"layers", json::array({json{{"color", "#000000"}, {"hidden", false}}})},
                {"stones", std::move(stones)}};
}

inline StudioSessionView ordinary_view(json project) {
    json options = effective_options(project["options"]);
    return StudioSessionView{.path = {}, .root = std::move(project), .options = std::move(options), .mixed = std::nullopt};
}

// The view of a unified document, as the project session derives it.
inline StudioSessionView unified_view(json document) {
    json options = effective_options(document["base"]["options"]);
    std::optional<json> mixed;
    if (document.contains("mixed")) mixed = document["mixed"];
    return StudioSessionView{.path = {"base"}, .root = std::move(document), .options = std::move(options), .mixed = std::move(mixed)};
}

// The real stages: the page's fonts and the program's generation engines.
inline const StudioPreviewEngines& real_engines() {
    static const StudioPreviewEngines engines{.assets = page_assets(), .generation = program_generation_engines()};
    return engines;
}

inline LetteringCache& shared_lettering_cache() {
    static LetteringCache cache;
    return cache;
}

inline std::expected<StudioPreviewOutcome, std::string> run_preview(StudioSessionView view, const StudioIntent& intent,
                                                                   std::optional<std::array<double, 2>> expansion = std::nullopt,
                                                                   const CancelFlag& cancel = nullptr,
                                                                   const StudioPreviewEngines& engines = real_engines()) {
    return compute_studio_preview(std::move(view), intent, expansion, shared_lettering_cache(), engines, cancel);
}

inline Effect scatter_settings(std::string preset = "soft_halo", std::string size = "mixed",
                               std::string target = "artwork") {
    Effect e;
    e.preset = std::move(preset);
    e.target = std::move(target);
    e.size = std::move(size);
    e.seed = 7;
    e.placement = EffectPlacement::preset;
    return e;
}

inline Lettering shine(LetteringMode mode = LetteringMode::automatic, LetteringLayout layout = LetteringLayout::straight) {
    Lettering l;
    l.text = "SHINE";
    l.font = "Arial Bold";
    l.mode = mode;
    l.layout = layout;
    l.alignment = LetteringAlignment::center;
    l.size = "SS10";
    l.height = 20;
    l.color = "#c0ffee";
    return l;
}

inline StudioIntent new_scatter(Effect settings = scatter_settings()) {
    return studio_intent::Scatter{.layer = std::nullopt, .settings = std::move(settings)};
}

inline StudioIntent new_text(Lettering settings = shine(), std::optional<TextPosition> position = TextPosition::below) {
    return studio_intent::Text{.layer = std::nullopt, .settings = std::move(settings), .position = position};
}

// The disc the end-to-end cases surround: SS10 stones within 50 mm of (127, 80) on 254 x 254 mm.
inline json disc_project() { return ordinary_project(disc_artwork(127, 80, 50)); }

}  // namespace corv::studio_test
