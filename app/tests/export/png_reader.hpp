#pragma once
// Reads PNG bytes back for the export tests: the pixels through libpng and the chunk list by a
// plain walk over the file.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

namespace corv::test {

struct DecodedPng {
    bool ok = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

inline DecodedPng decode_png(const std::string& bytes) {
    DecodedPng out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return out;
    }
    out.ok = true;
    return out;
}

struct PngChunk {
    std::string type;
    std::string data;
};

inline std::uint32_t be32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Empty when the signature is wrong or a chunk runs past the end.
inline std::vector<PngChunk> png_chunks(const std::string& bytes) {
    static const std::string kSignature = "\x89PNG\r\n\x1A\n";
    std::vector<PngChunk> chunks;
    if (bytes.compare(0, 8, kSignature) != 0) return {};
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const std::uint32_t length = be32(bytes, at);
        if (at + 12 + length > bytes.size()) return {};
        chunks.push_back({bytes.substr(at + 4, 4), bytes.substr(at + 8, length)});
        at += 12 + length;
    }
    if (at != bytes.size()) return {};
    return chunks;
}

}  // namespace corv::test
