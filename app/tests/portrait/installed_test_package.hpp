#pragma once
// A portrait package installed under a package root of its own, as the installer leaves it: our CV
// provider, the real inference runtime from ./setup's cache with its providers file, the generated
// subject and semantic models under the package's file names, and stand-in texts where the face
// landmarker's files go (an Other portrait never loads them). The pins and the engine's digests
// are computed from what was written, and handed to the commands through the package settings.
// The real runtime stays loaded for the process once a run has loaded it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "portrait/package_pins.hpp"
#include "portrait/package_settings.hpp"
#include "portrait/real_inference_package.hpp"
#include "portrait/runtime_pool.hpp"

namespace corv::test {

struct InstalledTestPackage {
    std::filesystem::path root;
    PortraitPins pins;
    std::shared_ptr<PortraitEngineSetup> engine = std::make_shared<PortraitEngineSetup>();

    // The package is written to `root`/<current package id>/MI02_Assets.
    explicit InstalledTestPackage(std::filesystem::path package_root) : root(std::move(package_root)) {
        namespace fs = std::filesystem;
        const fs::path assets = root / std::string(kCurrentPackageId) / "MI02_Assets";
        fs::create_directories(assets);
        const auto read = [](const fs::path& path) {
            auto bytes = read_existing_file(path);
            if (!bytes) throw std::runtime_error("cannot read " + path.string());
            return std::move(*bytes);
        };
        pins.current = {1, std::string(kCurrentPackageId), true, {}};
        const auto place = [&](const std::string& name, const std::string& bytes) {
            std::ofstream(assets / name, std::ios::binary | std::ios::trunc) << bytes;
            pins.current.files.push_back({"MI02_Assets/" + name, bytes.size(), sha256_hex(bytes)});
            return sha256_hex(bytes);
        };
        RuntimeDigests& d = engine->digests;
        d.cv_provider = place("mi02_cv_provider.dll", read(CORV_CV_PROVIDER_PATH));
        d.onnx_runtime = place("onnxruntime.dll", read(test_package_file(kInferenceRuntimeFileName)));
        d.providers_shared = place("onnxruntime_providers_shared.dll", read(test_package_file(kProvidersSharedFileName)));
        d.subject_model = place("birefnet_lite_p12_512_fp32.onnx", read(test_package_file("subject_conv.onnx")));
        d.semantic_model = place("selfie_multiclass_exact_run40.onnx", read(test_package_file("semantic.onnx")));
        d.media_pipe = place("libmediapipe.dll", "no landmarker\n");
        d.face_task = place("face_landmarker_exact_run40.task", "no task\n");
        engine->processors = 4;
        auto earlier = load_earlier_manifest();
        if (!earlier) throw std::runtime_error(earlier.error());
        pins.earlier = std::move(*earlier);
    }

    // The settings a portrait state takes to run on this package.
    std::shared_ptr<const PortraitPackageSettings> settings() const {
        auto settings = std::make_shared<PortraitPackageSettings>();
        settings->pins = std::make_shared<const PortraitPins>(pins);
        settings->package_root = [root = root]() -> std::expected<std::filesystem::path, std::string> { return root; };
        settings->engine = engine;
        return settings;
    }
};

}  // namespace corv::test
