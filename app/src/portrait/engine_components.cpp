/*
 * Loads the CV provider and the face landmarker from files checked against their digests, and ties
 * each to an object whose destructor undoes the load. Both loaders verify first, then open the
 * library, look up its entries and build the owning object in their last statement. Until that
 * object exists the module is a bare handle, so each failure path after the load unloads it
 * itself. The thread counts for the engine's sessions are worked out here too.
 */
#include "portrait/engine_components.hpp"

#include "common/failure.hpp"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <type_traits>
#include <unistd.h>

namespace corv {
namespace {

// Opened from a verified copy, a library has no folder of its own: its own dependencies come from
// the system's libraries, as the package build checks.
void* load_verified_library(PinnedFile& copy) {
    // A refused claim and a failed dlopen both come back as null, so callers report them with one
    // message.
    if (!claim_loader_name(copy)) return nullptr;
    // RTLD_NOW makes an unresolved function fail the load here and not in a later call; RTLD_LOCAL
    // keeps the library's symbols from satisfying libraries loaded after it.
    return ::dlopen(copy.loader_path().c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

long online_processor_count() noexcept {
    // sysconf gives -1 on failure, which becomes the 0 that read_runtime_settings treats as
    // unknown.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 0 ? 0 : online;
}

RuntimeSettings read_runtime_settings(long processors) noexcept {
    RuntimeSettings settings;
    // One processor gives 1 / 2 = 0, raised to 2; 12 give 6; 64 give 32, cut to 8.
    settings.intra_threads = processors <= 0 ? 4 : static_cast<std::int32_t>(std::clamp(processors / 2, 2L, 8L));
    // Differs from intra_threads only above 4: with 12 processors the two are 6 and 4.
    settings.semantic_threads = std::min(settings.intra_threads, 4);
    settings.arena = true;
    settings.spinning = false;
    return settings;
}

RuntimeSettings read_runtime_settings() noexcept { return read_runtime_settings(online_processor_count()); }

// Takes over the caller's dlopen handle: the destructor closes it, so the caller must not.
CvProvider::CvProvider(const CvProviderEntries& entries, void* module, PinnedFile copy) noexcept
    : entries_(entries), module_(module), copy_(std::move(copy)) {}

// The entries are addresses inside the module, so a copy of them must not be called once the last
// reference is gone.
CvProvider::~CvProvider() {
    ::dlclose(module_);
    copy_.close();
}

std::expected<std::shared_ptr<const CvProvider>, std::string> load_cv_provider(std::string_view path,
                                                                               std::string_view sha256) {
    auto copy = verify_pinned_file(path, sha256, kCvProviderBound);
    if (!copy) return std::unexpected(copy.error());
    void* module = load_verified_library(*copy);
    if (module == nullptr) return fail("Pinned native CV provider load refused");
    auto entries = resolve_cv_provider_entries([module](const char* name) { return ::dlsym(module, name); });
    if (!entries) {
        ::dlclose(module);
        return std::unexpected(entries.error());
    }
    return std::make_shared<const CvProvider>(*entries, module, std::move(*copy));
}

FaceLandmarker::FaceLandmarker(PinnedBytes task_bytes, const FaceLandmarkerEntries& entries,
                               void* module, MpFaceLandmarker* instance, PinnedFile library) noexcept
    : task_bytes_(std::move(task_bytes)),
      entries_(entries),
      module_(module),
      instance_(instance),
      library_(std::move(library)) {}

// The close and error_free calls run code inside the library, so both must come before dlclose.
FaceLandmarker::~FaceLandmarker() {
    char* error = nullptr;
    // The close's status changes nothing: the landmarker is gone either way.
    entries_.close(instance_, &error);
    if (error != nullptr) entries_.error_free(error);
    ::dlclose(module_);
    library_.close();
    task_bytes_ = PinnedBytes();
}

MpFaceLandmarkerOptions face_landmarker_options(std::span<const std::uint8_t> task_bytes) noexcept {
    MpFaceLandmarkerOptions options;
    // Clears padding and the fields not named below as well, so the library never reads leftover
    // stack bytes.
    std::memset(&options, 0, sizeof options);
    // Stores the address alone: the bytes must stay in place for as long as a landmarker made from
    // this record lives.
    options.model_buffer = task_bytes.data();
    // The loader bounds the task file at 5,000,000 bytes, so the narrowing to 32 bits loses
    // nothing.
    options.model_buffer_length = static_cast<std::uint32_t>(task_bytes.size());
    options.model_path = nullptr;
    options.base_options[0] = -1;
    options.base_options[1] = 0;
    options.base_options[2] = 0;
    options.base_options[3] = 3;
    options.running_mode = MP_RUNNING_MODE_IMAGE;
    options.num_faces = 2;
    options.min_face_detection_confidence = 0.5F;
    options.min_face_presence_confidence = 0.5F;
    options.min_tracking_confidence = 0.5F;
    options.output_face_blendshapes = 0;
    options.output_facial_transformation_matrices = 0;
    options.result_callback = nullptr;
    return options;
}

std::expected<std::shared_ptr<FaceLandmarker>, std::string> load_face_landmarker(std::string_view library_path,
                                                                                 std::string_view task_path,
                                                                                 std::string_view library_sha256,
                                                                                 std::string_view task_sha256) {
    auto library = verify_pinned_file(library_path, library_sha256, kMediaPipeLibraryBound);
    if (!library) return std::unexpected(library.error());
    // Both files are verified before any library code runs, so a bad task file is refused without
    // a dlopen.
    auto task = verify_pinned_bytes(task_path, task_sha256, kFaceTaskBound);
    if (!task) return std::unexpected(task.error());
    void* module = load_verified_library(*library);
    if (module == nullptr) return fail("Pinned MediaPipe library could not load");

    FaceLandmarkerEntries entries;
    const char* missing = nullptr;
    // In the order the interface lists them: the first missing name is the one reported.
    const auto find = [module, &missing](auto& slot, const char* name) {
        // After the first miss the remaining lookups do nothing. If the detect and close entries
        // are both absent, the message names MpFaceLandmarkerDetectImage.
        if (missing != nullptr) return;
        void* address = ::dlsym(module, name);
        if (address == nullptr) {
            missing = name;
            return;
        }
        // The cast takes its type from the slot, so each entry gets its own function pointer type.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    find(entries.create, "MpFaceLandmarkerCreate");
    find(entries.detect_image, "MpFaceLandmarkerDetectImage");
    find(entries.close, "MpFaceLandmarkerClose");
    find(entries.close_result, "MpFaceLandmarkerCloseResult");
    find(entries.image_create, "MpImageCreateFromUint8Data");
    find(entries.image_free, "MpImageFree");
    find(entries.error_free, "MpErrorFree");
    if (missing != nullptr) {
        ::dlclose(module);
        return std::unexpected(std::string("Missing MediaPipe ABI:") + missing);
    }

    const MpFaceLandmarkerOptions options = face_landmarker_options(task->bytes());
    MpFaceLandmarker* instance = nullptr;
    char* error = nullptr;
    const std::int32_t status = entries.create(&options, &instance, &error);
    // Checked before dlclose, because error_free is code inside the library.
    if (auto checked = check_mediapipe_status(status, error, entries.error_free); !checked) {
        ::dlclose(module);
        return std::unexpected(checked.error());
    }
    // A success status does not prove that an instance was made; without this test a null one
    // would reach detection.
    if (instance == nullptr) {
        ::dlclose(module);
        return fail("MediaPipe returned null task");
    }
    // The landmarker already holds the address of the task's bytes, so moving them into the object
    // must not relocate the buffer.
    return std::make_shared<FaceLandmarker>(std::move(*task), entries, module, instance, std::move(*library));
}

}  // namespace corv
