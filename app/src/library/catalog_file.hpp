#pragma once
// The catalog file: its envelope, the checksum of its data, its indented text and its reading.
// The checksum covers the compact text of the data written afresh from the parsed values, so
// reordering members or changing white space or escapes in a file keeps it, while any change of a
// value breaks it. Older libraries kept a bare object with `items`; reading converts it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_item.hpp"

namespace corv {

struct CatalogData {
    std::vector<LibraryItem> items;
    std::vector<TrashItem> trash;
    bool operator==(const CatalogData&) const = default;
};

struct CatalogEnvelope {
    std::uint32_t schema_version = 1;
    std::uint64_t catalog_revision = 0;
    std::int64_t updated_at = 0;
    std::string checksum_sha256;
    CatalogData data;
    bool operator==(const CatalogEnvelope&) const = default;
};

struct ParsedCatalog {
    CatalogEnvelope envelope;
    bool migrated = false;  // read from the legacy form
};

// {"items":[...],"trash":[...]} without white space appended to `out`; false when a value cannot
// be written (text that is not UTF-8, a dimension that is not finite).
bool write_catalog_data_compact(std::string& out, const CatalogData& data);

// The SHA-256 (64 lower-case hex digits) of the compact data text. Failure: "Failed to serialize
// library catalog".
std::expected<std::string, std::string> catalog_data_checksum(const CatalogData& data);

// The indented file text of the envelope, members in the order schemaVersion, catalogRevision,
// updatedAt, checksumSha256, data, with no final line feed. Failure: "Cannot encode library catalog".
std::expected<std::string, std::string> encode_catalog_envelope(const CatalogEnvelope& envelope);

// Reads catalog bytes. An object whose schemaVersion is an integer literal above 1 fails with the
// schema sentence naming it; 1 reads the envelope and verifies its checksum; anything else that
// holds `items` is the legacy form, converted to revision 1 with an empty trash and flagged
// migrated. Failures: "Corrupt catalog JSON", "Library catalog schema v{N} is newer than this
// Corvenstead version", "Malformed catalog v1 envelope", "Catalog checksum verification failed",
// "Invalid legacy catalog items", "Unrecognized library catalog structure", "Failed to serialize
// library catalog".
std::expected<ParsedCatalog, std::string> parse_catalog_bytes(std::string_view bytes);

// Whether a failure of parse_catalog_bytes is the schema sentence: the bytes are a catalog that a
// newer program wrote, not a damaged one.
bool is_newer_schema_failure(std::string_view failure);

// The catalog of a library that has never been committed: revision 0, no items, no trash, stamped
// now, with its checksum.
CatalogEnvelope fresh_catalog_envelope();

}  // namespace corv
