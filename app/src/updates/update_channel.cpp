#include "updates/update_channel.hpp"

#include "updates/update_signature.hpp"

#ifndef CORVENSTEAD_UPDATE_HOST
#define CORVENSTEAD_UPDATE_HOST ""
#endif
#ifndef CORVENSTEAD_RELEASE_HOST
#define CORVENSTEAD_RELEASE_HOST ""
#endif
#ifndef CORVENSTEAD_UPDATER_PUBLIC_KEY
#define CORVENSTEAD_UPDATER_PUBLIC_KEY ""
#endif

namespace corv {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";

bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A byte the URL parser would percent-encode or rewrite in a path, besides the ones the rules
// refuse outright (escapes, backslashes, white space and controls).
bool path_byte_rewritten(char c) {
    switch (c) {
        case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
            return true;
        default:
            return static_cast<unsigned char>(c) >= 0x80;
    }
}

bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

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
    if (!key.empty() && key.back() != '\n') key += '\n';
    return make_update_channel(CORVENSTEAD_UPDATE_HOST, CORVENSTEAD_RELEASE_HOST, std::move(key));
}

std::optional<std::string> validate_update_endpoint(const UpdateChannel& channel, std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '%' || c == '\\' || b < 0x21 || b == 0x7f) return std::nullopt;
    }
    if (text.find("/../") != std::string_view::npos || text.find("/./") != std::string_view::npos) return std::nullopt;
    // Canonical https only: the scheme in lower case, then the host up to the path. Anything the
    // parser would rewrite (case, a default port, an empty query or fragment mark, user info) makes
    // the serialized form differ from the text, so it is refused here by its bytes.
    if (!text.starts_with(kHttpsPrefix)) return std::nullopt;
    const std::string_view rest = text.substr(kHttpsPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;  // the serialized form would add "/"
    const std::string_view host = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        if (!is_host_char(c)) return std::nullopt;  // port, user info, upper case
    }
    if (host != channel.update_host && host != channel.release_host) return std::nullopt;
    for (char c : path) {
        if (path_byte_rewritten(c)) return std::nullopt;  // query, fragment, bytes the parser encodes
    }
    if (path.find("//") != std::string_view::npos || path.find("..") != std::string_view::npos ||
        has_dot_segment(path)) {
        return std::nullopt;
    }
    return std::string(path);
}

bool update_channel_configured(const UpdateChannel& channel) {
    const auto manifest_path = validate_update_endpoint(channel, channel.manifest_endpoint);
    const auto installer_path = validate_update_endpoint(channel, channel.installer_base);
    if (!manifest_path || !installer_path) return false;
    if (channel.manifest_endpoint.find("staging") != std::string::npos) return false;
    if (manifest_path->size() < 12 || !manifest_path->ends_with("/latest.json")) return false;
    if (installer_path->empty() || installer_path->back() != '/') return false;
    // Both addresses were accepted, so each names a host right after the scheme.
    auto host_of = [](std::string_view url) {
        const std::string_view rest = url.substr(kHttpsPrefix.size());
        return rest.substr(0, rest.find('/'));
    };
    if (host_of(channel.manifest_endpoint) != host_of(channel.installer_base)) return false;
    return trim_unicode_space(channel.public_key_text).size() >= kMinTrustKeyLength;
}

bool is_approved_installer_url(const UpdateChannel& channel, std::string_view url) {
    if (!update_channel_configured(channel)) return false;
    const std::string_view base = channel.installer_base;
    if (url.size() <= base.size() || url.size() > kMaxInstallerUrlLength || !url.starts_with(base)) return false;
    const std::string_view tail = url.substr(base.size());
    for (char c : tail) {
        if (!is_tail_char(c)) return false;
    }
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
    for (const std::string& suffix : channel.installer_suffixes) {
        if (url.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace corv
