/*
 * Turns the bytes of a PNG, JPEG or WebP file into a JSON image record: the unchanged original as
 * a data URL, default colour settings, and what was measured from the decoded pixels. An import
 * goes from cheap to costly: file size, signature, container structure, then decoding in strips,
 * and the record is built last; the first failure ends it with a sentence for the user. One
 * process-wide lock lets a single import run at a time, and the entry points differ in whether
 * they refuse or wait while it is held. The cancel flag is polled along the way, and decoding also
 * has a time limit.
 */
#include "artwork/image_source_import.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "artwork/image_decoder.hpp"
#include "common/base64.hpp"
#include "common/byte_order.hpp"
#include "common/sha256.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kImportBusy = "Another native image is being decoded; retry when it finishes";
constexpr const char* kFileSize = "Original artwork exceeds the supported saved-project size";
constexpr const char* kChooseFormat = "Choose PNG, JPEG or WebP artwork";
constexpr const char* kStaticArtwork = "Choose static artwork before native import";

// Record tags that other parts of the program and saved projects rely on.
constexpr const char* kDecoderTag = "windows-wic-v1";
constexpr std::uint32_t kPngCrcPollBytes = 65'536;

// Timed, so that a waiting import can wake at intervals and look at its cancel flag. As a
// function-local static it is constructed once, on first use, even when threads race for it.
std::timed_mutex& decode_lock() {
    // Imports of every caller (project import, re-validation, library, collection) share it.
    static std::timed_mutex lock;
    return lock;
}

// About the longest a waiting import takes to notice a cancel.
constexpr std::chrono::milliseconds kDecodeTurnPoll{20};

// Compares as many bytes as the tag has, without a bounds check: the caller must know that p has
// that many left.
bool tag_is(const std::uint8_t* p, std::string_view tag) { return std::equal(tag.begin(), tag.end(), p); }

// Goes by the leading bytes alone. The length test before the JPEG branch keeps b[0] to b[2]
// inside the file, and WebP needs 12 bytes because its second tag sits behind the RIFF length,
// which check_webp_container verifies later.
std::expected<ImageFormat, std::string> detect_format(std::span<const std::uint8_t> b) {
    static constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin())) return ImageFormat::png;
    if (b.size() < 3) return std::unexpected(kChooseFormat);
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
    if (b.size() >= 12 && tag_is(b.data(), "RIFF") && tag_is(b.data() + 8, "WEBP")) return ImageFormat::webp;
    return std::unexpected(kChooseFormat);
}

// The PNG CRC over type and data (zlib's CRC-32, as the ZIP entries take), polling the cancel flag
// every 64 KiB.
std::expected<std::uint32_t, std::string> png_chunk_crc(const std::uint8_t* p, std::size_t n, const CancelFlag& cancel) {
    uLong c = crc32_z(0L, Z_NULL, 0);
    // For n = 150,000 the pieces are 65,536, 65,536 and 18,928 bytes, with the flag polled before
    // the second and third; the caller has just polled it before the first.
    for (std::size_t at = 0; at < n; at += kPngCrcPollBytes) {
        if (at != 0) {
            auto ok = check_image_import_cancel(cancel);
            if (!ok) return std::unexpected(ok.error());
        }
        c = crc32_z(c, p + at, std::min<std::size_t>(kPngCrcPollBytes, n - at));
    }
    return static_cast<std::uint32_t>(c);
}

// The parameters are 64-bit so that the product of two 32-bit sides cannot wrap. Zero sides are
// refused too.
bool dimensions_within_limits(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && width <= kMaxImportSide && height >= 1 && height <= kMaxImportSide &&
           width * height <= kMaxImportPixels;
}

// Walks the chunks from the end of the signature, which detect_format has already matched. Each
// chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the 12 bytes beyond
// the data length.
std::expected<void, std::string> check_png_container(std::span<const std::uint8_t> b, const CancelFlag& cancel) {
    const std::size_t n = b.size();
    if (n < 9) return std::unexpected("Incomplete PNG; image data or end marker missing");
    std::size_t offset = 8;
    std::size_t chunks = 0;
    bool image_data = false;
    bool end_seen = false;
    while (true) {
        auto ok = check_image_import_cancel(cancel);
        if (!ok) return ok;
        // offset is below n on each turn (n is at least 9, and the loop goes on only while end <
        // n), so the subtraction cannot wrap. A file with exactly kMaxPngChunks chunks passes; one
        // more is refused.
        if (chunks == kMaxPngChunks || n - offset < 12) return std::unexpected("Truncated or excessive PNG chunks");
        const std::uint64_t length = read_be32(b.data() + offset);
        // Computed in 64 bits, so a huge stored length cannot wrap past the check below. An IHDR
        // at offset 8 with length 13 gives 8 + 13 + 12 = 33, the start of the next chunk.
        const std::uint64_t end = offset + length + 12;
        if (end > n) return std::unexpected("Incomplete PNG chunk");
        const std::uint8_t* type = b.data() + offset + 4;
        // The CRC covers type and data but not the length field. It is compared before the type is
        // acted on, so a damaged chunk is reported as damage and not as a wrong header or an
        // animation.
        auto crc = png_chunk_crc(type, static_cast<std::size_t>(length) + 4, cancel);
        if (!crc) return std::unexpected(crc.error());
        if (*crc != read_be32(type + 4 + length)) return std::unexpected("PNG checksum mismatch; corrupt original refused");
        if (chunks == 0) {
            if (!tag_is(type, "IHDR") || length != 13) return std::unexpected("PNG header missing");
            // Width and height are the first two fields of the IHDR data. Refusing them here comes
            // before any decoder is opened.
            if (!dimensions_within_limits(read_be32(type + 4), read_be32(type + 8))) {
                return std::unexpected("PNG decoded dimensions exceed native limit");
            }
        } else if (tag_is(type, "IHDR")) {
            return std::unexpected("Duplicate PNG header");
        } else if (tag_is(type, "acTL") || tag_is(type, "fcTL") || tag_is(type, "fdAT")) {
            return std::unexpected(kStaticArtwork);
        } else if (tag_is(type, "IDAT")) {
            // An empty IDAT is legal but carries no pixels, so it does not count as image data.
            if (length > 0) image_data = true;
        } else if (tag_is(type, "IEND")) {
            // IEND has to close the file exactly; bytes after it are refused.
            if (length != 0 || end != n) return std::unexpected("Invalid PNG end marker");
            end_seen = true;
        }
        ++chunks;
        if (end < n) {
            offset = static_cast<std::size_t>(end);
            continue;
        }
        // Reached when a chunk ends exactly at the end of the file, which can also happen to a
        // file cut at a chunk boundary.
        if (!image_data || !end_seen) return std::unexpected("Incomplete PNG; image data or end marker missing");
        return {};
    }
}

// Looks only for the end-of-image marker FF D9 in the last two bytes, so a file with other bytes
// after it is refused as well. Damage in between is left to the decoder, which treats data
// warnings as failures.
std::expected<void, std::string> check_jpeg_container(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 2 || b[n - 2] != 0xFF || b[n - 1] != 0xD9) {
        return std::unexpected("JPEG end marker missing; incomplete original refused");
    }
    return {};
}

std::expected<void, std::string> check_webp_container(std::span<const std::uint8_t> b, const CancelFlag& cancel) {
    const std::size_t n = b.size();
    // The RIFF length counts what follows its own first 8 bytes: a 1,000-byte file must store 992.
    // The minimum of 20 is the 12-byte file header plus one chunk header.
    if (n < 20 || std::uint64_t{read_le32(b.data() + 4)} + 8 != n) {
        return std::unexpected("WebP RIFF length mismatch; incomplete original refused");
    }
    std::size_t offset = 12;
    bool image_data = false;
    while (offset < n) {
        auto ok = check_image_import_cancel(cancel);
        if (!ok) return ok;
        if (n - offset < 8) return std::unexpected("Truncated WebP chunk");
        const std::uint8_t* tag = b.data() + offset;
        const std::uint64_t size = read_le32(tag + 4);
        // Payloads of odd size are followed by a padding byte that the size leaves out: size 5 at
        // offset 12 gives 12 + 8 + 5 + 1 = 26. The result is at least 8 beyond offset, so the loop
        // always advances.
        const std::uint64_t next = offset + 8 + size + (size % 2);
        if (next > n) return std::unexpected("Truncated WebP payload");
        if (tag_is(tag, "VP8 ") || tag_is(tag, "VP8L")) {
            image_data = true;
        } else if (tag_is(tag, "ANIM") || tag_is(tag, "ANMF")) {
            return std::unexpected(kStaticArtwork);
        }
        offset = static_cast<std::size_t>(next);
    }
    if (!image_data) return std::unexpected("WebP image payload missing");
    return {};
}

std::expected<void, std::string> check_container(ImageFormat format, std::span<const std::uint8_t> b,
                                                 const CancelFlag& cancel) {
    switch (format) {
        case ImageFormat::png: return check_png_container(b, cancel);
        case ImageFormat::jpeg: return check_jpeg_container(b);
        case ImageFormat::webp: return check_webp_container(b, cancel);
    }
    return {};
}

// The same for each import; nothing here is measured from the pixels.
json default_color_settings() {
    return json{{"foreground70d", "artwork"},
                {"mode", "auto"},
                {"maxColors", std::uint64_t{4}},
                {"onlySelected", false},
                {"allowedIds", json::array({"black", "purple", "orange", "green"})},
                {"singleColor", "#7655c5"},
                {"outlineColor", "source"},
                {"clusters", json::array()},
                {"pendingAuto147", true}};
}

// The digest covers the straight RGBA rows from top to bottom, without padding.
struct PixelSummary {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string rgba_sha256;
    bool has_transparency = false;
    // Visible (alpha above 0) bounds, inclusive; none when every pixel is fully transparent.
    std::optional<std::array<std::uint32_t, 4>> visible;  // x0, y0, x1, y1
};

// Makes one pass over the pixels, a strip at a time, gathering digest, transparency and visible
// bounds together, so that the RGBA frame is never held here as a whole.
std::expected<PixelSummary, std::string> decode_pixels(std::span<const std::uint8_t> bytes, ImageFormat format,
                                                       const CancelFlag& cancel, const MonotonicClock& clock,
                                                       MonotonicInstant started) {
    auto opened = open_image_frame_decoder(bytes, format);
    if (!opened) {
        if (opened.error() == DecoderFault::multi_frame) {
            return std::unexpected("Animated or multi-frame artwork requires a static image first");
        }
        return std::unexpected("Artwork could not be decoded; original project retained");
    }
    ImageFrameDecoder& decoder = **opened;
    const std::uint32_t width = decoder.width();
    const std::uint32_t height = decoder.height();
    // For JPEG and WebP this is the first check of the frame size. It must come before start() and
    // read_rows(), whose buffers grow with the frame.
    if (!dimensions_within_limits(width, height)) {
        return std::unexpected("Original artwork exceeds the supported decoded dimensions");
    }
    if (auto ok = check_image_import_cancel(cancel); !ok) return std::unexpected(ok.error());
    // The checks made before each strip: a cancel, then the decoding time. A frame read whole when
    // it starts is checked so before each of its scans as well, since its start is most of the work.
    const auto interruption = [&]() -> std::optional<std::string> {
        if (auto ok = check_image_import_cancel(cancel); !ok) return ok.error();
        // Counts from the start of the import, container checks included. The cast drops
        // fractions, so being part of a second over a whole-second limit does not stop the work
        // yet.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(started, clock()));
        if (elapsed > kMaxImportDecodeSeconds) return std::string("Native artwork decoding time limit reached");
        return std::nullopt;
    };
    std::optional<std::string> stopped;
    // The decoder can report a stop only as DecoderFault::pixels; the sentence kept in stopped is
    // what tells a cancel or timeout from corrupt data, so it is looked at first after a failure.
    // The watch refers to locals of this function, so the decoder must not be used beyond it.
    decoder.watch([&] {
        stopped = interruption();
        return stopped.has_value();
    });
    if (auto started_ok = decoder.start(); !started_ok) {
        if (stopped) return std::unexpected(std::move(*stopped));
        if (started_ok.error() == DecoderFault::pixels) {
            return std::unexpected("Artwork pixels are incomplete or corrupt; project retained");
        }
        return std::unexpected("Unsupported artwork pixel encoding");
    }
    const std::uint64_t stride = std::uint64_t{width} * 4;
    if (stride > 0xFFFFFFFFULL) return std::unexpected("Image stride overflow");

    const std::uint32_t strip_rows = std::min(height, kImportStripRows);
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(stride) * strip_rows);
    Sha256Hasher hasher;
    PixelSummary summary;
    summary.width = width;
    summary.height = height;
    // The minimums start past the last column and row and the maximums at 0, so the first visible
    // row replaces them. They mean nothing while any_visible is false.
    std::uint32_t min_x = width, min_y = height, max_x = 0, max_y = 0;
    bool any_visible = false;
    for (std::uint32_t first = 0; first < height; first += strip_rows) {
        if (auto interrupted = interruption()) return std::unexpected(std::move(*interrupted));
        const std::uint32_t rows = std::min(strip_rows, height - first);
        if (!decoder.read_rows(strip.data(), rows)) {
            if (stopped) return std::unexpected(std::move(*stopped));
            return std::unexpected("Artwork pixels are incomplete or corrupt; project retained");
        }
        // The last strip may be shorter than the buffer. Hashing only the rows just read keeps
        // leftovers of the previous strip out of the digest, which therefore does not depend on
        // the strip height.
        const std::size_t strip_bytes = static_cast<std::size_t>(stride) * rows;
        hasher.update(std::span<const std::uint8_t>(strip.data(), strip_bytes));
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* row = strip.data() + static_cast<std::size_t>(stride) * r;
            const std::uint32_t y = first + r;
            if (!summary.has_transparency) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    // Transparency means alpha below 255, visibility alpha above 0, so a pixel of
                    // alpha 128 counts as both. Once one such pixel is found, later rows skip this
                    // scan.
                    if (row[4 * x + 3] != 255) {
                        summary.has_transparency = true;
                        break;
                    }
                }
            }
            std::uint32_t left = 0;
            while (left < width && row[4 * left + 3] == 0) ++left;
            // Beyond this line column left is visible, so the search from the right stops there at
            // the latest and needs no bound of its own.
            if (left == width) continue;
            std::uint32_t right = width - 1;
            while (row[4 * right + 3] == 0) --right;
            any_visible = true;
            min_x = std::min(min_x, left);
            max_x = std::max(max_x, right);
            min_y = std::min(min_y, y);
            // Rows come in ascending order, so the latest visible row is the maximum.
            max_y = y;
        }
    }
    auto digest = hasher.finish_hex();
    if (!digest) return std::unexpected(digest.error());
    summary.rgba_sha256 = std::move(*digest);
    if (any_visible) summary.visible = std::array<std::uint32_t, 4>{min_x, min_y, max_x, max_y};
    return summary;
}

}  // namespace

std::expected<void, std::string> check_image_import_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(kImageImportCancelled);
    return {};
}

// Here x1 and y1 are exclusive and must not lie below x0 and y0, or the unsigned difference wraps.
// (1, 2, 5, 6) gives x 1, y 2, width 4, height 4.
json alpha_bounds_object(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    return json{{"x", std::uint64_t{x0}},
                {"y", std::uint64_t{y0}},
                {"width", std::uint64_t{x1} - x0},
                {"height", std::uint64_t{y1} - y0}};
}

std::expected<json, std::string> import_image_source_g147(std::span<const std::uint8_t> bytes,
                                                          const CancelFlag& cancel) {
    return import_image_source_g147(bytes, cancel, steady_monotonic_clock());
}

namespace {

// The import proper; the caller holds the decode lock until it returns, whatever its outcome.
std::expected<json, std::string> import_holding_decode_lock(std::span<const std::uint8_t> bytes,
                                                            const CancelFlag& cancel, const MonotonicClock& clock) {
    // Taken with the lock already held, so time spent waiting for a turn does not count against
    // the decoding limit.
    const MonotonicInstant started = clock();
    if (auto ok = check_image_import_cancel(cancel); !ok) return std::unexpected(ok.error());
    if (bytes.empty() || bytes.size() > kMaxImportFileBytes) return std::unexpected(kFileSize);
    auto format = detect_format(bytes);
    if (!format) return std::unexpected(format.error());
    if (auto ok = check_container(*format, bytes, cancel); !ok) return std::unexpected(ok.error());

    // The decoder and its buffers are released before the record is built.
    auto summary = decode_pixels(bytes, *format, cancel, clock, started);
    if (!summary) return std::unexpected(summary.error());
    const std::uint32_t width = summary->width;
    const std::uint32_t height = summary->height;
    // The last look at the flag: the encoding and hashing below run to their end.
    if (auto ok = check_image_import_cancel(cancel); !ok) return std::unexpected(ok.error());

    const std::string_view name = image_format_name(*format);
    // 11 and 8 are the lengths of "data:image/" and ";base64,", and must follow any change to the
    // pieces appended below. A 3,000-byte PNG gives 11 + 3 + 8 + 4,000 = 4,022. Checking the sum
    // first avoids building a string that would be refused.
    const std::size_t url_length = 11 + name.size() + 8 + base64_encoded_length(bytes.size());
    if (url_length > kMaxImportDataUrlChars) return std::unexpected("Encoded original exceeds saved-project limit");
    std::string url;
    url.reserve(url_length);
    url += "data:image/";
    url += name;
    url += ";base64,";
    append_base64(url, bytes);

    // A fully transparent image keeps null bounds and reports no margins.
    json alpha_bounds = nullptr;
    bool transparent_margins = false;
    if (summary->visible) {
        const auto [x0, y0, x1, y1] = *summary->visible;
        // Adding 1 turns the inclusive last column and row into exclusive ends. In a
        // 100-pixel-wide image with visible columns 1 to 97, the left margin is 1 and the right
        // 100 - 98 = 2; one side with 2 or more is enough, while a single-pixel border is not.
        alpha_bounds = alpha_bounds_object(x0, y0, x1 + 1, y1 + 1);
        transparent_margins = summary->has_transparency &&
                              (x0 >= 2 || y0 >= 2 || width - (x1 + 1) >= 2 || height - (y1 + 1) >= 2);
    }
    // "sha256" is taken over the file's bytes and "decodedRgbaSha256" over its pixels, so a
    // lossless re-encoding changes the first and keeps the second.
    json original{{"schema", std::uint64_t{1}},
                  {"decoder", kDecoderTag},
                  {"width", std::uint64_t{width}},
                  {"height", std::uint64_t{height}},
                  {"sha256", sha256_hex(bytes)},
                  {"decodedRgbaSha256", std::move(summary->rgba_sha256)},
                  {"hasTransparency", summary->has_transparency},
                  {"alphaBounds", std::move(alpha_bounds)},
                  {"transparentMargins", transparent_margins}};
    return json{{"type", "image"},
                {"data", std::move(url)},
                {"colorSettings", default_color_settings()},
                {"nativeOriginal147", std::move(original)}};
}

}  // namespace

// Never waits: if another import holds the lock, the caller gets the busy sentence at once and may
// retry.
std::expected<json, std::string> import_image_source_g147(std::span<const std::uint8_t> bytes,
                                                          const CancelFlag& cancel, const MonotonicClock& clock) {
    std::unique_lock<std::timed_mutex> held(decode_lock(), std::try_to_lock);
    if (!held.owns_lock()) return std::unexpected(kImportBusy);
    return import_holding_decode_lock(bytes, cancel, clock);
}

// Waits for its turn instead of refusing. Waiters are not queued, so turns need not follow the
// order of the calls. A free lock is taken without polling the flag first, which the import itself
// then does before any work.
std::expected<json, std::string> import_image_source_when_free(std::span<const std::uint8_t> bytes,
                                                               const CancelFlag& cancel) {
    std::unique_lock<std::timed_mutex> held(decode_lock(), std::defer_lock);
    while (!held.try_lock_for(kDecodeTurnPoll)) {
        if (auto ok = check_image_import_cancel(cancel); !ok) return std::unexpected(ok.error());
    }
    return import_holding_decode_lock(bytes, cancel, steady_monotonic_clock());
}

}  // namespace corv
