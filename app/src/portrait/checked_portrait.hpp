#pragma once
// One checked portrait: the request and the photo's identity verified, the installed package's
// files present, the window framed, the stones generated and validated exactly, and the result
// object built only once the validation has passed.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "portrait/portrait_engine.hpp"
#include "portrait/portrait_framing.hpp"
#include "portrait/portrait_planes.hpp"
#include "portrait/portrait_request.hpp"
#include "portrait/stone_placement.hpp"

namespace corv {

// A checked portrait's result object, its `points` null in place of the validated stones they are.
struct CheckedPortrait {
    nlohmann::json result;
    std::vector<PortraitStone> stones;
};

// The checked portrait of run_native_portrait below, its points kept as the stones.
std::expected<CheckedPortrait, std::string> check_native_portrait(const std::filesystem::path& assets,
                                                                  PortraitRequest request, const CancelFlag& cancel,
                                                                  const Framing& framing,
                                                                  const PortraitEngineSetup& setup = default_engine_setup());

// The result object (schema, algorithm, interpretation, subjectKind, shadowLift, faceCount,
// sourceSHA256, framing, effectiveFrameSHA256, effectiveCrop, revision, points, mask, validation,
// width, height, hole, gap), or the first failing step's sentence. Nothing is written anywhere.
std::expected<nlohmann::json, std::string> run_native_portrait(const std::filesystem::path& assets,
                                                               PortraitRequest request, const CancelFlag& cancel,
                                                               const Framing& framing,
                                                               const PortraitEngineSetup& setup = default_engine_setup());

// The result's `points` (each {x, y, color 0}, in placement order) and `mask`: one byte per pixel
// as the compact byte value the argument reader also makes, which the reply writer writes as the
// JSON array of its integers (a value per pixel would cost far more to build, write and free).
nlohmann::json portrait_points_json(std::span<const PortraitStone> stones);
nlohmann::json portrait_mask_json(const BytePlane& mask);

// The text the reply writer gives portrait_points_json(stones), appended to out, written from the
// stones without building their values; false for a coordinate that is not finite.
bool append_portrait_points_text(std::string& out, std::span<const PortraitStone> stones);

// The reply writer's text of the result with its `points` member written from the stones.
// Failure: "Native ordered project encoding failed".
std::expected<std::string, std::string> checked_portrait_text(const CheckedPortrait& portrait);

}  // namespace corv
