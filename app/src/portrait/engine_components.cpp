#include "portrait/engine_components.hpp"

#include "common/failure.hpp"
#include "common/sha256.hpp"

#include <algorithm>
#include <type_traits>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corv {
namespace {

// Opened from a verified copy, a library has no folder of its own: its own dependencies come from
// the system's libraries, as the package build checks.
void* load_verified_library(PinnedFile& copy) {
    if (!claim_loader_name(copy)) return nullptr;
    return ::dlopen(copy.loader_path().c_str(), RTLD_NOW | RTLD_LOCAL);
}

class DescriptorCloser {
public:
    explicit DescriptorCloser(int fd) noexcept : fd_(fd) {}
    ~DescriptorCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    DescriptorCloser(const DescriptorCloser&) = delete;
    DescriptorCloser& operator=(const DescriptorCloser&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The task file read whole into memory and checked as every package file is: the bytes the
// landmarker is given are the bytes that were hashed.
std::expected<std::vector<std::uint8_t>, std::string> read_pinned_bytes(std::string_view path,
                                                                        std::string_view pinned_sha256,
                                                                        std::uint64_t size_bound) {
    if (path.empty() || path.front() != '/') return fail("Native asset path must be absolute");
    const std::string owned_path(path);
    const DescriptorCloser source(::open(owned_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
    const auto size = static_cast<std::uint64_t>(info.st_size < 0 ? 0 : info.st_size);
    if (size == 0 || size > size_bound) return fail("Asset exceeds size bound");

    // One byte of room past the size shows a file that grew while it was read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
    std::uint64_t total = 0;
    for (;;) {
        if (total == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() + kPinnedReadBlock,
                                                                      static_cast<std::size_t>(size_bound) + 1));
        const std::size_t room = std::min<std::size_t>(bytes.size() - static_cast<std::size_t>(total), kPinnedReadBlock);
        const ssize_t got = ::read(source.get(), bytes.data() + total, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) break;
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > size_bound) return fail("Asset exceeds size bound");
    }
    if (total != size) return fail("Asset changed while verifying");
    bytes.resize(static_cast<std::size_t>(total));
    bytes.shrink_to_fit();
    if (sha256_hex(bytes) != pinned_sha256) return fail("Pinned asset SHA-256 mismatch");
    return bytes;
}

}  // namespace

long online_processor_count() noexcept {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 0 ? 0 : online;
}

RuntimeSettings read_runtime_settings(long processors) noexcept {
    RuntimeSettings settings;
    settings.intra_threads = processors <= 0 ? 4 : static_cast<std::int32_t>(std::clamp(processors / 2, 2L, 8L));
    settings.semantic_threads = std::min(settings.intra_threads, 4);
    settings.arena = true;
    settings.spinning = false;
    return settings;
}

RuntimeSettings read_runtime_settings() noexcept { return read_runtime_settings(online_processor_count()); }

CvProvider::CvProvider(const CvProviderEntries& entries, void* module, PinnedFile copy) noexcept
    : entries_(entries), module_(module), copy_(std::move(copy)) {}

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

FaceLandmarker::FaceLandmarker(std::vector<std::uint8_t> task_bytes, const FaceLandmarkerEntries& entries,
                               void* module, MpFaceLandmarker* instance, PinnedFile library) noexcept
    : task_bytes_(std::move(task_bytes)),
      entries_(entries),
      module_(module),
      instance_(instance),
      library_(std::move(library)) {}

FaceLandmarker::~FaceLandmarker() {
    char* error = nullptr;
    // The close's status changes nothing: the landmarker is gone either way.
    entries_.close(instance_, &error);
    if (error != nullptr) entries_.error_free(error);
    ::dlclose(module_);
    library_.close();
    std::vector<std::uint8_t>().swap(task_bytes_);
}

MpFaceLandmarkerOptions face_landmarker_options(const std::vector<std::uint8_t>& task_bytes) noexcept {
    MpFaceLandmarkerOptions options;
    std::memset(&options, 0, sizeof options);
    options.model_buffer = task_bytes.data();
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
    auto task = read_pinned_bytes(task_path, task_sha256, kFaceTaskBound);
    if (!task) return std::unexpected(task.error());
    void* module = load_verified_library(*library);
    if (module == nullptr) return fail("Pinned MediaPipe library could not load");

    FaceLandmarkerEntries entries;
    const char* missing = nullptr;
    // In the order the interface lists them: the first missing name is the one reported.
    const auto find = [module, &missing](auto& slot, const char* name) {
        if (missing != nullptr) return;
        void* address = ::dlsym(module, name);
        if (address == nullptr) {
            missing = name;
            return;
        }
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

    const MpFaceLandmarkerOptions options = face_landmarker_options(*task);
    MpFaceLandmarker* instance = nullptr;
    char* error = nullptr;
    const std::int32_t status = entries.create(&options, &instance, &error);
    if (auto checked = check_mediapipe_status(status, error, entries.error_free); !checked) {
        ::dlclose(module);
        return std::unexpected(checked.error());
    }
    if (instance == nullptr) {
        ::dlclose(module);
        return fail("MediaPipe returned null task");
    }
    return std::make_shared<FaceLandmarker>(std::move(*task), entries, module, instance, std::move(*library));
}

}  // namespace corv
