/*
 * Checks that the package's files are on disk and lists six of their paths in the fixed order that
 * portrait_runtime_files later reads by index. The file names appear both in the check lists and
 * in pinned_runtime_paths, so a renamed file has to change in both.
 */
#include "portrait/runtime_prerequisites.hpp"

#include "common/failure.hpp"

#include <sys/stat.h>

namespace corv {
namespace {

constexpr std::string_view kCoreFiles[] = {"mi02_cv_provider.dll", "onnxruntime.dll", "onnxruntime_providers_shared.dll",
                                           "birefnet_lite_p12_512_fp32.onnx"};
constexpr std::string_view kFaceFiles[] = {"libmediapipe.dll", "face_landmarker_exact_run40.task",
                                           "selfie_multiclass_exact_run40.onnx"};

bool present(const std::filesystem::path& path) {
    struct stat info {};
    // lstat describes a link itself rather than its target, so a link to a complete file still
    // counts as missing.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace

std::expected<void, std::string> check_portrait_resource_files(const std::filesystem::path& assets, bool people) {
    for (const std::string_view name : kCoreFiles) {
        if (!present(assets / name)) return fail(kPortraitResourcesMissingText);
    }
    // Without people the face files are not looked at, so their absence does not stop such a run.
    if (!people) return {};
    for (const std::string_view name : kFaceFiles) {
        if (!present(assets / name)) return fail(kPortraitResourcesMissingText);
    }
    return {};
}

std::expected<void, std::string> check_visual_cpp_runtime() { return {}; }

PinnedRuntimeFiles pinned_runtime_paths(const std::filesystem::path& assets) {
    return {assets / "mi02_cv_provider.dll",
            assets / "onnxruntime.dll",
            assets / "birefnet_lite_p12_512_fp32.onnx",
            assets / "libmediapipe.dll",
            assets / "face_landmarker_exact_run40.task",
            assets / "selfie_multiclass_exact_run40.onnx"};
}

std::string map_runtime_load_error(std::string_view failure) {
    // The whole text must match: a failure with anything added passes through unchanged.
    if (failure == "Cannot load pinned native runtime" || failure == "Pinned native CV provider load refused" ||
        failure == "Pinned MediaPipe library could not load") {
        return std::string(kPortraitRuntimeLoadText);
    }
    return std::string(failure);
}

}  // namespace corv
