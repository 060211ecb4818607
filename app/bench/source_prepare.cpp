// A 2000 x 2000 RGBA artwork (rings with holes, letter strokes, hairlines, pale ink and specks) from
// upload begin to prepared masks and paths: the upload as 16 raw bodies and the finish, each stage
// of one variant on its own, the whole two-variant preparation, and beside them one pass over the
// pixels (memcpy of the 16,000,000 bytes), the bound the stages are measured against.
//
// Counters: peak_MB is the most heap memory live at once during the whole road (upload buffer
// included), beyond what was live before it; paths and points count the artwork variant's outline.
// The whole road's label carries the hash of both variants' masks, levels, paths and kept distances.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include "artwork/mask_cleanup.hpp"
#include "bench_support.hpp"
#include "artwork/source_masks.hpp"
#include "artwork/source_paths.hpp"
#include "artwork/source_fixtures.hpp"
#include "artwork/source_preparation.hpp"
#include "shell/managed_states.hpp"
#include "jobs/source_uploads.hpp"

namespace {

// Both counters hold malloc_usable_size bytes of blocks obtained through the operator new
// replacements below. Memory taken by calling malloc or mmap directly does not show up in them.
// They start at zero before other initialisers in the program can allocate.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// fetch_add returns the total before the addition, so the block's size is added once more to get
// the total that includes it: with 100 bytes live and a block of 24, fetch_add gives 100 and now
// becomes 124.
void note_allocation(void* p) {
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange loads the current peak into `peak`, so the loop ends once this total is
    // stored or another thread has recorded one at least as high. A plain store could overwrite a
    // higher peak with a lower one.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Every heap block passes through malloc, so its usable size is what it holds.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // malloc may answer a request for zero bytes with null, which the next line would take for
    // exhaustion, while operator new owes its caller a distinct block. One byte is therefore
    // requested instead.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}
// The array forms forward to the single forms, so each block is counted once on the way in and
// once on the way out.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be read while the block is still allocated. It is the same measure
    // note_allocation added, so a block's allocation and release cancel out exactly.
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
// The size the compiler passes is ignored: it is the requested size, which can be smaller than the
// usable size that was counted.
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using namespace corv;

constexpr std::size_t kSide = 2000;
constexpr std::size_t kBytes = kSide * kSide * 4;
// One job id serves every round. upload_through_registries removes the upload filed under it and
// unlist removes the job entry, and both must happen before the next round registers the id again.
constexpr std::uint64_t kJob = 11;

struct Canvas {
    // Starts as opaque white, since 255 fills the alpha byte as well as the three colour bytes.
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(kBytes, 255);

    // Paints grey `g` where `inside(x, y)` holds, within a bounding box.
    template <class F>
    void paint(double x0, double y0, double x1, double y1, std::uint8_t g, F inside) {
        // The clamp to zero comes before the cast because converting a negative double to an
        // unsigned type is undefined. The far edges are also capped at kSide, so a box that lies
        // partly or wholly off the sheet paints just its visible part, or nothing.
        const auto c0 = static_cast<std::size_t>(std::max(0.0, std::floor(x0)));
        const auto r0 = static_cast<std::size_t>(std::max(0.0, std::floor(y0)));
        const auto c1 = std::min(kSide, static_cast<std::size_t>(std::max(0.0, std::ceil(x1))));
        const auto r1 = std::min(kSide, static_cast<std::size_t>(std::max(0.0, std::ceil(y1))));
        for (std::size_t r = r0; r < r1; ++r) {
            for (std::size_t c = c0; c < c1; ++c) {
                // The shape is tested at the pixel's centre, so there is no antialiasing: a pixel
                // is painted fully or left as it was. Later shapes overwrite earlier ones.
                if (!inside(static_cast<double>(c) + 0.5, static_cast<double>(r) + 0.5)) continue;
                std::uint8_t* p = &rgba[(r * kSide + c) * 4];
                p[0] = p[1] = p[2] = g;
                p[3] = 255;
            }
        }
    }
    // Both radii count as inside. Pixels nearer than `inner` are skipped rather than painted
    // white, so whatever lay there before stays visible in the hole.
    void ring(double cx, double cy, double inner, double outer, std::uint8_t g) {
        paint(cx - outer, cy - outer, cx + outer, cy + outer, g, [=](double x, double y) {
            const double d = std::hypot(x - cx, y - cy);
            return d <= outer && d >= inner;
        });
    }
    void stroke(double x1, double y1, double x2, double y2, double half, std::uint8_t g) {
        paint(std::min(x1, x2) - half, std::min(y1, y2) - half, std::max(x1, x2) + half, std::max(y1, y2) + half, g,
              [=](double x, double y) {
                  const double dx = x2 - x1, dy = y2 - y1;
                  double t = ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy);
                  // Clamping moves the nearest point back onto the segment. For a stroke from (0,
                  // 0) to (10, 0) with half 2, the point (13, 1) has t = 1.3, which becomes 1; its
                  // distance to the end is about 3.16, so it stays unpainted.
                  t = std::clamp(t, 0.0, 1.0);
                  return std::hypot(x - (x1 + t * dx), y - (y1 + t * dy)) <= half;
              });
    }
};

// Deterministic artwork: a 5 x 5 grid of rings (25 holes), an "A" and an "H" in each of four
// cells, hairlines 3 pixels wide across the sheet, pale ink that only the lenient variant keeps,
// and 1,500 specks below the minimum feature.
const std::vector<std::uint8_t>& artwork_pixels() {
    // Built on the first call and kept for the life of the process, so all benchmarks read the
    // same pixels and later calls cost next to nothing.
    static const std::vector<std::uint8_t> pixels = [] {
        Canvas canvas;
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) {
                const double cx = 200 + 400 * i, cy = 200 + 400 * j;
                // Grey 150 is the pale ink, 20 the dark. The sums i + j of 0, 3 and 6 occur 1, 4
                // and 3 times, so 8 of the 25 rings are pale.
                canvas.ring(cx, cy, 70, 150, (i + j) % 3 == 0 ? 150 : 20);
            }
        }
        for (int k = 0; k < 4; ++k) {
            // k runs through the cell origins (400, 400), (1200, 400), (400, 1200) and (1200,
            // 1200). The first three strokes form the A around the origin, the next three the H to
            // its right.
            const double ox = 400 + 800 * (k % 2), oy = 400 + 800 * (k / 2);
            canvas.stroke(ox - 60, oy + 80, ox, oy - 80, 9, 0);
            canvas.stroke(ox + 60, oy + 80, ox, oy - 80, 9, 0);
            canvas.stroke(ox - 35, oy + 20, ox + 35, oy + 20, 9, 0);
            canvas.stroke(ox + 140, oy - 80, ox + 140, oy + 80, 9, 0);
            canvas.stroke(ox + 240, oy - 80, ox + 240, oy + 80, 9, 0);
            canvas.stroke(ox + 140, oy, ox + 240, oy, 9, 0);
        }
        for (int k = 0; k < 12; ++k) {
            // Each line drops 80 rows over 1,940 columns, so its edges form long shallow steps.
            // Drawn after the rings and letters, it replaces their grey with 30 where they cross.
            canvas.stroke(30, 60 + 160 * k, 1970, 140 + 160 * k, 1.5, 30);
        }
        std::uint32_t seed = 2024;
        for (int k = 0; k < 1500; ++k) {
            // Unsigned overflow wraps by definition, so the sequence is the same on every
            // platform. The shift drops the low bits, which repeat after short periods in a
            // generator of this kind. Coordinates fall in 5 to 1994, so a 2 x 2 speck stays on the
            // sheet.
            seed = seed * 1664525u + 1013904223u;
            const double x = 5 + (seed >> 8) % 1990;
            seed = seed * 1664525u + 1013904223u;
            const double y = 5 + (seed >> 8) % 1990;
            canvas.paint(x, y, x + 2, y + 2, 0, [](double, double) { return true; });
        }
        return canvas.rgba;
    }();
    return pixels;
}

// The tests' request over a kSide x kSide frame of 10 pixels per millimetre, declared without pixels,
// with the stone and tone settings of a typical lettering design.
SourcePreparationRequest declaration() {
    testing::Rgba frame(0, 0);
    frame.width = kSide;
    frame.height = kSide;
    SourcePreparationRequest r = testing::source_request(frame, 10);
    r.job_id = kJob;
    r.physical.diameter = 2.8;
    r.physical.hole_extra = 0.2;
    r.physical.gap = 0.6;
    r.settings.white = 245;
    r.settings.ignore_white = true;
    // At 10 pixels per millimetre 0.5 mm is 5 pixels, and a disc that wide covers pi * 2.5 * 2.5 =
    // 19.6 pixels, while a lone speck covers 4.
    r.settings.min_feature = 0.5;  // area 19.6 pixels: the specks go
    r.settings.detail = 65;
    return r;
}

// The shared artwork is copied into the request, so a benchmark may change its request without
// touching the pixels the others use.
SourcePreparationRequest filled_request() {
    SourcePreparationRequest r = declaration();
    r.rgba = artwork_pixels();
    return r;
}

// Begin, 16 raw bodies, take out and finish: the request with its pixels.
SourcePreparationRequest upload_through_registries(StateRegistry& states) {
    auto jobs = states.get<FilledJobs>();
    auto uploads = states.get<SourceUploads>();
    const auto now = std::chrono::steady_clock::now();
    SourcePreparationRequest declared = declaration();
    auto upload = begin_source_upload70y(source_upload_contract(declared), {}, now);
    if (!upload) std::abort();
    upload->declaration = std::move(declared);  // only now: the contract viewed its texts
    if (!register_source_upload(*jobs, *uploads, stale_upload_sweep_set(states), kJob, std::move(*upload), now)) {
        std::abort();
    }
    const auto& pixels = artwork_pixels();
    for (std::size_t offset = 0; offset < kBytes; offset += kMaxRawChunkBytes) {
        // The last body carries whatever remains, so the lengths add up to exactly kBytes and each
        // offset continues where the previous body ended.
        const std::size_t length = std::min(kMaxRawChunkBytes, kBytes - offset);
        if (!append_source_upload_binary(*jobs, *uploads, kJob, offset, true,
                                         std::span<const std::uint8_t>(pixels.data() + offset, length), now)) {
            std::abort();
        }
    }
    PendingUpload taken;
    {
        // Both registries are locked while the upload is moved out and its emptied entry erased.
        // The block ends before finish_native_upload, so the finishing work runs without holding
        // either lock.
        auto j = jobs->mutex.lock();
        auto u = uploads->mutex.lock();
        taken = std::move(uploads->uploads.at(kJob));
        uploads->uploads.erase(kJob);
    }
    auto finished = finish_native_upload(std::move(taken), now);
    if (!finished) std::abort();
    // The cast must name the type that was stored in the declaration above; any other type throws
    // std::bad_any_cast. The received bytes are then moved in, which avoids a second 16 MB buffer.
    auto request = std::any_cast<SourcePreparationRequest>(std::move(finished->declaration));
    request.rgba = std::move(finished->bytes);
    return request;
}

// Each step is seeded with the hash so far, so the result depends on the order: stencil before
// artwork, and within each the mask, level, paths and distances. Reordering the steps changes the
// reported hash even when the preparation is unchanged.
std::uint64_t preparation_hash(const SourcePreparation& prepared) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const PreparedVariant* variant : {&prepared.stencil, &prepared.artwork}) {
        const auto& mask = variant->mask;
        hash = bench::text_hash(std::string_view(reinterpret_cast<const char*>(mask.data()), mask.size()), hash);
        // The level goes in as the x of a single point so that the coordinate hash can take it.
        hash = bench::coordinate_hash(std::vector<SourcePoint>{{variant->level, 0}}, hash);
        for (const SourcePath& path : variant->paths) hash = bench::coordinate_hash(path, hash);
        // A variant without a kept distance field adds nothing here. A kept one is hashed by the
        // raw bytes of its floats, so a change in the last bit of one value shows.
        if (variant->distance) {
            const auto& d = *variant->distance;
            hash = bench::text_hash(std::string_view(reinterpret_cast<const char*>(d.data()), d.size() * sizeof(float)),
                                    hash);
        }
    }
    return hash;
}

// The upload has already left its own registry by this time; this clears the job entry that
// registration left behind.
void unlist(StateRegistry& states) {
    auto jobs = states.get<FilledJobs>();
    auto g = jobs->mutex.lock();
    jobs->jobs.erase(kJob);
}

void BM_MemcpyBound(benchmark::State& state) {
    const auto& pixels = artwork_pixels();
    // Filling the target first makes the process touch all its pages, so the loop measures copying
    // and not page faults.
    std::vector<std::uint8_t> target(kBytes, 1);
    for (auto _ : state) {
        std::memcpy(target.data(), pixels.data(), kBytes);
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyBound)->Unit(benchmark::kMillisecond);

// The same copy into pages the process has not touched yet: what every fresh 16 MB buffer of the
// road (receive buffer, kept distance fields) pays on first write.
void BM_MemcpyFreshPagesBound(benchmark::State& state) {
    const auto& pixels = artwork_pixels();
    for (auto _ : state) {
        // A new anonymous mapping gets its pages on first write, which puts the page faults inside
        // the memcpy. Mapping and unmapping belong to the measured round too, and unmapping is
        // what makes the next round start untouched again.
        void* target = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (target == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            return;
        }
        std::memcpy(target, pixels.data(), kBytes);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
        munmap(target, kBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyFreshPagesBound)->Unit(benchmark::kMillisecond);

// The registry is set up once, outside the loop. Removing the job entry and freeing the received
// pixels are part of each measured round.
void BM_UploadBeginToFinish(benchmark::State& state) {
    auto states = std::make_shared<StateRegistry>();
    register_startup_states(*states);
    for (auto _ : state) {
        auto request = upload_through_registries(*states);
        benchmark::DoNotOptimize(request.rgba.data());
        unlist(*states);
    }
}
BENCHMARK(BM_UploadBeginToFinish)->Unit(benchmark::kMillisecond);

void BM_StageMasks(benchmark::State& state) {
    const auto request = filled_request();
    for (auto _ : state) {
        // Each round gets a fresh budget and cancel flag, so work charged in one round cannot run
        // down the next.
        PreparationBudget budget{make_cancel_flag(), 1};
        auto masks = run_source70y_stages(request, state.range(0) != 0, budget);
        benchmark::DoNotOptimize(masks->mask.data());
    }
}
BENCHMARK(BM_StageMasks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The three parts of the mask stage on their own: threshold only (no minimum feature), hole
// filling, component removal.
void BM_ThresholdOnly(benchmark::State& state) {
    auto request = filled_request();
    request.settings.min_feature = 0;
    for (auto _ : state) {
        PreparationBudget budget{make_cancel_flag(), 1};
        auto masks = run_source70y_stages(request, true, budget);
        benchmark::DoNotOptimize(masks->mask.data());
    }
}
BENCHMARK(BM_ThresholdOnly)->Unit(benchmark::kMillisecond);

// This mask has been through the minimum-feature cleanup. Hole filling, the distance field and
// tracing start from it.
std::vector<std::uint8_t> artwork_mask() {
    PreparationBudget budget{make_cancel_flag(), 1};
    return run_source70y_stages(filled_request(), true, budget)->mask;
}

void BM_FillHoles(benchmark::State& state) {
    const auto mask = artwork_mask();
    for (auto _ : state) {
        state.PauseTiming();
        // Each round works on its own copy, so changes made by one round cannot reach the next,
        // and the copying stays out of the time.
        auto copy = mask;
        state.ResumeTiming();
        PreparationBudget budget{make_cancel_flag(), 1};
        benchmark::DoNotOptimize(fill_mask_holes(copy, kSide, kSide, budget));
    }
}
BENCHMARK(BM_FillHoles)->Unit(benchmark::kMillisecond);

void BM_RemoveSmallComponents(benchmark::State& state) {
    auto request = filled_request();
    // With no minimum feature the specks are still in the mask. artwork_mask() would hand over one
    // already cleaned, leaving little to remove.
    request.settings.min_feature = 0;
    PreparationBudget setup{make_cancel_flag(), 1};
    const auto mask = run_source70y_stages(request, true, setup)->mask;
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = mask;
        state.ResumeTiming();
        PreparationBudget budget{make_cancel_flag(), 1};
        // 19.6 is the pixel area that declaration()'s 0.5 mm stands for; the two have to change
        // together.
        benchmark::DoNotOptimize(remove_small_mask_components(copy, kSide, kSide, 19.6, budget));
    }
}
BENCHMARK(BM_RemoveSmallComponents)->Unit(benchmark::kMillisecond);

void BM_ChamferDistance(benchmark::State& state) {
    const auto mask = artwork_mask();
    for (auto _ : state) {
        PreparationBudget budget{make_cancel_flag(), 1};
        auto d = chamfer_distance_field(mask, kSide, kSide, budget);
        benchmark::DoNotOptimize(d->data());
    }
}
BENCHMARK(BM_ChamferDistance)->Unit(benchmark::kMillisecond);

// Shared by the tracing and the smoothing benchmark, so the second smooths the same contours the
// first one traces.
const double kLevel = source_trace_level(65, 10, 1.5);

void BM_TraceLevelPaths(benchmark::State& state) {
    PreparationBudget setup{make_cancel_flag(), 1};
    const auto distance = *chamfer_distance_field(artwork_mask(), kSide, kSide, setup);
    std::size_t points = 0;
    std::size_t paths = 0;
    for (auto _ : state) {
        PreparationBudget budget{make_cancel_flag(), 1};
        // The frame is 2,000 pixels at 10 per millimetre, hence 200 by 200 mm.
        auto traced = trace_level_paths(distance, kSide, kSide, kLevel, 200, 200, budget);
        if (!traced) {
            state.SkipWithError(traced.error().c_str());
            return;
        }
        paths = traced->size();
        // Reset in each round, so the counter reports the points of one trace and not a sum that
        // grows with the iterations.
        points = 0;
        for (const auto& p : *traced) points += p.size();
    }
    state.counters["paths"] = static_cast<double>(paths);
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_TraceLevelPaths)->Unit(benchmark::kMillisecond);

void BM_SmoothSourcePaths(benchmark::State& state) {
    const auto request = filled_request();
    PreparationBudget setup{make_cancel_flag(), 1};
    const auto distance = *chamfer_distance_field(artwork_mask(), kSide, kSide, setup);
    // Traced once before the loop and held const, so each round smooths identical input and the
    // time leaves tracing out.
    const auto raw = *trace_level_paths(distance, kSide, kSide, kLevel, 200, 200, setup);
    std::size_t points = 0;
    for (auto _ : state) {
        PreparationBudget budget{make_cancel_flag(), 1};
        auto smoothed = smooth_source_paths(raw, request.physical, source_pitch(request.physical), budget);
        if (!smoothed) {
            state.SkipWithError(smoothed.error().c_str());
            return;
        }
        points = 0;
        for (const auto& p : *smoothed) points += p.size();
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_SmoothSourcePaths)->Unit(benchmark::kMillisecond);

void BM_PrepareSource(benchmark::State& state) {
    auto request = filled_request();
    // Argument 0 measures the fill mode and 1 the contour mode.
    request.mode = state.range(0) != 0 ? "contour" : "fill";
    for (auto _ : state) {
        auto prepared = prepare_source70y(request, make_cancel_flag());
        if (!prepared) {
            state.SkipWithError(prepared.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(prepared->artwork.mask.data());
    }
}
BENCHMARK(BM_PrepareSource)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Upload begin to prepared masks and paths, with the peak of live heap memory along the road.
void BM_UploadAndPrepare(benchmark::State& state) {
    auto states = std::make_shared<StateRegistry>();
    register_startup_states(*states);
    // Forces the cached artwork into existence before the baseline is read. Otherwise its 16 MB
    // would count towards the first round's peak.
    artwork_pixels();
    double peak_mb = 0;
    std::size_t paths = 0;
    std::uint64_t hash = 0;
    for (auto _ : state) {
        const long long before = g_live.load();
        // The peak restarts at the present live total. Starting it from the old value would carry
        // over a higher peak from an earlier round or benchmark.
        g_peak.store(before);
        {
            // The request and its result live in this inner block, so both are freed before the
            // next round takes its baseline.
            auto request = upload_through_registries(*states);
            request.mode = state.range(0) != 0 ? "contour" : "fill";
            auto prepared = prepare_source70y(request, make_cancel_flag());
            if (!prepared) {
                state.SkipWithError(prepared.error().c_str());
                return;
            }
            paths = prepared->artwork.paths.size();
            // Hashing is checking, not preparation, so it is left out of the time. The allocation
            // counters keep running meanwhile.
            state.PauseTiming();
            hash = preparation_hash(*prepared);
            state.ResumeTiming();
            unlist(*states);
        }
        // Reading the peak after the block is fine because it does not fall when memory is freed.
        // With 20 MB live before and a peak of 75 MB this gives 55. The counter keeps the last
        // round's value.
        peak_mb = static_cast<double>(g_peak.load() - before) / 1e6;
    }
    state.counters["peak_MB"] = peak_mb;
    state.counters["paths"] = static_cast<double>(paths);
    bench::report_result_hash(state, hash);
}
BENCHMARK(BM_UploadAndPrepare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
