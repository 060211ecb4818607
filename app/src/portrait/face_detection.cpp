/*
 * Runs the landmarker once on a framed photo and packs its answer into one flat byte buffer. The
 * frame is wrapped in a library image, the detection fills a result that the library owns, and
 * counts and coordinates are copied out before that result is closed. Both library calls report
 * through a status and an error string, which pass through check_mediapipe_status before their
 * output is used.
 */
#include "portrait/face_detection.hpp"

#include "common/failure.hpp"
#include "portrait/cv_operations.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace corv {
namespace {

constexpr std::size_t kFaceFrameSide = 640;
constexpr std::size_t kFaceFrameBytes = kFaceFrameSide * kFaceFrameSide * 3;

// Writes byte by byte, so the layout depends on neither the host's byte order nor the alignment of
// `out`: 478 (0x1DE) becomes DE 01 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

// Closes the result once all reading is done, on every path after the detection.
class ResultCloser {
public:
    ResultCloser(MpFaceLandmarkerCloseResultFn close, MpFaceLandmarkerResult* result) noexcept
        : close_(close), result_(result) {}
    ~ResultCloser() { close_(result_); }
    // A copy would close the same result a second time.
    ResultCloser(const ResultCloser&) = delete;
    ResultCloser& operator=(const ResultCloser&) = delete;

private:
    MpFaceLandmarkerCloseResultFn close_;
    MpFaceLandmarkerResult* result_;
};

}  // namespace

std::expected<void, std::string> check_mediapipe_status(std::int32_t status, char* error, MpErrorFreeFn error_free) {
    std::string text;
    if (error != nullptr) {
        text = native_error_text(std::span<const char>(error, std::strlen(error)));
        error_free(error);
    }
    // Judged only after the error string is released, so a message that comes with status 0 does
    // not leak.
    if (status == 0) return {};
    return std::unexpected("Native MediaPipe refused (" + std::to_string(status) + "): " + text);
}

std::expected<std::vector<std::uint8_t>, std::string> detect_face_landmarks(const FaceLandmarkerEntries& entries,
                                                                            MpFaceLandmarker* landmarker,
                                                                            std::span<const std::uint8_t> frame) {
    if (frame.size() != kFaceFrameBytes) return fail("Expected640 RGB8 face frame");

    MpImage* image = nullptr;
    char* error = nullptr;
    const std::int32_t created =
        entries.image_create(MP_IMAGE_FORMAT_SRGB, static_cast<std::int32_t>(kFaceFrameSide),
                             static_cast<std::int32_t>(kFaceFrameSide), frame.data(),
                             static_cast<std::uint32_t>(frame.size()), &image, &error);
    if (auto checked = check_mediapipe_status(created, error, entries.error_free); !checked) {
        return std::unexpected(checked.error());
    }
    if (image == nullptr) return fail("MediaPipe returned null image");

    MpFaceLandmarkerResult result{};
    // Cleared so that the string freed after the image creation cannot be freed again if the
    // detection leaves the pointer alone.
    error = nullptr;
    const std::int32_t detected = entries.detect_image(landmarker, image, nullptr, &result, &error);
    entries.image_free(image);
    // Stands before the status check so that a refused detection closes its result too; `result`
    // is declared earlier and therefore outlives it.
    const ResultCloser closer(entries.close_result, &result);
    if (auto checked = check_mediapipe_status(detected, error, entries.error_free); !checked) {
        return std::unexpected(checked.error());
    }

    const std::uint32_t faces = result.face_count;
    if (faces > kMaxDetectedFaces || (faces > 0 && result.faces == nullptr)) return fail("Unexpected native face count");
    // No face gives just the four count bytes, two faces give 4 + 2 * 5740 = 11,484.
    std::vector<std::uint8_t> buffer(4 + kFaceRecordLength * faces);
    put_u32(buffer.data(), faces);
    std::uint8_t* out = buffer.data() + 4;
    for (std::uint32_t k = 0; k < faces; ++k) {
        const MpFaceLandmarks& face = result.faces[k];
        // The buffer was sized for exactly this count, so another one would break the record
        // layout.
        if (face.landmark_count != kDetectedLandmarks || face.landmarks == nullptr) {
            return fail("Expected478 native landmarks");
        }
        put_u32(out, static_cast<std::uint32_t>(kDetectedLandmarks));
        out += 4;
        for (std::size_t i = 0; i < kDetectedLandmarks; ++i) {
            const MpLandmark& point = face.landmarks[i];
            for (const float value : {point.x, point.y, point.z}) {
                if (!std::isfinite(value)) return fail("Nonfinite native landmark");
                put_u32(out, std::bit_cast<std::uint32_t>(value));
                out += 4;
            }
        }
    }
    return buffer;
}

}  // namespace corv
