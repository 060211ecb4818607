#pragma once
// A synthetic face for the portrait stages: the 478 landmarks of the face mesh with irises, every
// index the feature masks read placed on simple shapes (the others rest at the face centre), and a
// matching gray plane with dark eyes, brows and lip line, a bright teeth patch when the mouth is
// open and a 1-px catchlight in each eye.

#include <array>
#include <cmath>
#include <numbers>

#include "portrait/face_landmarks.hpp"
#include "portrait/portrait_planes.hpp"

namespace corv::test {

struct SyntheticFace {
    double cx = 320;            // face centre, frame pixels
    double cy = 320;
    double half_width = 110;    // the face oval
    double half_height = 140;
    double eye_width = 40;      // corner to corner
    double eye_open = 9;        // upper lid height above the eye line
    double iris_radius = 7;
    bool teeth = false;         // an open mouth showing teeth; otherwise closed
    float teeth_level = 235;
    double catch_dx = -2;       // the catchlight from the iris centre
    double catch_dy = -2;
};

inline LandmarkPoint synthetic_eye_centre(const SyntheticFace& f, int side) {
    return {f.cx + side * 0.4 * f.half_width, f.cy - 0.15 * f.half_height};
}
inline LandmarkPoint synthetic_mouth_centre(const SyntheticFace& f) { return {f.cx, f.cy + 0.5 * f.half_height}; }
inline double synthetic_inner_lip_height(const SyntheticFace& f) { return f.teeth ? 0.07 * f.half_height : 0.4; }

inline FaceLandmarks synthetic_face_landmarks(const SyntheticFace& f) {
    FaceLandmarks L(kFaceLandmarkCount, LandmarkPoint{f.cx, f.cy});
    const auto set = [&](int i, double x, double y) { L[static_cast<std::size_t>(i)] = {x, y}; };
    // The oval clockwise from the top; 454, 152 and 234 sit exactly at the right, bottom and left.
    const std::array<int, 36> oval = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288,
                                      397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136,
                                      172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};
    const std::array<double, 5> knots = {0, 8, 18, 28, 36};
    for (int k = 0; k < 36; ++k) {
        int q = 0;
        while (k > knots[static_cast<std::size_t>(q) + 1]) ++q;
        const double t = (k - knots[q]) / (knots[q + 1] - knots[q]);
        const double angle = (-0.5 + 0.5 * (q + t)) * std::numbers::pi;
        set(oval[static_cast<std::size_t>(k)], f.cx + f.half_width * std::cos(angle), f.cy + f.half_height * std::sin(angle));
    }
    // Eyes: side -1 is the image-left eye (outer corner 33), +1 the image-right one (outer 263).
    struct EyeIds { std::array<int, 9> upper, lower; int iris; std::array<int, 4> ring; std::array<int, 5> brow_top, brow_bottom; };
    const std::array<EyeIds, 2> eyes = {{
        {{33, 246, 161, 160, 159, 158, 157, 173, 133}, {33, 7, 163, 144, 145, 153, 154, 155, 133}, 468,
         {469, 470, 471, 472}, {70, 63, 105, 66, 107}, {46, 53, 52, 65, 55}},
        {{263, 466, 388, 387, 386, 385, 384, 398, 362}, {263, 249, 390, 373, 374, 380, 381, 382, 362}, 473,
         {474, 475, 476, 477}, {300, 293, 334, 296, 336}, {276, 283, 282, 295, 285}},
    }};
    for (int s = 0; s < 2; ++s) {
        const int side = s == 0 ? -1 : 1;
        const EyeIds& ids = eyes[static_cast<std::size_t>(s)];
        const LandmarkPoint c = synthetic_eye_centre(f, side);
        for (int k = 0; k < 9; ++k) {
            const double t = k / 8.0;
            const double x = c.x + side * f.eye_width * (0.5 - t);  // outer corner to inner corner
            set(ids.upper[static_cast<std::size_t>(k)], x, c.y - f.eye_open * std::sin(std::numbers::pi * t));
            set(ids.lower[static_cast<std::size_t>(k)], x, c.y + 0.8 * f.eye_open * std::sin(std::numbers::pi * t));
        }
        set(ids.iris, c.x, c.y);
        const std::array<std::array<double, 2>, 4> ring = {{{1, 0}, {0, -1}, {-1, 0}, {0, 1}}};
        for (int k = 0; k < 4; ++k) {
            set(ids.ring[static_cast<std::size_t>(k)], c.x + f.iris_radius * ring[static_cast<std::size_t>(k)][0],
                c.y + f.iris_radius * ring[static_cast<std::size_t>(k)][1]);
        }
        // A thin arched brow: its upper line outer to inner, its lower line 5 px below.
        const double brow_y = c.y - 0.25 * f.half_height;
        for (int k = 0; k < 5; ++k) {
            const double t = k / 4.0;
            const double x = c.x + side * 0.6 * f.eye_width * (1 - 2 * t);
            const double y = brow_y - 6 * std::sin(std::numbers::pi * t);
            set(ids.brow_top[static_cast<std::size_t>(k)], x, y);
            set(ids.brow_bottom[static_cast<std::size_t>(k)], x, y + 5);
        }
    }
    // Nose bridge from between the eyes to the tip, and the nostril lines meeting at 2.
    const std::array<int, 7> bridge = {168, 6, 197, 195, 5, 4, 1};
    const double eye_y = synthetic_eye_centre(f, 1).y;
    for (int k = 0; k < 7; ++k) set(bridge[static_cast<std::size_t>(k)], f.cx, eye_y + k / 6.0 * (f.cy + 0.2 * f.half_height - eye_y));
    const std::array<std::array<double, 2>, 4> nostril = {{{0.18, 0.17}, {0.16, 0.21}, {0.11, 0.23}, {0.05, 0.24}}};
    const std::array<int, 4> left_nostril = {48, 64, 98, 97};
    const std::array<int, 4> right_nostril = {278, 294, 327, 326};
    for (int k = 0; k < 4; ++k) {
        const auto& o = nostril[static_cast<std::size_t>(k)];
        set(left_nostril[static_cast<std::size_t>(k)], f.cx - o[0] * f.half_width, f.cy + o[1] * f.half_height);
        set(right_nostril[static_cast<std::size_t>(k)], f.cx + o[0] * f.half_width, f.cy + o[1] * f.half_height);
    }
    set(2, f.cx, f.cy + 0.24 * f.half_height);
    // Lips: nested ellipses from the left corner over the top and back along the bottom.
    const std::array<int, 20> outer = {61, 185, 40, 39, 37, 0, 267, 269, 270, 409, 291, 375, 321, 405, 314, 17, 84, 181, 91, 146};
    const std::array<int, 20> inner = {78, 191, 80, 81, 82, 13, 312, 311, 310, 415, 308, 324, 318, 402, 317, 14, 87, 178, 88, 95};
    const LandmarkPoint m = synthetic_mouth_centre(f);
    for (int k = 0; k < 20; ++k) {
        const double angle = std::numbers::pi * (1 + k / 10.0);
        set(outer[static_cast<std::size_t>(k)], m.x + 0.35 * f.half_width * std::cos(angle), m.y + 0.1 * f.half_height * std::sin(angle));
        set(inner[static_cast<std::size_t>(k)], m.x + 0.28 * f.half_width * std::cos(angle),
            m.y + synthetic_inner_lip_height(f) * std::sin(angle));
    }
    return L;
}

// Paints the face over `gray` (skin 170 inside the oval).
inline void paint_synthetic_face(FloatPlane& gray, const SyntheticFace& f) {
    const auto inside = [](double x, double y, double cx, double cy, double a, double b) {
        return a > 0 && b > 0 && (x - cx) * (x - cx) / (a * a) + (y - cy) * (y - cy) / (b * b) <= 1;
    };
    const LandmarkPoint m = synthetic_mouth_centre(f);
    const LandmarkPoint eyes[2] = {synthetic_eye_centre(f, -1), synthetic_eye_centre(f, 1)};
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            if (!inside(x, y, f.cx, f.cy, f.half_width, f.half_height)) continue;
            float v = 170;
            for (const LandmarkPoint& c : eyes) {
                const double t = (x - (c.x - f.eye_width / 2)) / f.eye_width;
                const double lift = std::sin(std::numbers::pi * t);
                if (t >= 0 && t <= 1 && y >= c.y - f.eye_open * lift && y <= c.y + 0.8 * f.eye_open * lift) v = 60;
                if (std::hypot(x - c.x, y - c.y) <= f.iris_radius) v = 25;
                const double brow_t = (x - (c.x - 0.6 * f.eye_width)) / (1.2 * f.eye_width);
                const double brow_top = c.y - 0.25 * f.half_height - 6 * std::sin(std::numbers::pi * brow_t);
                if (brow_t >= 0 && brow_t <= 1 && y >= brow_top && y <= brow_top + 5) v = 50;
            }
            for (const int side : {-1, 1}) {
                if (inside(x, y, f.cx + side * 0.11 * f.half_width, f.cy + 0.23 * f.half_height, 5, 3)) v = 70;
            }
            if (inside(x, y, m.x, m.y, 0.35 * f.half_width, 0.1 * f.half_height)) v = 120;
            if (f.teeth) {
                if (inside(x, y, m.x, m.y, 0.28 * f.half_width, synthetic_inner_lip_height(f))) v = y < m.y + 3 ? f.teeth_level : 40.0f;
            } else if (std::fabs(y - m.y) <= 1.5 && std::fabs(x - m.x) <= 0.3 * f.half_width) {
                v = 40;
            }
            gray[pixel_index(x, y)] = v;
        }
    }
    for (const LandmarkPoint& c : eyes) {
        gray[pixel_index(static_cast<int>(std::lround(c.x + f.catch_dx)), static_cast<int>(std::lround(c.y + f.catch_dy)))] = 250;
    }
}

// A plane of background 200 with the faces painted on it.
inline FloatPlane synthetic_faces_gray(std::initializer_list<SyntheticFace> faces) {
    FloatPlane gray(kPortraitPlaneSize, 200.0f);
    for (const SyntheticFace& f : faces) paint_synthetic_face(gray, f);
    return gray;
}

}  // namespace corv::test
