#pragma once
// How the program describes itself to the desktop host: identity, the one main window, the content
// security policy, the updater settings, the embedded interface files and the access table of the
// host's own operations. Everything here is fixed in the build.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_table.hpp"

namespace corv {

inline constexpr std::string_view kProductName = "Corvenstead Studio Zovudavodi Vazarive Virazazir";
inline constexpr std::string_view kMainProgramName = "corvenstead70u";
inline constexpr std::string_view kVersionText = "1.0.17";
inline constexpr std::string_view kIdentifier = "com.corvensteadstudio.zereraruredevirizuv";
inline constexpr std::string_view kMainWindowLabel = "main";
// The owner text of every project session: the label of the one web view that can call commands.
inline constexpr std::string_view project_owner_text() { return kMainWindowLabel; }
inline constexpr std::string_view kMainPage = "START.html";

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH" with no pre-release or build part, no leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// A window entry of the configuration. Sizes and positions are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 0, height = 0;
    std::optional<double> min_width, min_height;
    std::optional<double> x, y;
    bool center = false;
    bool create = true;
    bool devtools = false;
};

struct UpdaterConfig {
    // The update manifest endpoint and the signature key belong to the updates work; until that
    // lands they are empty, and the update commands report the channel as unconfigured.
    std::vector<std::string> endpoints;
    std::string public_key;
    bool signed_version_required = true;
    bool allow_downgrades = false;
    std::string installer_mode = "passive";
};

// One grant of host operations to pages of a window.
struct AccessGrant {
    std::string window_pattern;  // glob over window labels
    bool local_origin_only = true;
    std::vector<std::string> operations;
};

struct CommandAccessTable {
    std::vector<AccessGrant> allowed;
    std::vector<AccessGrant> denied;
};

struct AppContext {
    std::string product_name;
    std::string main_program_name;
    std::string version_text;
    SemanticVersion version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::vector<std::string> security_policy;  // the configured directives, in order
    UpdaterConfig updater;
    const AssetTable* assets = nullptr;
    CommandAccessTable access;
};

// The ten directives of the configured policy, in order. The page's own meta policy is the same
// list with "default-src 'none'" first.
std::vector<std::string> configured_security_policy();

// The two host operations the page may use: subscribing to a host event and ending a subscription.
inline constexpr std::string_view kHostListen = "event:listen";
inline constexpr std::string_view kHostUnlisten = "event:unlisten";

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets);

// Whether the access table lets a page of window `window_label` call host operation `operation`.
bool host_operation_allowed(const CommandAccessTable& table, std::string_view window_label, bool local_origin,
                            std::string_view operation);

// Glob match over labels: '*' any run, '?' any one character.
bool label_glob_matches(std::string_view pattern, std::string_view label);

}  // namespace corv
