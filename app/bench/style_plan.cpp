// The style plan at its largest bounded request: a title and a subtitle of 4 lines and 100 UTF-16
// units each, breadth "full", and 512 metrics, every key the run looks up among them and placed
// after the padding, so each lookup scans the whole list. BM_StylePlanDecode reads the same
// request from its text: the run should stay within about twice that.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/json.hpp"

#include "common/utf8_text.hpp"
#include "lettering/style_plan.hpp"

namespace {

using json = nlohmann::json;
using namespace corv;

// Makes up a measurement for one key, scaled from its font size and UTF-16 length, so no real font
// is read. Size 12 with 24 units gives width 0.6 * 12 * 24 = 172.8, ascent 8.4 and descent 2.4.
json metric_json(const json& key) {
    const double size = key.at("size");
    const std::string& text = key.at("text").get_ref<const std::string&>();
    const double width = 0.6 * size * static_cast<double>(utf16_length(text));
    // Left and right add up to the width in both cases: centred text of width 172.8 reaches 86.4
    // each way, other text 0 and 172.8.
    const bool centred = key.at("align") == "center";
    return json{{"key", key},
                {"width", width},
                {"left", centred ? width / 2 : 0},
                {"right", centred ? width / 2 : width},
                {"ascent", 0.7 * size},
                {"descent", 0.2 * size}};
}

// Four lines of 24 letters and the three newlines between them make 99 UTF-16 units.
json text_object(const char* id, char letter) {
    std::string text;
    for (int line = 0; line < 4; ++line) {
        if (line) text += '\n';
        text += std::string(24, letter);
    }
    return json{{"id", id},   {"text", text}, {"font", "lora"}, {"align", "center"}, {"color", "#000"},
                {"size", 12}, {"x", 100},     {"y", 50},        {"spacing", 0},      {"rotation", 0}};
}

// The request with its metrics complete and padded to 512, as text.
const std::string& request_text() {
    // Built on the first call and kept, so both benchmarks work from identical text.
    static const std::string text = [] {
        json request{{"schema", 1},
                     {"algorithm", "style69-plans-v1"},
                     {"specs", json::array({text_object("t", 'M'), text_object("s", 'a')})},
                     {"physical", json{{"width", 300}, {"height", 200}, {"diameter", 3}, {"holeExtra", 0.5},
                                       {"gap", 0.5}, {"density", 100}}},
                     {"region", json{{"x", 10}, {"y", 10}, {"width", 280}, {"height", 180}}},
                     {"labels", json{{"lora", "Lora"}, {"lorabold", "Lora Bold"}, {"barlowcondensed", "Barlow"}}},
                     {"supportedFonts", json::array({"lora", "lorabold", "barlowcondensed"})},
                     {"breadth", "full"},
                     {"metrics", json::array()}};
        json needed = json::array();
        // Each round decodes the request again with the metrics gathered so far and answers the
        // keys the run still lists in "needs". The loop ends once the run is ready, when it fails,
        // or after eight rounds.
        for (int round = 0; round < 8; ++round) {
            auto decoded = read_style_plan_request(request);
            auto result = run_style_plan(*decoded, std::make_shared<std::atomic<bool>>(false));
            if (!result || result->at("ready").get<bool>()) break;
            for (const json& key : result->at("needs")) {
                needed.push_back(metric_json(key));
                // The answers are also kept in `needed`, so that they can be moved behind the
                // padding later.
                request["metrics"].push_back(needed.back());
            }
        }
        json padded = json::array();
        // Sizes counting up from 1000 keep the padding keys distinct from one another. With 100
        // needed metrics, 412 are added, sizes 1000 to 1411; with 512 or more, none.
        for (std::size_t i = 0; padded.size() + needed.size() < 512; ++i) {
            padded.push_back(metric_json(json{{"font", "lora"}, {"size", 1000 + static_cast<double>(i)}, {"spacing", 0},
                                              {"text", "pad"}, {"baseline", "middle"}, {"align", "center"}}));
        }
        for (const json& m : needed) padded.push_back(m);
        // Replaces the list the rounds filled; appending to it would enter every needed metric
        // twice.
        request["metrics"] = padded;
        return request.dump();
    }();
    return text;
}

void BM_StylePlanRun(benchmark::State& state) {
    // Decoded once before the loop, so only the run is timed.
    const auto decoded = read_style_plan_request(json::parse(request_text()));
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    for (auto _ : state) {
        auto result = run_style_plan(*decoded, cancel);
        // A result that is not ready stopped at missing metrics, so its time would not stand for a
        // whole plan.
        if (!result || !result->at("ready").get<bool>()) state.SkipWithError("the request is not complete");
        benchmark::DoNotOptimize(result);
    }
    state.counters["metrics"] = static_cast<double>(decoded->metrics.size());
}
BENCHMARK(BM_StylePlanRun)->Unit(benchmark::kMicrosecond);

void BM_StylePlanDecode(benchmark::State& state) {
    for (auto _ : state) {
        // Parsing the JSON is timed together with reading the request from it.
        auto decoded = read_style_plan_request(json::parse(request_text()));
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_StylePlanDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
