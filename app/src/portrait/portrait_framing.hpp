#pragma once
// Which square window of the user's 640 x 640 photo becomes the analysed frame: the user's framing
// choice as it is read and written, the window it yields, the window around the subject that the
// engine's foreground suggests, the resampling of any window back to 640 x 640 and the frame's
// digest, which the portrait reports as the effective frame's identity.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "portrait/portrait_engine.hpp"
#include "portrait/portrait_planes.hpp"
#include "portrait/request_kinds.hpp"

namespace corv {

inline constexpr std::size_t kFrameBytes640 = 640 * 640 * 3;

// A square window in the coordinates of the 640 x 640 source frame; left and top may be negative
// (the window may reach past the photo on any side).
struct CropWindow {
    std::uint64_t side = 640;
    std::int32_t left = 0;
    std::int32_t top = 0;

    friend bool operator==(const CropWindow&, const CropWindow&) = default;
};

inline constexpr CropWindow kWholeFrame{640, 0, 0};

// The user's framing, tagged by "mode".
namespace framing {
struct Original {};
struct Subject {};
// Zoom in percent; x and y the position in percent of the free travel.
struct Manual {
    std::uint16_t zoom = 100;
    std::uint8_t x = 0;
    std::uint8_t y = 0;
};
}  // namespace framing
using Framing = std::variant<framing::Original, framing::Subject, framing::Manual>;

// Reads only the kinds and integer widths; an unknown mode names original, subject and manual, and
// a manual framing refuses any key but zoom, x and y. Ranges are checked where the framing is used.
std::expected<Framing, std::string> read_framing(const nlohmann::json& v, RepeatCursor at = {});
// {"mode": ...}, with the manual framing's integers.
nlohmann::json write_framing(const Framing& framing);

// Manual: zoom 100 ... 400 and x, y 0 ... 100, else "Invalid manual portrait framing"; side is
// 64,000 / zoom rounded half away from zero and the window slides over the free travel. Every other
// framing is the whole frame (the subject window comes from the engine, not from here).
std::expected<CropWindow, std::string> framing_crop_window(const Framing& framing);

// The square window that puts the subject's box at 88 % of its longer side, from the union of the
// foreground's large 4-connected components; the whole frame when nothing of 64 pixels or more is
// there, or when the window would not fit. "Invalid portrait mask dimensions" for a mask that is
// not 409,600 bytes.
std::expected<CropWindow, std::string> subject_crop_from_mask(std::span<const std::uint8_t> mask);

// The foreground the pipeline and the framing trust: the engine's subject mask, recovered from the
// matte for an "other" subject whose mask came out nearly empty. Never fails.
BytePlane select_authoritative_foreground(std::span<const float> matte, std::span<const std::uint8_t> subject_mask,
                                          SubjectKind kind);

// The engine's foreground turned into the subject window. The engine's texts unchanged;
// "Portrait job cancelled" when the query answers true after the engine run.
std::expected<CropWindow, std::string> run_portrait_analysis(const PortraitRuntimeFiles& files,
                                                             std::span<const std::uint8_t> frame, SubjectKind kind,
                                                             const PortraitCancelQuery& cancelled,
                                                             const PortraitEngineSetup& setup = default_engine_setup());

// The window resampled bilinearly to a fresh 640 x 640 frame, white where it leaves the photo; the
// whole frame is copied byte for byte. "Invalid portrait frame" for a frame of another length, a
// side outside 160 ... 640 or an offset outside -640 ... 640.
std::expected<std::vector<std::uint8_t>, std::string> reframe_rgb640(std::span<const std::uint8_t> frame,
                                                                     const CropWindow& crop);

// 64 lower-case hexadecimal characters; "Expected fixed RGB frame" for any other length.
std::expected<std::string, std::string> digest_rgb640_frame(std::span<const std::uint8_t> frame);

}  // namespace corv
