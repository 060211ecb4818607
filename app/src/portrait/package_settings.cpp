#include "portrait/package_settings.hpp"

#include "portrait/package_folder.hpp"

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

}  // namespace corv
