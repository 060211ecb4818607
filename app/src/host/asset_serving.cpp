/*
 * Maps a request path to an embedded asset and builds the HTTP answer for it. The path is
 * percent-decoded into a key, the key goes through a short chain of look-ups, and the entry found
 * is decompressed whole before the answer is put together. The entry's own key, not the requested
 * path, then decides the content type and the policy header, so a fallback page is sent as the
 * page it is.
 */
#include "host/asset_serving.hpp"

#include <array>

#include "common/color_text.hpp"

namespace corv {

namespace {

HttpAnswer not_found() {
    return {404, "text/plain", {{"X-Content-Type-Options", "nosniff"}}, "Not found"};
}

}  // namespace

std::string_view content_type_for_key(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".md", "text/markdown"},
        {".pdf", "application/pdf"},
    }};
    // Case counts, so "/a.PNG" gets the generic type. The leading dot keeps ".js" from matching
    // ".mjs", which makes the order of the table irrelevant.
    for (const auto& [extension, type] : types) {
        if (key.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further; a plus sign stays a plus
// sign. After false, `out` holds just the part decoded so far.
bool percent_decode_path(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Both digits must lie inside the text: for "%4" the test is 2 >= 2, which refuses it
        // before in[i + 2] is read.
        if (i + 2 >= in.size()) return false;
        const int high = hex_digit_value(in[i + 1]);
        const int low = hex_digit_value(in[i + 2]);
        if (high < 0 || low < 0) return false;
        const char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '\0') return false;
        out.push_back(decoded);
        i += 2;
    }
    return true;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path) {
    std::string key;
    if (!percent_decode_path(path, key)) return nullptr;
    if (!key.starts_with('/')) key.insert(key.begin(), '/');
    if (const AssetEntry* entry = table.find(key)) return entry;
    if (const AssetEntry* entry = table.find(key + ".html")) return entry;
    // A path that matches nothing is answered with this entry and status 200; null is left for a
    // bad escape or a table without it.
    return table.find("index.html");
}

std::string policy_header_for(const AssetTable& table, std::span<const std::string> policy, std::string_view key) {
    std::string header;
    const auto page_hashes = table.page_hash_list(key);
    for (const std::string& directive : policy) {
        if (!header.empty()) header += "; ";
        header += directive;
        // The space in the prefix keeps "script-src-elem" and "script-src-attr" from taking the
        // hashes; the second test catches the directive without sources.
        if (directive.starts_with("script-src ") || directive == "script-src") {
            for (const std::string_view hash : table.script_hashes) (header += ' ') += hash;
            for (const std::string_view hash : page_hashes) (header += ' ') += hash;
        }
    }
    return header;
}

HttpAnswer serve_asset_request(const AssetTable& table, std::span<const std::string> policy, std::string_view path) {
    const AssetEntry* entry = resolve_asset(table, path);
    if (entry == nullptr) return not_found();
    auto body = decompress_asset(*entry);
    if (!body) return {500, "text/plain", {}, body.error()};
    HttpAnswer answer;
    answer.content_type = std::string(content_type_for_key(entry->key));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (std::string_view(entry->key).ends_with(".html")) {
        answer.headers.emplace_back("Content-Security-Policy", policy_header_for(table, policy, entry->key));
    }
    answer.body = std::move(*body);
    return answer;
}

}  // namespace corv
