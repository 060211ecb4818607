#pragma once
// The one decoder layer over the image libraries: a file whose format the caller has already
// identified is opened, its single frame sized, and its pixels handed out top to bottom as 8-bit
// straight (not premultiplied) RGBA rows, a strip at a time. Formats that allow it are decoded row
// by row; interlaced PNG and WebP are decoded once into a whole-frame buffer, which the caller
// bounds by checking the frame size before the first rows are read.
//
// The libraries report nothing on their own: warnings are swallowed, and every corruption the
// libraries notice becomes a failure.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corv {

enum class ImageFormat : std::uint8_t { png, jpeg, webp };

std::string_view image_format_name(ImageFormat format);  // "png", "jpeg", "webp"

// Steps of opening a decoder, so that the caller can report each with its own sentence.
enum class DecoderFault : std::uint8_t {
    unreadable,     // the container cannot be opened or its header is broken
    multi_frame,    // more or fewer than one frame
    pixel_format,   // the frame's pixel encoding cannot be converted to RGBA
    pixels,         // the pixel data is incomplete or corrupt
};

// Asked by a decoder whose start reads the whole file before the first rows; true stops it.
using DecoderWatch = std::function<bool()>;

class ImageFrameDecoder {
public:
    virtual ~ImageFrameDecoder() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // A progressive or multi-scan JPEG reads every scan when it starts, and a file may repeat its
    // scans far beyond what its frame size bounds: the watch is asked before each further scan is
    // read, and one that answers true (or throws) stops the start with DecoderFault::pixels. The
    // other formats do work bounded by the frame size and never ask it.
    virtual void watch(DecoderWatch watch) { static_cast<void>(watch); }
    // Prepares the conversion to RGBA; call once, after checking the frame size, before reading.
    virtual std::expected<void, DecoderFault> start() = 0;
    // Writes the next `rows` rows (stride 4 * width, packed) to out, which holds at least
    // rows * 4 * width bytes.
    virtual std::expected<void, DecoderFault> read_rows(std::uint8_t* out, std::uint32_t rows) = 0;
};

// The bytes must stay alive and unchanged while the decoder lives.
std::expected<std::unique_ptr<ImageFrameDecoder>, DecoderFault> open_image_frame_decoder(
    std::span<const std::uint8_t> bytes, ImageFormat format);

}  // namespace corv
