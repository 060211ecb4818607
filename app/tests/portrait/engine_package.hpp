#pragma once
// A portrait package folder for the engine's tests: our CV provider, the stand-in runtime with the
// providers file, scripted subject and semantic models, the stand-in landmarker and a task file,
// with the seven pins computed from what was written. The engine's pool is process-wide: tests run
// it in forked children only.

#include "portrait/portrait_engine.hpp"

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "portrait/fake_runtime_fixture.hpp"
#include "support/fake_native_libraries.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace corv::test {

namespace fs = std::filesystem;

// Six equal-but-one logits per pixel: class 2 leads by 9, so every pixel is labelled 2 and confident.
inline constexpr char kFakeSemanticLabelTwo[] = "1 1 input_29 Identity 1 4 1 256 256 6 0 0 9 0 0 0";
inline constexpr char kFakeTaskBytes[] = "stand-in face landmarker task bundle\n";
inline constexpr char kEngineProvidersText[] = "stand-in providers file\n";

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct EnginePackage {
    ScratchTestFolder scratch{"corv-engine"};
    fs::path folder;
    PortraitRuntimeFiles files;
    PortraitEngineSetup setup;

    explicit EnginePackage(const std::string& name = "package") : folder(scratch.path() / name) {
        fs::create_directories(folder);
        files.cv_provider_path = place("mi02_cv_provider.dll", read_file(CORV_CV_PROVIDER_PATH));
        files.onnx_runtime_path = place("onnxruntime.dll", read_file(CORV_FAKE_RUNTIME_OK));
        place("onnxruntime_providers_shared.dll", kEngineProvidersText);
        files.subject_model_path = place("birefnet_lite_p12_512_fp32.onnx", kFakeSubjectModel);
        files.media_pipe_path = place("libmediapipe.dll", read_file(CORV_FAKE_LANDMARKER_OK));
        files.face_task_path = place("face_landmarker_exact_run40.task", kFakeTaskBytes);
        files.semantic_model_path = place("selfie_multiclass_exact_run40.onnx", kFakeSemanticLabelTwo);
        repin();
        setup.processors = 8;
    }
    EnginePackage(const EnginePackage&) = delete;
    EnginePackage& operator=(const EnginePackage&) = delete;

    std::string place(const std::string& name, const std::string& bytes) {
        const fs::path path = folder / name;
        write_file(path, bytes);
        return path.string();
    }

    // The pins of what the folder holds now.
    void repin() {
        const auto pin = [](const std::string& path) { return sha256_hex(read_file(path)); };
        setup.digests = {pin(files.cv_provider_path), pin(files.onnx_runtime_path), pin(files.subject_model_path),
                         pin(files.media_pipe_path),  pin(files.face_task_path),    pin(files.semantic_model_path),
                         pin((folder / "onnxruntime_providers_shared.dll").string())};
    }
};

// Clears the stand-in landmarker's script and counters (a forked child inherits its parent's) and
// scripts one face of 478 landmarks.
inline void reset_fake_landmarker() {
    std::memset(&corv_fake_landmarker_state, 0, sizeof corv_fake_landmarker_state);
    std::memset(&corv_fake_provider_state, 0, sizeof corv_fake_provider_state);
    corv_fake_landmarker_state.faces = 1;
    corv_fake_landmarker_state.landmarks = 478;
}

// A frame of its own for each seed.
inline std::vector<std::uint8_t> engine_frame(std::uint8_t seed) {
    std::vector<std::uint8_t> frame(kEngineFrameBytes);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i * 7 + seed * 31) & 0xFF);
    return frame;
}

// Verified copies this process holds open, and distinct ones mapped (loaded libraries).
inline int held_copies() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().find("memfd:corvenstead-pinned") != std::string::npos) ++count;
    }
    return count;
}

inline int mapped_copies() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> inodes;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("memfd:corvenstead-pinned") == std::string::npos) continue;
        // address perms offset device inode path: the inode tells the copies apart.
        std::istringstream fields(line);
        std::string address, perms, offset, device, inode;
        fields >> address >> perms >> offset >> device >> inode;
        inodes.insert(inode);
    }
    return static_cast<int>(inodes.size());
}

// Runs and loads what the engine asks of nothing: never cancelled.
inline const PortraitCancelQuery kNeverCancelled = [] { return false; };

}  // namespace corv::test
