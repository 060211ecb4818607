// The begin of an owned image regeneration at the image's current size ("begin_current") on a
// retained mixed project of 50,000 SS3 stones (1.6 mm holes, 0.6 mm gap, 2.3 mm apart), twelve text
// objects among them (ten stones each), in a 600 x 600 mm frame with an imported image: capture,
// the snapshot limit, the owner policy, the save check, the projected source in its private session
// and the job's registration. Each run takes its job out again. The anchor reads the same document
// text once with its key order and writes it once with it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "retained_text_project.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_image_job.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kStones = 50'000;
constexpr int kTextObjects = 12;
constexpr int kTextStonesEach = 10;
constexpr int kRow = 250;  // stones a row, 2.3 mm apart

json large_mixed_project() {
    json text_objects = json::array();
    for (int t = 0; t < kTextObjects; ++t) {
        text_objects.push_back({{"id", "t65-" + std::to_string(t)}, {"text", "Line " + std::to_string(t)}});
    }
    json stones = json::array();
    const int text_stones = kTextObjects * kTextStonesEach;
    for (int i = 0; i < kStones; ++i) {
        json stone = {{"x", 2.0 + 2.3 * (i % kRow)}, {"y", 2.0 + 2.3 * (i / kRow)}, {"color", i % 2},
                      {"id70a", "s70a-" + std::to_string(i + 1)}};
        if (i >= kStones - text_stones) {
            const std::string id = "t65-" + std::to_string((i - (kStones - text_stones)) / kTextStonesEach);
            stone["owner70a"] = id;
            stone["text65"] = id;
        } else {
            stone["owner70a"] = "image";
        }
        stones.push_back(std::move(stone));
    }
    json layers = json::array({{{"color", "#112233"}, {"hidden", false}}, {{"color", "#445566"}, {"hidden", false}}});
    return bench::retained_text_project("Large mixed", std::move(layers), std::move(stones),
                                        bench::ss3_size_objects(kTextObjects), std::move(text_objects));
}

const std::string& project_text() {
    static const std::string text = large_mixed_project().dump();
    return text;
}

void BM_BeginCurrent(benchmark::State& state) {
    DocumentSessionsState sessions;
    FilledJobs jobs;
    ImageRegistry registry;
    auto opened = open_document_session(sessions.data, "main", project_text());
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().c_str());
        std::abort();
    }
    const std::uint64_t session = (*opened)["session"].get<std::uint64_t>();
    const OwnedImageStates states{sessions, jobs, registry};
    bench::run_timed_with_peak(state, [&] {
        auto begun = begin_owned_image(states, "main", image_request::BeginCurrent{session, 0},
                                       steady_monotonic_clock()());
        if (!begun) {
            std::fprintf(stderr, "%s\n", begun.error().c_str());
            std::abort();
        }
        take_out_image_job(states, "main", (*begun)["job"].get<std::uint64_t>());
    });
    state.counters["stones"] = kStones;
}

void BM_Anchor_ParseAndEncodeWithOrder(benchmark::State& state) {
    const std::string& text = project_text();
    bench::run_timed_with_peak(state, [&] {
        const json document = json::parse(text);
        auto order = parse_project_order_tree(text);
        if (!order) std::abort();
        auto encoded = encode_ordered_project_json(document, &*order);
        if (!encoded) std::abort();
        benchmark::DoNotOptimize(encoded->size());
    });
}

}  // namespace

BENCHMARK(BM_BeginCurrent)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Anchor_ParseAndEncodeWithOrder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
