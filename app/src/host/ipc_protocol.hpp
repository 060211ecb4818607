#pragma once
// The page's command channel over HTTP-like requests: POST /ipc/<command> on the page's own origin.
// A JSON body carries an argument object; a body sent as application/octet-stream is the raw body
// of a raw-body command, whose parameters travel in x-... headers. The answer is 200 with the
// JSON reply (a binary reply as application/octet-stream), or 400 with the failure text as a JSON
// string (a failure value, such as the update commands' {code, message}, as its own JSON).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/asset_serving.hpp"
#include "shell/command_channel.hpp"

namespace corv {

inline constexpr std::string_view kIpcPathPrefix = "/ipc/";
inline constexpr std::string_view kRawBodyContentType = "application/octet-stream";
// Header by which the desktop bridge shows that a call comes from the main view's top document.
inline constexpr std::string_view kBridgeTokenHeader = "x-corvenstead-bridge";

// The command name of an IPC path, or nullopt when the path is not one.
std::optional<std::string> ipc_command_name(std::string_view path);

// Header names are lower-cased; the bridge token header is consumed here and not passed on.
CommandCall make_command_call(std::string name, std::string_view content_type, std::string body,
                              const std::vector<std::pair<std::string, std::string>>& headers);

// The reply's text becomes the body without a copy (a file's content may be 60 MB).
HttpAnswer ipc_answer(CommandAnswer answer);

// `text` as a JSON string literal (UTF-8 passes through; control characters are escaped; each
// invalid UTF-8 sequence becomes one U+FFFD).
std::string json_string_literal(std::string_view text);

}  // namespace corv
