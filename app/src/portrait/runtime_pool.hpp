#pragma once
// The process-wide pool of the portrait engine: the provider, the two model sessions and the face
// landmarker, each loaded once for a set of paths (and settings) and handed out by reference, and
// the cache of the last four results. One lock guards the pool and is held only for look-ups and
// stores: never while files are checked, libraries loaded or sessions made, and never together with
// a component's own lock.

#include "common/poisonable_mutex.hpp"
#include "portrait/engine_cache_key.hpp"
#include "portrait/engine_components.hpp"
#include "portrait/model_session.hpp"
#include "portrait/request_kinds.hpp"
#include "portrait/runtime_prerequisites.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// The six absolute paths the portrait feature builds from the installed package.
struct PortraitRuntimeFiles {
    std::string cv_provider_path;
    std::string onnx_runtime_path;
    std::string subject_model_path;
    std::string media_pipe_path;
    std::string face_task_path;
    std::string semantic_model_path;
};

// The same six paths as the portrait feature lists them (its PinnedRuntimeFiles).
PortraitRuntimeFiles portrait_runtime_files(const PinnedRuntimeFiles& paths);

// The seven pinned digests: one per file, and the providers file beside the runtime.
struct RuntimeDigests {
    std::string cv_provider;
    std::string onnx_runtime;
    std::string subject_model;
    std::string media_pipe;
    std::string face_task;
    std::string semantic_model;
    std::string providers_shared;
};

// The application's compiled-in digests.
const RuntimeDigests& compiled_runtime_digests();

// What a run is checked and tuned with besides its files: production passes the compiled-in
// digests and asks the system for its processors; tests give their own.
struct PortraitEngineSetup {
    RuntimeDigests digests = compiled_runtime_digests();
    std::optional<long> processors;  // none: online_processor_count()
    // Tests only: runs once a checked portrait's validation has returned, before its outcome is
    // read, so that a test can cancel exactly there.
    std::function<void()> after_validation;
};

const PortraitEngineSetup& default_engine_setup();

// The handle set a finished run leaves in the cache: two counts and four immutable buffers shared
// with every result handed out.
struct EngineHandles {
    std::uint32_t face_applies = 0;
    std::uint32_t face_count = 0;
    std::shared_ptr<const std::vector<float>> matte;              // 409,600 values
    std::shared_ptr<const std::vector<std::uint8_t>> subject_mask;  // 409,600 bytes
    std::shared_ptr<const std::vector<std::uint8_t>> landmarks;     // the face landmark buffer
    std::shared_ptr<const std::vector<std::uint8_t>> semantic;      // labels, then confident
};

// A second handle set sharing the same buffers (one more reference to each).
EngineHandles clone_engine_handles(const EngineHandles& handles);
inline EngineHandles share_evidence_buffers(const EngineHandles& handles) { return clone_engine_handles(handles); }

struct SessionSlot {
    std::string runtime_path;
    std::string model_path;
    RuntimeSettings settings;
    std::shared_ptr<ModelSession> session;
};

struct CachedEvidence {
    EngineCacheKey key;
    EngineHandles value;
};

inline constexpr std::size_t kResultCacheEntries = 4;

// One per process, created empty on first use and never destroyed. Each slot holds at most one
// component; a replaced one lives on while its users hold it. The cache is ordered most recently
// used first. The engine's two sessions are its model owners.
struct RuntimePool {
    PoisonableMutex lock;
    std::string provider_path;
    std::shared_ptr<const CvProvider> provider;
    SessionSlot subject;
    std::string face_library_path;
    std::string face_task_path;
    std::shared_ptr<FaceLandmarker> face;
    SessionSlot semantic;
    std::vector<CachedEvidence> cache;
};
using PortraitEngineCache = RuntimePool;
using PortraitModelOwners = SessionSlot;

RuntimePool& portrait_runtime_pool();

// Each answers the pooled component when its slot holds equal paths (and, for a session, equal
// settings), else loads a new one and stores it. A broken pool lock: "Runtime pool poisoned".
std::expected<std::shared_ptr<const CvProvider>, std::string> acquire_cv_provider(
    std::string_view path, const PortraitEngineSetup& setup = default_engine_setup());
std::expected<std::shared_ptr<ModelSession>, std::string> acquire_subject_session(
    std::string_view runtime_path, std::string_view model_path, const PortraitEngineSetup& setup = default_engine_setup());
std::expected<std::shared_ptr<ModelSession>, std::string> acquire_semantic_session(
    std::string_view runtime_path, std::string_view model_path, const PortraitEngineSetup& setup = default_engine_setup());
std::expected<std::shared_ptr<FaceLandmarker>, std::string> acquire_face_landmarker(
    std::string_view library_path, std::string_view task_path, const PortraitEngineSetup& setup = default_engine_setup());

// The frame digest, the kind, the subject model and, for People, the face task and semantic model.
EngineCacheKey engine_cache_key(std::string frame_digest, SubjectKind kind, const PortraitRuntimeFiles& files);

// A hit moves its entry to the front and shares its buffers. A broken pool lock is a miss.
std::optional<EngineHandles> lookup_cached_evidence(const EngineCacheKey& key);

// Replaces an entry of an equal key, inserts at the front and keeps four. A broken pool lock
// stores nothing. Never fails.
void store_cached_evidence(const std::string& frame_digest, SubjectKind kind, const PortraitRuntimeFiles& files,
                           const EngineHandles& evidence);

// Empties the cache, then the semantic, face, subject and provider slots; a broken pool is left as
// it is. A component still held by a running job is freed when that job lets go.
void release_portrait_runtime() noexcept;

}  // namespace corv
