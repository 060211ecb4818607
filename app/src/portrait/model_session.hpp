#pragma once
// One model session of the inference runtime as the portrait engine holds it: the session, the lock
// that serialises its runs, and the verified copies it was made from. The calls into the runtime's
// C interface (create, run, release) are wrapped here with the engine's 2,048-byte failure buffers.

#include "common/poisonable_mutex.hpp"
#include "portrait/inference_session.hpp"
#include "portrait/pinned_file.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corv {

enum class ModelKind : std::int32_t { subject = 0, semantic = 1 };

// File names in the portrait package. The providers file sits beside the runtime; it is verified and
// held, never loaded (the CPU runtime needs nothing from it).
inline constexpr std::string_view kInferenceRuntimeFileName = "onnxruntime.dll";
inline constexpr std::string_view kProvidersSharedFileName = "onnxruntime_providers_shared.dll";
inline constexpr std::string_view kSubjectModelFileName = "birefnet_lite_p12_512_fp32.onnx";
inline constexpr std::string_view kSemanticModelFileName = "selfie_multiclass_exact_run40.onnx";

// Size bounds of the files a model session is made from.
inline constexpr std::uint64_t kInferenceRuntimeBound = 100'000'000;
inline constexpr std::uint64_t kProvidersSharedBound = 10'000'000;
inline constexpr std::uint64_t kSubjectModelBound = 200'000'000;
inline constexpr std::uint64_t kSemanticModelBound = 20'000'000;

// Releases the session's names, session, memory description and options, then the record (null is
// ignored). The runtime and its environment stay loaded for the life of the process.
inline void release_bounded_session(OrtShimSession* session) noexcept { ort_destroy_session(session); }

struct BoundedSessionRelease {
    void operator()(OrtShimSession* session) const noexcept { release_bounded_session(session); }
};
using BoundedSession = std::unique_ptr<OrtShimSession, BoundedSessionRelease>;

struct BoundedSessionSettings {
    ModelKind kind = ModelKind::subject;
    int threads = 0;  // below 1: the runtime shim's default for the kind
    bool arena = true;
    bool spinning = false;
};

// Opens a session on the model's bytes, loading the runtime from `runtime_path` on the process's
// first call; the failure is the runtime shim's text.
std::expected<BoundedSession, std::string> create_bounded_session(const std::string& runtime_path,
                                                                  std::span<const std::uint8_t> model_bytes,
                                                                  const BoundedSessionSettings& settings);

// One run; the failure is the runtime shim's text.
std::expected<void, std::string> run_bounded_session(OrtShimSession* session, std::span<const float> input,
                                                     std::span<float> output);

// Shared by reference count; the last reference releases the session, then the runtime's copy and
// the providers file's copy. The model's copy is dropped as soon as the session exists: the
// runtime keeps its own.
class ModelSession {
public:
    ModelSession(ModelKind kind, BoundedSession session, PinnedFile runtime, PinnedFile providers_shared) noexcept;
    ~ModelSession();
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    ModelKind kind() const noexcept { return kind_; }
    PoisonableMutex& run_lock() noexcept { return lock_; }
    OrtShimSession* bounded() const noexcept { return session_.get(); }

private:
    PoisonableMutex lock_;
    ModelKind kind_;
    BoundedSession session_;
    PinnedFile runtime_;
    PinnedFile providers_shared_;
};

// The pinned digests (64 lower-case hexadecimal characters) of a session's three files.
struct ModelSessionPins {
    std::string runtime_sha256;
    std::string providers_shared_sha256;
    std::string model_sha256;
};

// Verifies the runtime, the providers file beside it and the model, in that order (the first
// failure is the result), and opens the session from the verified copies: the runtime is loaded
// from its copy and the model read from its private copy, never from the paths again.
std::expected<std::shared_ptr<ModelSession>, std::string> open_model_session(std::string_view runtime_path,
                                                                             std::string_view model_path,
                                                                             const ModelSessionPins& pins,
                                                                             const BoundedSessionSettings& settings);

}  // namespace corv
