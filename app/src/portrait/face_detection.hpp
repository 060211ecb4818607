#pragma once
// One face detection on the framed photo through the landmarker library's C interface, packed
// into the engine's landmark buffer, and the one rule that turns a landmarker status into a
// failure text.

#include "portrait/face_landmarker_abi.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corv {

// The library's entries the engine keeps; Create is used once, when the landmarker is made.
struct FaceLandmarkerEntries {
    MpFaceLandmarkerCreateFn create = nullptr;
    MpFaceLandmarkerDetectImageFn detect_image = nullptr;
    MpFaceLandmarkerCloseFn close = nullptr;
    MpFaceLandmarkerCloseResultFn close_result = nullptr;
    MpImageCreateFromUint8DataFn image_create = nullptr;
    MpImageFreeFn image_free = nullptr;
    MpErrorFreeFn error_free = nullptr;
};

inline constexpr std::size_t kMaxDetectedFaces = 2;
inline constexpr std::size_t kDetectedLandmarks = 478;
// Per face: a u32 landmark count and 478 (x, y, z) f32 triples.
inline constexpr std::size_t kFaceRecordLength = 4 + kDetectedLandmarks * 12;

// A non-null `error` is copied (invalid UTF-8 replaced) and freed with `error_free` whatever the
// status. Status 0 succeeds; any other gives "Native MediaPipe refused (<status>): <text>".
std::expected<void, std::string> check_mediapipe_status(std::int32_t status, char* error, MpErrorFreeFn error_free);

// The face landmark buffer: a little-endian u32 face count (0 ... 2), then per face its landmark
// count (478) and the landmarks' x, y and z as the landmarker reported them. The frame must be
// 640 x 640 RGB ("Expected640 RGB8 face frame"); more than two faces or a count without a face list
// ("Unexpected native face count"), a face without exactly 478 landmarks ("Expected478 native
// landmarks") and a coordinate that is not finite ("Nonfinite native landmark") are refused. The
// image is freed after the detection and the result closed after reading it, whatever the outcome.
std::expected<std::vector<std::uint8_t>, std::string> detect_face_landmarks(const FaceLandmarkerEntries& entries,
                                                                            MpFaceLandmarker* landmarker,
                                                                            std::span<const std::uint8_t> frame);

}  // namespace corv
