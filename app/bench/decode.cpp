// Artwork import of the two largest kinds of frames a saved project takes: a 10,000 x 8,000
// non-interlaced PNG and a 20,000 x 4,000 progressive JPEG (80,000,000 pixels each; the whole RGBA
// frame would be 320 MB). Each is timed through the full import (container checks, decoding in
// strips of 128 rows, pixel digest, transparency scan, data URL) and through the library's own plain
// decode into one whole-frame buffer, which is the bound to stay under.
//
// Counters: ms per run; peak_MB is the growth of the resident set while one run executes (measured
// in a forked child, so each figure stands alone); file_MB the encoded size; frame_MB the size of the
// whole RGBA frame.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include "common/json.hpp"

#include "artwork/image_source_import.hpp"
#include "bench_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPngWidth = 10'000;
constexpr std::uint32_t kPngHeight = 8'000;
constexpr std::uint32_t kJpegWidth = 20'000;
constexpr std::uint32_t kJpegHeight = 4'000;
constexpr double kFrameMB = 320.0;

// Artwork-like content that still compresses below the saved-project file limit: soft gradients
// with a transparent margin, a few sharp bands, and grain on every sixteenth row so that the PNG is
// several megabytes rather than a few hundred kilobytes.
std::uint8_t shade(std::uint32_t x, std::uint32_t y, int channel) {
    const std::uint32_t band = (x / 250 + y / 200) % 7;
    std::uint32_t grain = 0;
    if (y % 16 == 0) {
        std::uint32_t h = x * 0x9E3779B1U ^ (y * 0x85EBCA77U) ^ static_cast<std::uint32_t>(channel) * 0xC2B2AE3DU;
        h ^= h >> 15;
        h *= 0x2C1B3C6DU;
        h ^= h >> 13;
        grain = h & 3U;
    }
    return static_cast<std::uint8_t>((x / 40 + y / 32 + channel * 60 + band * 20 + grain) & 0xFF);
}

void png_append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void png_no_flush(png_structp) {}

const Bytes& large_png() {
    static const Bytes file = [] {
        Bytes out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, png_append, png_no_flush);
        png_set_compression_level(png, 6);
        png_set_IHDR(png, info, kPngWidth, kPngHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<std::uint8_t> row(kPngWidth * 4);
        for (std::uint32_t y = 0; y < kPngHeight; ++y) {
            for (std::uint32_t x = 0; x < kPngWidth; ++x) {
                const bool margin = x < 300 || x >= kPngWidth - 300 || y < 200 || y >= kPngHeight - 200;
                row[4 * x] = shade(x, y, 0);
                row[4 * x + 1] = shade(x, y, 1);
                row[4 * x + 2] = shade(x, y, 2);
                row[4 * x + 3] = margin ? 0 : 255;
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        return out;
    }();
    return file;
}

const Bytes& large_progressive_jpeg() {
    static const Bytes file = [] {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &buffer, &size);
        c.image_width = kJpegWidth;
        c.image_height = kJpegHeight;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        jpeg_simple_progression(&c);
        jpeg_start_compress(&c, TRUE);
        std::vector<std::uint8_t> row(kJpegWidth * 3);
        while (c.next_scanline < c.image_height) {
            const std::uint32_t y = c.next_scanline;
            for (std::uint32_t x = 0; x < kJpegWidth; ++x) {
                for (int ch = 0; ch < 3; ++ch) row[3 * x + ch] = shade(x, y, ch);
            }
            JSAMPROW p = row.data();
            jpeg_write_scanlines(&c, &p, 1);
        }
        jpeg_finish_compress(&c);
        Bytes out(buffer, buffer + size);
        jpeg_destroy_compress(&c);
        free(buffer);
        return out;
    }();
    return file;
}

// ---- the libraries' own plain decodes into a whole frame ----

std::size_t plain_png_decode(const Bytes& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return 0;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> frame(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, frame.data(), 0, nullptr)) return 0;
    benchmark::DoNotOptimize(frame.data());
    return frame.size();
}

std::size_t plain_jpeg_decode(const Bytes& file) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(d.output_width) * d.output_height * 4);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = frame.data() + static_cast<std::size_t>(d.output_scanline) * d.output_width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(frame.data());
    return frame.size();
}

bool import_file(const Bytes& file) {
    auto record = corv::import_image_source_g147(file, corv::make_cancel_flag());
    if (!record) std::fprintf(stderr, "import failed: %s\n", record.error().c_str());
    return record.has_value();
}

void run(benchmark::State& state, const Bytes& file, const std::function<void()>& work) {
    corv::bench::run_timed_with_peak(state, work);
    state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
    state.counters["frame_MB"] = kFrameMB;
}

void BM_ImportPng10000x8000(benchmark::State& state) {
    const Bytes& file = large_png();
    if (!import_file(file)) state.SkipWithError("import failed");
    run(state, file, [&] { import_file(file); });
}

void BM_PlainPngDecode10000x8000(benchmark::State& state) {
    const Bytes& file = large_png();
    run(state, file, [&] { plain_png_decode(file); });
}

void BM_ImportProgressiveJpeg20000x4000(benchmark::State& state) {
    const Bytes& file = large_progressive_jpeg();
    if (!import_file(file)) state.SkipWithError("import failed");
    run(state, file, [&] { import_file(file); });
}

void BM_PlainProgressiveJpegDecode20000x4000(benchmark::State& state) {
    const Bytes& file = large_progressive_jpeg();
    run(state, file, [&] { plain_jpeg_decode(file); });
}

}  // namespace

BENCHMARK(BM_ImportPng10000x8000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainPngDecode10000x8000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ImportProgressiveJpeg20000x4000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainProgressiveJpegDecode20000x4000)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
