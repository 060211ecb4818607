/*
 * Chooses between what PortraitPackageSettings supplies and the built-in source, for the pins and
 * for the package root, and maps a manifest's digests onto the engine's setup.
 */
#include "portrait/package_settings.hpp"

#include "portrait/package_folder.hpp"
#include "portrait/runtime_pool.hpp"

namespace corv {

std::expected<PortraitPins, std::string> package_settings_pins(const PortraitPackageSettings& settings) {
    if (settings.pins) return *settings.pins;
    return compiled_portrait_pins();
}

std::expected<std::filesystem::path, std::string> package_settings_root(const PortraitPackageSettings& settings,
                                                                        std::string_view identifier) {
    if (settings.package_root) return settings.package_root();
    return resolve_package_root(identifier);
}

PortraitEngineSetup engine_setup_of_manifest(const Pins& manifest) {
    PortraitEngineSetup setup;
    RuntimeDigests& d = setup.digests;
    // In the order of kRuntimeFilePins.
    std::string* const digests[] = {&d.cv_provider,  &d.onnx_runtime,   &d.subject_model,   &d.media_pipe,
                                    &d.face_task,    &d.semantic_model, &d.providers_shared};
    // Catches a missing or extra slot only; two swapped entries would compile and give digests to
    // the wrong files.
    static_assert(std::size(digests) == kRuntimeFilePins.size());
    for (const Pin& pin : manifest.files) {
        for (std::size_t i = 0; i < kRuntimeFilePins.size(); ++i) {
            // A runtime file the manifest does not list keeps the digest a new PortraitEngineSetup
            // starts with.
            if (pin.path == "MI02_Assets/" + std::string(kRuntimeFilePins[i].file_name)) *digests[i] = pin.sha256;
        }
    }
    return setup;
}

}  // namespace corv
