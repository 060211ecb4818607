#include "artwork/image_decoder.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

// The image libraries report errors by longjmp. Every call that may jump back is made from a small
// function that holds nothing with a destructor between its setjmp and the library call, so a jump
// never skips a C++ destructor.

namespace corv {
namespace {

// The coefficient buffer of a progressive JPEG grows with the frame; the largest accepted frame
// (80,000,000 pixels, four components) needs about 640 MB of it.
constexpr long kMaxJpegWorkingMemory = 1'000'000'000L;

std::expected<void, DecoderFault> fault(DecoderFault f) { return std::unexpected(f); }

// ---------------------------------------------------------------------------------------------
// PNG

struct PngSource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (count > source->size - source->position) png_error(png, "read past the end of the file");
    std::memcpy(out, source->data + source->position, count);
    source->position += count;
}

void png_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_on_warning(png_structp, png_const_charp) {}

bool png_call_read_info(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Only IHDR, PLTE, tRNS, IDAT and IEND make the pixels: every other chunk is passed over unread
    // (its checksum was checked already), above all compressed texts and profiles, which would be
    // inflated to megabytes each and the texts of up to a thousand chunks kept in memory.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);
    return true;
}

// Straight 8-bit RGBA whatever the stored encoding: palettes and tRNS expand to alpha, grey to
// three channels, 16-bit samples are scaled with rounding, an opaque filler completes RGB.
bool png_call_set_rgba(png_structp png, png_infop info, bool interlaced, png_size_t* rowbytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    if (interlaced) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *rowbytes = png_get_rowbytes(png, info);
    return png_get_channels(png, info) == 4 && png_get_bit_depth(png, info) == 8;
}

bool png_call_read_rows(png_structp png, std::uint8_t* out, std::uint32_t rows, std::size_t stride) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (std::uint32_t r = 0; r < rows; ++r) png_read_row(png, out + r * stride, nullptr);
    return true;
}

bool png_call_read_image(png_structp png, png_bytepp row_pointers) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, row_pointers);
    return true;
}

// The chunks after the image data, up to IEND, under the same handling as those before it: an
// unknown critical chunk fails, the others are passed over unread. Given no info record, the
// library would pass over every chunk, the unknown critical ones too.
bool png_call_read_end(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, info);
    return true;
}

class PngFrameDecoder final : public ImageFrameDecoder {
public:
    explicit PngFrameDecoder(std::span<const std::uint8_t> bytes) {
        source_.data = bytes.data();
        source_.size = bytes.size();
    }
    ~PngFrameDecoder() override {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    PngFrameDecoder(const PngFrameDecoder&) = delete;
    PngFrameDecoder& operator=(const PngFrameDecoder&) = delete;

    std::expected<void, DecoderFault> open() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
        if (png_ == nullptr) return fault(DecoderFault::unreadable);
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) return fault(DecoderFault::unreadable);
        png_set_read_fn(png_, &source_, png_read_from_memory);
        // The frame size was checked against our own limits before any decoder ran.
        png_set_user_limits(png_, 0x7FFFFFFF, 0x7FFFFFFF);
        if (!png_call_read_info(png_, info_)) return fault(DecoderFault::unreadable);
        width_ = png_get_image_width(png_, info_);
        height_ = png_get_image_height(png_, info_);
        interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
        return {};
    }

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    std::expected<void, DecoderFault> start() override {
        png_size_t rowbytes = 0;
        if (!png_call_set_rgba(png_, info_, interlaced_, &rowbytes)) return fault(DecoderFault::pixel_format);
        if (rowbytes != static_cast<png_size_t>(width_) * 4) return fault(DecoderFault::pixel_format);
        return {};
    }

    std::expected<void, DecoderFault> read_rows(std::uint8_t* out, std::uint32_t rows) override {
        const std::size_t stride = static_cast<std::size_t>(width_) * 4;
        if (rows > height_ - next_row_) return fault(DecoderFault::pixels);
        if (!interlaced_) {
            if (!png_call_read_rows(png_, out, rows, stride)) return fault(DecoderFault::pixels);
        } else {
            // Every pass touches the whole frame: decode it once, then hand out its rows.
            if (whole_.empty()) {
                whole_.resize(stride * height_);
                std::vector<png_bytep> pointers(height_);
                for (std::uint32_t r = 0; r < height_; ++r) pointers[r] = whole_.data() + r * stride;
                if (!png_call_read_image(png_, pointers.data())) return fault(DecoderFault::pixels);
            }
            std::memcpy(out, whole_.data() + next_row_ * stride, rows * stride);
        }
        next_row_ += rows;
        // A frame is whole only with what follows its image data: a critical chunk there may
        // change what the pixels mean as much as one before it.
        if (next_row_ == height_ && !png_call_read_end(png_, info_)) return fault(DecoderFault::pixels);
        return {};
    }

private:
    PngSource source_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t next_row_ = 0;
    bool interlaced_ = false;
    std::vector<std::uint8_t> whole_;
};

// ---------------------------------------------------------------------------------------------
// JPEG

struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    int warnings = 0;
};

void jpeg_on_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    std::longjmp(errors->jump, 1);
}

// Warnings about a header field the library reads past with a sound default: an unknown JFIF
// revision, or an Adobe colour transform code it takes as the usual YCbCr. The pixels are whole.
bool jpeg_header_notice(int code) { return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM; }

void jpeg_on_message(j_common_ptr info, int level) {
    // Level -1 is a warning about the data (truncation, corrupt entropy data): a strict failure.
    if (level < 0 && !jpeg_header_notice(info->err->msg_code)) ++reinterpret_cast<JpegErrors*>(info->err)->warnings;
}

void jpeg_on_output(j_common_ptr) {}

// Called by the library as it reads the file (for a multi-scan frame, every scan while the frame
// starts). A frame with a warning about its data is refused whatever follows, so nothing more of it
// is read; before each further scan the caller's watch may stop the reading.
struct JpegProgress {
    jpeg_progress_mgr manager{};
    const DecoderWatch* watch = nullptr;
    int scan = 0;  // the last scan the watch was asked before
};

bool watch_stops(const DecoderWatch& watch) noexcept {
    try {
        return watch && watch();
    } catch (...) {
        return true;
    }
}

void jpeg_on_progress(j_common_ptr common) {
    auto* errors = reinterpret_cast<JpegErrors*>(common->err);
    if (errors->warnings > 0) std::longjmp(errors->jump, 1);
    auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
    const int scan = reinterpret_cast<j_decompress_ptr>(common)->input_scan_number;
    if (scan == progress->scan) return;
    progress->scan = scan;
    if (progress->watch != nullptr && watch_stops(*progress->watch)) std::longjmp(errors->jump, 1);
}

bool jpeg_call_read_header(j_decompress_ptr info, JpegErrors* errors) {
    if (setjmp(errors->jump)) return false;
    return jpeg_read_header(info, TRUE) == JPEG_HEADER_OK;
}

bool jpeg_call_start(j_decompress_ptr info, JpegErrors* errors) {
    if (setjmp(errors->jump)) return false;
    return jpeg_start_decompress(info) == TRUE;
}

bool jpeg_call_read_lines(j_decompress_ptr info, JpegErrors* errors, std::uint8_t* out, std::uint32_t rows,
                          std::size_t stride) {
    if (setjmp(errors->jump)) return false;
    for (std::uint32_t r = 0; r < rows; ++r) {
        JSAMPROW row = out + r * stride;
        if (jpeg_read_scanlines(info, &row, 1) != 1) return false;
    }
    return true;
}

void jpeg_call_destroy(j_decompress_ptr info, JpegErrors* errors) {
    if (setjmp(errors->jump)) return;
    jpeg_destroy_decompress(info);
}

// Whether a failure while the frame starts is the library refusing the frame's encoding (a colour
// conversion or sampling it does not make) rather than damaged data: a progressive frame is read
// whole when it starts, so a file cut short or corrupted inside a later scan fails there.
bool jpeg_encoding_refused(int code) {
    switch (code) {
        case JERR_CONVERSION_NOTIMPL:
        case JERR_BAD_J_COLORSPACE:
        case JERR_BAD_IN_COLORSPACE:
        case JERR_NOTIMPL:
        case JERR_FRACT_SAMPLE_NOTIMPL:
        case JERR_CCIR601_NOTIMPL:
        case JERR_ARITH_NOTIMPL:
        case JERR_BAD_SAMPLING:
        case JERR_BAD_MCU_SIZE:
            return true;
        default:
            return false;
    }
}

std::uint8_t times_over_255(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

class JpegFrameDecoder final : public ImageFrameDecoder {
public:
    explicit JpegFrameDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    ~JpegFrameDecoder() override {
        if (created_) jpeg_call_destroy(&info_, &errors_);
    }
    JpegFrameDecoder(const JpegFrameDecoder&) = delete;
    JpegFrameDecoder& operator=(const JpegFrameDecoder&) = delete;

    std::expected<void, DecoderFault> open() {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = jpeg_on_error;
        errors_.manager.emit_message = jpeg_on_message;
        errors_.manager.output_message = jpeg_on_output;
        if (!create()) return fault(DecoderFault::unreadable);
        created_ = true;
        info_.mem->max_memory_to_use = kMaxJpegWorkingMemory;
        jpeg_mem_src(&info_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
        if (!jpeg_call_read_header(&info_, &errors_)) return fault(DecoderFault::unreadable);
        return {};
    }

    std::uint32_t width() const override { return info_.image_width; }
    std::uint32_t height() const override { return info_.image_height; }

    void watch(DecoderWatch watch) override { watch_ = std::move(watch); }

    std::expected<void, DecoderFault> start() override {
        switch (info_.jpeg_color_space) {
            case JCS_GRAYSCALE:
            case JCS_YCbCr:
            case JCS_RGB:
                info_.out_color_space = JCS_EXT_RGBA;
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                info_.out_color_space = JCS_CMYK;
                cmyk_ = true;
                break;
            default:
                return fault(DecoderFault::pixel_format);
        }
        // The header has read the first scan's marker; the watch is asked before each later one.
        progress_.manager.progress_monitor = jpeg_on_progress;
        progress_.watch = &watch_;
        progress_.scan = info_.input_scan_number;
        info_.progress = &progress_.manager;
        if (!jpeg_call_start(&info_, &errors_)) {
            return fault(jpeg_encoding_refused(errors_.manager.msg_code) ? DecoderFault::pixel_format : DecoderFault::pixels);
        }
        if (errors_.warnings > 0) return fault(DecoderFault::pixels);
        if (info_.output_width != info_.image_width || info_.output_height != info_.image_height ||
            info_.output_components != 4) {
            return fault(DecoderFault::pixel_format);
        }
        // Files written with an Adobe marker store CMYK inverted (255 = no ink).
        inverted_cmyk_ = cmyk_ && info_.saw_Adobe_marker;
        return {};
    }

    std::expected<void, DecoderFault> read_rows(std::uint8_t* out, std::uint32_t rows) override {
        const std::size_t stride = static_cast<std::size_t>(info_.output_width) * 4;
        if (!jpeg_call_read_lines(&info_, &errors_, out, rows, stride) || errors_.warnings > 0) {
            return fault(DecoderFault::pixels);
        }
        if (cmyk_) {
            const std::size_t pixels = static_cast<std::size_t>(rows) * info_.output_width;
            for (std::size_t i = 0; i < pixels; ++i) {
                std::uint8_t* p = out + 4 * i;
                unsigned c = p[0], m = p[1], y = p[2], k = p[3];
                if (!inverted_cmyk_) {
                    c = 255 - c;
                    m = 255 - m;
                    y = 255 - y;
                    k = 255 - k;
                }
                p[0] = times_over_255(c, k);
                p[1] = times_over_255(m, k);
                p[2] = times_over_255(y, k);
                p[3] = 255;
            }
        }
        return {};
    }

private:
    bool create() {
        if (setjmp(errors_.jump)) return false;
        jpeg_create_decompress(&info_);
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    jpeg_decompress_struct info_{};
    JpegErrors errors_;
    DecoderWatch watch_;
    JpegProgress progress_;
    bool created_ = false;
    bool cmyk_ = false;
    bool inverted_cmyk_ = false;
};

// ---------------------------------------------------------------------------------------------
// WebP

class WebpFrameDecoder final : public ImageFrameDecoder {
public:
    explicit WebpFrameDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::expected<void, DecoderFault> open() {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(bytes_.data(), bytes_.size(), &features) != VP8_STATUS_OK) {
            return fault(DecoderFault::unreadable);
        }
        WebPData data{bytes_.data(), bytes_.size()};
        WebPDemuxer* demux = WebPDemux(&data);
        if (demux == nullptr) return fault(DecoderFault::unreadable);
        const std::uint32_t frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
        WebPDemuxDelete(demux);
        if (frames != 1 || features.has_animation) return fault(DecoderFault::multi_frame);
        if (features.width <= 0 || features.height <= 0) return fault(DecoderFault::unreadable);
        width_ = static_cast<std::uint32_t>(features.width);
        height_ = static_cast<std::uint32_t>(features.height);
        return {};
    }

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    std::expected<void, DecoderFault> start() override { return {}; }

    std::expected<void, DecoderFault> read_rows(std::uint8_t* out, std::uint32_t rows) override {
        const std::size_t stride = static_cast<std::size_t>(width_) * 4;
        if (rows > height_ - next_row_) return fault(DecoderFault::pixels);
        if (whole_.empty()) {
            // The library's output goes to one frame buffer; its rows are handed out from there.
            whole_.resize(stride * height_);
            WebPDecoderConfig config;
            if (!WebPInitDecoderConfig(&config)) return fault(DecoderFault::pixels);
            config.output.colorspace = MODE_RGBA;
            config.output.is_external_memory = 1;
            config.output.u.RGBA.rgba = whole_.data();
            config.output.u.RGBA.stride = static_cast<int>(stride);
            config.output.u.RGBA.size = whole_.size();
            const VP8StatusCode status = WebPDecode(bytes_.data(), bytes_.size(), &config);
            WebPFreeDecBuffer(&config.output);
            if (status != VP8_STATUS_OK) return fault(DecoderFault::pixels);
        }
        std::memcpy(out, whole_.data() + next_row_ * stride, rows * stride);
        next_row_ += rows;
        return {};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t next_row_ = 0;
    std::vector<std::uint8_t> whole_;
};

template <class D>
std::expected<std::unique_ptr<ImageFrameDecoder>, DecoderFault> open_as(std::span<const std::uint8_t> bytes) {
    auto decoder = std::make_unique<D>(bytes);
    auto opened = decoder->open();
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<ImageFrameDecoder>(std::move(decoder));
}

}  // namespace

std::string_view image_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return "png";
        case ImageFormat::jpeg: return "jpeg";
        case ImageFormat::webp: return "webp";
    }
    return "png";
}

std::expected<std::unique_ptr<ImageFrameDecoder>, DecoderFault> open_image_frame_decoder(
    std::span<const std::uint8_t> bytes, ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return open_as<PngFrameDecoder>(bytes);
        case ImageFormat::jpeg: return open_as<JpegFrameDecoder>(bytes);
        case ImageFormat::webp: return open_as<WebpFrameDecoder>(bytes);
    }
    return std::unexpected(DecoderFault::unreadable);
}

}  // namespace corv
