#pragma once
// One portrait generation: a framed 640 x 640 photo, its physical settings and the Shadow Lift in,
// the stones of a single-colour layout out. The engine runs first; everything after it is one
// function of the evidence, so that the density pipeline can be driven with evidence built by hand.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "portrait/cv_operations.hpp"
#include "portrait/portrait_engine.hpp"
#include "portrait/portrait_planes.hpp"
#include "portrait/request_kinds.hpp"
#include "portrait/stone_placement.hpp"

namespace corv {

struct PortraitEngineResult {
    std::vector<PortraitStone> stones;  // in placement order
    BytePlane foreground;               // the layout's mask
    std::uint32_t face_applies = 0;     // the face count is reported only when this is 1
    std::uint32_t face_count = 0;
};

// The pipeline after the engine run: the authoritative foreground, the per-pixel density of the
// faceless or the face path, the candidate bank and the exact placement. The cancellation query is
// asked after the engine run, before the bank, before the placement ("Portrait job cancelled") and
// after it ("Portrait job cancelled before result release").
std::expected<PortraitEngineResult, std::string> generate_portrait_from_evidence(
    const EngineHandles& evidence, const CvProviderEntries& cv, std::span<const std::uint8_t> frame,
    PortraitInterpretation interpretation, SubjectKind kind, double width, double hole, double gap,
    std::uint8_t shadow_lift, const PortraitCancelQuery& cancelled);

// A Shadow Lift above 100 fails before any work; then the engine, then the pipeline above.
std::expected<PortraitEngineResult, std::string> generate_portrait_nextgen(
    const PortraitRuntimeFiles& files, std::span<const std::uint8_t> frame, PortraitInterpretation interpretation,
    SubjectKind kind, double width, double hole, double gap, std::uint8_t shadow_lift,
    const PortraitCancelQuery& cancelled, const PortraitEngineSetup& setup = default_engine_setup());

// "Shadow Lift must be in 0..=100, got " and the value, for a value above 100.
std::expected<void, std::string> check_shadow_lift(std::uint64_t shadow_lift);

}  // namespace corv
