// The artwork quality check on a 1000 x 1000 preview of drawn artwork (strokes one and two pixels
// wide, a field of 8-pixel dots, a large filled disc) on a 400 x 400 mm design, with 50,000 visible
// stones of four colours for the layout comparison. Each stage is timed alone: the preparation of
// the preview, the pixel pass, the labelling, the close runs and the layout comparison. The anchor
// is one pass that reads the mask and the distance field once, the least any measurement costs.
// Goals: pixel pass + labelling + close runs within 25x the anchor; the comparison within 2x the
// pixel pass.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/json.hpp"

#include "artwork/source_preparation.hpp"
#include "artwork/source_fixtures.hpp"
#include "quality/layout_comparison.hpp"
#include "quality/preview_measurements.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr std::size_t kSide = 1000;
constexpr std::size_t kStones = 50'000;

json design_options() {
    return {{"width", 400}, {"height", 400}, {"diameter", 1.0}, {"holeExtra", 0.2}, {"density", 100}, {"gap", 0.3}};
}

testing::Rgba artwork() {
    testing::Rgba image(kSide, kSide);
    std::vector<std::function<bool(double, double)>> shapes;
    shapes.push_back(testing::disc(700, 700, 220));
    for (int i = 0; i < 12; ++i) {
        const double y = 40 + 35.0 * i;
        shapes.push_back(testing::stroke(30, y, 560, y + 60, i % 2 == 0 ? 0.5 : 1.0));
    }
    for (int row = 0; row < 20; ++row)
        for (int column = 0; column < 20; ++column)
            shapes.push_back(testing::disc(40 + 22.0 * column, 520 + 22.0 * row, 1.6));
    image.paint(testing::any_of(std::move(shapes)));
    return image;
}

struct Prepared {
    testing::Rgba image = artwork();
    QualitySource source;
    QualityPhysical physical;
    json stones;
    QualityPreview preview() const { return {image.bytes, source.mask, source.distance, kSide, kSide}; }
};

SourcePreparationRequest preparation_request(const testing::Rgba& image, const QualityPhysical& p) {
    SourcePreparationRequest r;
    r.schema = 1;
    r.job_id = 1;
    r.preparation = "normal70d-mask-v1";
    r.width = kSide;
    r.height = kSide;
    r.rgba = image.bytes;
    r.physical.width = p.width;
    r.physical.height = p.height;
    r.physical.diameter = p.diameter;
    r.physical.hole_extra = p.hole_extra;
    r.physical.gap = p.gap;
    r.physical.density = p.density;
    r.settings.threshold = 128;
    r.settings.white = 255;
    r.mode = "fill";
    return r;
}

const Prepared& prepared() {
    static const Prepared shared = [] {
        Prepared p;
        p.physical = *read_quality_physical(design_options());
        p.source = *prepare_quality_source70y(preparation_request(p.image, p.physical), true, make_cancel_flag());
        p.stones = json::array();
        const double pitch = p.physical.pitch;
        const auto per_row = static_cast<std::size_t>(400 / pitch);
        static const char* const kColors[] = {"#181818", "#d32f2f", "#2874cf", "#c9a227"};
        for (std::size_t i = 0; i < kStones; ++i) {
            const std::size_t row = i / per_row;
            const std::size_t column = i % per_row;
            p.stones.push_back({{"x", pitch * (0.5 + static_cast<double>(column))},
                                {"y", pitch * (0.5 + static_cast<double>(row))},
                                {"color", kColors[(row / 8 + column / 8) % 4]}});
        }
        return p;
    }();
    return shared;
}

void BM_Anchor(benchmark::State& state) {
    const Prepared& p = prepared();
    for (auto _ : state) {
        std::uint64_t kept = 0;
        double sum = 0;
        for (std::size_t i = 0; i < p.source.mask.size(); ++i) {
            kept += p.source.mask[i] != 0;
            sum += p.source.distance[i];
        }
        benchmark::DoNotOptimize(kept);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_Preparation(benchmark::State& state) {
    const Prepared& p = prepared();
    const SourcePreparationRequest request = preparation_request(p.image, p.physical);
    for (auto _ : state) benchmark::DoNotOptimize(prepare_quality_source70y(request, true, make_cancel_flag()));
}

void BM_PixelPass(benchmark::State& state) {
    const Prepared& p = prepared();
    for (auto _ : state) benchmark::DoNotOptimize(run_quality_pixel_pass(p.preview(), p.physical, make_cancel_flag()));
}

void BM_Labelling(benchmark::State& state) {
    const Prepared& p = prepared();
    std::size_t components = 0;
    for (auto _ : state) {
        auto labelled = label_quality_components(p.preview(), p.physical, make_cancel_flag());
        components = labelled->components.size();
        benchmark::DoNotOptimize(labelled);
    }
    state.counters["components"] = static_cast<double>(components);
}

void BM_CloseRuns(benchmark::State& state) {
    const Prepared& p = prepared();
    for (auto _ : state) benchmark::DoNotOptimize(count_quality_close_runs(p.preview(), p.physical, make_cancel_flag()));
}

// The least the comparison's reading can cost: one walk over the 50,000 JSON stone objects that
// takes each entry's two coordinates and colour text, with no check and nothing drawn. Not a goal's
// anchor; it shows how much of the comparison the input's form alone takes.
void BM_StoneListWalk(benchmark::State& state) {
    const Prepared& p = prepared();
    for (auto _ : state) {
        double sum = 0;
        std::size_t letters = 0;
        for (const json& entry : p.stones.get_ref<const json::array_t&>()) {
            for (const auto& [key, value] : entry.get_ref<const json::object_t&>()) {
                if (value.is_number()) sum += value.get<double>();
                else if (value.is_string()) letters += value.get_ref<const std::string&>().size();
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(letters);
    }
}

void BM_LayoutComparison(benchmark::State& state) {
    const Prepared& p = prepared();
    auto counts = run_quality_pixel_pass(p.preview(), p.physical, make_cancel_flag());
    auto labelled = label_quality_components(p.preview(), p.physical, make_cancel_flag());
    const QualityLayoutInputs inputs{kSide, kSide, &p.physical, labelled->labels, p.source.mask, labelled->components,
                                     counts->foreground, std::nullopt};
    std::uint64_t covered = 0;
    for (auto _ : state) {
        auto compared = compare_quality_layout(p.stones, inputs, make_cancel_flag());
        covered = static_cast<std::uint64_t>(compared->post.covered_pixels);
        benchmark::DoNotOptimize(compared);
    }
    state.counters["stones"] = static_cast<double>(kStones);
    state.counters["covered"] = static_cast<double>(covered);
    state.counters["foreground"] = static_cast<double>(counts->foreground);
}

BENCHMARK(BM_Anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preparation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Labelling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayoutComparison)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoneListWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
