#pragma once
// The library's check of its stored files: every catalog entry's content must still match its
// length and digest and have a usable thumbnail; stored content that no retained catalog copy names
// is counted and, when repairing, moved into the quarantine (never deleted). A run that cannot read
// every retained copy only counts such files: content only that copy names would look unreferenced.
// A projection the load set aside as damaged, untouched since, is no such copy (it verifies as no
// catalog by nature); the digests its bytes still spell out are kept from the quarantine all the same.
// The whole run holds both library locks and never commits the catalog.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kIntegrityCheckFailedText = "Integrity check task failed";

struct IntegrityReport {
    bool ok = true;  // no missing and no corrupt stored file
    std::uint32_t schema_version = 1;
    std::uint64_t catalog_revision = 0;
    bool recovered_from_backup = false;
    std::uint64_t items_checked = 0;
    std::uint64_t trash_checked = 0;
    // Ids of the live items, then of the trash entries, in catalog order (repeats kept).
    std::vector<std::string> missing_blobs;
    std::vector<std::string> corrupt_blobs;
    std::vector<std::string> missing_thumbs;
    std::uint64_t regenerated_thumbs = 0;
    std::uint64_t orphan_blobs_found = 0;
    std::uint64_t orphan_blobs_removed = 0;  // stored content is never deleted
    std::uint64_t orphan_blobs_quarantined = 0;
    std::uint64_t total_blob_bytes = 0;
    std::uint64_t total_thumb_bytes = 0;
};

// Under both locks: the item pass over the loaded catalog (thumbnails rebuilt and stored when
// `repair`), the digests of every retained catalog copy, and the walk of `blobs` for orphans
// (quarantined when `repair` and every retained copy could be read). Failures: the locks' and the
// load's sentences, list_catalog_commits's, "Cannot inspect retained library catalogs", "Cannot read
// retained library catalog entry", "Invalid library blob directory" (also when `blobs` is missing),
// "Cannot inspect library blobs", "Cannot read blob prefix", "Cannot inspect blob prefix", "Cannot
// read blob entry". What the run stored or moved before a failure stays.
std::expected<IntegrityReport, std::string> library_verify_integrity_task(LibraryHandle& library, bool repair);

// The compact reply, members in the report's order. Failure: "Cannot encode library reply".
std::expected<std::string, std::string> integrity_report_json(const IntegrityReport& report);

}  // namespace corv
