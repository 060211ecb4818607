// A generation on a prepared source, beside the same work called directly on the same inputs in the
// same run (the bound):
//   fill:    a 2000 x 2000 source; the bound is the next-generation filled engine on the source's
//            buffers;
//   contour: a 1000 x 1000 source (the contour-row engine takes rasters of at most 1000 pixels a
//            side); the bound is the engine, the precision "finalize" of its stones and the final
//            colour policies on its layout.
// The colour analysis and attribution run as stand-ins that do no work (the colour pipeline is not
// part of this program yet), so neither side counts them. Beside them: the mask packing and base64
// of 4,000,000 mask bytes against memcpy of 4 MB.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

#include "artwork/prepared_generation.hpp"
#include "artwork/source_fixtures.hpp"
#include "color/color_policies.hpp"
#include "common/mask_bits.hpp"
#include "contour/frame_mapping.hpp"
#include "filled/field_fill_engine.hpp"
#include "outline/precision_contract.hpp"

#include "bench_support.hpp"

namespace {

using namespace corv;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProfile = "rr22-portable-rounded-rgb-research-v1";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread), in ms: beside the wall clock, the work each side
// does, which a machine loaded by others does not stretch.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Minor page faults of the whole process so far: the pages a call touches for the first time.
double process_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Untimed rounds of both sides before the timed ones. The first call's large blocks are mapped for
// it alone and handed back to the system as they are freed, which raises the C library's threshold
// for mapping blocks of their size; the second call then takes the same blocks from the heap, which
// grows by them (4,000 to 5,500 fresh pages on a contour command, against none in later calls). With
// one untimed round those pages fell on the first timed command: about 10 ms of a 50 ms call, a
// third of it with three timed calls, which the bound, running after it, never paid.
constexpr int kUntimedRounds = 2;

testing::Rgba design(std::size_t side) {
    testing::Rgba image(side, side);
    const double s = static_cast<double>(side);
    std::vector<std::function<bool(double, double)>> shapes;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) shapes.push_back(testing::disc(s * (0.17 + 0.33 * i), s * (0.17 + 0.33 * j), s * 0.12));
    }
    shapes.push_back(testing::stroke(s * 0.05, s * 0.5, s * 0.95, s * 0.5, s * 0.01));
    image.paint(testing::any_of(std::move(shapes)));
    return image;
}

struct Prepared {
    PreparedSourceRegistry registry;
    PreparedJobRecord job;
    Identity identity;
    std::uint64_t handle = 0;
};

// A source of `side` pixels a side, 10 pixels per millimetre, prepared for `mode`.
std::unique_ptr<Prepared> prepare(std::size_t side, std::string_view mode) {
    auto p = std::make_unique<Prepared>();
    PreparedSourceTable& table = p->registry.table;
    table.stages.dependency_record = [](const ColorAnalysisRequest& r) { return json{{"mathProfile", r.math_profile}}; };
    table.stages.analyze = [](const ColorAnalysisRequest&, PreparedColorStep, bool,
                              const CancelFlag&) -> std::expected<PreparedColorAnalysis, std::string> {
        PreparedColorAnalysis a;
        a.result = json{{"mode", "single"}, {"clusters", json::array()}};
        return a;
    };
    table.stages.attribute = [](const PreparedColorRecord&, const json& result,
                                const CancelFlag&) -> std::expected<json, std::string> { return json{{"result", result}}; };

    SourcePreparationRequest source = testing::source_request(design(side), 10);
    source.job_id = 31;
    source.mode = std::string(mode);
    source.physical.hole_extra = 0.8;
    source.physical.gap = 0.6;
    source.settings.detail = 65;
    ColorAnalysisRequest c;
    c.schema = 1;
    c.algorithm = "source-color-assignment70z-v1";
    c.math_profile = std::string(kProfile);
    c.width = side;
    c.height = side;
    c.options = ColorOptions{source.physical.width, source.physical.height, source.physical.diameter,
                             source.physical.hole_extra, false, source.settings.white};
    c.gap = source.physical.gap;
    c.limit = 8;
    c.settings = make_shared_json(json::object());
    c.result = make_shared_json(json{{"stones", json::array()}});
    Identity& id = p->identity;
    id.schema = 1;
    id.job_id = 31;
    id.project_id = "bench";
    id.project_revision = 1;
    id.source_revision = 1;
    id.source_identity = "bench:source";
    id.framing = make_shared_json(json{{"contourEdge", 128}, {"contourSize", "SS10"}});
    id.source_policy = make_shared_json(build_source_preparation_json(source));
    id.strategy = mode == "contour" ? std::string(kContourStrategy) : "integrated-packed70w-v1";
    id.dependencies = make_shared_json(json{{"mathProfile", kProfile}});

    const CancelFlag flag = make_cancel_flag();
    auto reply = create_prepared_source(table, id, std::move(source), std::move(c), flag, true);
    if (!reply) return nullptr;
    p->handle = (*reply)["handle"].get<std::uint64_t>();
    auto settings = resolve_default_color_mode(table, p->handle, id, true, std::nullopt);
    if (!settings) return nullptr;
    p->job.cancel = flag;
    p->job.policy.editor = true;
    p->job.math_profile = std::string(kProfile);
    p->job.options = json{{"width", 200}, {"height", 200}, {"diameter", 2.2}, {"holeExtra", 0.8},
                          {"ignoreWhite", false}, {"white", 255}, {"gap", 0.6}};
    p->job.settings = *settings;
    return p;
}

// The command and its bound in turns, each after the same stamp, so that both sides meet the same
// heap and caches.
template <class Stamp, class Command, class Bound>
void time_command_and_bound(benchmark::State& state, const Stamp& stamp, const Command& run_command,
                            const Bound& run_bound) {
    double command = 0, bound = 0, command_cpu = 0, bound_cpu = 0, command_faults = 0, bound_faults = 0;
    for (int round = 0; round < kUntimedRounds; ++round) {
        stamp();
        (void)run_command();
        (void)run_bound();
    }
    for (auto _ : state) {
        stamp();
        double f0 = process_faults();
        auto t0 = Clock::now();
        double c0 = process_cpu_ms();
        auto reply = run_command();
        command += ms_since(t0);
        command_cpu += process_cpu_ms() - c0;
        command_faults += process_faults() - f0;
        if (!reply) return state.SkipWithError(reply.error().c_str());

        f0 = process_faults();
        t0 = Clock::now();
        c0 = process_cpu_ms();
        auto direct = run_bound();
        bound += ms_since(t0);
        bound_cpu += process_cpu_ms() - c0;
        bound_faults += process_faults() - f0;
        if (!direct) return state.SkipWithError(direct.error().c_str());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["command_ms"] = command / n;
    state.counters["bound_ms"] = bound / n;
    state.counters["ratio"] = command / bound;
    state.counters["cpu_ratio"] = command_cpu / bound_cpu;
    state.counters["command_faults"] = command_faults / n;
    state.counters["bound_faults"] = bound_faults / n;
}

void BM_GenerateFill(benchmark::State& state) {
    auto p = prepare(2000, "fill");
    if (!p) return state.SkipWithError("preparation failed");
    // The job and its source stamped as just begun, outside the clock.
    const auto stamp = [&] {
        p->job.started = Clock::now();
        p->registry.table.sources.at(p->handle).created = Clock::now();
    };
    const auto run_command = [&] { return run_prepared_generation(p->registry, p->handle, p->identity, p->job); };
    const auto run_bound = [&] {
        const PreparedSource& s = p->registry.table.sources.at(p->handle);
        return generate_filled_nextgen_v5(s.color.request.rgba, s.color.request.mask, s.preparation->width,
                                          s.preparation->height, s.preparation->physical, 65, p->job.settings, 31,
                                          s.cancel, 0.0);
    };
    time_command_and_bound(state, stamp, run_command, run_bound);
}

void BM_GenerateContour(benchmark::State& state) {
    auto p = prepare(1000, "contour");
    if (!p) return state.SkipWithError("preparation failed");
    const PreparedLayoutEngines engines = program_prepared_layout_engines();
    // The job and its source stamped as just begun, outside the clock.
    const auto stamp = [&] {
        p->job.started = Clock::now();
        p->registry.table.sources.at(p->handle).created = Clock::now();
    };
    const auto run_command = [&] { return run_prepared_generation(p->registry, p->handle, p->identity, p->job); };
    const auto run_bound = [&]() -> std::expected<json, std::string> {
        const PreparedSource& s = p->registry.table.sources.at(p->handle);
        const PreparedSourceData& d = *s.preparation;
        const PreparedContourCall call{s.color.request.rgba, s.color.request.mask, d.variant.distance, d.variant.paths,
                                       s.color.request.mask, 65, "SS10", d.physical, d.width, d.height};
        auto rows = engines.contour(call, s.cancel);
        if (!rows) return rows;
        PrecisionRequest precision;
        precision.schema = 1;
        precision.algorithm = std::string(kPrecisionAlgorithm);
        precision.points = make_shared_json((*rows)["stones"]);
        precision.options = d.physical;
        precision.enabled = true;
        std::vector<std::vector<PrecisionPathPoint>> paths;
        for (const SourcePath& path : d.variant.paths) {
            auto& out = paths.emplace_back();
            for (const SourcePoint& q : path) out.push_back({q.x, q.y});
        }
        precision.paths = std::move(paths);
        auto finalized = run_precision_operation(std::move(precision), "finalize", false, s.cancel);
        if (!finalized) return finalized;
        (*rows)["stones"] = (*finalized)["points"];
        FinalColorPolicyRequest policy;
        policy.schema = 1;
        policy.algorithm = "final-color-policies70z-v1";
        policy.mathProfile = std::string(kProfile);
        policy.mode = "configured";
        policy.layout = std::make_unique<json>(std::move(*rows));
        policy.physical = std::make_unique<json>(p->job.options);
        policy.settings = std::make_unique<json>(p->job.settings);
        return apply_color_policies70z(std::move(policy), s.cancel);
    };
    time_command_and_bound(state, stamp, run_command, run_bound);
}

void BM_MaskBits(benchmark::State& state) {
    std::vector<std::uint8_t> mask(4'000'000);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = ((i * 2654435761u) >> 7) & 1;
    std::string text;
    for (auto _ : state) {
        text = pack_mask_bits_base64(mask);
        benchmark::DoNotOptimize(text.data());
    }
    corv::bench::report_result_hash(state, corv::bench::text_hash(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mask.size()));
}

void BM_Memcpy4MB(benchmark::State& state) {
    std::vector<std::uint8_t> from(4'000'000, 1), to(4'000'000);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}

BENCHMARK(BM_GenerateFill)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GenerateContour)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MaskBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy4MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
