#pragma once
// The approved update channel: the manifest address, the installer base, the two approved hosts
// and the trust key, and the three checks over them. The product's channel is fixed when the
// program is built (update_channel_of_build); tests build their own value. The checks keep no
// state and compare bytes: nothing is case-folded, trimmed or normalised (only the key is trimmed,
// for its length test).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/https_client.hpp"

namespace corv {

inline constexpr std::string_view kUpdateManifestPath = "/generator/latest.json";
inline constexpr std::string_view kUpdateInstallerPath = "/generator/";
inline constexpr std::size_t kMaxInstallerUrlLength = 512;
inline constexpr std::size_t kMinTrustKeyLength = 101;

struct UpdateChannel {
    std::string manifest_endpoint;  // "https://" + update host + "/generator/latest.json"
    std::string installer_base;     // "https://" + update host + "/generator/"
    std::string update_host;        // serves the manifest and the installers
    std::string release_host;       // accepted as an endpoint host, used by neither address
    std::string public_key_text;    // the trust key text as stored (144 characters and a line feed)
    std::vector<std::string> installer_suffixes;  // lower case, e.g. ".bin"
    std::string platform_key;       // the manifest's platform entry of this build
    std::chrono::milliseconds manifest_timeout{6'000};
    // The installer's download ends when nothing arrives for this long; there is no limit on the
    // whole download, so a slow link finishes it and the page's Cancel stops it.
    std::chrono::seconds download_stall_timeout{60};
    NetConfig net;  // the program's is the default; tests reach their loopback server through it
};

// The installer suffixes of the program on this system: the installer is the program file itself.
std::vector<std::string> native_installer_suffixes();
// "linux-x86_64", or "linux-aarch64" on 64-bit ARM.
std::string_view native_platform_key();

// The channel whose hosts and key are the build's settings (empty when the release process did not
// set them: such a channel is not configured).
UpdateChannel update_channel_of_build();
// A channel on `update_host` with the build's suffixes and platform key.
UpdateChannel make_update_channel(std::string update_host, std::string release_host, std::string public_key_text);

// Whether an address text is an acceptable update address: https in canonical form on one of the
// channel's two hosts, with no port, user, query, fragment, escape or dot segment. Returns the path
// of the accepted address.
std::optional<std::string> validate_update_endpoint(const UpdateChannel& channel, std::string_view text);

// Whether the channel counts as approved and configured (checked on every call).
bool update_channel_configured(const UpdateChannel& channel);

// Whether a download address lies inside the approved channel's installer folder.
bool is_approved_installer_url(const UpdateChannel& channel, std::string_view url);

}  // namespace corv
