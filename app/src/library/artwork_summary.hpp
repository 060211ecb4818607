#pragma once
// What the library keeps of an artwork file besides its bytes: the importer's verdict and report
// (pixel size, transparency), the image type from its first bytes, and a thumbnail that fits 380 x
// 260 without enlarging, averaged down from the image while it is decoded. Takes no lock and
// touches no library file.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "library/library_item.hpp"

namespace corv {

inline constexpr std::uint32_t kArtworkThumbnailWidth = 380;
inline constexpr std::uint32_t kArtworkThumbnailHeight = 260;

struct ArtworkSummary {
    ArtworkMeta meta;
    std::string thumbnail_png;
};

// Failures: the importer's sentences (it refuses what is not a single-frame PNG, JPEG or WebP and
// watches the cancel flag), "Missing artwork width", "Missing artwork height", the decoding steps'
// "WIC decoder failed", "WIC frame failed", "WIC scale failed", "WIC pixel format conversion
// failed", "WIC copy pixels failed", and the PNG encoder's sentences ("Native PNG cancelled").
std::expected<ArtworkSummary, std::string> describe_artwork_for_library(std::string_view bytes,
                                                                        const CancelFlag& cancel);

// "image/png" for the PNG signature, "image/jpeg" for FF D8 FF, else "image/webp".
std::string_view sniff_artwork_mime(std::string_view bytes) noexcept;

// The stored extension of a type: "jpg", "webp", and "png" for every other type.
std::string_view artwork_extension_for_mime(std::string_view mime) noexcept;

struct ThumbnailSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
// Fits 380 x 260 keeping the aspect ratio, never enlarged, rounded half away from zero, at least 1.
ThumbnailSize artwork_thumbnail_size(std::uint32_t width, std::uint32_t height);

}  // namespace corv
