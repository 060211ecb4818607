/*
 * Translates between the page's requests and the command layer's call and answer values.
 * ipc_command_name takes the command out of the path, make_command_call builds the call from
 * headers and body, and ipc_answer turns the result into status, type and body, quoting plain
 * failure text with json_string_literal. The functions keep no state between calls.
 */
#include "host/ipc_protocol.hpp"

#include <cstdio>

#include "common/color_text.hpp"
#include "common/utf8_text.hpp"

namespace corv {

std::optional<std::string> ipc_command_name(std::string_view path) {
    if (!path.starts_with(kIpcPathPrefix)) return std::nullopt;
    std::string name;
    if (!percent_decode_path(path.substr(kIpcPathPrefix.size()), name)) return std::nullopt;
    // Checked after decoding, so a percent-encoded slash is refused just like a plain one.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    return name;
}

CommandCall make_command_call(std::string name, std::string_view content_type, std::string body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
    CommandCall call;
    call.name = std::move(name);
    // Parameters such as "; charset" do not change the kind of body.
    const std::string_view media = content_type.substr(0, content_type.find(';'));
    // Blanks are dropped and case is folded, so "Application/Octet-Stream ; a=b" still counts as a
    // raw body.
    std::string kept_media;
    for (const char c : media) {
        if (c != ' ' && c != '\t') kept_media.push_back(c);
    }
    const std::string lowered_media = ascii_lower(kept_media);
    call.raw_body = lowered_media == kRawBodyContentType;
    call.body = std::move(body);
    // A command sent without arguments gets an empty object to parse. An empty raw body stays
    // empty, because zero bytes are valid content.
    if (!call.raw_body && call.body.empty()) call.body = "{}";
    for (const auto& [header_name, value] : headers) {
        std::string lowered = ascii_lower(header_name);
        if (lowered == kBridgeTokenHeader) continue;
        call.headers.emplace_back(std::move(lowered), value);
    }
    return call;
}

std::string json_string_literal(std::string_view text) {
    // Every reply is valid JSON, whatever bytes a failure text picked up on its way.
    const std::string valid = utf8_lossy(text);
    std::string out = "\"";
    for (const char c : valid) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test
        // below 0x20; as unsigned it is 195 and is copied through.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
                    out += buffer;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

HttpAnswer ipc_answer(CommandAnswer answer) {
    HttpAnswer http;
    http.content_type = "application/json";
    http.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    if (answer.ok && answer.binary) {
        http.status = 200;
        http.content_type = std::string(kRawBodyContentType);
        http.body = std::move(answer.text);
    } else if (answer.ok) {
        http.status = 200;
        http.body = std::move(answer.text);
    } else if (answer.failure_value) {
        http.status = 400;
        // A failure value is JSON already; quoting it would turn the object into a string.
        http.body = std::move(answer.text);
    } else {
        http.status = 400;
        http.body = json_string_literal(answer.text);
    }
    return http;
}

}  // namespace corv
