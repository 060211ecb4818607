// The library catalog reader: any bytes give an envelope or one of the catalog's own sentences; an
// accepted envelope writes an indented text that reads back to the same envelope and writes again
// to the same bytes, and its checksum is the one the reader verified; the legacy form becomes
// revision 1 with an empty trash.

#include <array>
#include <string>
#include <string_view>

#include "fuzz_targets.hpp"
#include "library/catalog_file.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "library_catalog";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

bool is_catalog_sentence(std::string_view text) {
    static constexpr std::array<std::string_view, 6> kSentences{
        "Corrupt catalog JSON",          "Malformed catalog v1 envelope", "Catalog checksum verification failed",
        "Invalid legacy catalog items",  "Unrecognized library catalog structure",
        "Failed to serialize library catalog"};
    for (const std::string_view sentence : kSentences) {
        if (text == sentence) return true;
    }
    return is_newer_schema_failure(text);
}
}  // namespace

void library_catalog_target(Input input) {
    const std::string_view bytes(reinterpret_cast<const char*>(input.data()), input.size());
    auto parsed = parse_catalog_bytes(bytes);
    if (!parsed) {
        check(is_catalog_sentence(parsed.error()), "a refusal is one of the catalog's sentences");
        return;
    }
    const CatalogEnvelope& envelope = parsed->envelope;
    auto checksum = catalog_data_checksum(envelope.data);
    check(checksum.has_value() && *checksum == envelope.checksum_sha256, "the envelope carries its data's checksum");
    if (parsed->migrated) {
        check(envelope.catalog_revision == 1 && envelope.data.trash.empty(), "legacy catalogs become revision 1");
    }
    auto text = encode_catalog_envelope(envelope);
    check(text.has_value(), "an accepted catalog can be written");
    auto again = parse_catalog_bytes(*text);
    check(again.has_value() && !again->migrated, "the written text reads back as an envelope");
    check(again->envelope == envelope, "the written text reads back to the same envelope");
    auto rewritten = encode_catalog_envelope(again->envelope);
    check(rewritten.has_value() && *rewritten == *text, "a second write gives the same bytes");
}

}  // namespace corv::fuzz
