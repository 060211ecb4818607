#pragma once
// The subject step's own work around the model run: the frame shrunk to the model's 512 x 512
// input with 8-bit triangle-filter resampling and per-channel normalisation, and the logits turned
// into the frame's matte and 0/1 subject mask.

#include "portrait/cv_operations.hpp"
#include "portrait/model_session.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corv {

inline constexpr std::size_t kSubjectSide = 512;
inline constexpr std::size_t kSubjectInputLength = 3 * kSubjectSide * kSubjectSide;  // [1, 3, 512, 512]
inline constexpr std::size_t kSubjectOutputLength = kSubjectSide * kSubjectSide;     // [1, 1, 512, 512]

// One output index of the 640 -> 512 resampling: its first source index and up to four weights
// with 22 fraction bits.
struct ResampleTaps {
    std::uint64_t first = 0;
    std::uint32_t count = 0;
    std::array<std::int32_t, 4> weights{};
};

// Built once per process; the same table serves both passes.
const std::array<ResampleTaps, kSubjectSide>& subject_resample_table();

// Per channel (R, G, B): byte v -> (v / 255 - mean) / deviation, in single precision.
const std::array<std::array<float, 256>, 3>& subject_normalisation_table();

// The 640 x 640 RGB frame resampled to 512 x 512 RGB bytes (horizontal pass first).
std::vector<std::uint8_t> resample_subject_frame(std::span<const std::uint8_t> frame);

// The model input, planes R, G, B. A frame of another length than 1,228,800 bytes: "Only
// exact640x640 RGB8 framed input is validated".
std::expected<std::vector<float>, std::string> subject_model_input(std::span<const std::uint8_t> frame);

struct SubjectMatte {
    std::vector<float> matte;                // 409,600 values in 0 ... 1
    std::vector<std::uint8_t> subject_mask;  // 409,600 bytes, 1 where the matte is at least 0.5
};

// Every logit must be finite ("Nonfinite subject logits refused"); the checked logits' step is
// separate so the engine can run it under the session lock.
std::expected<void, std::string> check_subject_logits(std::span<const float> logits);

// The logistic of the logits, enlarged to the frame through the provider, and its threshold.
std::expected<SubjectMatte, std::string> finish_subject_matte(kv_cv_alpha512_to640_fn entry,
                                                              std::span<const float> logits);

// The subject step on a session of the subject model: the model input is prepared outside the
// session's lock, which is held only for the run and the logits' check ("Subject session lock
// poisoned" when a holder failed inside), and the matte is finished outside it again.
std::expected<SubjectMatte, std::string> run_subject_matte(ModelSession& session, kv_cv_alpha512_to640_fn entry,
                                                           std::span<const std::uint8_t> frame);

}  // namespace corv
