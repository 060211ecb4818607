// The export byte producers at their limits. A 508 x 508 mm frame at 300 ppi (6000 x 6000 =
// 36,000,000 pixels, the cap) holding 50,000 stones with 2.2 mm holes on a hexagonal grid in eight
// colours: the exact-area render beside a plain (not anti-aliased) disc fill of the same stones
// into the same size of buffer, and the PNG encode beside zlib's compress2 at level 6 of the raw
// RGBA bytes. Then the stored ZIP writer on 10,000 members of 5 KB beside memcpy of the same bytes
// into one fresh block of their size, each after a copy of the members, so that both outputs find the
// heap alike.
//
// Counters: ms per run; peak_MB the growth of the resident set while one run executes (measured in
// a forked child); png_MB / zlib_MB the compressed sizes; MB_per_s for the archive and the copy.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "common/json.hpp"
#include <zlib.h>

#include "common/job_registry.hpp"
#include "export/png_render.hpp"
#include "export/stored_zip.hpp"
#include "bench_support.hpp"

namespace {

using nlohmann::json;

constexpr double kFrameMm = 508.0;
constexpr std::uint32_t kPixels = 6000;
constexpr double kHoleRadiusMm = 1.1;
constexpr double kPitchMm = 2.43;
constexpr std::size_t kStones = 50'000;

const json& stones() {
    static const json list = [] {
        json out = json::array();
        const double row_step = kPitchMm * std::sqrt(3.0) / 2.0;
        for (int row = 0; out.size() < kStones; ++row) {
            const double y = kHoleRadiusMm + row * row_step;
            if (y + kHoleRadiusMm > kFrameMm) break;
            for (int col = 0; out.size() < kStones; ++col) {
                const double x = kHoleRadiusMm + (row % 2 ? kPitchMm / 2 : 0) + col * kPitchMm;
                if (x + kHoleRadiusMm > kFrameMm) break;
                out.push_back({{"x", x}, {"y", y}, {"color", (row * 3 + col) % 8}});
            }
        }
        return out;
    }();
    return list;
}

const json& colours() {
    static const json list = json::array({{{"color", "#181818"}}, {{"color", "#f5f5f5"}}, {{"color", "#d32f2f"}},
                                          {{"color", "#ff8800"}}, {{"color", "#00aa44"}}, {{"color", "#2874cf"}},
                                          {{"color", "#7655c5"}}, {{"color", "#c9a227"}}});
    return list;
}

const corv::RgbaImage& rendered() {
    static const corv::RgbaImage image = [] {
        auto r = corv::render_project_png(kPixels, kPixels, kFrameMm, kFrameMm, stones(), colours(), kHoleRadiusMm,
                                          std::nullopt, false, corv::make_cancel_flag());
        return r ? std::move(*r) : corv::RgbaImage{};
    }();
    return image;
}

using corv::bench::run_timed_with_peak;

void BM_RenderExactArea(benchmark::State& state) {
    bool ok = true;
    run_timed_with_peak(state, [&] {
        auto image = corv::render_project_png(kPixels, kPixels, kFrameMm, kFrameMm, stones(), colours(), kHoleRadiusMm,
                                              std::nullopt, false, corv::make_cancel_flag());
        ok = ok && image.has_value();
        benchmark::DoNotOptimize(image);
    });
    state.counters["stones"] = static_cast<double>(stones().size());
    if (!ok) state.SkipWithError("render failed");
}
BENCHMARK(BM_RenderExactArea)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every pixel whose centre lies in a stone's disc takes the stone's colour, opaque.
void BM_RenderPlainDiscFill(benchmark::State& state) {
    struct Stone {
        double x, y;
        std::uint8_t rgb[3];
    };
    std::vector<Stone> plain;
    for (const json& s : stones()) {
        const std::string& text = colours()[s["color"].get<std::size_t>()]["color"].get_ref<const std::string&>();
        Stone p{s["x"].get<double>(), s["y"].get<double>(), {}};
        for (int i = 0; i < 3; ++i) p.rgb[i] = static_cast<std::uint8_t>(std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16));
        plain.push_back(p);
    }
    run_timed_with_peak(state, [&] {
        corv::RgbaImage image(static_cast<std::size_t>(kPixels) * kPixels * 4, 0);
        const double scale = kPixels / kFrameMm;
        const double r = kHoleRadiusMm * scale;
        for (const Stone& s : plain) {
            const double cx = s.x * scale, cy = s.y * scale;
            const int y0 = std::max(0, static_cast<int>(std::floor(cy - r)));
            const int y1 = std::min<int>(kPixels, static_cast<int>(std::ceil(cy + r)));
            const int x0 = std::max(0, static_cast<int>(std::floor(cx - r)));
            const int x1 = std::min<int>(kPixels, static_cast<int>(std::ceil(cx + r)));
            for (int v = y0; v < y1; ++v) {
                const double dy = v + 0.5 - cy;
                std::uint8_t* px = image.data() + (static_cast<std::size_t>(v) * kPixels + x0) * 4;
                for (int u = x0; u < x1; ++u, px += 4) {
                    const double dx = u + 0.5 - cx;
                    if (dx * dx + dy * dy > r * r) continue;
                    px[0] = s.rgb[0];
                    px[1] = s.rgb[1];
                    px[2] = s.rgb[2];
                    px[3] = 255;
                }
            }
        }
        benchmark::DoNotOptimize(image.data());
    });
}
BENCHMARK(BM_RenderPlainDiscFill)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EncodePng300Ppi(benchmark::State& state) {
    const corv::RgbaImage& image = rendered();
    std::size_t bytes = 0;
    run_timed_with_peak(state, [&] {
        auto png = corv::encode_png_rgba(kPixels, kPixels, image, true, corv::make_cancel_flag());
        bytes = png ? png->size() : 0;
        benchmark::DoNotOptimize(png);
    });
    state.counters["png_MB"] = static_cast<double>(bytes) / 1e6;
    if (bytes == 0) state.SkipWithError("encode failed");
}
BENCHMARK(BM_EncodePng300Ppi)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZlibCompress2Level6(benchmark::State& state) {
    const corv::RgbaImage& image = rendered();
    uLongf bytes = 0;
    run_timed_with_peak(state, [&] {
        std::vector<Bytef> out(compressBound(image.size()));
        bytes = out.size();
        if (compress2(out.data(), &bytes, image.data(), image.size(), 6) != Z_OK) bytes = 0;
        benchmark::DoNotOptimize(out.data());
    });
    state.counters["zlib_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ZlibCompress2Level6)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<corv::PackageMember> zip_members() {
    std::vector<corv::PackageMember> members;
    for (int i = 0; i < 10'000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "member_%05d.bin", i);
        std::string bytes(5 * 1024, '\0');
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131 + i) & 0xFF);
        members.push_back({name, std::move(bytes)});
    }
    return members;
}

void BM_StoredZip10000x5KB(benchmark::State& state) {
    const std::vector<corv::PackageMember> members = zip_members();
    const double total = 10'000.0 * 5 * 1024;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<corv::PackageMember> copy = members;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto archive = corv::write_stored_zip(std::move(copy), corv::make_cancel_flag());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!archive) state.SkipWithError(archive.error().c_str());
        benchmark::DoNotOptimize(archive);
    }
    state.counters["MB_per_s"] = total * static_cast<double>(state.iterations()) / seconds / 1e6;
}
BENCHMARK(BM_StoredZip10000x5KB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same bytes copied into one block of the archive's size, from a copy of the members made as the
// writer's row makes its own: the output block then finds the heap as the writer's does (the copy
// holds the room a freed block left), so both pay for the same fresh pages, or neither.
void BM_MemcpySameBytes(benchmark::State& state) {
    const std::vector<corv::PackageMember> members = zip_members();
    const double total = 10'000.0 * 5 * 1024;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<corv::PackageMember> copy = members;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::string out;
        out.resize(static_cast<std::size_t>(total));
        std::size_t at = 0;
        for (const corv::PackageMember& m : copy) {
            std::memcpy(out.data() + at, m.bytes.data(), m.bytes.size());
            at += m.bytes.size();
        }
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["MB_per_s"] = total * static_cast<double>(state.iterations()) / seconds / 1e6;
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
