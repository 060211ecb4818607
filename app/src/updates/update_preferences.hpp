#pragma once
// The update preference (check for updates at start-up) in `PrivateUpdater41/settings.json` under
// the roaming data folder, the installed version as the page is told it, and the release notes
// bundled with the build.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/poisonable_mutex.hpp"
#include "common/typed_reader.hpp"
#include "updates/update_failure.hpp"

namespace corv {

inline constexpr std::string_view kUpdateSettingsFolder = "PrivateUpdater41";
inline constexpr std::string_view kUpdateSettingsFile = "settings.json";
inline constexpr std::uintmax_t kUpdateSettingsReadLimit = 4'096;
inline constexpr std::uint64_t kUpdateSettingsWriteLimit = 60'000'000;

struct UpdateSettings {
    bool check_on_startup = true;
};

// `$XDG_CONFIG_HOME` (absolute), else `$HOME/.config`, joined with the identifier; resolved anew
// on every call. Fails when neither variable gives a folder.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder(std::string_view identifier);
std::expected<std::filesystem::path, std::string> update_settings_path(std::string_view identifier);

// {"checkOnStartup":true} or {"checkOnStartup":false}.
std::string write_update_settings_json(const UpdateSettings& settings);
// The file's reading rules: an object whose only key is "checkOnStartup" with a boolean value, or
// an array of exactly one boolean, with white space around; nothing else.
std::optional<UpdateSettings> read_update_settings_text(std::string_view text);
// The command argument: the same shape, read as the one-field record `Settings`, so a refusal is
// the record reader's reason ("missing field `checkOnStartup`", "invalid type: integer `5`,
// expected struct Settings", a repeated key "duplicate field `checkOnStartup`").
std::expected<UpdateSettings, std::string> read_update_settings_argument(const nlohmann::json& value, RepeatCursor at);

// The stored preference; the default when no file exists (nothing is written then).
std::expected<UpdateSettings, UpdateFailure> load_update_settings(PoisonableMutex& settings_lock,
                                                                  std::string_view identifier);
// Stores the preference atomically; the old file stays as it was on failure.
std::expected<UpdateSettings, UpdateFailure> store_update_settings(PoisonableMutex& settings_lock,
                                                                   std::string_view identifier,
                                                                   const UpdateSettings& settings);

// The notes of the release this build belongs to.
extern const std::string_view kBuildReleaseNotes;
// `update_version41`'s reply: the version as a JSON text.
std::string update_version_json(std::string_view installed_version);
// `update_history41`'s reply: one entry {version, notes, date "Bundled release"}.
std::string update_history_json(std::string_view installed_version, std::string_view release_notes = kBuildReleaseNotes);

}  // namespace corv
