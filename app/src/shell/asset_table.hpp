#pragma once
// The interface files embedded in the program: one brotli stream per file, looked up by exact key
// ("/START.html", "/assets/studio.css"), with the hash sources the policy header needs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corv {

struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;  // one brotli stream
    std::size_t size = 0;                       // decompressed byte count
};

struct PageHashList {
    std::string_view key;                         // an HTML entry
    std::span<const std::string_view> hashes;     // hash sources of its inline scripts (sorted)
};

struct AssetTable {
    std::span<const AssetEntry> entries;          // sorted by key
    std::span<const std::string_view> script_hashes;  // one per ".js" entry, sorted
    std::span<const PageHashList> page_hashes;    // one per ".html" entry, sorted by key

    const AssetEntry* find(std::string_view key) const;
    std::span<const std::string_view> page_hash_list(std::string_view key) const;
    std::size_t compressed_bytes() const;
};

// The whole file; the entry's stored size is checked against the stream.
std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry);

// The table built into this program from web/.
const AssetTable& embedded_asset_table();

}  // namespace corv
