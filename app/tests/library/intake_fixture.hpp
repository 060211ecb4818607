#pragma once
// What the intake tests share: thumbnails decoded back with libpng, project documents from the
// default template, and images through the three encoders.

#include <png.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "artwork/image_fixtures.hpp"
#include "common/json.hpp"
#include "document/document_fixtures.hpp"

namespace corv::library_test {

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return rgba.data() + (std::size_t(y) * width + x) * 4; }
};

inline DecodedPng decode_png(std::string_view bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    DecodedPng out;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return out;
    out.width = image.width;
    out.height = image.height;
    out.rgba = std::move(pixels);
    return out;
}

inline std::string as_text(const test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A w x h image of one opaque colour through the encoder of `format` ("png", "jpeg", "webp").
inline std::string solid_image(std::string_view format, std::uint32_t w, std::uint32_t h,
                               std::uint8_t r = 200, std::uint8_t g = 40, std::uint8_t b = 90) {
    test::Bytes rgba(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    if (format == "png") return as_text(test::encode_rgba_png(w, h, rgba));
    if (format == "webp") return as_text(test::encode_webp(w, h, rgba, true));
    test::JpegSpec spec;
    spec.width = w;
    spec.height = h;
    spec.components = 3;
    spec.in_space = JCS_RGB;
    spec.rows.resize(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < spec.rows.size(); i += 3) {
        spec.rows[i] = r;
        spec.rows[i + 1] = g;
        spec.rows[i + 2] = b;
    }
    return as_text(test::encode_jpeg(spec));
}

// The default-template project (two layers, `stones` stones) as the text a save would hold.
inline std::string project_text(const nlohmann::json& document) { return test::compact(document); }
inline std::string sample_project(int stones = 2, std::string_view name = "Test") {
    nlohmann::json document = test::development_document(stones);
    document["project"]["name"] = name;
    return project_text(document);
}

}  // namespace corv::library_test
