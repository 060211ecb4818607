// The project read reply with repair inspection of a 50,000-stone retained mixed project, beside
// the bound it cannot beat: parsing the same document text with its order tree and writing it
// back. The passing layout answers with the snapshot; the failing one (one overlapping pair) also
// builds, writes and save-checks the stone-less shell.

#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/read_reply.hpp"

namespace {

using nlohmann::json;
using namespace corv;

// Generates a large project as text and times two ways of handling it. The read path parses the
// text once, moves the result into a session and then asks that same session for a reply in each
// iteration, so parsing is not measured there. The bound starts from the text in each iteration
// instead, and uses only the passing layout. The owner name has to be the same for parsing and for
// reading.
constexpr const char* kOwner = "main";

// SS3 stones (1.6 mm holes) 2.2 mm apart with a 0.5 mm gap: 250 columns by 200 rows.
std::string mixed_project_text(bool overlapping) {
    json stones = json::array();
    for (int i = 0; i < 50'000; ++i) {
        // Stone 49,999 lands in row 199, column 249, at x = 548.8 and y = 438.8, so the whole grid
        // fits the 600 x 600 frame.
        const int row = i / 250, column = i % 250;
        stones.push_back({{"x", round_to_4_decimals(1.0 + column * 2.2)},
                          {"y", round_to_4_decimals(1.0 + row * 2.2)},
                          {"color", i % 4},
                          {"owner70a", "image"},
                          {"id70a", "s70a-" + std::to_string(i + 1)},
                          {"locked", false}});
    }
    // Stone 1 moves from x = 3.2 to 2.5, only 1.5 from stone 0 at 1.0 and so less than the 1.6
    // hole size. Its other neighbours stay more than 2.3 away, which keeps this the single bad
    // pair.
    if (overlapping) stones[1]["x"] = 2.5;
    json layers = json::array();
    // Four layers, to match the colour values 0 to 3 given to the stones by i % 4.
    for (const char* color : {"#101010", "#a0a0a0", "#c02020", "#2020c0"}) layers.push_back({{"color", color}, {"hidden", false}});
    json base = {
        {"format", "CorvensteadDivurarozoRurade"},
        {"version", 1},
        {"name", "Large mixed"},
        {"options", {{"width", 600}, {"height", 600}, {"diameter", 1.4}, {"holeExtra", 0.2}, {"gap", 0.5},
                     {"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"mode", "fill"}}},
        {"layers", layers},
        {"stones", stones},
    };
    json record = {{"version", 1},
                   {"catalog70s", "nominal70s-v1"},
                   {"objects",
                    {{"image",
                      {{"kind", "image"}, {"size", "SS3"}, {"diameter70s", 1.4}, {"holeExtra", 0.2}, {"holeDiameter70s", 1.6}}}}}};
    json document = {{"format", "Corvenstead70ADevelopment"},
                     {"version", 1},
                     {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
                     {"mixed70a", record},
                     {"base", base}};
    return *encode_ordered_project_json(document, nullptr);
}

void read_reply(benchmark::State& state) {
    const bool overlapping = state.range(0) != 0;
    const std::string text = mixed_project_text(overlapping);
    DocumentSessions sessions;
    auto parsed = parse_native_document(kOwner, text);
    if (!parsed) {
        state.SkipWithError(parsed.error().c_str());
        return;
    }
    // The session takes over the parsed document by move; the text is kept only for the size
    // counter.
    const std::uint64_t id = *insert_document_session(sessions, std::move(*parsed));
    bool inspected = false;
    for (auto _ : state) {
        auto reply = build_project_read_reply_g139(sessions, kOwner, id, 0);
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        inspected = reply->contains("repairInspection175");
        benchmark::DoNotOptimize(reply);
    }
    // Guards against timing the wrong branch: the inspection entry has to be present for the
    // overlapping layout and absent for the passing one. It is checked after the loop, from the
    // last reply, so it costs no measured time.
    if (inspected != overlapping) state.SkipWithError("unexpected inspection outcome");
    state.counters["documentMB"] = static_cast<double>(text.size()) / 1e6;
    state.SetLabel(overlapping ? "failing layout: snapshot + shell" : "passing layout: snapshot");
}
// Argument 0 selects the passing layout and 1 the overlapping one.
BENCHMARK(read_reply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void parse_and_encode(benchmark::State& state) {
    const std::string text = mixed_project_text(false);
    for (auto _ : state) {
        // Both targets are created anew in each iteration, so no iteration reuses storage from the
        // one before, and freeing them counts towards the time.
        json value;
        ProjectOrderTree order;
        if (!read_json_with_order(text, value, order)) {
            state.SkipWithError("parse failed");
            return;
        }
        // Passes the order tree just read, whereas the generator above encodes with a null one.
        auto written = encode_ordered_project_json(value, &order);
        benchmark::DoNotOptimize(written);
    }
    state.counters["documentMB"] = static_cast<double>(text.size()) / 1e6;
    state.SetLabel("bound: parse with order tree + ordered encode");
}
BENCHMARK(parse_and_encode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
