#pragma once
// The project items the library benchmarks fill a catalog with: a realistic mix of names, folders,
// stars and descriptions, item `i` always the same; and the restores' common anchor.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.hpp"
#include "library/library_item.hpp"

namespace corv::bench {

inline LibraryItem library_bench_item(int i) {
    LibraryItem item;
    const std::string n = std::to_string(i);
    item.id = "prj-" + sha256_hex(n).substr(0, 16);
    item.kind = "project";
    item.origin = "personal";
    item.name = "Design " + n;
    item.filename = "Design " + n + ".qms70";
    item.folder = i % 3 == 0 ? "Shirts" : "Cups and mugs";
    item.favorite = i % 7 == 0;
    item.created_at = 1'765'000'000'000 + i;
    item.modified_at = 1'765'000'100'000 + i;
    item.item_revision = 1 + static_cast<std::uint64_t>(i % 5);
    item.sha256 = sha256_hex("content " + n);
    item.bytes = 40'000 + static_cast<std::uint64_t>(i);
    item.mime = "application/json";
    item.project_meta = ProjectMeta{254.0 + i * 0.25, 180.5, 1200, 1180, 3, i % 2 == 0, true, false, "qms70", "qms70"};
    return item;
}

// The work no restore can leave out: inflate of the whole archive and SHA-256 of its output.
inline bool inflate_and_hash_archive(const std::string& archive) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
    std::vector<unsigned char> out(64 * 1024);
    Sha256Hasher hasher;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
    stream.avail_in = static_cast<uInt>(archive.size());
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        code = inflate(&stream, Z_NO_FLUSH);
        hasher.update(std::string_view(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out));
    }
    inflateEnd(&stream);
    return code == Z_STREAM_END && hasher.finish_hex().has_value();
}

}  // namespace corv::bench
