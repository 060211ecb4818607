/*
 * Builds the update channel and decides which addresses belong to it. update_channel_of_build
 * hands the build's settings to make_update_channel, which derives the manifest address and the
 * installer base from the update host. The checks build on one another: is_approved_installer_url
 * first asks update_channel_configured, which runs validate_update_endpoint on both addresses. A
 * rule tightened in the endpoint check therefore also decides whether any installer address is
 * accepted.
 */
#include "updates/update_channel.hpp"

#include "common/canonical_url.hpp"
#include "common/update_host.hpp"
#include "common/unicode_white_space.hpp"
#include "updates/update_signature.hpp"

#ifndef CORVENSTEAD_RELEASE_HOST
#define CORVENSTEAD_RELEASE_HOST ""
#endif
#ifndef CORVENSTEAD_UPDATER_PUBLIC_KEY
#define CORVENSTEAD_UPDATER_PUBLIC_KEY ""
#endif

namespace corv {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";

// The ranges are written out so that the answer does not depend on the locale. Characters such as
// '%', '?', '#' and ':' are left out.
bool is_tail_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

}  // namespace

std::vector<std::string> native_installer_suffixes() { return {".bin"}; }

std::string_view native_platform_key() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

UpdateChannel make_update_channel(std::string update_host, std::string release_host, std::string public_key_text) {
    UpdateChannel channel;
    // Both addresses must be built before update_host is moved into the channel below.
    channel.manifest_endpoint = std::string(kHttpsPrefix) + update_host + std::string(kUpdateManifestPath);
    channel.installer_base = std::string(kHttpsPrefix) + update_host + std::string(kUpdateInstallerPath);
    channel.update_host = std::move(update_host);
    channel.release_host = std::move(release_host);
    channel.public_key_text = std::move(public_key_text);
    channel.installer_suffixes = native_installer_suffixes();
    channel.platform_key = std::string(native_platform_key());
    return channel;
}

UpdateChannel update_channel_of_build() {
    std::string key = CORVENSTEAD_UPDATER_PUBLIC_KEY;
    // Gives a key the same stored form whether or not it was set with a final line feed; an empty
    // key stays empty.
    if (!key.empty() && key.back() != '\n') key += '\n';
    return make_update_channel(std::string(built_update_host()), CORVENSTEAD_RELEASE_HOST, std::move(key));
}

std::optional<std::string> validate_update_endpoint(const UpdateChannel& channel, std::string_view text) {
    for (char c : text) {
        // char may be signed, and a byte from 0x80 up would then be negative and count as a
        // control character. As unsigned it passes this loop and is left to the parser.
        const auto b = static_cast<unsigned char>(c);
        if (c == '%' || c == '\\' || b < 0x21 || b == 0x7f) return std::nullopt;
    }
    if (text.find("/../") != std::string_view::npos || text.find("/./") != std::string_view::npos) return std::nullopt;
    // Only a text already in canonical form parses: upper case, a default port, an empty query or
    // fragment mark and user info are refused rather than rewritten.
    const auto url = parse_canonical_url(text);
    if (!url || url->scheme != "https" || url->port) return std::nullopt;
    if (url->host != channel.update_host && url->host != channel.release_host) return std::nullopt;
    // An address that ends after its host would be written with "/" by the parser.
    if (url->path.empty()) return std::nullopt;
    // Stricter than a test for dot segments: ".." is refused anywhere in the path, even inside a
    // name such as "a..b".
    if (url->path.find("//") != std::string::npos || url->path.find("..") != std::string::npos) return std::nullopt;
    return url->path;
}

bool update_channel_configured(const UpdateChannel& channel) {
    const auto manifest_path = validate_update_endpoint(channel, channel.manifest_endpoint);
    const auto installer_path = validate_update_endpoint(channel, channel.installer_base);
    if (!manifest_path || !installer_path) return false;
    if (channel.manifest_endpoint.find("staging") != std::string::npos) return false;
    // 12 is the length of "/latest.json".
    if (manifest_path->size() < 12 || !manifest_path->ends_with("/latest.json")) return false;
    // The closing slash makes the prefix test in is_approved_installer_url end at a folder
    // boundary. Without it, a base ending in "/generator" would also match "/generator-old/".
    if (installer_path->empty() || installer_path->back() != '/') return false;
    // Each address may lie on either accepted host, so their agreement needs its own test. Both
    // results hold a value here, because the same texts were parsed by the endpoint checks above.
    if (parse_canonical_url(channel.manifest_endpoint)->host != parse_canonical_url(channel.installer_base)->host) {
        return false;
    }
    // Trimming keeps white space from counting: 100 characters and a line feed make 101, but only
    // 100 remain and the key is refused.
    return trim_unicode_white_space(channel.public_key_text).size() >= kMinTrustKeyLength;
}

bool is_approved_installer_url(const UpdateChannel& channel, std::string_view url) {
    if (!update_channel_configured(channel)) return false;
    const std::string_view base = channel.installer_base;
    // The address must go on past the base, so the folder itself is refused. A length of exactly
    // 512 is accepted.
    if (url.size() <= base.size() || url.size() > kMaxInstallerUrlLength || !url.starts_with(base)) return false;
    const std::string_view tail = url.substr(base.size());
    for (char c : tail) {
        if (!is_tail_char(c)) return false;
    }
    // Walks the segments between slashes. For "v2/app.bin" slash is 2 and the segment "v2"; start
    // becomes 3, no slash follows, and "app.bin" is the last one. A leading, doubled or closing
    // slash gives an empty segment and is refused.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = tail.find('/', start);
        const std::string_view segment =
            tail.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (tail.size() < 4) return false;
    // One matching suffix is enough, compared with case: "app.BIN" does not end with ".bin". A
    // channel with no suffixes approves nothing.
    for (const std::string& suffix : channel.installer_suffixes) {
        if (url.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace corv
