/*
 * Turns the landmarker's raw buffer into points in frame pixels, then draws smooth curves through
 * chosen points. Parsing settles the face count and total length first, then walks fixed-size
 * records, and a single bad record or coordinate rejects the whole buffer. The curve step works on
 * one face's points and an index list, converting each span to a cubic Bézier and sampling it.
 * Nothing is shared between calls.
 */
#include "portrait/face_landmarks.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/byte_order.hpp"

namespace corv {
namespace {

constexpr std::uint64_t kFaceRecordBytes = 4 + kFaceLandmarkCount * 12;  // 5,740

float read_f32_le(const std::uint8_t* p) { return std::bit_cast<float>(read_le32(p)); }

LandmarkPoint curve_sample(const LandmarkPoint& s, const LandmarkPoint& c1, const LandmarkPoint& c2,
                           const LandmarkPoint& e, double t) {
    const double mt = 1.0 - t;
    const double a = mt * mt * mt;
    const double b = 3.0 * mt * mt * t;
    const double c = 3.0 * mt * t * t;
    const double d = t * t * t;
    return {((a * s.x + b * c1.x) + c * c2.x) + d * e.x, ((a * s.y + b * c1.y) + c * c2.y) + d * e.y};
}

}  // namespace

std::expected<std::vector<FaceLandmarks>, std::string> parse_face_landmarks(std::span<const std::uint8_t> buffer) {
    const std::string payload_text = "Unexpected multi-face landmark payload";
    if (buffer.size() < 4) return std::unexpected(payload_text);
    const std::uint64_t faces = read_le32(buffer.data());
    // A zero count returns before the length check, so bytes after it are ignored.
    if (faces == 0) return std::vector<FaceLandmarks>{};
    // In 64 bits: a crafted count must not wrap the expected length onto the real one.
    if (static_cast<std::uint64_t>(buffer.size()) != 4 + kFaceRecordBytes * faces) return std::unexpected(payload_text);
    std::vector<FaceLandmarks> out;
    // Reserving is bounded here, because the length check has tied the count to bytes that are
    // present.
    out.reserve(faces);
    const std::uint8_t* p = buffer.data() + 4;
    for (std::uint64_t f = 0; f < faces; ++f, p += kFaceRecordBytes) {
        if (read_le32(p) != kFaceLandmarkCount) return std::unexpected(std::string("Expected 478 landmarks per face"));
        FaceLandmarks face;
        face.reserve(kFaceLandmarkCount);
        for (std::size_t i = 0; i < kFaceLandmarkCount; ++i) {
            const std::uint8_t* triple = p + 4 + i * 12;
            const double x = read_f32_le(triple);
            const double y = read_f32_le(triple + 4);
            // Values up to 10 in magnitude pass, so a point may lie well outside the frame: x =
            // -0.5 gives -319.5. The third float of the triple is never read.
            if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 10.0 || std::fabs(y) > 10.0) {
                return std::unexpected(std::string("Unsupported landmark coordinate"));
            }
            face.push_back({std::nearbyint(x * 1e8) / 1e8 * 639.0, std::nearbyint(y * 1e8) / 1e8 * 639.0});
        }
        out.push_back(std::move(face));
    }
    return out;
}

std::vector<LandmarkPoint> smooth_landmark_contour(std::span<const LandmarkPoint> landmarks,
                                                   std::span<const int> indices, bool closed) {
    std::vector<LandmarkPoint> pts;
    pts.reserve(indices.size());
    for (const int i : indices) {
        if (i < 0 || static_cast<std::size_t>(i) >= landmarks.size()) return {};
        pts.push_back(landmarks[static_cast<std::size_t>(i)]);
    }
    const std::size_t n = pts.size();
    std::vector<LandmarkPoint> out;
    // Must precede the segment count, since n - 1 would wrap for an empty open curve. A single
    // open point has no segments and yields just itself.
    if (n == 0) return out;
    const std::size_t segments = closed ? n : n - 1;
    out.reserve(segments * 10 + 1);
    for (std::size_t i = 0; i < segments; ++i) {
        const LandmarkPoint& s = pts[i];
        const LandmarkPoint& e = pts[(i + 1) % n];
        // An open curve reuses its end point as the missing neighbour; a closed one wraps. Adding
        // n before subtracting keeps the unsigned index from wrapping at i = 0.
        const LandmarkPoint& a = closed ? pts[(i + n - 1) % n] : pts[i == 0 ? 0 : i - 1];
        const LandmarkPoint& b = closed ? pts[(i + 2) % n] : pts[i + 2 < n ? i + 2 : n - 1];
        // The control points sit a third of the tangent (e - a) / 2 from each end, hence the 6.
        // With x at 0, 6, 12, 18, the span 6 to 12 gets controls 8 and 10.
        const LandmarkPoint c1{s.x + (e.x - a.x) / 6.0, s.y + (e.y - a.y) / 6.0};
        const LandmarkPoint c2{e.x - (b.x - s.x) / 6.0, e.y - (b.y - s.y) / 6.0};
        // Stops at t = 0.9, because t = 1 is the next segment's first sample.
        for (int k = 0; k < 10; ++k) out.push_back(curve_sample(s, c1, c2, e, static_cast<double>(k) * 0.1));
    }
    if (!closed) out.push_back(pts[n - 1]);
    return out;
}

}  // namespace corv
