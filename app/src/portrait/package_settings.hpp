#pragma once
// Where the package commands take their pins, their package root and the download from. The
// program's value is the compiled-in pins, the root in the application's data folder and the
// build's update host; only tests (and the browser test host) hand their own, through the portrait
// jobs state. Nothing here is read from the environment, a file or an argument.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/https_client.hpp"
#include "portrait/package_pins.hpp"

namespace corv {

struct PortraitEngineSetup;

struct PortraitPackageSettings {
    std::shared_ptr<const PortraitPins> pins;  // null: the compiled-in pins
    // Null: `PortraitPackages` of the application's data folder.
    std::function<std::expected<std::filesystem::path, std::string>()> package_root;
    // "https://host" (or "http://127.0.0.1:port" with loopback_http); empty: "https://" and the
    // build's update host, or no download at all when the build has none.
    std::string download_origin;
    HttpsScheme download_scheme = HttpsScheme::https;
    NetConfig net;
    // Null: the engine's compiled-in digests of the runtime files and the system's processor count.
    std::shared_ptr<const PortraitEngineSetup> engine;
};

// The pins in force: the settings' own or the compiled-in ones ("Resource configuration
// unavailable" when those cannot be read).
std::expected<PortraitPins, std::string> package_settings_pins(const PortraitPackageSettings& settings);

// The package root in force ("Resource location unavailable" when it cannot be determined).
std::expected<std::filesystem::path, std::string> package_settings_root(const PortraitPackageSettings& settings,
                                                                        std::string_view identifier);

// The engine's setup for a manifest of a test's own: each runtime file the manifest lists under its
// file name in MI02_Assets/ takes the manifest's digest instead of the compiled-in one.
PortraitEngineSetup engine_setup_of_manifest(const Pins& manifest);

}  // namespace corv
