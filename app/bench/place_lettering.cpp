// The lettering placement engine on a large job: 100 characters on 4 lines in Liberation Sans in a
// 600 x 600 mm frame, hole radius 1.1 mm, gap 0.6 mm, in the filled and single-row modes. Counters
// (ms per call): shaping_ms (shaping, the scale search and the final layout), field_ms (the fine
// grid's ink and its inside distance), centre_ms (the centre line and the ink's components),
// placement_ms, report_ms, and total_ms
// for one whole uncached place_lettering call. The anchor, anchor_ms, is FreeType rendering the same
// glyphs at the same size into an 8-bit bitmap of the fine grid's size (FT_Outline_Get_Bitmap);
// field_per_anchor is field_ms over anchor_ms; field_faults and field_cpu_ms are the page faults and
// the CPU time (user and system) of the whole process, every thread, per field, read outside the
// timed part. The label's hash is that of the field's ink and depth bits and the stones' centres.
// first_call_ms and first_call_faults, on the row that runs first, are of the process's first, untimed
// call: the wall of its place_lettering call and the page faults (the whole process's) of the whole
// call, its field and anchor included.
// For the one-core figure run the program under `taskset -c 0`.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"
#include "lettering/glyph_shaping.hpp"
#include "lettering/letter_stones.hpp"
#include "lettering/lettering_placement.hpp"
#include "lettering/placement_report.hpp"
#include "shell/asset_table.hpp"

namespace {

using namespace corv;

constexpr double kFrame = 600;
constexpr double kRadius = 1.1;
constexpr double kGap = 0.6;

const std::string& sans_bytes() {
    static const std::string bytes =
        decompress_asset(*embedded_asset_table().find("/assets/LiberationSans-Regular.ttf")).value();
    return bytes;
}

const std::string kText =
    "The quick brown fox jumps\nover the lazy dog. Pack \nmy box with five dozen l\niquor jugs, and sing now!";

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// FNV-1a over bytes, continuing from `h`: the result hash of the field and the stones.
std::uint64_t fnv1a(std::uint64_t h, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < bytes; ++k) h = (h ^ p[k]) * 0x100000001b3ull;
    return h;
}

// Page faults and CPU time (ms, user and system) of the process so far, every thread's.
struct ProcessUse {
    double faults = 0, user_ms = 0, system_ms = 0;
};
ProcessUse process_use() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {static_cast<double>(usage.ru_minflt + usage.ru_majflt), ms(usage.ru_utime), ms(usage.ru_stime)};
}

// FreeType's own rasterizer drawing the shaped glyphs, straight, into a bitmap of w x h pixels of
// `cell` mm: the cost of turning these outlines into pixels with a mature scan converter.
void render_anchor(const ShapedText& shaped, double scale, double cell, std::uint64_t w, std::uint64_t h,
                   std::vector<std::uint8_t>& pixels) {
    FT_Library library = nullptr;
    FT_Init_FreeType(&library);
    FT_Face face = nullptr;
    const std::string& bytes = sans_bytes();
    FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0,
                       &face);
    const double em_px = 100 * scale / cell;
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(em_px * 64), 72, 72);
    pixels.assign(w * h, 0);
    FT_Bitmap bitmap{};
    bitmap.rows = static_cast<unsigned>(h);
    bitmap.width = static_cast<unsigned>(w);
    bitmap.pitch = static_cast<int>(w);
    bitmap.buffer = pixels.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    const double px_per_unit = scale / cell;
    for (std::size_t k = 0; k < shaped.lines.size(); ++k) {
        double pen = 2;
        const double baseline = static_cast<double>(h) - (static_cast<double>(k) + 1) * shaped.line_pitch * px_per_unit;
        for (const ShapedGlyph& g : shaped.lines[k]) {
            if (FT_Load_Glyph(face, g.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
                face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
                FT_Outline_Translate(&face->glyph->outline, static_cast<FT_Pos>(pen * 64),
                                     static_cast<FT_Pos>(baseline * 64));
                FT_Outline_Get_Bitmap(library, &face->glyph->outline, &bitmap);
            }
            pen += g.x_advance * px_per_unit;
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

// The benchmark's text shaped, laid out at the scale that fits the frame and centred in it.
struct CentredText {
    ShapedText shaped;
    double scale = 0;
    LaidOutLettering laid;
};

CentredText centred_text() {
    CentredText text;
    text.shaped = shape_lettering_text(sans_bytes(), kText).value();
    LetteringLayoutParams params;
    const double room = kFrame - 2 * kRadius;
    params.scale = fitting_lettering_scale(text.shaped, params, room, room);
    text.scale = params.scale;
    text.laid = lay_out_lettering(text.shaped, params);
    translate_lettering(text.laid, kFrame / 2 - (text.laid.min_x + text.laid.max_x) / 2,
                        kFrame / 2 - (text.laid.min_y + text.laid.max_y) / 2);
    return text;
}

void BM_PlaceLettering(benchmark::State& state) {
    const auto mode = static_cast<LetteringMode>(state.range(0));
    LetteringSettings settings;
    settings.text = kText;
    settings.font = "/assets/LiberationSans-Regular.ttf";
    settings.color = "#000000";
    settings.frame_width = settings.frame_height = kFrame;
    settings.hole_radius = kRadius;
    settings.gap = kGap;
    settings.mode = mode;
    const LetteringFontLookup fonts = [](std::string_view) { return std::optional<std::string>(sans_bytes()); };
    const double pitch = 2 * kRadius + kGap;

    double shaping = 0, field_ms = 0, centre_ms = 0, placement = 0, report_ms = 0, total = 0, anchor = 0;
    double field_faults = 0, field_cpu = 0;
    std::size_t stones = 0;
    std::uint64_t result_hash = 0;
    std::uint64_t cells = 0;
    const auto one_call = [&] {
        auto start = std::chrono::steady_clock::now();
        const CentredText text = centred_text();
        const ShapedText& shaped = text.shaped;
        const LaidOutLettering& laid = text.laid;
        shaping += ms_since(start);

        const ProcessUse before = process_use();
        start = std::chrono::steady_clock::now();
        LetterField field = letter_field_depth(laid, pitch);
        field_ms += ms_since(start);
        const ProcessUse after = process_use();
        field_faults += after.faults - before.faults;
        field_cpu += after.user_ms + after.system_ms - before.user_ms - before.system_ms;
        cells = field.columns * field.rows;

        start = std::chrono::steady_clock::now();
        trace_letter_centre_lines(field, kRadius);
        centre_ms += ms_since(start);

        start = std::chrono::steady_clock::now();
        const StoneRules rules{kFrame, kFrame, kRadius, kGap, 0, std::nullopt};
        const PlacedCentres centres = place_letter_stones(field, rules, mode);
        placement += ms_since(start);
        stones = centres.xs.size();
        // Outside the timed parts: the field's ink and depth bits and the stones, in one hash.
        result_hash = 0xcbf29ce484222325ull;
        result_hash = fnv1a(result_hash, field.ink.data(), field.ink.size());
        result_hash = fnv1a(result_hash, field.depth.data(), field.depth.size() * sizeof(float));
        result_hash = fnv1a(result_hash, centres.xs.data(), centres.xs.size() * sizeof(std::int64_t));
        result_hash = fnv1a(result_hash, centres.ys.data(), centres.ys.size() * sizeof(std::int64_t));

        start = std::chrono::steady_clock::now();
        LetteringReport report;
        measure_letter_strokes(field, kRadius, pitch, report);
        measure_placed_stones(field, centres, rules, report);
        benchmark::DoNotOptimize(lettering_report_to_json(report));
        report_ms += ms_since(start);

        start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> pixels;
        render_anchor(shaped, text.scale, field.cell, field.columns, field.rows, pixels);
        anchor += ms_since(start);
        benchmark::DoNotOptimize(pixels.data());

        start = std::chrono::steady_clock::now();
        LetteringCacheContents cache;
        benchmark::DoNotOptimize(place_lettering(settings, cache, fonts));
        total += ms_since(start);
    };
    // One untimed call first, that the field's and the anchor's figures alike are those of a call
    // after the first: the first call of a process pays for its pages first touched and the worker
    // threads' start, which the field's few timed calls would count and FreeType's do not. On the
    // process's first row that call is reported as it is (its lettering call's wall, and the faults
    // of the whole call): what a user's first lettering waits for, without a call of its own that
    // would change what the timed calls follow.
    static bool first_made = false;
    const bool first = !first_made;
    first_made = true;
    sans_bytes();  // the font is the fixture's, read before the clock
    const ProcessUse before = process_use();
    one_call();
    if (first) {
        state.counters["first_call_ms"] = total;
        state.counters["first_call_faults"] = process_use().faults - before.faults;
    }
    shaping = field_ms = centre_ms = placement = report_ms = total = anchor = 0;
    field_faults = field_cpu = 0;
    for (auto _ : state) one_call();
    const auto n = static_cast<double>(state.iterations());
    state.counters["shaping_ms"] = shaping / n;
    state.counters["field_ms"] = field_ms / n;
    state.counters["centre_ms"] = centre_ms / n;
    state.counters["placement_ms"] = placement / n;
    state.counters["report_ms"] = report_ms / n;
    state.counters["total_ms"] = total / n;
    state.counters["anchor_ms"] = anchor / n;
    state.counters["field_per_anchor"] = field_ms / anchor;
    state.counters["field_faults"] = field_faults / n;
    state.counters["field_cpu_ms"] = field_cpu / n;
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["fine_cells"] = static_cast<double>(cells);
    char label[32];
    std::snprintf(label, sizeof label, "hash=%016llx", static_cast<unsigned long long>(result_hash));
    state.SetLabel(label);
}

BENCHMARK(BM_PlaceLettering)
    ->Arg(static_cast<int>(LetteringMode::filled))
    ->Arg(static_cast<int>(LetteringMode::single_row))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The field alone, call after call, for profiles of its stages (no goal row; it runs after the rows).
void BM_LetterField(benchmark::State& state) {
    const LaidOutLettering laid = centred_text().laid;
    const double pitch = 2 * kRadius + kGap;
    double faults = 0, user = 0, system = 0;
    for (auto _ : state) {
        const ProcessUse before = process_use();
        LetterField field = letter_field_depth(laid, pitch);
        const ProcessUse after = process_use();
        faults += after.faults - before.faults;
        user += after.user_ms - before.user_ms;
        system += after.system_ms - before.system_ms;
        benchmark::DoNotOptimize(field.depth.data());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["field_faults"] = faults / n;
    state.counters["field_user_ms"] = user / n;
    state.counters["field_system_ms"] = system / n;
}

BENCHMARK(BM_LetterField)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
