/*
 * Runs face detection on a worker thread while the calling thread computes the subject matte, then
 * returns both outcomes together. The worker hands its result over through a slot on the caller's
 * stack, which is read only after the join. Each step reports failure in its own half of the
 * result, so a failed face step does not discard the matte. The file-based overload binds the
 * pooled steps to the generic runner.
 */
#include "portrait/face_worker.hpp"

#include "common/failure.hpp"

#include <system_error>
#include <thread>

namespace corv {
namespace {

// Joins on every way out of the run, so a subject step that throws never leaves a running thread.
class JoinOnExit {
public:
    explicit JoinOnExit(std::thread& thread) noexcept : thread_(thread) {}
    ~JoinOnExit() {
        // A thread that never started is not joinable, and joining it would throw from a
        // destructor.
        if (thread_.joinable()) thread_.join();
    }
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;

private:
    std::thread& thread_;
};

}  // namespace

FaceLandmarkResult run_face_job(std::string_view media_pipe_path, std::string_view face_task_path,
                                std::span<const std::uint8_t> frame, const PortraitEngineSetup& setup) {
    auto landmarker = acquire_face_landmarker(media_pipe_path, face_task_path, setup);
    if (!landmarker) return std::unexpected(landmarker.error());
    // The guard lives until the return value is built, so the whole detection runs under the lock.
    auto guard = (*landmarker)->detection_lock().lock();
    if (!guard) return fail("Face session lock poisoned");
    return detect_face_landmarks((*landmarker)->entries(), (*landmarker)->instance(), frame);
}

SubjectMatteResult run_pooled_subject_matte(const PortraitRuntimeFiles& files, kv_cv_alpha512_to640_fn alpha512_to640,
                                            std::span<const std::uint8_t> frame, const PortraitEngineSetup& setup) {
    auto session = acquire_subject_session(files.onnx_runtime_path, files.subject_model_path, setup);
    if (!session) return std::unexpected(session.error());
    return run_subject_matte(**session, alpha512_to640, frame);
}

void face_worker_main(const std::function<FaceLandmarkResult()>& face_step, FaceWorkerSlot& slot) noexcept {
    try {
        slot.result.emplace(face_step());
    } catch (...) {
        // Swallowing the exception matters: one leaving a thread's entry function would terminate
        // the process.
        slot.result.reset();
    }
}

SubjectAndFace run_subject_with_face_worker(const std::function<SubjectMatteResult()>& subject_step,
                                            const std::function<FaceLandmarkResult()>& face_step,
                                            const FaceWorkerStarter& start) {
    // Declared before the worker and its joining guard, so the slot outlives the thread that
    // writes to it, even when the subject step throws.
    FaceWorkerSlot slot;
    std::thread worker;
    bool started = true;
    try {
        std::function<void()> body = [&face_step, &slot] { face_worker_main(face_step, slot); };
        worker = start ? start(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error&) {
        started = false;
    }
    // Both halves start as the start failure. The subject half is overwritten once its step
    // returns, the face half only if the worker started.
    SubjectAndFace out{fail("Face worker could not start"), fail("Face worker could not start")};
    {
        const JoinOnExit join(worker);
        out.subject = subject_step();
    }
    // The join above orders the worker's write of the slot before this read.
    if (started) out.face = slot.result ? std::move(*slot.result) : fail("Face worker panicked");
    return out;
}

SubjectAndFace run_subject_with_face_worker(const PortraitRuntimeFiles& files, std::span<const std::uint8_t> frame,
                                            kv_cv_alpha512_to640_fn alpha512_to640, const PortraitEngineSetup& setup) {
    // Capturing by reference is sound because the worker is joined before this call returns.
    return run_subject_with_face_worker(
        [&] { return run_pooled_subject_matte(files, alpha512_to640, frame, setup); },
        [&] { return run_face_job(files.media_pipe_path, files.face_task_path, frame, setup); });
}

}  // namespace corv
