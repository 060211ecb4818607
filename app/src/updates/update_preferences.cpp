/*
 * Resolves where the update preference lives, reads and writes it as a tiny JSON text, and builds
 * the version and history replies as JSON strings. Load and store both take the caller's mutex
 * first and hold it across all file work, so they exclude each other only when given the same
 * mutex. Load accepts the object or array shape, while store writes the object shape, which load
 * can read back. A missing file yields the default, but one that exists and can't be read or
 * parsed is an error, so a damaged preference is not mistaken for an unset one.
 */
#include "updates/update_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "common/file_access.hpp"
#include "common/file_save.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/unicode_white_space.hpp"
#include "updates/update_signature.hpp"

namespace corv {
namespace {

constexpr std::string_view kFallbackNotes =
    "No release notes were bundled with this build. See the official update history after an approved release.";

// Maps a parsed value to the setting without converting types: [false] and
// {"checkOnStartup":false} both give false, while [], [true,true] and {"checkOnStartup":1} give
// nothing.
std::optional<UpdateSettings> settings_of_value(const nlohmann::json& value) {
    if (value.is_array()) {
        if (value.size() != 1 || !value[0].is_boolean()) return std::nullopt;
        return UpdateSettings{value[0].get<bool>()};
    }
    // Exactly one member here, plus the lookup below, rules out unknown extra keys.
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    const auto it = value.find("checkOnStartup");
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    return UpdateSettings{it->get<bool>()};
}

// The argument is a record like any other: its refusals are the shared reader's, naming `Settings`.
const RecordDecl<UpdateSettings, 1> kSettingsRecord{
    "Settings", {field<&UpdateSettings::check_on_startup, read_bool>("checkOnStartup")}};

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_app_data_folder(std::string_view identifier) {
    // An unset, empty or relative value is passed over rather than refused: with
    // XDG_CONFIG_HOME=conf and HOME=/home/u the folder is /home/u/.config/<identifier>.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return std::filesystem::path(config) / identifier;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".config" / identifier;
    }
    return std::unexpected(std::string("Cannot resolve the roaming data folder"));
}

std::expected<std::filesystem::path, std::string> update_settings_path(std::string_view identifier) {
    auto folder = roaming_app_data_folder(identifier);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return *folder / kUpdateSettingsFolder / kUpdateSettingsFile;
}

std::string write_update_settings_json(const UpdateSettings& settings) {
    // The key is spelled out here, in settings_of_value, in kSettingsRecord and in the repeat
    // check; all four must change together, or a stored file stops loading.
    return settings.check_on_startup ? R"({"checkOnStartup":true})" : R"({"checkOnStartup":false})";
}

std::optional<UpdateSettings> read_update_settings_text(std::string_view text) {
    auto value = read_json(text);
    if (!value) return std::nullopt;
    // A repeated key collapses in the parsed value, so the text itself is asked.
    const auto repeats = scan_repeated_members(text);
    // {"checkOnStartup":true,"checkOnStartup":false} parses to an object of size one, so the size
    // check in settings_of_value would let it through.
    if (value->is_object() && RepeatCursor(repeats.get()).repeats("checkOnStartup")) return std::nullopt;
    return settings_of_value(*value);
}

// Unlike the file reader, this returns the reason for a refusal. The cursor must describe the same
// text the value was parsed from, since the value alone no longer shows repeated keys.
std::expected<UpdateSettings, std::string> read_update_settings_argument(const nlohmann::json& value, RepeatCursor at) {
    return kSettingsRecord.read(value, at);
}

std::expected<UpdateSettings, UpdateFailure> load_update_settings(PoisonableMutex& settings_lock,
                                                                  std::string_view identifier) {
    auto guard = settings_lock.lock();
    if (!guard) return std::unexpected(settings_unavailable());
    // Only reads: a load that finds no memory for the path, the text or the sentence has changed
    // nothing, and must not leave every later load and store answering settings-unavailable.
    return release_on_throw(*guard, [&]() -> std::expected<UpdateSettings, UpdateFailure> {
        auto path = update_settings_path(identifier);
        if (!path) return std::unexpected(settings_unavailable());
        // O_NOFOLLOW makes the open fail when settings.json itself is a symbolic link. O_NONBLOCK
        // keeps a FIFO of that name from blocking the open while the lock is held; the
        // regular-file test below then refuses it.
        UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file) {
            // ENOENT also covers a missing folder, so a first run gets check_on_startup = true. An
            // empty file does open, and then fails as unreadable JSON.
            if (errno == ENOENT) return UpdateSettings{};
            return std::unexpected(settings_unavailable());
        }
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uintmax_t>(info.st_size) > kUpdateSettingsReadLimit) {
            return std::unexpected(settings_unavailable());
        }
        // The limit is passed again because the file may grow after fstat: 4096 bytes pass the
        // size test, 4097 do not.
        auto text = read_selected_file_bounded(std::move(file), kUpdateSettingsReadLimit);
        if (!text) return std::unexpected(settings_unavailable());
        auto settings = read_update_settings_text(*text);
        if (!settings) return std::unexpected(settings_unavailable());
        return *settings;
    });
}

std::expected<UpdateSettings, UpdateFailure> store_update_settings(PoisonableMutex& settings_lock,
                                                                   std::string_view identifier,
                                                                   const UpdateSettings& settings) {
    auto guard = settings_lock.lock();
    if (!guard) return std::unexpected(settings_unavailable());
    // The new file is staged beside the old one and renamed over it, and nothing in memory changes:
    // a store that finds no memory before the rename (nothing after it allocates) has left the stored
    // preference as it was, and must not leave every later load and store answering
    // settings-unavailable.
    return release_on_throw(*guard, [&]() -> std::expected<UpdateSettings, UpdateFailure> {
        auto path = update_settings_path(identifier);
        if (!path) return std::unexpected(settings_unavailable());
        std::error_code ec;
        // The first store may find no folder yet; one that already exists is not an error.
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return std::unexpected(settings_unavailable());
        const std::string text = write_update_settings_json(settings);
        auto staged =
            save_file_atomically(*path, std::span<const char>(text.data(), text.size()), kUpdateSettingsWriteLimit);
        if (!staged) return std::unexpected(settings_unavailable());
        if (!replace_destination_file(std::move(*staged), *path)) return std::unexpected(settings_unavailable());
        return settings;
    });
}

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this source.
const std::string_view kBuildReleaseNotes =
    "Version 1.0.17\n"
    "Fixes Cricut Design Space SVG import scaling for rhinestone templates, separated color files, split cutting "
    "mats and calibration cards. Preserves physical hole diameters, spacing and stone placement. Includes the "
    "v1.0.16 installer and Design Library fixes. This build runs natively on Linux.";

std::string update_version_json(std::string_view installed_version) {
    std::string out;
    append_json_string(out, installed_version);
    return out;
}

std::string update_history_json(std::string_view installed_version, std::string_view release_notes) {
    std::string out = "[{\"version\":";
    append_json_string(out, installed_version);
    out += ",\"notes\":";
    // Trimming only decides whether the notes are blank: "  \n" selects the fallback, while " Fix
    // \n" is written with its white space intact.
    append_json_string(out, trim_unicode_white_space(release_notes).empty() ? kFallbackNotes : release_notes);
    out += ",\"date\":\"Bundled release\"}]";
    return out;
}

}  // namespace corv
