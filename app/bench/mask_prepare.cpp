// The synchronous mask preparation on a 2000 x 2000 source (it runs on the thread that delivers
// the page's calls, so its time is time the window does not respond), the bounds analysis on a
// 1600 x 1600 page, and the bit packing + base64 of a 4,000,000-pixel mask beside memcpy.
//
// MaskPrepare/compute: the preparation alone (tone, mask, specks, distance, edges).
// MaskPrepare/reply: writing the reply text; counter reply_bytes.
// MaskPrepare/read: reading the command's argument text into the request.
// MaskPrepare/command: the whole synchronous command through the dispatcher, from the argument text
//   (16,000,000 byte values) to the reply text; counters request_bytes, reply_bytes and dispatch_ms
//   (the time the dispatching thread is held: the body runs on the blocking pool).

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "common/json.hpp"

#include "artwork/bounds_analysis.hpp"
#include "artwork/mask_preparation.hpp"
#include "artwork/source_replies.hpp"
#include "common/json_reader.hpp"
#include "common/mask_bits.hpp"
#include "shell/command_args.hpp"
#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "shell/managed_states.hpp"

namespace {

using namespace corv;

constexpr std::uint32_t kSide = 2000;

// Dark strokes and rings of a few greys on white paper, with specks, on 200 x 200 mm.
const MaskRequest& artwork_request() {
    static const MaskRequest request = [] {
        MaskRequest r;
        r.width = r.height = kSide;
        r.rgba.assign(std::size_t{kSide} * kSide * 4, 255);
        std::uint32_t noise = 99;
        for (std::uint32_t y = 0; y < kSide; ++y) {
            for (std::uint32_t x = 0; x < kSide; ++x) {
                const double dx = x - 1000.0, dy = y - 1000.0;
                const double d = std::sqrt(dx * dx + dy * dy);
                std::uint8_t grey = 255;
                if (std::fmod(d, 180.0) < 40) grey = static_cast<std::uint8_t>(20 + (x / 250) * 20);
                if ((x + y) % 400 < 25) grey = 60;
                noise = noise * 1664525u + 1013904223u;
                if ((noise >> 20) % 5000 == 0) grey = 0;  // specks
                std::uint8_t* p = &r.rgba[4 * (std::size_t{y} * kSide + x)];
                p[0] = p[1] = p[2] = grey;
            }
        }
        r.physical_width_mm = r.physical_height_mm = 200;
        r.colors = 3;
        r.foreground_policy = "legacy";
        r.mode = "fill";
        r.threshold = 128;
        r.white_threshold = 245;
        r.ignore_white = true;
        r.min_feature_mm = 1;
        r.edge = 20;
        return r;
    }();
    return request;
}

void BM_MaskPrepareCompute(benchmark::State& state) {
    const MaskRequest& request = artwork_request();
    for (auto _ : state) {
        auto prepared = prepare_mask70x(request);
        benchmark::DoNotOptimize(prepared);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_MaskPrepareCompute)->Name("MaskPrepare/compute")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskPrepareReply(benchmark::State& state) {
    const auto prepared = prepare_mask70x(artwork_request());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = write_mask_reply(*prepared);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["removed_components"] = static_cast<double>(prepared->removed_components);
}
BENCHMARK(BM_MaskPrepareReply)->Name("MaskPrepare/reply")->Unit(benchmark::kMillisecond)->UseRealTime();

std::string request_text() {
    const MaskRequest& r = artwork_request();
    std::string text = R"({"request":{"width":2000,"height":2000,"rgba":[)";
    text.reserve(r.rgba.size() * 4 + 512);
    for (std::size_t i = 0; i < r.rgba.size(); ++i) {
        if (i != 0) text.push_back(',');
        text += std::to_string(r.rgba[i]);
    }
    text += R"(],"physicalWidthMm":200,"physicalHeightMm":200,"colors":3,"foregroundPolicy":"legacy",)"
            R"("independentForeground":false,"mode":"fill","brightness":0,"contrast":0,"threshold":128,)"
            R"("whiteThreshold":245,"ignoreWhite":true,"invert":false,"minFeatureMm":1,"edge":20}})";
    return text;
}

// Only the argument reading of the command: the strict JSON reader and the record reader.
void BM_MaskPrepareRead(benchmark::State& state) {
    const std::string text = request_text();
    for (auto _ : state) {
        auto value = read_json(text, kCommandArgsReadOptions);
        if (!value) state.SkipWithError(value.error().text().c_str());
        auto request = read_mask_request((*value)["request"]);
        if (!request) state.SkipWithError(request.error().c_str());
        benchmark::DoNotOptimize(request);
    }
    state.counters["request_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MaskPrepareRead)->Name("MaskPrepare/read")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskPrepareCommand(benchmark::State& state) {
    auto states = std::make_shared<StateRegistry>();
    register_startup_states(*states);
    auto table = build_command_table();
    CommandDispatcher dispatcher(*table, states, DispatcherOptions{1, 1, {}});
    const std::string text = request_text();
    std::size_t reply_bytes = 0;
    double dispatch_ms = 0;
    for (auto _ : state) {
        CommandCall call;
        call.name = "native_mask_prepare";
        call.body = text;
        std::promise<CommandAnswer> answered;
        const auto start = std::chrono::steady_clock::now();
        dispatcher.call(std::move(call), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
        // What the dispatching thread (the window's) spends before it is free again.
        dispatch_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        CommandAnswer answer = answered.get_future().get();
        if (!answer.ok) state.SkipWithError(answer.text.c_str());
        reply_bytes = answer.text.size();
    }
    state.counters["request_bytes"] = static_cast<double>(text.size());
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
    state.counters["dispatch_ms"] = benchmark::Counter(dispatch_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MaskPrepareCommand)->Name("MaskPrepare/command")->Unit(benchmark::kMillisecond)->UseRealTime();

// 1600 x 1600 white paper with a dark frame drawing and an enclosed paper hole, both rules.
std::vector<std::uint8_t> bounds_page() {
    constexpr std::size_t side = 1600;
    std::vector<std::uint8_t> px(side * side * 4, 250);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    for (std::size_t y = 300; y < 1300; ++y) {
        for (std::size_t x = 200; x < 1400; ++x) {
            const bool ring = x < 260 || x >= 1340 || y < 360 || y >= 1240 || (x / 40 + y / 40) % 7 == 0;
            if (!ring) continue;
            std::uint8_t* p = &px[4 * (y * side + x)];
            p[0] = 30;
            p[1] = 40;
            p[2] = 50;
        }
    }
    return px;
}

void BM_BoundsAnalysis(benchmark::State& state, const char* mode) {
    static const std::vector<std::uint8_t> page = bounds_page();
    const BoundsRequest request{1, "bounds70h-analysis-v1", 1600, 1600, mode};
    for (auto _ : state) {
        auto result = run_bounds_analysis(request, page, nullptr);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * 1600 * 1600);
}
BENCHMARK_CAPTURE(BM_BoundsAnalysis, white, "white")->Name("BoundsAnalysis/white")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoundsAnalysis, alpha, "alpha")->Name("BoundsAnalysis/alpha")->Unit(benchmark::kMillisecond);

const std::vector<std::uint8_t>& packed_source() {
    static const std::vector<std::uint8_t> mask = [] {
        std::vector<std::uint8_t> m(4'000'000);
        std::uint32_t x = 7;
        for (auto& b : m) {
            x = x * 1664525u + 1013904223u;
            b = (x >> 28) < 6 ? 1 : 0;
        }
        return m;
    }();
    return mask;
}

// Bytes processed are the 4,000,000 mask bytes read.
void BM_PackMaskBase64(benchmark::State& state) {
    const auto& mask = packed_source();
    for (auto _ : state) {
        std::string text = pack_mask_bits_base64(mask);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mask.size()));
}
BENCHMARK(BM_PackMaskBase64)->Name("MaskBits/pack+base64")->Unit(benchmark::kMillisecond);

void BM_PackMaskOnly(benchmark::State& state) {
    const auto& mask = packed_source();
    for (auto _ : state) {
        auto bits = pack_mask_bits(mask);
        benchmark::DoNotOptimize(bits);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mask.size()));
}
BENCHMARK(BM_PackMaskOnly)->Name("MaskBits/pack")->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
    const auto& mask = packed_source();
    std::vector<std::uint8_t> copy(mask.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), mask.data(), mask.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mask.size()));
}
BENCHMARK(BM_Memcpy)->Name("MaskBits/memcpy")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
