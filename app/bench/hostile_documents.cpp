// Opening project texts built to exhaust memory, beside an ordinary large project. Each hostile
// text is at the opening's size limit (60 MB) and is refused:
//   kind:0  an array of about 20 million empty strings      ["","",...]
//   kind:1  an array of about 20 million empty objects      [{},{},...]
//   kind:2  chains of nested arrays at the nesting limit    [[[[...]]]],[[[[...]]]],...
//   kind:3  kind:0 as the one member of an object           {"junk":["","",...]}
// BM_OpenHostile times parse_native_document (what the project open command runs on the file's
// text) and reports its peak resident growth (peak_MB, from a forked run) and that peak divided by
// the text's size (peak_per_text), the heap's free room given back before each peak. The anchor of its time is BM_CheckHostile: the reader's check of
// the same text without building anything, the least an opening that refuses it can do.
// BM_OpenOrdinary times the opening of a project of 50,000 stones and a 16 MB artwork data URL
// (peak_MB as above), beside BM_BaselineParseOrdinary: the JSON library's own parse of that text.
//
//   hostile_documents [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/json_reader.hpp"
#include "common/program_heap.hpp"
#include "document/document_sessions.hpp"

namespace {

constexpr std::size_t kTextBytes = corv::kMaxDocumentTextBytes;

// Elements `one` repeated inside `open` ... `close` to just under the opening's size limit.
std::string repeated_within_limit(std::string_view open, std::string_view one, std::string_view close) {
    std::string text(open);
    text.reserve(kTextBytes);
    while (text.size() + one.size() + 1 + close.size() <= kTextBytes) {
        if (text.size() > open.size()) text += ',';
        text += one;
    }
    text += close;
    return text;
}

const std::string& hostile_text(int kind) {
    static const std::string texts[] = {
        repeated_within_limit("[", "\"\"", "]"),
        repeated_within_limit("[", "{}", "]"),
        repeated_within_limit("[", std::string(126, '[') + std::string(126, ']'), "]"),
        repeated_within_limit("{\"junk\":[", "\"\"", "]}"),
    };
    return texts[kind];
}

constexpr const char* kHostileRefusals[] = {"Invalid native project envelope", "Invalid native project envelope",
                                            "Invalid native project envelope", "Missing native project format"};

void BM_OpenHostile(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = hostile_text(kind);
    bool refused_as_expected = true;
    const auto open = [&] {
        auto session = corv::parse_native_document("bench", text);
        refused_as_expected = !session && session.error() == kHostileRefusals[kind];
        benchmark::DoNotOptimize(session);
    };
    // The heap room earlier runs left is given back first: a forked run reusing it would not grow.
    corv::give_back_free_heap_room();
    corv::bench::run_timed_with_peak(state, open);
    if (!refused_as_expected) state.SkipWithError("the hostile text was not refused as expected");
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["peak_per_text"] = state.counters["peak_MB"] / (static_cast<double>(text.size()) / (1 << 20));
}
BENCHMARK(BM_OpenHostile)->DenseRange(0, 3)->ArgName("kind")->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_CheckHostile(benchmark::State& state) {
    const std::string& text = hostile_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto end = corv::skip_json_value_at(text, 0, 0);
        if (!end || *end != text.size()) state.SkipWithError("the hostile text did not check");
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_CheckHostile)->DenseRange(0, 3)->ArgName("kind")->Iterations(2)->Unit(benchmark::kMillisecond);

std::string make_ordinary_project() {
    constexpr int kStones = 50'000;
    constexpr std::size_t kArtworkChars = 16'000'000;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> coord(0, 2'999'999);
    std::string text = R"({"format":"Corvenstead70Development","version":1,"project":{"name":"Benchmark","stones":[)";
    char buf[192];
    for (int i = 0; i < kStones; ++i) {
        const int n = std::snprintf(buf, sizeof buf,
                                    R"(%s{"x":%d.%04d,"y":%d.%04d,"color":%d,"id":"s%06d","size":"ss10","locked":%s})",
                                    i == 0 ? "" : ",", coord(rng) / 10000, coord(rng) % 10000, coord(rng) / 10000,
                                    coord(rng) % 10000, i % 8, i, i % 7 == 0 ? "true" : "false");
        text.append(buf, static_cast<std::size_t>(n));
    }
    text += R"(],"layers":[)";
    for (int i = 0; i < 8; ++i) {
        const int n = std::snprintf(buf, sizeof buf, R"(%s{"name":"Layer %d","hidden":false,"color":"#%02x%02x%02x"})",
                                    i == 0 ? "" : ",", i + 1, 30 * i, 255 - 30 * i, 17 * i);
        text.append(buf, static_cast<std::size_t>(n));
    }
    text += R"(],"options":{"width":300,"height":400,"diameter":2.8,"holeExtra":0.2,"gap":0.5,"density":100})";
    text += ',';
    corv::bench::append_artwork_data_url(text, kArtworkChars);
    text += "}}";
    return text;
}

const std::string& ordinary_project() {
    static const std::string text = make_ordinary_project();
    return text;
}

void BM_OpenOrdinary(benchmark::State& state) {
    const std::string& text = ordinary_project();
    bool opened = true;
    corv::give_back_free_heap_room();
    corv::bench::run_warm_timed_with_peak(state, [&] {
        auto session = corv::parse_native_document("bench", text);
        opened = session.has_value();
        benchmark::DoNotOptimize(session);
    });
    if (!opened) state.SkipWithError("the ordinary project did not open");
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_OpenOrdinary)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BaselineParseOrdinary(benchmark::State& state) {
    const std::string& text = ordinary_project();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text, nullptr, false);
        if (v.is_discarded()) state.SkipWithError("baseline parse failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BaselineParseOrdinary)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return corv::bench::run_benchmarks(argc, argv); }
