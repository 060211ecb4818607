/*
 * Turns catalog values into JSON text and back, with a SHA-256 of the compact data text tying the
 * two directions together. One data writer serves both layouts, so the checksum input and the
 * file's data member hold the same members in the same order. Parsing looks at the schema number
 * first, then reads either the envelope or the bare legacy object, and works out the checksum from
 * the records it parsed. Errors travel as sentences, and the load in the store tells a newer
 * schema from damage by that text.
 */
#include "library/catalog_file.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "library/catalog_members.hpp"
#include "library/library_storage.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

constexpr std::string_view kSerializeFailure = "Failed to serialize library catalog";
constexpr std::string_view kNewerSchemaHead = "Library catalog schema v";
constexpr std::string_view kNewerSchemaTail = " is newer than this Corvenstead version";

// A refused value returns at once with the object still open, so the text so far is a broken
// fragment that callers must drop.
bool write_catalog_data(CatalogJsonWriter& w, const CatalogData& data) {
    w.begin_object();
    if (!write_array_member(w, "items", data.items, write_library_item) ||
        !write_array_member(w, "trash", data.trash, write_trash_item))
        return false;
    w.end_object();
    return true;
}

// One element that `read` refuses fails the whole array instead of being skipped, so a damaged
// record cannot silently vanish from the catalog. `out` then still holds the elements before it,
// and the caller discards them. An absent member arrives as a null pointer and fails like a value
// of another type, while an empty array succeeds.
template <class T, class Read>
bool read_array(const json* value, std::vector<T>& out, Read read) {
    if (value == nullptr || !value->is_array()) return false;
    out.clear();
    out.reserve(value->size());
    for (const json& element : *value) {
        auto record = read(element);
        if (!record) return false;
        out.push_back(std::move(*record));
    }
    return true;
}

bool read_items(const json* value, std::vector<LibraryItem>& out) {
    return read_array(value, out, [](const json& v) { return read_library_item(v); });
}

std::optional<CatalogEnvelope> read_envelope(const json& object) {
    CatalogEnvelope envelope;
    const json* revision = member(object, "catalogRevision");
    const json* updated = member(object, "updatedAt");
    const json* checksum = member(object, "checksumSha256");
    const json* data = member(object, "data");
    const auto revision_value = unsigned_value(revision);
    const auto updated_value = signed_value(updated);
    if (!revision_value || !updated_value || checksum == nullptr || !checksum->is_string() || data == nullptr ||
        !data->is_object())
        return std::nullopt;
    // The caller gets here only when schemaVersion is 1, so the number is set rather than read
    // again.
    envelope.schema_version = 1;
    envelope.catalog_revision = *revision_value;
    envelope.updated_at = *updated_value;
    envelope.checksum_sha256 = checksum->get<std::string>();
    if (!read_items(member(*data, "items"), envelope.data.items)) return std::nullopt;
    if (!read_array(member(*data, "trash"), envelope.data.trash, [](const json& v) { return read_trash_item(v); }))
        return std::nullopt;
    return envelope;
}

}  // namespace

bool write_catalog_data_compact(std::string& out, const CatalogData& data) {
    CatalogJsonWriter writer(out, false);
    return write_catalog_data(writer, data);
}

std::expected<std::string, std::string> catalog_data_checksum(const CatalogData& data) {
    std::string text;
    if (!write_catalog_data_compact(text, data)) return std::unexpected(std::string(kSerializeFailure));
    std::string digest = sha256_hex(text);
    if (digest.empty()) return std::unexpected(std::string(kSerializeFailure));
    return digest;
}

std::expected<std::string, std::string> encode_catalog_envelope(const CatalogEnvelope& envelope) {
    std::string out;
    CatalogJsonWriter w(out, true);
    constexpr std::array<std::string_view, 4> kEnvelopeNames{"schemaVersion", "catalogRevision", "updatedAt",
                                                             "checksumSha256"};
    w.begin_object();
    const bool ok = write_members(
        w, kEnvelopeNames,
        std::tie(envelope.schema_version, envelope.catalog_revision, envelope.updated_at, envelope.checksum_sha256));
    w.key("data");
    // A refusal among the first four members is acted on only here, after the data name is
    // written; the unfinished text is local and goes with the failure.
    if (!ok || !write_catalog_data(w, envelope.data)) return std::unexpected(std::string("Cannot encode library catalog"));
    w.end_object();
    return out;
}

// Both ends are the constants parse_catalog_bytes builds its sentence from, so reword it only
// through them. If the match broke, the load would treat a newer catalog as damage and fall back
// to an older source.
bool is_newer_schema_failure(std::string_view failure) {
    return failure.starts_with(kNewerSchemaHead) && failure.ends_with(kNewerSchemaTail);
}

std::expected<ParsedCatalog, std::string> parse_catalog_bytes(std::string_view bytes) {
    // Only an object is a catalog: any other value is checked, not built.
    auto value = read_json(bytes, {.build_object_root_only = true});
    if (!value) return std::unexpected(std::string("Corrupt catalog JSON"));
    const bool object = value->is_object() && !value->empty();
    // Only an integer literal counts as a schema number: the reader keeps 1.0, -1 and 1e0 apart as
    // floats or signed integers, and those take the legacy branch.
    const json* schema = object ? member(*value, "schemaVersion") : nullptr;
    if (schema != nullptr && schema->is_number_unsigned() && schema->get<std::uint64_t>() > 0) {
        const auto version = schema->get<std::uint64_t>();
        // Tested before the envelope is read, because a newer file need not have the v1 members:
        // schemaVersion 2 must fail as "schema v2", not as a malformed envelope.
        if (version > 1) {
            return std::unexpected(std::string(kNewerSchemaHead) + std::to_string(version) +
                                   std::string(kNewerSchemaTail));
        }
        auto envelope = read_envelope(*value);
        if (!envelope) return std::unexpected(std::string("Malformed catalog v1 envelope"));
        // Only items and trash go into this checksum. The revision and time lie outside it; for a
        // commit file, the store compares the revision with the one in the file name.
        auto checksum = catalog_data_checksum(envelope->data);
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        if (*checksum != envelope->checksum_sha256) {
            return std::unexpected(std::string("Catalog checksum verification failed"));
        }
        return ParsedCatalog{std::move(*envelope), false};
    }
    // A schemaVersion of 0 or of another type also ends up here: {"schemaVersion":0,"items":[]}
    // converts as legacy, while {"schemaVersion":0} and {} are unrecognized.
    if (object && member(*value, "items") != nullptr) {
        ParsedCatalog parsed;
        if (!read_items(member(*value, "items"), parsed.envelope.data.items)) {
            return std::unexpected(std::string("Invalid legacy catalog items"));
        }
        parsed.envelope.catalog_revision = 1;
        parsed.envelope.updated_at = library_now_ms();
        // The legacy form is read without any checksum to verify, so one is made for the new
        // envelope. The store's conversion makes it again after cleaning the items.
        auto checksum = catalog_data_checksum(parsed.envelope.data);
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        parsed.envelope.checksum_sha256 = std::move(*checksum);
        parsed.migrated = true;
        return parsed;
    }
    return std::unexpected(std::string("Unrecognized library catalog structure"));
}

CatalogEnvelope fresh_catalog_envelope() {
    CatalogEnvelope envelope;
    envelope.updated_at = library_now_ms();
    // The empty data always writes.
    envelope.checksum_sha256 = catalog_data_checksum(envelope.data).value_or(std::string());
    return envelope;
}

}  // namespace corv
