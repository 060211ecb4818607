/*
 * Builds image files in memory from pixel rows, and also assembles PNG and WebP containers byte by
 * byte so that tests can arrange chunks as they like. The encoders take a spec or raw pixels and
 * return the finished file as a byte vector; the chunk helpers produce pieces that are joined
 * behind a signature or RIFF header. Nothing is shared between calls, and callers must supply as
 * many row bytes as the stated size and format need.
 */
#pragma once
// Test images made by the tests themselves: PNG, JPEG and WebP through the libraries' encoders,
// and hand-built container bytes (chunks with their checksums).

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace corv::test {

using Bytes = std::vector<std::uint8_t>;

// ---- PNG ----

struct PngSpec {
    // The defaults describe a 1 by 1 RGBA image with 8 bits per sample. rows has no default
    // content and must hold height times the row stride.
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int color_type = PNG_COLOR_TYPE_RGBA;
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;      // palette images
    std::vector<std::uint8_t> trns;      // palette alpha entries
    Bytes rows;                          // packed rows in the stored encoding (big-endian samples)
};

// libpng hands over the output in pieces, so each call appends. The target vector is the pointer
// registered with png_set_write_fn.
inline void png_write_to_vector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// Output goes straight into memory, so there is nothing to flush.
inline void png_flush_nothing(png_structp) {}

inline Bytes encode_png(const PngSpec& spec) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_write_to_vector, png_flush_nothing);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and alpha entries must be set before png_write_info, which writes the chunks that
    // come ahead of the pixels.
    if (!spec.palette.empty()) {
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    }
    if (!spec.trns.empty()) {
        png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
    }
    png_write_info(png, info);
    // Asking libpng for the stride covers packed formats too: five pixels of 4 bits are 20 bits,
    // so 3 bytes per row.
    const std::size_t stride = png_get_rowbytes(png, info);
    std::vector<png_bytep> pointers(spec.height);
    for (std::uint32_t r = 0; r < spec.height; ++r) {
        // The cast only satisfies libpng's non-const row type; writing reads the rows and doesn't
        // change them.
        pointers[r] = const_cast<png_bytep>(spec.rows.data() + r * stride);
    }
    // Takes all rows at once because an interlaced image is written in several passes over them;
    // this call runs the passes itself.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline Bytes encode_rgba_png(std::uint32_t width, std::uint32_t height, const Bytes& rgba, bool interlaced = false) {
    PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.interlaced = interlaced;
    spec.rows = rgba;
    return encode_png(spec);
}

// The CRC-32 that PNG prescribes, computed bit by bit with the reflected polynomial and inverted
// at start and end. Empty input gives 0.
inline std::uint32_t png_crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFU;
}

// Most significant byte first: 0x01020304 is appended as 01 02 03 04. The counter must be signed,
// since the loop ends when it drops to -8.
inline void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_le32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length field counts the data alone, while the checksum covers type and data, hence the start
// at byte 4 and the extra 4 bytes. type must be four characters long. Empty data gives a valid
// chunk of 12 bytes.
inline Bytes png_chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, png_crc(out.data() + 4, data.size() + 4));
    return out;
}

inline Bytes png_signature() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

inline Bytes ihdr_data(std::uint32_t width, std::uint32_t height) {
    Bytes d;
    put_be32(d, width);
    put_be32(d, height);
    // Bit depth 8, colour type 6 (RGBA), then standard compression and filtering and no
    // interlacing. With the two sizes that makes the 13 bytes an IHDR needs.
    d.insert(d.end(), {8, 6, 0, 0, 0});
    return d;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The chunks of a PNG file after its signature, as (offset, length, type) triples.
struct PngChunkAt {
    // Points at the chunk's length field, so its type is at offset + 4 and its data at offset + 8.
    std::size_t offset;
    std::uint32_t length;
    std::string type;
};
inline std::vector<PngChunkAt> png_chunks(const Bytes& file) {
    std::vector<PngChunkAt> out;
    // Starts behind the 8-byte signature and needs 12 bytes for the smallest chunk. An IHDR at 8
    // with length 13 puts the next chunk at 8 + 13 + 12 = 33. Checksums are not compared, so
    // chunks with wrong ones are listed too.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t len = (std::uint32_t{file[at]} << 24) | (std::uint32_t{file[at + 1]} << 16) |
                                  (std::uint32_t{file[at + 2]} << 8) | file[at + 3];
        out.push_back({at, len, std::string(file.begin() + at + 4, file.begin() + at + 8)});
        at += len + 12;
    }
    return out;
}

// ---- JPEG ----

struct JpegSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    // Must agree with in_space, for example 1 for grayscale and 3 for RGB.
    int components = 3;
    J_COLOR_SPACE in_space = JCS_RGB;
    bool progressive = false;
    bool arithmetic = false;  // arithmetic entropy coding in place of Huffman tables
    int quality = 90;
    Bytes rows;  // packed, components bytes per pixel
};

inline Bytes encode_jpeg(const JpegSpec& spec) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before the compressor is created, because creation
    // already reports through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer makes libjpeg allocate and grow the memory itself; it then belongs to this
    // function and is released with free below.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = spec.width;
    c.image_height = spec.height;
    c.input_components = spec.components;
    c.in_color_space = spec.in_space;
    // Needs the input colour space to be set already, and overwrites the other settings, so
    // quality, progression and arithmetic coding must follow it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, spec.quality, TRUE);
    if (spec.progressive) jpeg_simple_progression(&c);
    c.arith_code = spec.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    const std::size_t stride = static_cast<std::size_t>(spec.width) * spec.components;
    // libjpeg advances next_scanline itself as rows are written, which is what ends the loop.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(spec.rows.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Buffer and size are final only after this call, so the copy is made afterwards.
    jpeg_finish_compress(&c);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    free(buffer);
    return out;
}

// ---- WebP ----

inline Bytes encode_webp(std::uint32_t width, std::uint32_t height, const Bytes& rgba, bool lossless) {
    std::uint8_t* output = nullptr;
    // The lossy branch uses quality 90. A failed encode returns size 0, which gives the caller an
    // empty vector.
    const std::size_t size =
        lossless ? WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                          static_cast<int>(width * 4), &output)
                 : WebPEncodeRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                  static_cast<int>(width * 4), 90.0F, &output);
    Bytes out(output, output + size);
    // The memory came from the WebP library, so it goes back through its own release function.
    WebPFree(output);
    return out;
}

inline Bytes riff_chunk(std::string_view tag, const Bytes& data) {
    Bytes out(tag.begin(), tag.end());
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // RIFF chunks start at even offsets. The padding byte is not counted in the size field: 3 data
    // bytes give a size of 3 but a chunk of 8 + 3 + 1 = 12 bytes.
    if (data.size() % 2 != 0) out.push_back(0);
    return out;
}

// A RIFF/WEBP file around the given chunks, with the size field right.
inline Bytes webp_file(const Bytes& chunks) {
    Bytes out{'R', 'I', 'F', 'F'};
    // The size field covers everything after itself, so the four letters of WEBP count in addition
    // to the chunks.
    put_le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    out.insert(out.end(), {'W', 'E', 'B', 'P'});
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

// The chunks of a WebP file after its 12-byte header.
inline Bytes webp_chunks(const Bytes& file) { return Bytes(file.begin() + 12, file.end()); }

// ---- pixels ----

// RGBA pixels from a function of (x, y) returning {r, g, b, a}.
template <class F>
Bytes make_rgba(std::uint32_t width, std::uint32_t height, F pixel) {
    Bytes out;
    // Widening before the multiplication keeps the byte count from wrapping in 32 bits.
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    // Pixels are produced row by row from the top, the layout encode_rgba_png and encode_webp
    // expect.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::array<std::uint8_t, 4> p = pixel(x, y);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

}  // namespace corv::test
