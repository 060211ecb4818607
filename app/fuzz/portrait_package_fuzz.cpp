// The portrait package reader: any bytes as a package file either stage into a folder that holds
// exactly the pinned files, or are refused with the package or install sentence and leave no
// staging folder behind.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/sha256.hpp"
#include "fuzz_targets.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/package_staging.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "portrait_package";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

// The saved inputs' pins: each file holds "content of <path>"; the earlier package the first two.
const PortraitPins& fuzz_pins() {
    static const PortraitPins pins = [] {
        PortraitPins p;
        p.current = {1, std::string(kCurrentPackageId), true, {}};
        for (const char* path : {"MI02_Assets/onnxruntime.dll", "MI02_Assets/models/model1.onnx", "NOTICES/G259/notice2.txt"}) {
            const std::string body = std::string("content of ") + path;
            p.current.files.push_back({path, body.size(), sha256_hex(body)});
        }
        p.earlier = {1, std::string(kEarlierPackageId), true, {p.current.files[0], p.current.files[1]}};
        p.package_sha256 = std::string(64, '0');
        return p;
    }();
    return pins;
}

std::filesystem::path scratch_folder;

void remove_scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder, ignored);
}

// One scratch folder per process, removed when the process ends normally.
const std::filesystem::path& fuzz_folder() {
    if (scratch_folder.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corv-fuzz-package-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fuzz_fail(kName, "a scratch folder can be made");
        scratch_folder = pattern;
        std::atexit(remove_scratch_folder);
    }
    return scratch_folder;
}

bool no_staging_folder(const std::filesystem::path& root) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        if (entry.path().filename().string().starts_with("portrait-stage-")) return false;
    }
    return true;
}
}  // namespace

void portrait_package_target(Input input) {
    const std::filesystem::path file = fuzz_folder() / "package.kvmp";
    const std::filesystem::path root = fuzz_folder() / "PortraitPackages";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    {
        auto staged = stage_portrait_package(root, file, fuzz_pins());
        if (staged) {
            check(verify_package_folder(staged->folder(), staged->pins()).has_value(),
                  "a staged folder holds exactly its pinned files");
        } else {
            check(staged.error() == kPackageRefusedText || staged.error() == kPackageInstallFailedText,
                  "a refusal is the package or the install sentence");
        }
    }
    check(no_staging_folder(root), "no staging folder is left behind");
}

}  // namespace corv::fuzz
