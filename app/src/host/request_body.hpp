#pragma once
// The body of a request the page sent to the host, read from the stream WebKit hands over.

#include <gio/gio.h>

#include <cstddef>
#include <optional>
#include <string>

namespace corv {

// The whole body (empty for no stream); nothing when it cannot be read or holds more than `limit`
// bytes, which is known after reading one byte past the limit and no further.
std::optional<std::string> read_request_body(GInputStream* stream, std::size_t limit);

}  // namespace corv
