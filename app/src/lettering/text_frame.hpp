#pragma once
// The text frame check: whether a text block, as the page laid it out, can be made in stones. Every
// line must be tall enough for the stone size, lie inside the design frame, and (when the page sends
// the rendered border pixels) leave the design edge untouched. A refusal is a verdict, not a
// failure: the result says `pass` false and carries the sentence to show.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "lettering/lettering_records.hpp"

namespace corv {

inline constexpr std::string_view kTextFrameAlgorithm = "type65-frame-v1";
inline constexpr std::string_view kTextFrameCancelled = "Native text preflight cancelled";
inline constexpr std::string_view kTextFrameContract = "Unsupported native text preflight contract";

struct TextFrameRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string operation = "full";  // "logical" (line boxes only) or "full" (with the border pixels)
    PhysicalSettings physical;       // width, height, diameter, holeExtra, gap, density, size
    FrameSpec spec;
    std::vector<LineBox> boxes;
    std::uint64_t width = 0;  // rendered canvas, pixels
    std::uint64_t height = 0;
    std::vector<std::uint8_t> edge_alpha;  // top/bottom per column, then left/right per row
};

// The object form may leave out `operation`; the array form holds all nine values.
std::expected<TextFrameRequest, std::string> read_text_frame_request(const nlohmann::json& v, RepeatCursor at = {});

// {"pass", "thin"} or {"pass": false, "refusal", "thin"}, or a failure sentence (cancelled, or a
// request outside the contract).
std::expected<nlohmann::json, std::string> check_text_frame(const TextFrameRequest& request, const CancelFlag& cancel);

}  // namespace corv
