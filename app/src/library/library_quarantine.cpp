#include "library/library_quarantine.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/failure.hpp"
#include "common/folder_tree.hpp"
#include "common/job_registry.hpp"
#include "common/sha256.hpp"
#include "library/catalog_store.hpp"
#include "library/library_import.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

const LibraryItem* first_entry_with_digest(const CatalogData& data, std::string_view digest) {
    if (auto live = std::ranges::find(data.items, digest, &LibraryItem::sha256); live != data.items.end()) return &*live;
    for (const TrashItem& entry : data.trash) {
        if (entry.item.sha256 == digest) return &entry.item;
    }
    return nullptr;
}

}  // namespace

std::expected<std::vector<QuarantinedBlob>, std::string> library_quarantine_list_task(LibraryHandle& library) {
    auto locks = lock_library(library);
    if (!locks) return std::unexpected(std::move(locks.error()));
    // Only reads: a listing that finds no memory leaves the library as it was.
    return release_library_on_throw(*locks, [&]() -> std::expected<std::vector<QuarantinedBlob>, std::string> {
        const fs::path folder = library.root / "quarantine";
        std::vector<QuarantinedBlob> records;
        const FolderCheck check = check_plain_folder(folder);
        if (!check.exists) return records;
        if (!check.plain_folder) return std::unexpected(std::string(kInvalidQuarantineFolderText));
        auto entries = list_folder(folder, false);
        if (!entries) {
            return fail(folder_listing_failure_text(entries.error(), "Cannot inspect quarantine",
                                                    "Cannot read quarantine entry"));
        }
        for (const FolderEntry& entry : *entries) {
            const fs::path path = folder / entry.name;
            // extension() leaves a leading dot alone: ".json" alone names no record.
            if (path.extension() != ".json") continue;
            if (auto record = quarantine_record_at(library.root, path)) records.push_back(std::move(*record));
        }
        std::ranges::stable_sort(records, [](const QuarantinedBlob& a, const QuarantinedBlob& b) {
            return std::tie(a.expected_sha256, a.actual_sha256) < std::tie(b.expected_sha256, b.actual_sha256);
        });
        return records;
    });
}

bool is_recovery_identity(std::string_view hash, std::string_view kind) noexcept {
    return is_sha256_hex(hash) && (kind == "project" || kind == "artwork");
}

std::expected<LibrarySaveReply, std::string> library_quarantine_restore_task(LibraryHandle& library,
                                                                             std::string_view hash,
                                                                             std::string_view kind) {
    auto paths = quarantine_paths(library.root, hash, hash);
    if (!paths) return std::unexpected(std::move(paths.error()));
    auto bytes = read_library_file_bounded(paths->blob, kLibraryBlobLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (sha256_hex(*bytes) != hash) return std::unexpected(std::string(kRecoveryContentMismatchText));
    {
        auto locked = lock_and_load_catalog(library);
        if (!locked) return std::unexpected(std::move(locked.error()));
        if (const LibraryItem* entry = first_entry_with_digest(locked->loaded.envelope.data, hash)) {
            if (entry->kind != kind || entry->bytes != bytes->size()) {
                return std::unexpected(std::string(kRecoveryIdentityDisagreesText));
            }
            if (auto stored = store_blob(library.root, hash, *bytes, kLibraryBlobLimit,
                                        locked->loaded.envelope.catalog_revision);
                !stored) {
                return std::unexpected(std::move(stored.error()));
            }
            return LibrarySaveReply{*entry, true, false, nullptr};
        }
    }
    // No entry names the content: it comes back as a new item, through the save and the import that
    // take the library locks themselves.
    if (kind == "project") {
        ProjectSaveRequest request;
        request.folder = std::string(kRecoveredFolderName);
        request.mode = "import";
        return save_project_to_library(library, std::move(*bytes), request);
    }
    return import_artwork_into_library(library, std::move(*bytes), "Recovered artwork", std::nullopt,
                                       std::string(kRecoveredFolderName), make_cancel_flag());
}

std::expected<std::string, std::string> quarantine_list_json(const std::vector<QuarantinedBlob>& records) {
    std::string out = "[";
    for (const QuarantinedBlob& record : records) {
        if (out.size() > 1) out += ',';
        if (!write_quarantined_blob(out, record)) return std::unexpected(std::string(kLibraryReplyEncodingText));
    }
    out += ']';
    return out;
}

}  // namespace corv
