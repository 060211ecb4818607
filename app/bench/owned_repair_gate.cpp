// The apply gate of an owned repair on a retained mixed project of 49,500 records (12 text objects
// of 95 SS4 stones each along the top, the rest image stones on a 2.5 mm lattice, 500 lattice places
// left empty) whose Smart Repair proposal moves 1,000 image stones by 0.05 mm and adds 500 stones in
// the empty places, so the rebuilt result holds the 50,000 stones a layout may hold. The gate: the
// rebuild, the text reserve, the exact mixed-size inspection and the two identity lists Smart
// Repair's validation compares. The anchor, in the same run: the mixed-size inspection alone on the
// rebuilt records (its request built beforehand). Goal: the gate within 1.3 x the anchor. The gate's
// check reads the rebuild's decisions and the retained records in place; the rebuild compares the
// retained records' facts and the identity lists start from the repair stones' identities, both
// written when the job began, as the program's job writes them (timed apart, as the job begin's
// share, in BM_PartRetainedFacts and BM_PartRepairIdentities), and the rebuild reads the proposed
// stones' identities and centres from the walk that writes their identity texts, as the apply does.
// The parts are timed apart as well: the rebuilt list as the apply writes it (a copy of every
// record), the identity lists, the geometry check alone, and the check of a list already rebuilt
// (these parts read the stones themselves, without the proof's readings). Each list of the fixture
// is read from its text into memory of its own, as the program's lists are (the anchor's list is a
// copy made in one go as well), so that neither side is timed on records scattered by the fixture's
// builder.
// The anchor's request is made there too, before any benchmark runs, so that its records do not lie
// in the holes the parts' calls leave. The two sides of the goal row run one after the other, ten
// timed calls each after an untimed one, and BM_GateByTurns times them alternately, one call of each
// in turn: on a machine whose memory others share, a call's time moves by up to two times from one
// second to the next, and only calls taken at the same moment compare.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "owned/mixed_repair_model.hpp"
#include "owned/repair_identity.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kColumns = 240;
constexpr int kRecords = 49'500;
constexpr int kTextObjects = 12;
constexpr int kTextRows = 5;
constexpr int kTextColumns = 19;
constexpr int kHoles = 500;
constexpr int kMoved = 1'000;
constexpr double kPitch = 2.5;  // mm: an SS4 hole of 1.8 mm, a 0.6 mm gap and 0.1 mm to spare

json size_record() {
    json objects = {{"image", {{"kind", "image"}, {"size", "SS4"}, {"diameter70s", 1.6}, {"holeExtra", 0.2},
                               {"holeDiameter70s", 1.8}}}};
    for (int t = 0; t < kTextObjects; ++t) {
        json text = objects["image"];
        text["kind"] = "text";
        objects["t65-" + std::to_string(t)] = std::move(text);
    }
    return {{"version", 1}, {"catalog70s", "nominal70s-v1"}, {"objects", std::move(objects)}};
}

double lattice(int index) { return 1.25 + kPitch * index; }

// The lattice place of the k-th lattice position, row-major; text objects hold the first rows'
// leading columns, and every 40th place of the lower rows is left empty (kHoles of them).
struct Project {
    MixedRepairModel model;
    json repair_stones = json::array();
    json proposed = json::array();
    std::optional<RadiusRequest> inspection;  // the anchor's: the rebuilt records alone
    std::expected<TextList, std::string> identities;  // the repair stones', written when the job began
};

bool is_hole(int row, int column) { return row >= 20 && column % 40 == 7 && (row - 20) * 6 + column / 40 < kHoles; }

Project build_project() {
    Project p;
    json retained = json::array();
    std::uint64_t id = 0;
    json holes = json::array();
    for (int k = 0; static_cast<int>(retained.size()) < kRecords; ++k) {
        const int row = k / kColumns;
        const int column = k % kColumns;
        const double x = lattice(column);
        const double y = lattice(row);
        if (is_hole(row, column)) {
            holes.push_back({{"x", x}, {"y", y}, {"color", 1}});
            continue;
        }
        ++id;
        const bool text = row < kTextRows && column < kTextObjects * kTextColumns;
        if (text) {
            const std::string owner = "t65-" + std::to_string(column / kTextColumns);
            retained.push_back({{"x", x}, {"y", y}, {"color", 0}, {"owner70a", owner}, {"id70a", "s70a-" + std::to_string(id)},
                                {"text65", owner}});
            continue;
        }
        json record = {{"x", x}, {"y", y}, {"color", 1}, {"owner70a", "image"}, {"id70a", "s70a-" + std::to_string(id)}};
        p.model.index_projection.push_back(retained.size());
        json stone = record;
        stone["holeDiameter"] = 1.8;
        p.repair_stones.push_back(std::move(stone));
        retained.push_back(std::move(record));
    }
    p.proposed = p.repair_stones;
    // 1,000 image stones of the lower rows moved 0.05 mm to the right: one in every 40.
    int moved = 0;
    for (std::size_t i = 0; i < p.proposed.size() && moved < kMoved; i += 40) {
        json& stone = p.proposed[i];
        if (stone["y"].get<double>() < lattice(10)) continue;
        stone["x"] = std::round((stone["x"].get<double>() + 0.05) * 10'000.0) / 10'000.0;
        ++moved;
    }
    for (std::size_t h = 0; h < holes.size() && h < static_cast<std::size_t>(kHoles); ++h) p.proposed.push_back(holes[h]);
    p.model.image_color = "#ff0000";
    p.model.retained = make_shared_json(retained);
    p.model.layers = make_shared_json(json::array({{{"color", "#00ff00"}, {"hidden", false}},
                                                    {{"color", "#ff0000"}, {"hidden", false}}}));
    p.model.radius_options = make_shared_json({{"width", 600}, {"height", 600}, {"gap", 0.6}, {"density", 100}});
    p.model.size_model = make_shared_json(size_record());
    return p;
}

// The lists as the program holds them: each read from its text in one go (a document's records when
// it is opened, the job's stones when it begins, the proposal when Smart Repair hands it over), so
// each lies in memory of its own. Built in place, the lists' records would interleave with one
// another and with the builder's temporaries, and the records freed on the way would leave holes
// that a later list fills; the same inspection then takes up to twice as long over the same records.
Project laid_out(Project built) {
    const std::string retained = built.model.retained->dump();
    const std::string repair_stones = built.repair_stones.dump();
    const std::string proposed = built.proposed.dump();
    built.model.retained.reset();
    built.repair_stones = nullptr;
    built.proposed = nullptr;
    malloc_trim(0);  // merges the freed blocks, so that the lists below are read into whole runs
    built.model.retained = std::make_shared<const json>(json::parse(retained));
    built.repair_stones = json::parse(repair_stones);
    built.proposed = json::parse(proposed);
    keep_retained_facts(built.model);  // as the job does when its source is prepared
    built.identities = collect_repair_identities(built.repair_stones.get_ref<const json::array_t&>());
    auto rebuilt = rebuild_mixed_owners(built.model, built.repair_stones.size(), built.proposed);
    if (!rebuilt) std::abort();
    auto request = read_radius_request({{"schema", 1},
                                        {"algorithm", "radius70a-v1"},
                                        {"operation", "inspect"},
                                        {"points", std::move(*rebuilt)},
                                        {"options", *built.model.radius_options},
                                        {"model", *built.model.size_model},
                                        {"layers", json::array()}});
    if (!request) std::abort();
    built.inspection = std::move(*request);
    return built;
}

const Project& project() {
    static const Project p = laid_out(build_project());
    return p;
}

std::span<const json> list_of(const json& list) { return list.get_ref<const json::array_t&>(); }

void BM_OwnedRepairGate(benchmark::State& state) {
    const Project& p = project();
    const std::size_t n = p.repair_stones.size();
    const CancelFlag cancel = make_cancel_flag();
    bench::run_warm_timed_with_peak(state, [&] {
        ProposalReadings readings;
        auto proof = collect_identity_proof(p.identities, list_of(p.proposed).first(n), readings);
        auto checked = run_owned_repair(p.model, n, p.proposed, readings, cancel);
        if (!proof || !checked) std::abort();
        benchmark::DoNotOptimize(proof->proposed.size());
    });
    state.counters["stones"] = static_cast<double>(p.model.retained->size() + p.proposed.size() - n);
    state.counters["moved"] = kMoved;
    state.counters["added"] = static_cast<double>(p.proposed.size() - n);
}
BENCHMARK(BM_OwnedRepairGate)->Unit(benchmark::kMillisecond)->Iterations(10);

// The anchor: the mixed-size inspection alone on the rebuilt records, its request made beforehand.
void BM_AnchorMixedInspection(benchmark::State& state) {
    const Project& p = project();
    const CancelFlag cancel = make_cancel_flag();
    json report;
    bench::run_warm_timed_with_peak(state, [&] {
        auto r = run_mixed_size_validation(*p.inspection, cancel);
        if (!r) std::abort();
        report = std::move(*r);
    });
    state.counters["stones"] = static_cast<double>(p.inspection->points->size());
    state.counters["pass"] = report["pass"].get<bool>() ? 1 : 0;
}
BENCHMARK(BM_AnchorMixedInspection)->Unit(benchmark::kMillisecond)->Iterations(10);

// The gate and the anchor in turns, gate, anchor, anchor, gate, and so on: their wall and CPU times
// (the calling thread's) at the same moments, whatever the machine does meanwhile.
void BM_GateByTurns(benchmark::State& state) {
    const Project& p = project();
    const std::size_t n = p.repair_stones.size();
    const CancelFlag cancel = make_cancel_flag();
    const auto gate = [&] {
        ProposalReadings readings;
        auto proof = collect_identity_proof(p.identities, list_of(p.proposed).first(n), readings);
        auto checked = run_owned_repair(p.model, n, p.proposed, readings, cancel);
        if (!proof || !checked) std::abort();
    };
    const auto anchor = [&] {
        if (!run_mixed_size_validation(*p.inspection, cancel)) std::abort();
    };
    const auto thread_cpu_ms = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    double wall[2] = {0, 0}, cpu[2] = {0, 0};
    int turn = 0;
    gate();
    anchor();
    for (auto _ : state) {
        for (const int side : {turn % 2, 1 - turn % 2}) {
            const double c0 = thread_cpu_ms();
            const auto t0 = std::chrono::steady_clock::now();
            side == 0 ? gate() : anchor();
            wall[side] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            cpu[side] += thread_cpu_ms() - c0;
        }
        ++turn;
    }
    const auto calls = static_cast<double>(state.iterations());
    state.counters["gate_ms"] = wall[0] / calls;
    state.counters["anchor_ms"] = wall[1] / calls;
    state.counters["ratio"] = wall[0] / wall[1];
    state.counters["cpu_ratio"] = cpu[0] / cpu[1];
}
BENCHMARK(BM_GateByTurns)->Unit(benchmark::kMillisecond)->Iterations(8);

// The gate's parts, to see where its time goes.
void BM_PartRebuild(benchmark::State& state) {
    const Project& p = project();
    bench::run_warm_timed_with_peak(state, [&] {
        auto rebuilt = rebuild_mixed_owners(p.model, p.repair_stones.size(), p.proposed);
        if (!rebuilt) std::abort();
        benchmark::DoNotOptimize(rebuilt->size());
    });
}
BENCHMARK(BM_PartRebuild)->Unit(benchmark::kMillisecond);

void BM_PartIdentities(benchmark::State& state) {
    const Project& p = project();
    const std::size_t n = p.repair_stones.size();
    bench::run_warm_timed_with_peak(state, [&] {
        auto proof = collect_identity_proof(p.identities, list_of(p.proposed).first(n));
        if (!proof) std::abort();
        benchmark::DoNotOptimize(proof->proposed.size());
    });
}
BENCHMARK(BM_PartIdentities)->Unit(benchmark::kMillisecond);

// run_owned_repair alone: the rebuild's decisions, the text reserve and the inspection.
void BM_PartGeometry(benchmark::State& state) {
    const Project& p = project();
    const CancelFlag cancel = make_cancel_flag();
    bench::run_warm_timed_with_peak(state, [&] {
        if (!run_owned_repair(p.model, p.repair_stones.size(), p.proposed, cancel)) std::abort();
    });
}
BENCHMARK(BM_PartGeometry)->Unit(benchmark::kMillisecond);

void BM_PartCheckRebuilt(benchmark::State& state) {
    const Project& p = project();
    auto rebuilt = rebuild_mixed_owners(p.model, p.repair_stones.size(), p.proposed);
    if (!rebuilt) std::abort();
    const SharedJson shared = make_shared_json(*rebuilt);
    const CancelFlag cancel = make_cancel_flag();
    bench::run_warm_timed_with_peak(state, [&] {
        if (!check_rebuilt_mixed_repair(p.model, shared, cancel)) std::abort();
    });
}
BENCHMARK(BM_PartCheckRebuilt)->Unit(benchmark::kMillisecond);

// The repair stones' identities, written once when the job's source is prepared.
void BM_PartRepairIdentities(benchmark::State& state) {
    const Project& p = project();
    bench::run_warm_timed_with_peak(state, [&] {
        auto identities = collect_repair_identities(list_of(p.repair_stones));
        if (!identities) std::abort();
        benchmark::DoNotOptimize(identities->size());
    });
}
BENCHMARK(BM_PartRepairIdentities)->Unit(benchmark::kMillisecond);

// The facts of the retained records, read once when the job's source is prepared.
void BM_PartRetainedFacts(benchmark::State& state) {
    MixedRepairModel model = project().model;
    bench::run_warm_timed_with_peak(state, [&] {
        keep_retained_facts(model);
        benchmark::DoNotOptimize(model.retained_facts.get());
    });
}
BENCHMARK(BM_PartRetainedFacts)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
