#pragma once
// Designs and PNG-shaped bytes for the collection tests: files that pass the cache's header and
// digest checks without being decodable images, and items whose declarations match them.

#include <cstdint>
#include <optional>
#include <string>

#include "collection/collection_records.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "library/catalog_json_writer.hpp"

namespace corv::testing {

// The start of a PNG file as the cache checks it: signature, IHDR header, sides; then filler.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height, std::size_t size, char fill = 'p') {
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (const std::uint32_t side : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((side >> shift) & 0xFF));
    }
    bytes.resize(size, fill);
    return bytes;
}

inline CollectionAssetMeta meta_of(const std::string& bytes, std::optional<std::uint32_t> width = {},
                                   std::optional<std::uint32_t> height = {}) {
    return {sha256_hex(bytes), bytes.size(), width, height};
}

inline const std::string kOriginal(64, '1');
inline const std::string kGeometry(64, '2');

// The artwork, thumbnail and preview files of sample_item(id, fill).
inline std::string sample_artwork(char fill = 'a') { return png_bytes(40, 30, 100, fill); }
inline std::string sample_thumbnail(char fill = 'a') { return png_bytes(8, 6, 60, fill); }
inline std::string sample_preview(char fill = 'a') { return png_bytes(20, 20, 80, fill); }

// A catalog item whose artwork, thumbnail and preview are distinct small PNGs.
inline CollectionItem sample_item(const std::string& id, char fill = 'a') {
    CollectionItem made;
    made.id = id;
    made.title = "Title " + id;
    made.category = "Florals";
    made.version = 1;
    made.rights = "Included with the program";
    made.access = "included";
    made.artwork = meta_of(sample_artwork(fill), 40, 30);
    made.thumbnail = meta_of(sample_thumbnail(fill));
    CollectionQualification q;
    q.schema = 1;
    q.artwork_sha256 = made.artwork.sha256;
    q.original_sha256 = kOriginal;
    q.mode = "fill";
    q.stone_size = "SS10";
    q.width_in = 4.5;
    q.height_in = 3.25;
    q.minimum_longest_in = 2.0;
    q.color_mode = "color";
    q.background = "native-default";
    q.geometry_sha256 = kGeometry;
    q.stone_count = 812;
    q.preview = meta_of(sample_preview(fill), 20, 20);
    made.qualification = q;
    return made;
}

// The item as the JSON object a server or page sends.
inline nlohmann::json item_json(const CollectionItem& item) {
    std::string text;
    CatalogJsonWriter out(text, false);
    write_collection_item(out, item);
    return nlohmann::json::parse(text);
}

}  // namespace corv::testing
