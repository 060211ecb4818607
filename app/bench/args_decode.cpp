// Decoding large command arguments: a `colors` argument whose `rgba` is a 16,000,000-element byte
// array, a glyph study `request` whose `alpha` is a 2000 x 1500 raster (3,000,000 bytes), and a
// precision request of 50,000 points, each against a plain DOM parse of the same text.
// Counters: peak heap bytes during one iteration (peak_MB), the payload size (payload_MB) and their
// ratio.
//
// Argument bodies are read with compact byte arrays (kCommandArgsReadOptions): the colours
// argument should stay near the text plus its bytes (~1.6x, the argument copy included) and near
// the time of one pass over the text (BM_ColorsCommaCount is the least any reader must do: touch
// every byte). BM_ColorsDomParseOnly is the same text as ordinary JSON elements, for comparison.
// BM_ColorsRepeatScan is the look for repeated members that a strictly read argument adds.
// BM_RepairChunkRepeatScan is that look over a Smart Repair upload piece's call (87,384 characters
// of base64 beside an identity record read strictly), against the parse of the same text
// (BM_RepairChunkParseOnly): a string value is passed over, so the look costs less than the parse.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "jobs/prepared_source_request.hpp"
#include "lettering/lettering_records.hpp"
#include "project/layout_requests.hpp"
#include "shell/command_args.hpp"
#include "shell/command_channel.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const std::size_t now = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + 16;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using json = nlohmann::json;

const std::string& colors_body() {
    static const std::string body = [] {
        std::string rgba;
        rgba.reserve(16'000'000 * 4);
        for (std::size_t i = 0; i < 16'000'000; ++i) {
            if (i) rgba += ',';
            rgba += std::to_string(i * 37 % 256);
        }
        return R"({"colors": {"schema": 1, "algorithm": "source-color-assignment70z-v1", "mathProfile": "m",
            "width": 2000, "height": 2000, "rgba": [)" +
               rgba + R"(], "mask": [], "options": {"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2,
            "ignoreWhite": true, "white": 245}, "gap": 0.6, "limit": 8, "detail59": false, "attributionMethod": null,
            "manualGuard": false, "settings": {"mode": "auto"}, "result": {"stones": []}}})";
    }();
    return body;
}

// The same argument with one byte more than the colour byte field takes: refused, and it should
// cost no more than the text and its bytes on the way.
const std::string& oversized_colors_body() {
    static const std::string body = [] {
        std::string rgba;
        rgba.reserve(16'000'001 * 2);
        for (std::size_t i = 0; i <= 16'000'000; ++i) rgba += i ? ",0" : "0";
        return R"({"colors": {"schema": 1, "algorithm": "a", "mathProfile": "m", "width": 1, "height": 1, "rgba": [)" +
               rgba + R"(], "mask": [], "options": [254, 254, 2.8, 0.2, true, 245], "gap": 0.6, "limit": 8,
            "detail59": false, "manualGuard": false, "settings": {}, "result": {}}})";
    }();
    return body;
}

const std::string& precision_text() {
    static const std::string text = [] {
        std::string points;
        for (int i = 0; i < 50'000; ++i) {
            if (i) points += ',';
            points += R"({"x": )" + std::to_string(i % 250) + "." + std::to_string(i % 7) + R"(, "y": )" +
                      std::to_string(i / 250) + R"(.25, "color": )" + std::to_string(i % 8) + R"(, "id70a": "s70a-)" +
                      std::to_string(i) + R"("})";
        }
        return R"({"schema": 1, "algorithm": "precision57b-v1", "points": [)" + points +
               R"(], "options": {"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6},
            "enabled": true, "maxMovementMM": 0.001, "paths": null})";
    }();
    return text;
}

// A glyph study call: a 2000 x 1500 horizontal gradient of alpha values.
const std::string& glyph_study_body() {
    static const std::string body = [] {
        std::string alpha;
        alpha.reserve(3'000'000 * 4);
        for (std::size_t i = 0; i < 3'000'000; ++i) {
            if (i) alpha += ',';
            alpha += std::to_string((i % 2000) * 255 / 1999);
        }
        return R"({"jobId": 4000000000001, "request": {"schema": 1, "algorithm": "glyph66-study-v1", "width": 2000,
            "height": 1500, "alpha": [)" +
               alpha + R"(], "physical": {"width": 200, "height": 150, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6,
            "density": 100, "spaceX": 0, "spaceY": 0}, "baseline": [{"x": 1, "y": 2}]}})";
    }();
    return body;
}

void report(benchmark::State& state, std::size_t payload, std::size_t base_live) {
    state.counters["payload_MB"] = static_cast<double>(payload) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(g_peak.load() - base_live) / 1e6;
    state.counters["peak_per_payload"] = static_cast<double>(g_peak.load() - base_live) / static_cast<double>(payload);
}

// Runs `decode` once per iteration, the heap peak taken from the live bytes before the first; an
// iteration whose `decode` answers false skips the benchmark with `failure`.
template <class Decode>
void run_decodes(benchmark::State& state, std::size_t payload, const char* failure, Decode decode) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    for (auto _ : state) {
        if (!decode()) state.SkipWithError(failure);
    }
    report(state, payload, base);
}

// The plain DOM parse of `text`, the reference each decoder is set against.
void run_dom_parses(benchmark::State& state, const std::string& text) {
    run_decodes(state, text.size(), "parse failed", [&] {
        auto v = corv::read_json(text);
        benchmark::DoNotOptimize(v);
        return v.has_value();
    });
}

void BM_ColorsArgument(benchmark::State& state) {
    const std::string& body = colors_body();
    run_decodes(state, body.size(), "decode failed", [&] {
        const corv::CommandCall call{"native_prepared_source_finish", false, body, {}};
        corv::ArgReader args(call.name, call);
        auto colors = args.record("colors", corv::read_color_analysis_request);
        benchmark::DoNotOptimize(colors);
        return colors && colors->rgba.size() == 16'000'000;
    });
}

void BM_ColorsDomParseOnly(benchmark::State& state) { run_dom_parses(state, colors_body()); }

void BM_ColorsCompactParseOnly(benchmark::State& state) {
    const std::string& body = colors_body();
    run_decodes(state, body.size(), "parse failed", [&] {
        auto v = corv::read_json(body, corv::kCommandArgsReadOptions);
        benchmark::DoNotOptimize(v);
        return v && (*v)["colors"]["rgba"].is_binary();
    });
}

void BM_ColorsCommaCount(benchmark::State& state) {
    const std::string& body = colors_body();
    for (auto _ : state) {
        auto n = std::count(body.begin(), body.end(), ',');
        benchmark::DoNotOptimize(n);
    }
}

// The repeat scan that an argument read strictly adds to its parse (the source preparation and
// mask requests carry their pixels in such an array): a pass over the text that builds nothing
// when no member repeats.
void run_repeat_scans(benchmark::State& state, const std::string& text) {
    run_decodes(state, text.size(), "a repeat found", [&] {
        auto repeats = corv::scan_repeated_members(text);
        benchmark::DoNotOptimize(repeats);
        return repeats == nullptr;
    });
}

void BM_ColorsRepeatScan(benchmark::State& state) { run_repeat_scans(state, colors_body()); }

// The call of one Smart Repair upload piece as the page sends it: 65,536 bytes as base64.
const std::string& repair_chunk_body() {
    static const std::string body = [] {
        constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string chunk(87'384, 'A');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = kAlphabet[i * 37 % 64];
        return R"({"handle":7,"identity":{"projectId":"private-smart-repair","sourceEpoch":0,"layoutRevision":0,)"
               R"("nonce":"5f0c7e43-0b1a-4c55-9a43-1d2e3f405162"},"channel":"pixels","offset":65536,"chunk":")" +
               chunk + R"("})";
    }();
    return body;
}

void BM_RepairChunkRepeatScan(benchmark::State& state) { run_repeat_scans(state, repair_chunk_body()); }

void BM_RepairChunkParseOnly(benchmark::State& state) {
    const std::string& body = repair_chunk_body();
    run_decodes(state, body.size(), "parse failed", [&] {
        auto v = corv::read_json(body, corv::kCommandArgsReadOptions);
        benchmark::DoNotOptimize(v);
        return v.has_value();
    });
}

void BM_ColorsOversizedRefused(benchmark::State& state) {
    const std::string& body = oversized_colors_body();
    run_decodes(state, body.size(), "not refused as expected", [&] {
        const corv::CommandCall call{"native_prepared_source_finish", false, body, {}};
        corv::ArgReader args(call.name, call);
        auto colors = args.record("colors", corv::read_color_analysis_request);
        benchmark::DoNotOptimize(colors);
        return !colors && colors.error() == "invalid args `colors` for command `native_prepared_source_finish`: Color "
                                            "byte array exceeds bound";
    });
}

void BM_GlyphStudyArgument(benchmark::State& state) {
    const std::string& body = glyph_study_body();
    run_decodes(state, body.size(), "decode failed", [&] {
        const corv::CommandCall call{"native_glyph_study", false, body, {}};
        corv::ArgReader args(call.name, call);
        auto request = args.record("request", corv::read_glyph_study_request);
        benchmark::DoNotOptimize(request);
        return request && request->alpha.size() == 3'000'000;
    });
}

void BM_GlyphStudyDomParseOnly(benchmark::State& state) { run_dom_parses(state, glyph_study_body()); }

void BM_PrecisionRequestFromText(benchmark::State& state) {
    const std::string& text = precision_text();
    run_decodes(state, text.size(), "decode failed", [&] {
        auto r = corv::read_record_text(text, [](const json& v, corv::RepeatCursor at) {
            return corv::read_outline_request(v, at);
        });
        benchmark::DoNotOptimize(r);
        return r && r->points->size() == 50'000;
    });
}

void BM_PrecisionRequestArgument(benchmark::State& state) {
    const std::string body = R"({"request": )" + precision_text() + "}";
    run_decodes(state, body.size(), "decode failed", [&] {
        const corv::CommandCall call{"c", false, body, {}};
        corv::ArgReader args(call.name, call);
        auto r = args.record("request", corv::read_outline_request);
        benchmark::DoNotOptimize(r);
        return r.has_value();
    });
}

void BM_PrecisionDomParseOnly(benchmark::State& state) { run_dom_parses(state, precision_text()); }

// An edit check's arguments: two identities and 20,000 changes, each key read strictly, through the
// declared-arguments road (the reader knows the call's text). The call's text is scanned for repeats
// once, not once per key: BM_EditChangesOneKey reads the changes alone, the least the three keys cost.
const std::string& edit_check_body() {
    static const std::string body = [] {
        std::string changes;
        for (int i = 0; i < 20'000; ++i) {
            if (i) changes += ',';
            changes += R"({"index": )" + std::to_string(i) + R"(, "x": )" + std::to_string(10.0 + i * 0.0001) +
                       R"(, "y": 20.5, "size": "SS10"})";
        }
        return R"({"handle": 7, "identity": {"session": 1, "revision": 3, "owner": "page"}, "editHandle": 9,
            "editIdentity": {"session": 1, "revision": 3, "owner": "page"}, "changes": [)" +
               changes + "]}";
    }();
    return body;
}

std::expected<std::size_t, std::string> member_count(const json& v, corv::RepeatCursor) { return v.size(); }

template <std::size_t Keys>
void run_edit_check_reads(benchmark::State& state) {
    static constexpr std::string_view kKeys[] = {"changes", "identity", "editIdentity"};
    const std::string& body = edit_check_body();
    auto parsed = corv::read_json(body, corv::kCommandArgsReadOptions);
    if (!parsed) return state.SkipWithError("parse failed");
    const auto args_value = std::make_shared<const json>(std::move(*parsed));
    run_decodes(state, body.size(), "read failed", [&] {
        corv::ArgReader args("native_edit_source_warning", args_value, body);
        std::size_t members = 0;
        for (std::size_t k = 0; k < Keys; ++k) {
            auto read = args.record_refusing_repeats(kKeys[k], member_count);
            if (!read) return false;
            members += *read;
        }
        benchmark::DoNotOptimize(members);
        return members > 0;
    });
}

void BM_EditChangesOneKey(benchmark::State& state) { run_edit_check_reads<1>(state); }
void BM_EditCheckThreeKeys(benchmark::State& state) { run_edit_check_reads<3>(state); }

}  // namespace

BENCHMARK(BM_ColorsArgument)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ColorsDomParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ColorsCompactParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ColorsCommaCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColorsRepeatScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairChunkRepeatScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepairChunkParseOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColorsOversizedRefused)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GlyphStudyArgument)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GlyphStudyDomParseOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PrecisionRequestFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrecisionRequestArgument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrecisionDomParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditChangesOneKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditCheckThreeKeys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
