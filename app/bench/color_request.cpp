// A 2000 x 2000 "analysis" colour document (rgba as 21,333,336 base64 characters, mask as a
// 4,000,000-element number array, about 29 MB) read in both key orders, beside memcpy of the text
// (the bound) and nlohmann::json::parse of the same text (the baseline). Counters: MB_per_s of the
// document and peak_ratio, the peak resident growth of one read divided by the document size.

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/base64.hpp"
#include "project/color_upload_request.hpp"

namespace {

// Builds one large colour request as JSON text and measures how fast, and with how much extra
// memory, it can be read. document() wraps the request in both key orders and keeps the texts for
// the whole run. Each benchmark passes its reading step to report, which runs it and then derives
// the throughput and memory ratio from the counters that run leaves behind.
std::string make_request() {
    constexpr std::size_t kPixels = 2000 * 2000;
    std::vector<std::uint8_t> rgba(kPixels * 4);
    std::mt19937 rng(7);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
    std::string mask;
    mask.reserve(kPixels * 2 + 2);
    mask += '[';
    for (std::size_t i = 0; i < kPixels; ++i) {
        if (i) mask += ',';
        mask += (rng() & 1) ? '1' : '0';
    }
    mask += ']';
    return R"({"schema":1,"algorithm":"standalone-source-analysis70z-v1",)"
           R"("mathProfile":"rr22-portable-rounded-rgb-research-v1","width":2000,"height":2000,"rgba":")" +
           corv::encode_base64(std::span(rgba)) + R"(","mask":)" + mask +
           R"(,"options":{"width":100,"height":100,"diameter":2.8,"holeExtra":0.2,"ignoreWhite":true,"white":240},)"
           R"("limit":8,"detail59":false})";
}

// The first call builds all the texts, whichever order is asked for. request must be declared
// first, because the other two are joined from it.
const std::string& document(bool request_first) {
    static const std::string request = make_request();
    static const std::string operation_first = R"({"operation":"analysis","request":)" + request + "}";
    static const std::string request_first_text = R"({"request":)" + request + R"(,"operation":"analysis"})";
    return request_first ? request_first_text : operation_first;
}

void report(benchmark::State& state, const std::string& text, const std::function<void()>& work) {
    // Has to come first: the lines below read the "ms" and "peak_MB" counters, and a missing
    // counter would be created as zero.
    corv::bench::run_timed_with_peak(state, work);
    const double mb = static_cast<double>(text.size()) / 1e6;
    state.counters["MB_per_s"] = mb / (state.counters["ms"] / 1000.0);
    // Memory is compared in units of 1,048,576 bytes, while the rate above uses 1,000,000. A text
    // of 29,000,000 bytes counts as 29.0 there and about 27.7 here.
    state.counters["peak_ratio"] = state.counters["peak_MB"] / (static_cast<double>(text.size()) / (1024.0 * 1024.0));
}

void BM_ReadColorDocument(benchmark::State& state) {
    const std::string& text = document(state.range(0) != 0);
    report(state, text, [&] {
        auto r = corv::read_color_job_document(text);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    });
}
BENCHMARK(BM_ReadColorDocument)->Arg(0)->Arg(1)->ArgName("request_first")->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MemcpyBound(benchmark::State& state) {
    const std::string& text = document(false);
    report(state, text, [&] {
        // The constructor fills the buffer with zeros before memcpy overwrites it, so this bound
        // covers a fill and a copy.
        std::string copy(text.size(), '\0');
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
    });
}
BENCHMARK(BM_MemcpyBound)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseBaseline(benchmark::State& state) {
    const std::string& text = document(false);
    report(state, text, [&] {
        // Builds a full value tree, in which each of the 4,000,000 mask digits becomes a JSON
        // value of its own.
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    });
}
BENCHMARK(BM_NlohmannParseBaseline)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
