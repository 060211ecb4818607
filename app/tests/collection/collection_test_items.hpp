#pragma once
// Designs and PNG-shaped bytes for the collection tests: files that pass the cache's header and
// digest checks without being decodable images, and items whose declarations match them.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>
#include <optional>
#include <string>

#include "artwork/image_fixtures.hpp"
#include "collection/collection_endpoint.hpp"
#include "collection/collection_records.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "library/catalog_json_writer.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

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

// A decodable PNG whose pixels depend on `seed`.
inline std::string decodable_png(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    const test::Bytes png = test::encode_rgba_png(
        width, height, test::make_rgba(width, height, [&](std::uint32_t x, std::uint32_t y) {
            return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 7 + seed), static_cast<std::uint8_t>(y * 5),
                                               seed, 255};
        }));
    return std::string(png.begin(), png.end());
}

// A design whose artwork (40 x 30), thumbnail and verified preview are decodable PNGs.
struct SampleDesign {
    CollectionItem item;
    std::string artwork;
    std::string thumbnail;
    std::string preview;
};

inline SampleDesign sample_design(const std::string& id, std::uint8_t seed) {
    SampleDesign d;
    d.artwork = decodable_png(40, 30, seed);
    d.thumbnail = decodable_png(8, 6, seed);
    d.preview = decodable_png(20, 20, seed);
    d.item = sample_item(id);
    d.item.artwork = meta_of(d.artwork, 40, 30);
    d.item.thumbnail = meta_of(d.thumbnail);
    d.item.qualification->artwork_sha256 = d.item.artwork.sha256;
    d.item.qualification->preview = meta_of(d.preview, 20, 20);
    return d;
}

// The server answers GET /v1/designs/<id>/<kind> with the design's files as image/png.
inline void serve_design(LoopbackHttpsServer& server, const SampleDesign& d) {
    for (const auto& [kind, bytes] :
         {std::pair{"artwork", d.artwork}, std::pair{"thumbnail", d.thumbnail}, std::pair{"preview", d.preview}}) {
        server.route("/v1/designs/" + d.item.id + "/" + kind, [bytes](const LoggedRequest&, ResponseWriter& out) {
            out.reply(200, bytes, true, {{"Content-Type", "image/png"}});
        });
    }
}

// The catalog document the server sends for these designs.
inline nlohmann::json catalog_document(const std::vector<CollectionItem>& items) {
    nlohmann::json listed = nlohmann::json::array();
    for (const CollectionItem& item : items) listed.push_back(item_json(item));
    return nlohmann::json{{"schema", 1}, {"items", listed}};
}

// The server answers GET /v1/catalog with these designs.
inline void serve_catalog(LoopbackHttpsServer& server, const std::vector<CollectionItem>& items) {
    const std::string body = catalog_document(items).dump();
    server.route("/v1/catalog", [body](const LoggedRequest&, ResponseWriter& out) {
        out.reply(200, body, true, {{"Content-Type", "application/json"}});
    });
}

// Settings that reach `server` as https://collection.test with the test authority.
inline CollectionSettings settings_for(const LoopbackHttpsServer& server) {
    CollectionSettings settings{"https://collection.test", {}};
    settings.net.ca_file = TestPki::get().ca_file().string();
    settings.net.connect_to.push_back(server.connect_to("collection.test"));
    return settings;
}

}  // namespace corv::testing
