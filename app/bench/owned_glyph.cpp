// The owned glyph job on four lines of lettering ("IL" and "LI" in turn, 30 mm letters) over the
// 254 x 254 mm project of the job's tests (200 image stones and one retained text): its 1,524 x
// 1,524 raster (9,290,304 bytes of RGBA) and one generation.
//
// Reported: chunk decoding of the whole raster in 142 base64 chunks into the job's reserved buffer,
// in MB/s, beside memcpy of the same raster in the same run (the bound: decode_per_memcpy); the
// milliseconds of each stage of one generation (the frame check on the uploaded raster, the private
// fill, the refinement with its glyph study, the merge with its mixed-size validation) and of the
// whole, against the 120 s a job lives (generate_share); and the generation's peak resident growth
// beside the raster's size (peak_per_raster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/json.hpp"

#include "common/base64.hpp"
#include "lettering/glyph_job_fixtures.hpp"
#include "owned/owned_glyph_job.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 65'536;
constexpr double kLineStep = 30 * 1.3;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Four lines at (127, 160): line i centred at (i - 1.5) x 39 mm.
json four_line_params() {
    json params = test::glyph_params("IL\nLI\nIL\nLI");
    params["em"] = 30;
    params["y"] = 160;
    return params;
}

struct Lettering {
    std::vector<std::vector<test::InkRect>> ink;
    json boxes = json::array();
    json glyphs = json::array();
};

Lettering four_lines() {
    Lettering out;
    const test::InkRect bar_i{-15, -8, -15, 15};
    const std::vector<test::InkRect> letter_l = {{-3, 4, -15, 15}, {-3, 15, 8, 15}};
    for (int line = 0; line < 4; ++line) {
        const double v = (line - 1.5) * kLineStep;
        auto shifted = [v](test::InkRect r) {
            r.top += v;
            r.bottom += v;
            return r;
        };
        const bool il = line % 2 == 0;
        std::vector<test::InkRect> first = il ? std::vector{shifted(bar_i)} : std::vector<test::InkRect>{};
        std::vector<test::InkRect> l;
        for (const auto& r : letter_l) l.push_back(shifted(r));
        if (!il) {
            // "LI": the L on the left, the bar on the right.
            for (auto& r : l) {
                r.left -= 12;
                r.right -= 12;
            }
            first = l;
            l = {shifted({8, 15, -15, 15})};
        }
        out.ink.push_back(first);
        out.ink.push_back(l);
        out.boxes.push_back({{"text", il ? "IL" : "LI"},
                             {"inkHeight", 30},
                             {"left", -15},
                             {"right", 15},
                             {"top", -15 + v},
                             {"bottom", 15 + v}});
        const char* chars[2] = {il ? "I" : "L", il ? "L" : "I"};
        for (int k = 0; k < 2; ++k) {
            out.glyphs.push_back({{"char", chars[k]},
                                  {"line", line + 1},
                                  {"index", k + 1},
                                  {"box", test::ink_box(out.ink[out.ink.size() - 2 + k])},
                                  {"advanceMM", 12},
                                  {"inkHeightMM", 30}});
        }
    }
    return out;
}

struct Setup {
    PreparedGlyphJob prepared;
    std::vector<std::uint8_t> raster;
    Lettering lettering;
};

std::expected<PreparedGlyphJob, std::string> prepare_four_lines() {
    DocumentSessions sessions;
    auto parsed = parse_native_document(test::kGlyphOwner, test::glyph_project().dump());
    if (!parsed) return std::unexpected(parsed.error());
    auto id = insert_document_session(sessions, std::move(*parsed));
    if (!id) return std::unexpected(id.error());
    auto context = capture_activation_context(sessions, test::kGlyphOwner, *id, 0);
    if (!context) return std::unexpected(context.error());
    auto params = read_glyph_params(four_line_params());
    if (!params) return std::unexpected(params.error());
    return prepare_glyph_begin(std::move(*context), *params, std::nullopt);
}

Setup make_setup() {
    auto prepared = prepare_four_lines();
    if (!prepared) throw std::runtime_error(prepared.error());
    Setup setup;
    setup.lettering = four_lines();
    const json plan = glyph_plan_reply(*prepared, 1);
    setup.raster = test::render_glyph_ink(plan, setup.lettering.ink);
    setup.prepared = std::move(*prepared);
    return setup;
}

// Decodes every chunk into the job's buffer; answers the milliseconds.
double decode_all(GlyphJob& job, const std::vector<std::string>& chunks, benchmark::State& state) {
    const auto start = Clock::now();
    std::size_t offset = 0;
    for (const std::string& chunk : chunks) {
        if (!append_glyph_chunk(job, offset, chunk)) state.SkipWithError("chunk refused");
        offset = job.upload.size();
    }
    return ms(Clock::now() - start);
}

void BM_OwnedGlyphUploadDecode(benchmark::State& state) {
    const Setup setup = make_setup();
    const std::vector<std::uint8_t>& raster = setup.raster;
    std::vector<std::string> chunks;
    for (std::size_t offset = 0; offset < raster.size(); offset += kChunk)
        chunks.push_back(encode_base64(std::span(raster).subspan(offset, std::min(kChunk, raster.size() - offset))));
    double warm_ms = 0;
    double fresh_ms = 0;
    double copy_warm_ms = 0;
    double copy_fresh_ms = 0;
    GlyphJob warm;
    warm.expected = raster.size();
    warm.upload.reserve(raster.size());
    // One untimed upload first, so the warm buffer's pages are mapped before the first timed pass
    // as they are for every later one.
    (void)decode_all(warm, chunks, state);
    std::vector<std::uint8_t> copy(raster.size());
    for (auto _ : state) {
        // Warm: the buffer of an earlier upload, its pages already mapped.
        warm.upload.clear();
        warm_ms += decode_all(warm, chunks, state);
        // Fresh: a job reserved at begin, as the command does; its pages are first touched here.
        GlyphJob fresh;
        fresh.expected = raster.size();
        fresh.upload.reserve(raster.size());
        fresh_ms += decode_all(fresh, chunks, state);

        auto start = Clock::now();
        std::memcpy(copy.data(), raster.data(), raster.size());
        benchmark::DoNotOptimize(copy.data());
        copy_warm_ms += ms(Clock::now() - start);
        std::unique_ptr<std::uint8_t[]> target(new std::uint8_t[raster.size()]);
        start = Clock::now();
        std::memcpy(target.get(), raster.data(), raster.size());
        benchmark::DoNotOptimize(target.get());
        copy_fresh_ms += ms(Clock::now() - start);
    }
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(raster.size()) / 1e6;
    auto rate = [&](double total_ms) { return mb / (total_ms / n / 1000); };
    state.counters["chunks"] = static_cast<double>(chunks.size());
    state.counters["decode_MBps"] = rate(warm_ms);
    state.counters["memcpy_MBps"] = rate(copy_warm_ms);
    state.counters["decode_per_memcpy"] = warm_ms / copy_warm_ms;
    state.counters["fresh_decode_MBps"] = rate(fresh_ms);
    state.counters["fresh_memcpy_MBps"] = rate(copy_fresh_ms);
    state.counters["fresh_decode_per_memcpy"] = fresh_ms / copy_fresh_ms;
}

void BM_OwnedGlyphGenerate(benchmark::State& state) {
    const Setup setup = make_setup();
    const GlyphJobServices services = program_glyph_job_services(steady_monotonic_clock());
    auto input = [&] {
        return GlyphGenerationInput{setup.prepared, setup.raster,
                                    GlyphMetrics{setup.lettering.boxes, setup.lettering.glyphs}, make_cancel_flag()};
    };
    const double peak = bench::forked_peak_mb([&] { (void)generate_owned_glyphs(input(), services); });
    GlyphGenerationTimings total;
    double whole_ms = 0;
    std::size_t stones = 0;
    for (auto _ : state) {
        GlyphGenerationTimings timings;
        const auto start = Clock::now();
        auto preview = generate_owned_glyphs(input(), services, &timings);
        whole_ms += ms(Clock::now() - start);
        if (!preview) {
            state.SkipWithError(preview.error().c_str());
            return;
        }
        stones = preview->preview["stones"].size();
        total.preflight_ms += timings.preflight_ms;
        total.fill_ms += timings.fill_ms;
        total.refinement_ms += timings.refinement_ms;
        total.merge_ms += timings.merge_ms;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["preflight_ms"] = total.preflight_ms / n;
    state.counters["fill_ms"] = total.fill_ms / n;
    state.counters["refine_ms"] = total.refinement_ms / n;
    state.counters["merge_ms"] = total.merge_ms / n;
    state.counters["ms"] = whole_ms / n;
    state.counters["generate_share"] = whole_ms / n / 120'000;
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["peak_MB"] = peak;
    state.counters["peak_per_raster"] = peak / (static_cast<double>(setup.raster.size()) / (1024.0 * 1024.0));
}

BENCHMARK(BM_OwnedGlyphUploadDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OwnedGlyphGenerate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
