#include "shell/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace corv {

const AssetEntry* AssetTable::find(std::string_view key) const {
    const auto it = std::ranges::lower_bound(entries, key, {}, &AssetEntry::key);
    if (it == entries.end() || it->key != key) return nullptr;
    return &*it;
}

std::span<const std::string_view> AssetTable::page_hash_list(std::string_view key) const {
    const auto it = std::ranges::lower_bound(page_hashes, key, {}, &PageHashList::key);
    if (it == page_hashes.end() || it->key != key) return {};
    return it->hashes;
}

std::size_t AssetTable::compressed_bytes() const {
    std::size_t total = 0;
    for (const AssetEntry& entry : entries) total += entry.compressed.size();
    return total;
}

std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry) {
    // Zero-filled first: resize_and_overwrite of this standard library hands the callback the
    // capacity instead of the requested size.
    std::string out(entry.size, '\0');
    std::size_t decoded = entry.size;
    // A stream longer than the stored size stops the decoder for want of room; a shorter one
    // shows in the decoded count.
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
        return std::unexpected("embedded asset " + std::string(entry.key) + " is damaged");
    }
    return out;
}

}  // namespace corv
