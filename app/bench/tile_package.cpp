// The tile package at its limits: 50,000 stones of 2.2 mm holes in eight colours on a 600 x 600 mm
// design, a 292.1 x 292.1 mm cutting area with a 2 mm margin, smart seams, separate colours. The
// whole package, then its phases one by one (validation export, plan, per-colour sheet SVGs, their
// point conversion, layout image, documents, ZIP), beside the plain layout SVG export of the same
// layout (the package's first step, the anchor).
//
// Counters: ms per phase; archive_MB against the 55 MB package limit.

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "export/layout_export.hpp"
#include "export/stored_zip.hpp"
#include "export/svg_points.hpp"
#include "export/tile_documents.hpp"
#include "export/tile_package.hpp"

namespace {

using namespace corv;
using nlohmann::json;

constexpr std::size_t kStones = 50'000;
constexpr double kDesign = 600;
constexpr double kRadius = 1.1;
constexpr double kPitch = 2.85;

ExportInput bench_input() {
    json stones = json::array();
    const double row_step = kPitch * std::sqrt(3.0) / 2.0;
    for (int row = 0; stones.size() < kStones; ++row) {
        const double y = round_to_4_decimals(kRadius + 0.5 + row * row_step);
        for (int col = 0; stones.size() < kStones; ++col) {
            const double x = round_to_4_decimals(kRadius + 0.5 + (row % 2 ? kPitch / 2 : 0) + col * kPitch);
            if (x + kRadius > kDesign) break;
            stones.push_back({{"x", x}, {"y", y}, {"color", (row * 3 + col) % 8}});
        }
    }
    json layers = json::array();
    for (const char* c : {"#181818", "#f5f5f5", "#d32f2f", "#ff8800", "#00aa44", "#2874cf", "#7655c5", "#c9a227"})
        layers.push_back({{"color", c}, {"hidden", false}});
    ExportInput input;
    input.owner = "main";
    input.stones = std::make_shared<const json>(std::move(stones));
    input.layers = std::make_shared<const json>(std::move(layers));
    input.options = std::make_shared<const json>(json{{"width", kDesign},  {"height", kDesign}, {"size", "SS8"},
                                                      {"diameter", 2.0},   {"holeExtra", 0.2},  {"gap", 0.6},
                                                      {"density", 100},    {"bagPrice", 8},     {"bagQty", 1440}});
    return input;
}

Choices bench_choices() {
    Choices c;
    c.profile = {"Maker 12 x 12", "Cricut", "Maker (original)", 304.8, 304.8, 292.1, 292.1, 2, "mat"};
    c.smart = true;
    c.separate_colors = true;
    return c;
}

template <class F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_TilePackage(benchmark::State& state) {
    const ExportInput input = bench_input();
    const Choices choices = bench_choices();
    const CancelFlag cancel = make_cancel_flag();
    double total = 0, anchor = 0, plan_ms = 0, svgs = 0, points = 0, image = 0, documents = 0, zip = 0;
    double archive_mb = 0;
    for (auto _ : state) {
        total += time_ms([&] {
            auto file = build_tile_package(clone_export_input(input), choices, false, cancel);
            if (!file) state.SkipWithError(file.error().c_str());
            else archive_mb = static_cast<double>(file->bytes.size()) / 1e6;
        });
        anchor += time_ms([&] {
            auto svg = export_layout_g150(clone_export_input(input), ExportFormat::svg, false, cancel);
            if (!svg) state.SkipWithError(svg.error().c_str());
        });
        // The plan as the package asks for it.
        CutterRequest request;
        request.profile = choices.profile;
        request.width = kDesign;
        request.height = kDesign;
        request.gap = 0.6;
        request.split = true;
        request.smart = true;
        const json& stones = *input.stones;
        for (std::size_t i = 0; i < stones.size(); ++i)
            request.stones.push_back({i, stones[i]["x"].get<double>(), stones[i]["y"].get<double>(), kRadius,
                                      (*input.layers)[stones[i]["color"].get<std::size_t>()]["color"]});
        std::expected<CutterPlan, std::string> plan;
        plan_ms += time_ms([&] { plan = plan_cutter_ct01(request); });
        if (!plan) {
            state.SkipWithError(plan.error().c_str());
            break;
        }
        std::vector<PackageMember> members;
        svgs += time_ms([&] {
            for (const CutterTile& tile : plan->tiles) {
                std::map<std::string_view, std::vector<CutterStone>> by_colour;
                for (const CutterStone& s : tile.stones) by_colour[s.color].push_back(s);
                for (const auto& [colour, group] : by_colour)
                    members.push_back({tile_sheet_base_name(tile) + "_Color_" + std::string(colour.substr(1)) + ".svg",
                                       write_grouped_cutting_svg(tile.width, tile.height, group)});
            }
        });
        points += time_ms([&] {
            for (const PackageMember& m : members)
                benchmark::DoNotOptimize(convert_cutting_svg_to_points(m.bytes, cancel));
        });
        image += time_ms([&] { benchmark::DoNotOptimize(write_tile_layout_png(*plan, cancel)); });
        documents += time_ms([&] {
            benchmark::DoNotOptimize(write_assembly_guide_pdf(*plan));
            benchmark::DoNotOptimize(write_tile_coordinates_json(*plan));
            benchmark::DoNotOptimize(write_cutting_information(*plan));
        });
        zip += time_ms([&] { benchmark::DoNotOptimize(write_stored_zip(std::move(members), cancel)); });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["package_ms"] = total / n;
    state.counters["layout_svg_ms"] = anchor / n;
    state.counters["ratio"] = total / anchor;
    state.counters["plan_ms"] = plan_ms / n;
    state.counters["sheet_svgs_ms"] = svgs / n;
    state.counters["points_ms"] = points / n;
    state.counters["image_ms"] = image / n;
    state.counters["documents_ms"] = documents / n;
    state.counters["zip_with_points_ms"] = zip / n;
    state.counters["archive_MB"] = archive_mb;
}
// Eight rounds: the package and its anchor alternate within each round, and three rounds left the
// ratio to the spread of the anchor's few calls (its first one on fresh pages) on a loaded machine.
BENCHMARK(BM_TilePackage)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
