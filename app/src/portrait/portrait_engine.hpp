#pragma once
// The portrait engine's one entry: a framed 640 x 640 RGB photo in, its evidence out (subject
// matte and mask, the face landmarks for People, the six-class planes for People with a face, and
// the CV provider the pipeline goes on to use), from the pooled components and the result cache.

#include "portrait/face_worker.hpp"
#include "portrait/runtime_pool.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace corv {

inline constexpr std::size_t kEngineFrameBytes = 640 * 640 * 3;
inline constexpr std::size_t kEnginePlanePixels = 640 * 640;
inline constexpr std::size_t kEngineSemanticBytes = 2 * kEnginePlanePixels;

// The result of one run: the provider, then the handle set (faceApplies 1 for People; faceCount the
// landmark buffer's first value; matte, subjectMask, landmarks, semantic).
struct PortraitEvidence : EngineHandles {
    std::shared_ptr<const CvProvider> provider;
};

// Answers true once the calling job has been cancelled.
using PortraitCancelQuery = std::function<bool()>;

// "Portrait job cancelled; no result committed" when the query answers true.
std::expected<void, std::string> check_job_cancelled(const PortraitCancelQuery& cancelled);

// A frame of another length: "Expected explicitly framed640 RGB input", before the query is asked.
// Every other failure is the failing step's text; nothing is cached unless the run succeeds.
std::expected<PortraitEvidence, std::string> run_portrait_engine(const PortraitRuntimeFiles& files,
                                                                 std::span<const std::uint8_t> frame, SubjectKind kind,
                                                                 const PortraitCancelQuery& cancelled,
                                                                 const PortraitEngineSetup& setup = default_engine_setup());

}  // namespace corv
