/*
 * Turns encoded artwork bytes into the library's metadata and a PNG thumbnail. The bytes are read
 * twice: an import yields the size and transparency, then a second decode streams the pixels in
 * strips through an area averager. The thumbnail size comes from the imported dimensions and is
 * checked against the decoder's own before any row is read. Rows must reach the averager once
 * each, from top to bottom, since it tracks its position by counting them.
 */
#include "library/artwork_summary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "artwork/image_decoder.hpp"
#include "artwork/image_source_import.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "export/png_render.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Limits the decode buffer to a few rows: an image 4000 pixels wide needs 256,000 bytes, whatever
// its height.
constexpr std::uint32_t kStripRows = 16;

std::string decoder_sentence(DecoderFault fault) {
    switch (fault) {
        case DecoderFault::unreadable: return "WIC decoder failed";
        case DecoderFault::multi_frame: return "WIC frame failed";
        case DecoderFault::pixel_format: return "WIC pixel format conversion failed";
        case DecoderFault::pixels: return "WIC copy pixels failed";
    }
    return "WIC decoder failed";
}

// A value above 4294967295 is refused, since the cast would silently wrap it to a different size.
std::optional<std::uint32_t> pixel_count(const json* value) {
    const auto n = unsigned_value(value);
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// Converting NaN or infinity to an integer is undefined, so those give 1. Results that round to 0
// also give 1, because a thumbnail needs at least one pixel each way.
std::uint32_t thumbnail_side(double value) {
    if (!std::isfinite(value)) return 1;
    const double rounded = std::round(value);
    return rounded >= 1 ? static_cast<std::uint32_t>(rounded) : 1;
}

// Where one source column (or row) falls among the target's: every source index overlaps one or two
// target indices when shrinking; weights are overlaps in units of 1/target of a source pixel.
struct Span {
    std::uint32_t first = 0;
    std::uint64_t first_weight = 0;
    std::uint64_t second_weight = 0;  // of first + 1
};

// Works in whole units, so no rounding error builds up across the image. With source 5 and target
// 2, index 2 covers units 4 to 6; the boundary is at 5, so targets 0 and 1 each get weight 1.
// Target must not exceed source, or one index could reach past first + 1.
Span source_span(std::uint64_t index, std::uint64_t source, std::uint64_t target) {
    const std::uint64_t start = index * target;
    const std::uint64_t end = start + target;
    Span span;
    span.first = static_cast<std::uint32_t>(start / source);
    const std::uint64_t boundary = (static_cast<std::uint64_t>(span.first) + 1) * source;
    span.first_weight = std::min(end, boundary) - start;
    span.second_weight = end > boundary ? end - boundary : 0;
    return span;
}

// Area averaging of straight RGBA rows down to the thumbnail, weighting colour by alpha so that
// transparent pixels lend no colour to their neighbours. Two target rows are open at a time.
class AreaAverager {
public:
    AreaAverager(std::uint32_t source_width, std::uint32_t source_height, ThumbnailSize target)
        : source_width_(source_width), source_height_(source_height), target_(target),
          columns_(source_width), open_{std::vector<double>(target.width * 4ull), std::vector<double>(target.width * 4ull)},
          out_(static_cast<std::size_t>(target.width) * target.height * 4) {
        // Column spans are the same for every row, so they are worked out once; row spans are
        // worked out as rows arrive.
        for (std::uint32_t x = 0; x < source_width; ++x) columns_[x] = source_span(x, source_width, target.width);
    }

    // The row's position is implied by the number of earlier calls, so a skipped or repeated row
    // would shift everything after it.
    void add_row(const std::uint8_t* row) {
        const Span rows = source_span(next_row_, source_height_, target_.height);
        if (rows.first_weight > 0) add_to(rows.first, rows.first_weight, row);
        if (rows.second_weight > 0) add_to(rows.first + 1, rows.second_weight, row);
        ++next_row_;
        // A target row is complete once the source rows cover its end.
        while (base_ < target_.height &&
               (static_cast<std::uint64_t>(base_) + 1) * source_height_ <= next_row_ * static_cast<std::uint64_t>(target_.height)) {
            // Runs after both additions, since one source row can end one target row and begin the
            // next. With source height 5 and target 2, the third row brings the total to 6 units
            // against the 5 needed, so target row 0 is finished here.
            finish_base();
        }
    }

    // Complete only after all source rows have been added; rows not yet finished are still zero.
    std::vector<std::uint8_t>& pixels() { return out_; }

private:
    void add_to(std::uint32_t target_row, std::uint64_t row_weight, const std::uint8_t* row) {
        if (target_row >= target_.height) return;
        // Finished rows are closed after each source row, so base_ equals the span's first target
        // row here and the index is 0 or 1.
        std::vector<double>& sums = open_[target_row - base_];
        for (std::uint32_t x = 0; x < source_width_; ++x) {
            const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
            const double alpha = p[3];
            const Span& column = columns_[x];
            const auto add = [&](std::uint32_t target_column, std::uint64_t column_weight) {
                const double w = static_cast<double>(row_weight * column_weight);
                double* s = sums.data() + static_cast<std::size_t>(target_column) * 4;
                s[0] += w * alpha * p[0];
                s[1] += w * alpha * p[1];
                s[2] += w * alpha * p[2];
                s[3] += w * alpha;
            };
            if (column.first_weight > 0) add(column.first, column.first_weight);
            if (column.second_weight > 0 && column.first + 1 < target_.width) add(column.first + 1, column.second_weight);
        }
    }

    void finish_base() {
        // The weights reaching one target pixel add up to source width times source height, so
        // dividing by this gives the mean alpha. Colour is divided by the summed alpha instead:
        // half opaque pixels of value 200 and half fully transparent ones give colour 200 and
        // alpha 128.
        const double area = static_cast<double>(source_width_) * source_height_;
        std::vector<double>& sums = open_[0];
        std::uint8_t* out = out_.data() + static_cast<std::size_t>(base_) * target_.width * 4;
        for (std::uint32_t x = 0; x < target_.width; ++x) {
            const double* s = sums.data() + static_cast<std::size_t>(x) * 4;
            std::uint8_t* o = out + static_cast<std::size_t>(x) * 4;
            // A fully transparent pixel has no alpha to divide by and keeps the zero colour set
            // when out_ was created.
            if (s[3] > 0) {
                for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(std::clamp(std::round(s[c] / s[3]), 0.0, 255.0));
            }
            o[3] = static_cast<std::uint8_t>(std::clamp(std::round(s[3] / area), 0.0, 255.0));
        }
        // The second row may already hold part of its sum from the last source row, so it moves to
        // the front and only the finished buffer is cleared for reuse.
        std::swap(open_[0], open_[1]);
        std::fill(open_[1].begin(), open_[1].end(), 0.0);
        ++base_;
    }

    std::uint64_t source_width_;
    std::uint64_t source_height_;
    ThumbnailSize target_;
    std::vector<Span> columns_;
    std::array<std::vector<double>, 2> open_;
    std::uint32_t base_ = 0;
    std::uint64_t next_row_ = 0;
    std::vector<std::uint8_t> out_;
};

std::expected<std::vector<std::uint8_t>, std::string> decode_thumbnail(std::string_view bytes, std::string_view mime,
                                                                       ThumbnailSize size) {
    const ImageFormat format = mime == "image/png"    ? ImageFormat::png
                               : mime == "image/jpeg" ? ImageFormat::jpeg
                                                      : ImageFormat::webp;
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto decoder = open_image_frame_decoder(data, format);
    if (!decoder) return std::unexpected(decoder_sentence(decoder.error()));
    const std::uint32_t width = (*decoder)->width();
    const std::uint32_t height = (*decoder)->height();
    // Averaging only works for shrinking, so a target larger than the decoded frame is refused.
    // This also catches a decoder that reports smaller dimensions than those the size was computed
    // from.
    if (width == 0 || height == 0 || size.width > width || size.height > height) {
        return std::unexpected(std::string("WIC scale failed"));
    }
    if (auto started = (*decoder)->start(); !started) return std::unexpected(decoder_sentence(started.error()));
    AreaAverager averager(width, height, size);
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(width) * 4 * std::min(kStripRows, height));
    for (std::uint32_t y = 0; y < height;) {
        // The last strip takes what is left: a height of 50 is read as 16, 16, 16 and 2 rows.
        const std::uint32_t rows = std::min(kStripRows, height - y);
        if (auto read = (*decoder)->read_rows(strip.data(), rows); !read) return std::unexpected(decoder_sentence(read.error()));
        for (std::uint32_t r = 0; r < rows; ++r) averager.add_row(strip.data() + static_cast<std::size_t>(r) * width * 4);
        y += rows;
    }
    return std::move(averager.pixels());
}

}  // namespace

// WebP is the answer for everything without a PNG or JPEG signature, even empty input, so it is no
// proof of the format. The casts matter where char is signed, as 0xFF would otherwise compare as
// -1.
std::string_view sniff_artwork_mime(std::string_view bytes) noexcept {
    if (bytes.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin(),
                                        [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        return "image/png";
    }
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8 &&
        static_cast<unsigned char>(bytes[2]) == 0xFF) {
        return "image/jpeg";
    }
    return "image/webp";
}

// Unknown types fall back to "png" here, whereas the sniffing above falls back to WebP.
std::string_view artwork_extension_for_mime(std::string_view mime) noexcept {
    if (mime == "image/jpeg") return "jpg";
    if (mime == "image/webp") return "webp";
    return "png";
}

// The smaller ratio makes both sides fit, and the cap of 1.0 keeps small artwork at its own size.
// At a scale of 0.1, 3000 by 2 becomes 300 by 1, as the short side cannot drop to 0.
ThumbnailSize artwork_thumbnail_size(std::uint32_t width, std::uint32_t height) {
    const double v = std::min({static_cast<double>(kArtworkThumbnailHeight) / height,
                               static_cast<double>(kArtworkThumbnailWidth) / width, 1.0});
    return {thumbnail_side(width * v), thumbnail_side(height * v)};
}

std::expected<ArtworkSummary, std::string> describe_artwork_for_library(std::string_view bytes,
                                                                        const CancelFlag& cancel) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto record = import_image_source_g147(data, cancel);
    if (!record) return std::unexpected(std::move(record.error()));
    // Points into record, so record must outlive every use of it.
    const json* original = member(*record, "nativeOriginal147");
    const auto width = pixel_count(member(original, "width"));
    if (!width) return std::unexpected(std::string("Missing artwork width"));
    const auto height = pixel_count(member(original, "height"));
    if (!height) return std::unexpected(std::string("Missing artwork height"));
    const json* transparency = member(original, "hasTransparency");

    ArtworkSummary summary;
    summary.meta.width = *width;
    summary.meta.height = *height;
    // Taken from the leading bytes, and it also chooses the decoder format below.
    summary.meta.mime = std::string(sniff_artwork_mime(bytes));
    summary.meta.has_transparency = is_true_boolean(transparency);

    const ThumbnailSize size = artwork_thumbnail_size(*width, *height);
    auto pixels = decode_thumbnail(bytes, summary.meta.mime, size);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    auto png = encode_png_rgba(size.width, size.height, *pixels, false, cancel);
    if (!png) return std::unexpected(std::move(png.error()));
    summary.thumbnail_png = std::move(*png);
    return summary;
}

}  // namespace corv
