// A 2000 x 2000 RGBA source (16,000,000 bytes) uploaded as 16 raw bodies and finished into a
// prepared source, beside the same source preparation run directly on the same pixels (the bound).
//
// Counters of "finish": take_ms (declaring and sending the raw bodies), prepare_ms (the source
// preparation inside the finish, as the reply's nativeSourceMS reports it), rest_ms (the rest of the
// finish: the colour step and the registry's own work), and finish_large_allocs, the allocations of
// 1 MB or more the finish makes. "direct" runs the same preparation and the same colour step on the
// same pixels (the bound) and counts their large allocations; the registry's own large allocations
// are the difference (0 means the pixel buffer is never copied). take_faults, finish_faults and
// direct_faults count the page faults (pages first touched) of the timed thread in the upload, in the
// finish after it and in the bound: what each side pays for fresh memory. first_call_ms and
// first_call_faults are those of the process's first upload and finish (the untimed call before the
// timed ones): its wall, and the timed thread's page faults in it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "artwork/source_fixtures.hpp"
#include "artwork/source_preparation.hpp"
#include "artwork/source_upload_finish.hpp"
#include "jobs/source_uploads.hpp"
#include "shell/managed_states.hpp"

namespace {
std::atomic<long long> g_large{0};
constexpr std::size_t kLarge = 1'000'000;
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (size >= kLarge) g_large.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corv;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSide = 2000;
constexpr std::size_t kBytes = kSide * kSide * 4;
constexpr std::uint64_t kJob = 21;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Page faults of the calling thread so far (minor: pages first touched).
long long thread_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// Nine black discs and a thick stroke on white.
const std::vector<std::uint8_t>& pixels() {
    static const std::vector<std::uint8_t> rgba = [] {
        testing::Rgba image(kSide, kSide);
        std::vector<std::function<bool(double, double)>> shapes;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) shapes.push_back(testing::disc(330 + 670 * i, 330 + 670 * j, 250));
        }
        shapes.push_back(testing::stroke(100, 1000, 1900, 1000, 20));
        image.paint(testing::any_of(std::move(shapes)));
        return image.bytes;
    }();
    return rgba;
}

SourcePreparationRequest declaration() {
    testing::Rgba frame(0, 0);
    frame.width = kSide;
    frame.height = kSide;
    SourcePreparationRequest r = testing::source_request(frame, 10);
    r.job_id = kJob;
    r.physical.gap = 0.6;
    r.mode = "fill";
    r.settings.detail = 65;
    return r;
}

ColorAnalysisRequest colors() {
    const SourcePreparationRequest d = declaration();
    ColorAnalysisRequest c;
    c.schema = 1;
    c.algorithm = "source-color-assignment70z-v1";
    c.math_profile = "rr22-portable-rounded-rgb-research-v1";
    c.width = kSide;
    c.height = kSide;
    c.options = ColorOptions{d.physical.width, d.physical.height, d.physical.diameter, d.physical.hole_extra,
                             d.settings.ignore_white, d.settings.white};
    c.gap = d.physical.gap;
    c.limit = 8;
    c.settings = make_shared_json(json::object());
    c.result = make_shared_json(json{{"stones", json::array()}});
    return c;
}

Identity identity() {
    Identity id;
    id.schema = 1;
    id.job_id = kJob;
    id.project_id = "bench";
    id.project_revision = 1;
    id.source_revision = 1;
    id.source_identity = "bench:source";
    id.framing = make_shared_json(json::object());
    id.source_policy = make_shared_json(build_source_preparation_json(declaration()));
    id.strategy = "integrated-packed70w-v1";
    id.dependencies = make_shared_json(program_prepared_color_stages().dependency_record(colors()));
    return id;
}

FinalPolicy policy() {
    FinalPolicy p;
    p.schema = 1;
    p.algorithm = "configured-source-color70z-v1";
    p.editor = true;
    p.resolve_default = true;
    p.geometry = true;
    return p;
}

// Begin and the raw bodies, as the upload commands leave the registries.
void upload(StateRegistry& states) {
    auto jobs = states.get<FilledJobs>();
    auto uploads = states.get<SourceUploads>();
    const auto now = Clock::now();
    auto begun = begin_source_upload(declaration(), now);
    if (!begun) std::abort();
    if (!register_source_upload(*jobs, *uploads, stale_upload_sweep_set(states), kJob, std::move(*begun), now)) {
        std::abort();
    }
    const auto& rgba = pixels();
    for (std::size_t offset = 0; offset < kBytes; offset += kMaxRawChunkBytes) {
        const std::size_t length = std::min(kMaxRawChunkBytes, kBytes - offset);
        if (!append_source_upload_binary(*jobs, *uploads, kJob, offset, true,
                                         std::span<const std::uint8_t>(rgba.data() + offset, length), now)) {
            std::abort();
        }
    }
}

// One upload and finish on fresh registries, as the commands run them: the reply, the wall of the
// upload and of the finish after it, and the timed thread's page faults in each.
struct FinishRun {
    std::expected<json, std::string> reply;
    Clock::time_point t0, t1, t2;
    long long take_faults = 0, finish_faults = 0, large = 0;
};

FinishRun finish_once(StateRegistry& states, PreparedDesktop& prepared) {
    FinishRun run;
    const long long f0 = thread_faults();
    run.t0 = Clock::now();
    upload(states);
    run.t1 = Clock::now();
    const long long f1 = thread_faults();
    const long long before = g_large.load();
    const PreparedFinishStates finish_states{*states.get<FilledJobs>(), *states.get<SourceUploads>(), prepared,
                                             steady_monotonic_clock()};
    const PreparedTaskRunner inline_runner = [](auto body) { return body(); };
    run.reply = finish_prepared_source(finish_states, identity(), colors(), policy(), inline_runner);
    run.t2 = Clock::now();
    run.take_faults = f1 - f0;
    run.finish_faults = thread_faults() - f1;
    run.large = g_large.load() - before;
    return run;
}

// Each side makes one untimed call of its own before its ten timed ones. Run once, as the table runs
// it, the program would otherwise time each side's first calls of the process, which touch the heap's
// pages for the first time: the finish, run first, lost 7 ms a call that way (its upload 3, its
// preparation 4) and the bound 2.5, a ratio of 1.18 where later calls give 1.03.
void BM_Finish(benchmark::State& state) {
    pixels();  // the fixture is painted once, before the clock runs
    double first_ms = 0, first_faults = 0;
    {
        auto states = std::make_shared<StateRegistry>();
        register_startup_states(*states);
        auto prepared = std::make_shared<PreparedDesktop>();
        const FinishRun first = finish_once(*states, *prepared);
        if (!first.reply) {
            state.SkipWithError("the untimed finish failed");
            return;
        }
        first_ms = ms(first.t0, first.t2);
        first_faults = static_cast<double>(first.take_faults + first.finish_faults);
    }
    double take = 0, prepare = 0, rest = 0;
    long long large = 0, take_faults = 0, finish_faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto states = std::make_shared<StateRegistry>();
        register_startup_states(*states);
        auto prepared = std::make_shared<PreparedDesktop>();
        state.ResumeTiming();
        FinishRun run = finish_once(*states, *prepared);
        take_faults += run.take_faults;
        finish_faults += run.finish_faults;
        large += run.large;
        if (!run.reply) {
            state.SkipWithError(run.reply.error().c_str());
            return;
        }
        take += ms(run.t0, run.t1);
        const double native = (*run.reply)["nativeSourceMS"].get<double>();
        prepare += native;
        rest += ms(run.t1, run.t2) - native;
        state.PauseTiming();
        prepared.reset();
        states.reset();
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["take_ms"] = take / n;
    state.counters["prepare_ms"] = prepare / n;
    state.counters["rest_ms"] = rest / n;
    state.counters["finish_large_allocs"] = static_cast<double>(large) / n;
    state.counters["take_faults"] = static_cast<double>(take_faults) / n;
    state.counters["finish_faults"] = static_cast<double>(finish_faults) / n;
    state.counters["first_call_ms"] = first_ms;
    state.counters["first_call_faults"] = first_faults;
}

// The bound: the same preparation and colour step directly on the same pixels.
void BM_PrepareDirectly(benchmark::State& state) {
    const PreparedColorStages stages = program_prepared_color_stages();
    // The preparation and the colour step on a copy of the pixels: the prepared result, or why not.
    const auto direct_once = [&](SourcePreparationRequest& request, const CancelFlag& flag, Clock::time_point& t1)
        -> std::expected<void, std::string> {
        auto prepared = prepare_color_source70y(request, true, flag);
        t1 = Clock::now();
        if (!prepared) return std::unexpected(prepared.error());
        ColorAnalysisRequest c = colors();
        c.rgba = std::move(request.rgba);
        c.mask = std::move(prepared->variant.mask);
        auto analysed = stages.analyze(c, PreparedColorStep::outline, false, flag);
        if (!analysed) return std::unexpected(analysed.error());
        return {};
    };
    {
        SourcePreparationRequest request = declaration();
        request.rgba = pixels();
        Clock::time_point t1;
        if (auto warm = direct_once(request, make_cancel_flag(), t1); !warm) {
            state.SkipWithError(warm.error().c_str());
            return;
        }
    }
    double total = 0, colour = 0;
    long long large = 0, faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SourcePreparationRequest request = declaration();
        request.rgba = pixels();
        const CancelFlag flag = make_cancel_flag();
        state.ResumeTiming();
        const long long before = g_large.load();
        const long long f0 = thread_faults();
        const auto t0 = Clock::now();
        Clock::time_point t1;
        auto done = direct_once(request, flag, t1);
        const auto t2 = Clock::now();
        faults += thread_faults() - f0;
        total += ms(t0, t1);
        colour += ms(t1, t2);
        large += g_large.load() - before;
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["prepare_ms"] = total / n;
    state.counters["colour_ms"] = colour / n;
    state.counters["direct_large_allocs"] = static_cast<double>(large) / n;
    state.counters["direct_faults"] = static_cast<double>(faults) / n;
}

// Ten timed calls a side: with five, one call slowed by the machine moved the ratio by a few hundredths.
BENCHMARK(BM_Finish)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PrepareDirectly)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
