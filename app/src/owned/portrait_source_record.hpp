#pragma once
// The record an owned portrait leaves in the project's source: the package algorithm, the framed
// 640 x 640 photo itself with its digests, the portrait settings and the project settings in force,
// so the page can tell a portrait project and preset its next generation from it.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "owned/portrait_previews.hpp"

namespace corv {

inline constexpr std::string_view kPortraitSourceMember = "divereraraMI02";
inline constexpr std::string_view kPortraitRasterPolicy = "browser-framed-white-rgb640-v1";
inline constexpr std::string_view kMissingPortraitSource = "Missing original portrait source";

// The project settings the record copies, in their order of lookup.
inline constexpr std::array<std::string_view, 28> kPortraitRecordedSettings = {
    "size",   "diameter",  "holeExtra", "gap",        "width",  "height",   "density",
    "spaceX", "spaceY",    "mode",      "colors",     "threshold", "brightness", "contrast",
    "white",  "ignoreWhite", "invert",  "minFeature", "detail", "edge",     "scale",
    "rotation", "offsetX", "offsetY",   "cropL",      "cropR",  "cropT",    "cropB"};

// A copy of `source` (the body's "source") whose "divereraraMI02" is the record built from the job,
// the generation result ("effectiveFrameSHA256", "effectiveCrop") and the frame's digest; every other
// member of the source stays. "Missing original portrait source" unless the source has a text "data".
std::expected<nlohmann::json, std::string> build_portrait_source(const nlohmann::json& source,
                                                                 const OwnedPortraitJob& job,
                                                                 const nlohmann::json& generation,
                                                                 std::string_view frame_digest);

}  // namespace corv
