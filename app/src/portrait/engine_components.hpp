#pragma once
// The components the portrait engine loads from the package's verified files and keeps: its
// run-time settings, the CV provider library and the face landmarker (library, task bytes and the
// landmarker made from them). Each is shared by reference count; the last reference frees it.

#include "common/poisonable_mutex.hpp"
#include "portrait/cv_operations.hpp"
#include "portrait/face_detection.hpp"
#include "portrait/pinned_file.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

inline constexpr std::uint64_t kCvProviderBound = 100'000'000;
inline constexpr std::uint64_t kMediaPipeLibraryBound = 70'000'000;
inline constexpr std::uint64_t kFaceTaskBound = 5'000'000;

// Fixed values, apart from the thread counts, which follow the processor count: nothing is read
// from the environment.
struct RuntimeSettings {
    std::int32_t intra_threads = 4;
    std::int32_t semantic_threads = 4;
    bool arena = true;
    bool spinning = false;
    friend bool operator==(const RuntimeSettings&, const RuntimeSettings&) = default;
};
using PortraitRuntimeSettings = RuntimeSettings;

// Logical processors online, 0 when the system does not say.
long online_processor_count() noexcept;

// 4 threads for 0 processors, otherwise half of them clamped to 2 ... 8; the semantic session at
// most 4.
RuntimeSettings read_runtime_settings(long processors) noexcept;
RuntimeSettings read_runtime_settings() noexcept;

// The CV provider: its seven entries, the library and its verified copy. The last reference
// unloads the library, then closes the copy.
class CvProvider {
public:
    CvProvider(const CvProviderEntries& entries, void* module, PinnedFile copy) noexcept;
    ~CvProvider();
    CvProvider(const CvProvider&) = delete;
    CvProvider& operator=(const CvProvider&) = delete;

    const CvProviderEntries& entries() const noexcept { return entries_; }

private:
    CvProviderEntries entries_;
    void* module_;
    PinnedFile copy_;
};

// Verifies the provider against `sha256` (bound 100,000,000 bytes) and loads it from the copy:
// "Pinned native CV provider load refused" when it does not load, "Native CV ABI missing" (the
// library unloaded again) when an entry is missing.
std::expected<std::shared_ptr<const CvProvider>, std::string> load_cv_provider(std::string_view path,
                                                                               std::string_view sha256);

// The face landmarker: the lock every detection holds, the task's bytes (which the landmarker reads
// for its whole life), the library's entries, the library and its verified copy, and the landmarker
// made from them. The last reference closes the landmarker, unloads the library, closes the copy
// and frees the task's bytes, in that order.
class FaceLandmarker {
public:
    FaceLandmarker(PinnedBytes task_bytes, const FaceLandmarkerEntries& entries, void* module,
                   MpFaceLandmarker* instance, PinnedFile library) noexcept;
    ~FaceLandmarker();
    FaceLandmarker(const FaceLandmarker&) = delete;
    FaceLandmarker& operator=(const FaceLandmarker&) = delete;

    PoisonableMutex& detection_lock() noexcept { return lock_; }
    const FaceLandmarkerEntries& entries() const noexcept { return entries_; }
    MpFaceLandmarker* instance() const noexcept { return instance_; }

private:
    PoisonableMutex lock_;
    PinnedBytes task_bytes_;
    FaceLandmarkerEntries entries_;
    void* module_;
    MpFaceLandmarker* instance_;
    PinnedFile library_;
};

// The record MpFaceLandmarkerCreate is given for the task's bytes: every byte not set below is zero.
MpFaceLandmarkerOptions face_landmarker_options(std::span<const std::uint8_t> task_bytes) noexcept;

// Verifies the library (bound 70,000,000 bytes) and the task file (read whole into memory, bound
// 5,000,000 bytes), loads the library from its copy ("Pinned MediaPipe library could not load"),
// finds its seven entries ("Missing MediaPipe ABI:" and the first missing name) and creates the
// landmarker (the landmarker's status text, or "MediaPipe returned null task"). Every failure after
// the library's check releases what was acquired.
std::expected<std::shared_ptr<FaceLandmarker>, std::string> load_face_landmarker(std::string_view library_path,
                                                                                 std::string_view task_path,
                                                                                 std::string_view library_sha256,
                                                                                 std::string_view task_sha256);

}  // namespace corv
