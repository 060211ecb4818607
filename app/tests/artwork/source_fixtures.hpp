#pragma once
// Masks drawn as text, generated artwork (discs, rings, strokes) and valid source requests for the
// source preparation tests.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/source_paths.hpp"
#include "artwork/source_request.hpp"

namespace corv::testing {

// Rows of '#' (foreground) and '.' (background), all of one length.
struct TextMask {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> bytes;
};

inline TextMask text_mask(std::initializer_list<std::string_view> rows) {
    TextMask m;
    m.height = rows.size();
    for (std::string_view row : rows) {
        m.width = row.size();
        for (char c : row) m.bytes.push_back(c == '#' ? 1 : 0);
    }
    return m;
}

inline std::string mask_text(const std::vector<std::uint8_t>& bytes, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += bytes[i] != 0 ? '#' : '.';
        if ((i + 1) % width == 0 && i + 1 < bytes.size()) out += '/';
    }
    return out;
}

inline std::size_t count_set(const std::vector<std::uint8_t>& bytes) {
    std::size_t n = 0;
    for (auto b : bytes) n += b != 0;
    return n;
}

// 4-connected components of foreground (or, with `background`, of background).
inline std::size_t count_components(const std::vector<std::uint8_t>& bytes, std::size_t width, bool background = false) {
    const std::size_t height = bytes.size() / width;
    std::vector<std::uint8_t> seen(bytes.size(), 0);
    std::size_t components = 0;
    auto member = [&](std::size_t p) { return (bytes[p] != 0) != background; };
    for (std::size_t s = 0; s < bytes.size(); ++s) {
        if (!member(s) || seen[s]) continue;
        ++components;
        std::vector<std::size_t> stack{s};
        seen[s] = 1;
        while (!stack.empty()) {
            const std::size_t p = stack.back();
            stack.pop_back();
            const std::size_t c = p % width;
            const std::size_t r = p / width;
            auto visit = [&](std::size_t q) {
                if (member(q) && !seen[q]) {
                    seen[q] = 1;
                    stack.push_back(q);
                }
            };
            if (c > 0) visit(p - 1);
            if (c + 1 < width) visit(p + 1);
            if (r > 0) visit(p - width);
            if (r + 1 < height) visit(p + width);
        }
    }
    return components;
}

// An RGBA image: white paper, ink painted where `ink(x, y)` holds for the pixel centre.
struct Rgba {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> bytes;

    Rgba(std::size_t w, std::size_t h) : width(w), height(h), bytes(w * h * 4, 255) {}

    void set(std::size_t x, std::size_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
        std::uint8_t* p = &bytes[(y * width + x) * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    }
    void paint(const std::function<bool(double, double)>& ink, std::uint8_t grey = 0) {
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                if (ink(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5)) set(x, y, grey, grey, grey);
            }
        }
    }
};

inline std::function<bool(double, double)> disc(double cx, double cy, double radius) {
    return [=](double x, double y) { return std::hypot(x - cx, y - cy) <= radius; };
}

inline std::function<bool(double, double)> ring(double cx, double cy, double inner, double outer) {
    return [=](double x, double y) {
        const double d = std::hypot(x - cx, y - cy);
        return d <= outer && d >= inner;
    };
}

// A thick stroke between two points (a capsule).
inline std::function<bool(double, double)> stroke(double x1, double y1, double x2, double y2, double half_width) {
    return [=](double x, double y) {
        const double dx = x2 - x1, dy = y2 - y1;
        double t = ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        return std::hypot(x - (x1 + t * dx), y - (y1 + t * dy)) <= half_width;
    };
}

inline std::function<bool(double, double)> any_of(std::vector<std::function<bool(double, double)>> shapes) {
    return [shapes = std::move(shapes)](double x, double y) {
        for (const auto& s : shapes) {
            if (s(x, y)) return true;
        }
        return false;
    };
}

// The area enclosed by a traced path (absolute, by the shoelace sum).
inline double shoelace(const SourcePath& path) {
    double twice = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const SourcePoint& a = path[i];
        const SourcePoint& b = path[(i + 1) % path.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return std::fabs(twice) / 2;
}

// A valid request over `image`: frame of one millimetre per pixel unless told otherwise, threshold
// 128, no white handling, minimum feature 0, detail 0, "fill".
inline SourcePreparationRequest source_request(const Rgba& image, double pixels_per_mm = 1) {
    SourcePreparationRequest r;
    r.schema = 1;
    r.job_id = 7;
    r.preparation = "source70y-v1";
    r.width = image.width;
    r.height = image.height;
    r.rgba = image.bytes;
    r.physical.width = static_cast<double>(image.width) / pixels_per_mm;
    r.physical.height = static_cast<double>(image.height) / pixels_per_mm;
    r.physical.diameter = 2.2;
    r.physical.hole_extra = 0.4;
    r.physical.gap = 0.4;
    r.physical.density = 100;
    r.settings.threshold = 128;
    r.settings.white = 255;
    r.mode = "fill";
    return r;
}

}  // namespace corv::testing
