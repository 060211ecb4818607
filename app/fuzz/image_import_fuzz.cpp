// The image import: whatever the bytes, the import answers with a record or one sentence, never
// anything else. An accepted file's record carries the file itself (the data URL decodes to the
// input), the frame size the decoder reports, and visible bounds inside the frame. The repaired
// variant makes PNG chunk lengths and checksums and a RIFF container's sizes consistent first,
// and keeps PNG frames small, so that mutations get past the container checks into the codecs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "artwork/image_decoder.hpp"
#include "artwork/image_source_import.hpp"
#include "common/base64.hpp"
#include "common/job_registry.hpp"
#include "common/sha256.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {

// Decoding a frame of the full allowed size takes seconds; fuzzing keeps to frames this large.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 20;

bool starts_with(Input b, std::string_view tag, std::size_t at = 0) {
    return b.size() >= at + tag.size() && std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                                                     [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void set_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t png_crc(const std::uint8_t* p, std::size_t n) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Chunk by chunk: a length past the end shrinks to what is there, every checksum is recomputed,
// and the header's frame size is brought under 512 x 512.
std::vector<std::uint8_t> repair_png(Input b) {
    std::vector<std::uint8_t> out(b.begin(), b.begin() + 8);
    std::size_t pos = 8;
    while (pos + 8 <= b.size()) {
        const std::size_t available = b.size() - pos - 8;
        const std::size_t length = std::min<std::size_t>(be32(b.data() + pos), available);
        const std::size_t start = out.size();
        put_be32(out, static_cast<std::uint32_t>(length));
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                   b.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
        if (length >= 8 && std::equal(out.begin() + static_cast<std::ptrdiff_t>(start + 4),
                                      out.begin() + static_cast<std::ptrdiff_t>(start + 8), "IHDR")) {
            for (std::size_t field = start + 8; field < start + 16; field += 4) {
                const std::uint32_t v = be32(out.data() + field);
                const std::uint32_t small = v == 0 ? 0 : 1 + (v - 1) % 512;
                for (int i = 0; i < 4; ++i) out[field + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(small >> (24 - 8 * i));
            }
        }
        put_be32(out, png_crc(out.data() + start + 4, length + 4));
        pos += 8 + length + 4;
    }
    return out;
}

// The RIFF size becomes the file's, and every chunk size shrinks to what is there.
std::vector<std::uint8_t> repair_riff(Input b) {
    std::vector<std::uint8_t> out(b.begin(), b.end());
    set_le32(out.data() + 4, static_cast<std::uint32_t>(out.size() - 8));
    std::size_t pos = 12;
    while (pos + 8 <= out.size()) {
        const std::size_t available = out.size() - pos - 8;
        std::size_t size = le32(out.data() + pos + 4);
        if (size > available) {
            size = available;
            set_le32(out.data() + pos + 4, static_cast<std::uint32_t>(size));
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

void import_and_check(Input bytes, std::string_view name) {
    auto check = [name](bool holds, std::string_view property) { fuzz_check(holds, name, property); };

    // Frames beyond the fuzzing budget are left out (their decoding is the same code, only longer).
    const bool png = starts_with(bytes, "\x89PNG\r\n\x1a\n");
    const bool jpeg = bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
    const bool webp = starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8);
    if (png || jpeg || webp) {
        auto decoder = open_image_frame_decoder(bytes, png ? ImageFormat::png : jpeg ? ImageFormat::jpeg : ImageFormat::webp);
        if (decoder && std::uint64_t{(*decoder)->width()} * (*decoder)->height() > kFuzzMaxPixels) return;
    }

    const CancelFlag cancel = make_cancel_flag();
    auto record = import_image_source_g147(bytes, cancel);
    if (!record) {
        check(!record.error().empty(), "a refusal is a sentence");
        return;
    }
    const nlohmann::json& r = *record;
    check(r.is_object() && r.value("type", "") == "image", "the record is an image record");
    const std::string& url = r.at("data").get_ref<const std::string&>();
    const std::size_t comma = url.find(";base64,");
    check(url.starts_with("data:image/") && comma != std::string::npos, "the data is a base64 data URL");
    auto decoded = decode_base64_strict(std::string_view(url).substr(comma + 8));
    check(decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()),
          "the data URL holds the file itself");
    const std::string format = url.substr(11, comma - 11);
    const ImageFormat kind = format == "png" ? ImageFormat::png : format == "jpeg" ? ImageFormat::jpeg : ImageFormat::webp;
    check(format == image_format_name(kind), "the data URL names a known format");

    const nlohmann::json& original = r.at("nativeOriginal147");
    const std::uint64_t width = original.at("width").get<std::uint64_t>();
    const std::uint64_t height = original.at("height").get<std::uint64_t>();
    auto decoder = open_image_frame_decoder(bytes, kind);
    check(decoder.has_value(), "the accepted file opens again");
    check(width == (*decoder)->width() && height == (*decoder)->height() && width >= 1 && height >= 1,
          "the record has the frame's size");
    check(original.at("sha256").get<std::string>() == sha256_hex(bytes), "the record has the file's digest");

    const nlohmann::json& bounds = original.at("alphaBounds");
    const bool transparent = original.at("hasTransparency").get<bool>();
    if (bounds.is_null()) {
        check(transparent, "no visible pixel means transparency");
    } else {
        const auto x = bounds.at("x").get<std::uint64_t>();
        const auto y = bounds.at("y").get<std::uint64_t>();
        const auto w = bounds.at("width").get<std::uint64_t>();
        const auto h = bounds.at("height").get<std::uint64_t>();
        check(w >= 1 && h >= 1 && x + w <= width && y + h <= height, "visible bounds lie inside the frame");
        if (!transparent) check(x == 0 && y == 0 && w == width && h == height, "an opaque frame is visible whole");
    }
    if (original.at("transparentMargins").get<bool>()) check(transparent, "transparent margins mean transparency");
}

}  // namespace

void image_import_target(Input input) { import_and_check(input, "image_import"); }

void image_import_repaired_target(Input input) {
    std::vector<std::uint8_t> bytes;
    if (starts_with(input, "\x89PNG\r\n\x1a\n")) {
        bytes = repair_png(input);
    } else if (starts_with(input, "RIFF") && starts_with(input, "WEBP", 8)) {
        bytes = repair_riff(input);
    } else {
        bytes.assign(input.begin(), input.end());
    }
    import_and_check(bytes, "image_import_repaired");
}

}  // namespace corv::fuzz
