#pragma once
// Evidence built by hand for the portrait pipeline after the engine: the landmark buffer of a set
// of faces, the engine's handle set of a mask, landmarks and semantic planes, and a scene of two
// faces with hair above them, clothes below and a small and a large accessory patch.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "portrait/face_landmarks.hpp"
#include "portrait/portrait_planes.hpp"
#include "portrait/runtime_pool.hpp"
#include "portrait/synthetic_face.hpp"
#include "portrait/test_planes.hpp"

namespace corv::test {

inline std::vector<std::uint8_t> encoded_landmarks(const std::vector<FaceLandmarks>& faces) {
    std::vector<std::uint8_t> out;
    const auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    const auto put_float = [&](float f) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, 4);
        put32(bits);
    };
    put32(static_cast<std::uint32_t>(faces.size()));
    for (const FaceLandmarks& face : faces) {
        put32(static_cast<std::uint32_t>(face.size()));
        for (const LandmarkPoint& p : face) {
            put_float(static_cast<float>(p.x / 639.0));
            put_float(static_cast<float>(p.y / 639.0));
            put_float(0.0f);
        }
    }
    return out;
}

inline EngineHandles evidence_of(const BytePlane& mask, std::vector<std::uint8_t> landmarks, std::vector<std::uint8_t> semantic,
                                 std::uint32_t applies) {
    EngineHandles e;
    e.face_applies = applies;
    e.face_count = landmarks.size() >= 4 ? landmarks[0] : 0;
    e.matte = std::make_shared<const std::vector<float>>(mask.begin(), mask.end());
    e.subject_mask = std::make_shared<const std::vector<std::uint8_t>>(mask.begin(), mask.end());
    e.landmarks = std::make_shared<const std::vector<std::uint8_t>>(std::move(landmarks));
    e.semantic = std::make_shared<const std::vector<std::uint8_t>>(std::move(semantic));
    return e;
}

inline const SyntheticFace kLeftFace{170, 330, 100, 130};
inline const SyntheticFace kRightFace{470, 330, 100, 130};

struct FaceScene {
    std::vector<std::uint8_t> rgb;
    BytePlane foreground;
    std::vector<std::uint8_t> semantic;
    std::vector<std::uint8_t> landmarks;
};

// Two faces with hair above them, clothes below and a small and a large accessory patch.
inline FaceScene two_face_scene() {
    FaceScene s;
    const FloatPlane gray = synthetic_faces_gray({kLeftFace, kRightFace});
    s.rgb.resize(640 * 640 * 3);
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        for (int c = 0; c < 3; ++c) s.rgb[3 * i + c] = static_cast<std::uint8_t>(gray[i]);
    }
    s.foreground.assign(kPortraitPlaneSize, 0);
    fill_block(s.foreground, 40, 150, 560, 490, std::uint8_t{1});
    s.semantic.assign(2 * kPortraitPlaneSize, 0);
    for (int y = 150; y < 640; ++y) {
        for (int x = 40; x < 600; ++x) {
            const std::size_t i = pixel_index(x, y);
            std::uint8_t label = y < 200 ? 1 : 4;
            for (const SyntheticFace& f : {kLeftFace, kRightFace}) {
                const double dx = (x - f.cx) / f.half_width, dy = (y - f.cy) / f.half_height;
                if (dx * dx + dy * dy <= 1) label = 3;
            }
            s.semantic[i] = label;
            s.semantic[kPortraitPlaneSize + i] = 1;
        }
    }
    fill_block(s.semantic, 300, 560, 20, 20, std::uint8_t{5});
    fill_block(s.semantic, 60, 600, 3, 3, std::uint8_t{5});
    s.landmarks = encoded_landmarks({synthetic_face_landmarks(kLeftFace), synthetic_face_landmarks(kRightFace)});
    return s;
}

}  // namespace corv::test
