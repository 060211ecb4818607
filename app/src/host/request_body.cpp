#include "host/request_body.hpp"

#include <array>

namespace corv {

std::optional<std::string> read_request_body(GInputStream* stream, std::size_t limit) {
    std::string body;
    if (stream == nullptr) return body;
    std::array<char, 65536> chunk{};
    for (;;) {
        // A body that passes the limit is refused without reading what follows: the stream may
        // hold hundreds of megabytes the page sent.
        const std::size_t left = limit - body.size();
        const std::size_t wanted = left < chunk.size() ? left + 1 : chunk.size();
        gsize got = 0;
        if (!g_input_stream_read_all(stream, chunk.data(), wanted, &got, nullptr, nullptr)) return std::nullopt;
        body.append(chunk.data(), got);
        if (body.size() > limit) return std::nullopt;
        if (got < wanted) return body;
    }
}

}  // namespace corv
