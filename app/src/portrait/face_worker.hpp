#pragma once
// The face step of a People portrait and the way it runs: on one thread of its own, started for
// the run and joined before the run goes on, while the engine's thread computes the subject matte.

#include "portrait/runtime_pool.hpp"
#include "portrait/subject_matte.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corv {

using FaceLandmarkResult = std::expected<std::vector<std::uint8_t>, std::string>;
using SubjectMatteResult = std::expected<SubjectMatte, std::string>;

// The pooled landmarker, its lock ("Face session lock poisoned" when a holder failed inside) and
// one detection; runs on the calling thread.
FaceLandmarkResult run_face_job(std::string_view media_pipe_path, std::string_view face_task_path,
                                std::span<const std::uint8_t> frame,
                                const PortraitEngineSetup& setup = default_engine_setup());

// The subject step with the session taken from the pool.
SubjectMatteResult run_pooled_subject_matte(const PortraitRuntimeFiles& files, kv_cv_alpha512_to640_fn alpha512_to640,
                                            std::span<const std::uint8_t> frame,
                                            const PortraitEngineSetup& setup = default_engine_setup());

struct SubjectAndFace {
    SubjectMatteResult subject;
    FaceLandmarkResult face;
};

// The worker's one result slot, filled once before the thread ends; empty when the step left by an
// exception.
struct FaceWorkerSlot {
    std::optional<FaceLandmarkResult> result;
};

// The worker thread's entry: runs the face step and stores what it returned. An exception is caught
// here and leaves the slot empty (its payload is dropped).
void face_worker_main(const std::function<FaceLandmarkResult()>& face_step, FaceWorkerSlot& slot) noexcept;

// Starts the worker on the face step, runs the subject step on this thread, and waits for the
// worker, without a time limit, whatever the subject step did: a detection that hangs inside the
// landmarker library keeps the run, and so its job's cancellation, waiting until it returns, and a
// crash inside that library ends the process, which nothing here can contain. A worker that ended by an exception
// gives "Face worker panicked"; one the system would not start, "Face worker could not start".
// `start` starts the worker thread on its body (the system's thread when empty); a starter that
// throws std::system_error is a thread the system refused.
using FaceWorkerStarter = std::function<std::thread(std::function<void()>)>;
SubjectAndFace run_subject_with_face_worker(const std::function<SubjectMatteResult()>& subject_step,
                                            const std::function<FaceLandmarkResult()>& face_step,
                                            const FaceWorkerStarter& start = {});

// The two steps of the engine's People run on the runtime files.
SubjectAndFace run_subject_with_face_worker(const PortraitRuntimeFiles& files, std::span<const std::uint8_t> frame,
                                            kv_cv_alpha512_to640_fn alpha512_to640,
                                            const PortraitEngineSetup& setup = default_engine_setup());

}  // namespace corv
