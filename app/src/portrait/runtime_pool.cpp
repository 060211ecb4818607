/*
 * Keeps the loaded engine components and the latest results for the whole process behind one lock.
 * The three loading paths share a pattern: look at the slot under the lock, let the lock go, load,
 * then lock again and swap the new component in. Two threads can therefore load the same component
 * at once; each gets the one it loaded, and the later swap stays in the pool. Results go through
 * the cache, keyed by frame digest, kind and model paths, with the most recently used in front.
 * The final release empties the slots, and a later request simply loads again.
 */
#include "portrait/runtime_pool.hpp"

#include "common/failure.hpp"
#include "portrait/package_pins.hpp"

#include <algorithm>
#include <utility>

namespace corv {
namespace {

constexpr std::string_view kPoolPoisonedText = "Runtime pool poisoned";

// Only the thread count depends on the model: the semantic model takes semantic_threads, the
// subject model intra_threads. Arena and spinning are common to both.
BoundedSessionSettings session_settings(ModelKind kind, const RuntimeSettings& settings) {
    return {kind, kind == ModelKind::semantic ? settings.semantic_threads : settings.intra_threads, settings.arena,
            settings.spinning};
}

// The pointer to member picks the slot, so one body serves both sessions. The slot and the kind
// must name the same model, because the kind alone chooses the pinned digest and the thread count.
std::expected<std::shared_ptr<ModelSession>, std::string> acquire_model_session(SessionSlot RuntimePool::*slot,
                                                                                ModelKind kind,
                                                                                std::string_view runtime_path,
                                                                                std::string_view model_path,
                                                                                const PortraitEngineSetup& setup) {
    // Worked out on each call, since the settings are part of the match below: equal paths with
    // different settings open a new session.
    const RuntimeSettings settings =
        read_runtime_settings(setup.processors ? *setup.processors : online_processor_count());
    RuntimePool& pool = portrait_runtime_pool();
    {
        auto guard = pool.lock.lock();
        if (!guard) return fail(kPoolPoisonedText);
        const SessionSlot& held = pool.*slot;
        // The session is tested first, so an empty slot is a miss whatever its strings hold.
        if (held.session && paths_equal(held.runtime_path, runtime_path) && paths_equal(held.model_path, model_path) &&
            held.settings == settings) {
            return held.session;
        }
    }
    // Filled by position: runtime, providers file, then the model digest that belongs to the kind.
    const ModelSessionPins pins{setup.digests.onnx_runtime, setup.digests.providers_shared,
                                kind == ModelKind::semantic ? setup.digests.semantic_model : setup.digests.subject_model};
    // Opened without the lock, so other threads can still use the pool meanwhile. On failure the
    // function returns before it touches the slot, and the session held there stays available.
    auto opened = open_model_session(runtime_path, model_path, pins, session_settings(kind, settings));
    if (!opened) return std::unexpected(opened.error());
    // The replaced session is released after the lock, when this function returns.
    SessionSlot replaced{std::string(runtime_path), std::string(model_path), settings, *opened};
    {
        auto guard = pool.lock.lock();
        if (!guard) return fail(kPoolPoisonedText);
        // The path strings were copied before the lock was taken. The swap puts session, paths and
        // settings in together, so no look-up can see a new session beside old paths.
        std::swap(pool.*slot, replaced);
    }
    return *opened;
}

}  // namespace

const RuntimeDigests& compiled_runtime_digests() {
    // The pins are read by position and must stay in the order of the RuntimeDigests fields; the
    // providers file comes last, at index 6. Built once, on the first call.
    static const RuntimeDigests digests{
        std::string(kRuntimeFilePins[0].sha256), std::string(kRuntimeFilePins[1].sha256),
        std::string(kRuntimeFilePins[2].sha256), std::string(kRuntimeFilePins[3].sha256),
        std::string(kRuntimeFilePins[4].sha256), std::string(kRuntimeFilePins[5].sha256),
        std::string(kRuntimeFilePins[6].sha256)};
    return digests;
}

// The indexes must follow the order in which pinned_runtime_paths lists the files: paths[3], for
// example, is the MediaPipe library.
PortraitRuntimeFiles portrait_runtime_files(const PinnedRuntimeFiles& paths) {
    return {paths[0].string(), paths[1].string(), paths[2].string(),
            paths[3].string(), paths[4].string(), paths[5].string()};
}

const PortraitEngineSetup& default_engine_setup() {
    static const PortraitEngineSetup setup;
    return setup;
}

EngineHandles clone_engine_handles(const EngineHandles& handles) { return handles; }

RuntimePool& portrait_runtime_pool() {
    // Never destroyed: the process ends with _exit, and no library is unloaded behind a running job.
    static RuntimePool* const pool = new RuntimePool;
    return *pool;
}

std::expected<std::shared_ptr<const CvProvider>, std::string> acquire_cv_provider(std::string_view path,
                                                                                  const PortraitEngineSetup& setup) {
    RuntimePool& pool = portrait_runtime_pool();
    {
        auto guard = pool.lock.lock();
        if (!guard) return fail(kPoolPoisonedText);
        // The pointer is tested before the path because release_portrait_runtime takes the
        // provider but leaves provider_path as it was.
        if (pool.provider && paths_equal(pool.provider_path, path)) return pool.provider;
    }
    auto loaded = load_cv_provider(path, setup.digests.cv_provider);
    if (!loaded) return std::unexpected(loaded.error());
    // Starts as a second reference to the new provider and, after the swap, holds the old one.
    // Being declared outside the locked block, it drops that reference only once the lock is free.
    std::shared_ptr<const CvProvider> replaced = *loaded;
    std::string replaced_path(path);
    {
        auto guard = pool.lock.lock();
        if (!guard) return fail(kPoolPoisonedText);
        // Provider and path change within one locking; otherwise a look-up could match the new
        // path and be given the old provider.
        std::swap(pool.provider, replaced);
        std::swap(pool.provider_path, replaced_path);
    }
    // Returns the provider loaded here rather than the pool's, which another thread may have
    // replaced since the lock was released.
    return *loaded;
}

std::expected<std::shared_ptr<ModelSession>, std::string> acquire_subject_session(std::string_view runtime_path,
                                                                                  std::string_view model_path,
                                                                                  const PortraitEngineSetup& setup) {
    return acquire_model_session(&RuntimePool::subject, ModelKind::subject, runtime_path, model_path, setup);
}

std::expected<std::shared_ptr<ModelSession>, std::string> acquire_semantic_session(std::string_view runtime_path,
                                                                                   std::string_view model_path,
                                                                                   const PortraitEngineSetup& setup) {
    return acquire_model_session(&RuntimePool::semantic, ModelKind::semantic, runtime_path, model_path, setup);
}

std::expected<std::shared_ptr<FaceLandmarker>, std::string> acquire_face_landmarker(std::string_view library_path,
                                                                                    std::string_view task_path,
                                                                                    const PortraitEngineSetup& setup) {
    RuntimePool& pool = portrait_runtime_pool();
    {
        auto guard = pool.lock.lock();
        if (!guard) return fail(kPoolPoisonedText);
        // Library and task form a pair: a change of either path alone loads a new landmarker.
        if (pool.face && paths_equal(pool.face_library_path, library_path) && paths_equal(pool.face_task_path, task_path)) {
            return pool.face;
        }
    }
    auto loaded = load_face_landmarker(library_path, task_path, setup.digests.media_pipe, setup.digests.face_task);
    if (!loaded) return std::unexpected(loaded.error());
    std::shared_ptr<FaceLandmarker> replaced = *loaded;
    std::string replaced_library(library_path);
    std::string replaced_task(task_path);
    {
        auto guard = pool.lock.lock();
        if (!guard) return fail(kPoolPoisonedText);
        std::swap(pool.face, replaced);
        std::swap(pool.face_library_path, replaced_library);
        std::swap(pool.face_task_path, replaced_task);
    }
    return *loaded;
}

EngineCacheKey engine_cache_key(std::string frame_digest, SubjectKind kind, const PortraitRuntimeFiles& files) {
    EngineCacheKey key{std::move(frame_digest), kind, files.subject_model_path, {}, {}};
    // For other kinds the last two fields stay empty, so runs that differ only in their face task
    // or semantic model path get the same key.
    if (kind == SubjectKind::People) {
        key.face_task_path = files.face_task_path;
        key.semantic_model_path = files.semantic_model_path;
    }
    return key;
}

std::optional<EngineHandles> lookup_cached_evidence(const EngineCacheKey& key) {
    RuntimePool& pool = portrait_runtime_pool();
    // Held to the end, because even a hit reorders the cache and the handles are copied from its
    // front entry.
    auto guard = pool.lock.lock();
    if (!guard) return std::nullopt;
    const auto hit = std::ranges::find_if(pool.cache, [&key](const CachedEvidence& entry) {
        return engine_key_equals(entry.key, key);
    });
    if (hit == pool.cache.end()) return std::nullopt;
    // Moves the hit to the front and keeps the order of the others: with A B C D and a hit on C,
    // the cache becomes C A B D.
    std::rotate(pool.cache.begin(), hit, std::next(hit));
    return clone_engine_handles(pool.cache.front().value);
}

void store_cached_evidence(const std::string& frame_digest, SubjectKind kind, const PortraitRuntimeFiles& files,
                           const EngineHandles& evidence) {
    RuntimePool& pool = portrait_runtime_pool();
    // Dropped entries are freed after the lock.
    std::vector<CachedEvidence> dropped;
    try {
        // The key and handles are copied before the lock is taken, so a failed allocation here
        // cannot happen while it is held.
        CachedEvidence entry{engine_cache_key(frame_digest, kind, files), clone_engine_handles(evidence)};
        // Reserved ahead so that the push_back calls under the lock never allocate.
        dropped.reserve(kResultCacheEntries + 1);
        auto guard = pool.lock.lock();
        if (!guard) return;
        // The room for the new entry is made first: a cache that cannot grow (no memory for it) is
        // left as it was, and the lock, which the pool's sessions share, is given back instead of
        // being poisoned. The moves below need no memory.
        release_on_throw(*guard, [&] { pool.cache.reserve(kResultCacheEntries + 1); });
        const auto equal = std::ranges::find_if(pool.cache, [&entry](const CachedEvidence& held) {
            return engine_key_equals(held.key, entry.key);
        });
        // The equal entry is moved out before it is erased, so its buffers are not freed under the
        // lock. Removing it first also keeps a key from appearing twice.
        if (equal != pool.cache.end()) {
            dropped.push_back(std::move(*equal));
            pool.cache.erase(equal);
        }
        pool.cache.insert(pool.cache.begin(), std::move(entry));
        // With four entries and a new key the cache reaches five, and the last, least recently
        // used one goes. When an equal key was replaced, the count is back at four at most and
        // nothing more is dropped.
        while (pool.cache.size() > kResultCacheEntries) {
            dropped.push_back(std::move(pool.cache.back()));
            pool.cache.pop_back();
        }
    } catch (...) {
        // A result that cannot be kept is simply not cached.
    }
}

void release_portrait_runtime() noexcept {
    RuntimePool& pool = portrait_runtime_pool();
    try {
        // These locals take over the pool's contents. Left to themselves they would be destroyed
        // in reverse order of declaration, provider first, which is why each is emptied explicitly
        // below.
        std::vector<CachedEvidence> cache;
        SessionSlot semantic;
        std::shared_ptr<FaceLandmarker> face;
        SessionSlot subject;
        std::shared_ptr<const CvProvider> provider;
        {
            auto guard = pool.lock.lock();
            if (!guard) return;
            // Swaps only: nothing is freed under the lock.
            cache.swap(pool.cache);
            std::swap(semantic, pool.semantic);
            face.swap(pool.face);
            std::swap(subject, pool.subject);
            provider.swap(pool.provider);
        }
        // Let go in the pool's order; a component a running job still holds lives on with it.
        cache.clear();
        // Assigning an empty slot drops this reference to the session along with its paths and
        // settings.
        semantic = SessionSlot{};
        face.reset();
        subject = SessionSlot{};
        provider.reset();
    } catch (...) {
        // The exit goes on whatever the release met.
    }
}

}  // namespace corv
