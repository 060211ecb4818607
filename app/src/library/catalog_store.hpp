#pragma once
// The catalog on disk: an append-only series of commit files in `catalog-commits`, each named by
// its revision (20 digits) and the SHA-256 of its bytes, and the projection `catalog.v1.json`, a
// copy of the newest commit. Loading takes the newest verified source and repairs the projection
// from it; committing writes the next commit file, refreshes the projection and keeps the four
// newest verified commits. Every function here runs inside a library operation (both locks held,
// lock_library) and takes none itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/catalog_file.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kCatalogProjectionName = "catalog.v1.json";
inline constexpr std::string_view kCatalogCommitsFolder = "catalog-commits";
inline constexpr std::string_view kCatalogBackupName = "catalog.v1.bak";
inline constexpr std::string_view kCatalogPreMigrationName = "catalog.pre_migration.bak";
inline constexpr std::string_view kCatalogsDamagedText =
    "Library catalogs are damaged. Existing files were retained for recovery.";

struct LoadedCatalog {
    CatalogEnvelope envelope;
    // Taken from a commit that differed from the projection (or stood in for a missing one), or
    // from catalog.v1.bak; published as recoveredFromBackup.
    bool recovered = false;
};

struct CatalogCommit {
    CatalogEnvelope envelope;
    std::string bytes;
};

// "commit-" + the revision in 20 digits + "-" + digest + ".json".
std::string catalog_commit_file_name(std::uint64_t revision, std::string_view digest);

// Greatest path first, by component-wise path order (in one folder: the names' byte order, so the
// highest zero-padded revision leads). Stable.
void sort_commit_paths_descending(std::vector<std::filesystem::path>& paths);

// The entries of root/catalog-commits whose names are UTF-8 and begin with "commit-", greatest
// first; none when the folder is absent. Failures: "Invalid library catalog directory", "Cannot list
// catalog backups", "Cannot read catalog backup entry".
std::expected<std::vector<std::filesystem::path>, std::string> list_catalog_commits(
    const std::filesystem::path& root);

// A commit file verified: its name's hash is the SHA-256 of its bytes, the bytes parse as an
// envelope (not the legacy form) and its revision is the name's. Failures: "Invalid catalog commit
// name", "Catalog commit hash mismatch", "Catalog commit revision mismatch", and the bounded read's
// and the parser's sentences.
std::expected<CatalogCommit, std::string> read_catalog_commit(const std::filesystem::path& path);

// The projection's bytes; none when nothing is there. Failures: "Cannot inspect library catalog
// projection" and the bounded read's sentences.
std::expected<std::optional<std::string>, std::string> read_catalog_projection(const std::filesystem::path& path);

// Writes `bytes` over the projection; current bytes that do not parse are first kept as
// root/catalog.corrupt.<their digest>.json, and current bytes of the old form as
// root/catalog.pre_migration.bak, or beside an earlier conversion's different copy there as
// root/catalog.corrupt.<their digest>.json (that write failing leaves the projection alone).
std::expected<void, std::string> replace_catalog_projection(const std::filesystem::path& root,
                                                            const std::filesystem::path& projection,
                                                            const std::optional<std::string>& current,
                                                            std::string_view bytes);

// The current catalog: the newest verified commit unless the projection is newer, else the
// projection, else catalog.v1.bak, else a fresh catalog for a library without any catalog file, else
// kCatalogsDamagedText. May rewrite the projection, keep a corrupt copy, and migrate a catalog of the
// old form, the projection or catalog.v1.bak alike (its bytes kept as catalog.pre_migration.bak, or
// beside an earlier conversion's different copy as a digest-named catalog.corrupt. file, its
// items cleaned, then committed; the migrated catalog is given as committed, or as converted in
// memory when that cannot be written, to be converted again by the next load). A projection that no
// read can take (a folder, a link, a file beyond the bound) is moved whole to a catalog.corrupt.
// name before it is rewritten; one that cannot be rewritten (a full disk) does not fail the load: it
// stays as it was for the next load to repair. A projection of a newer schema, or a commit of one
// (its name's digest matching) met before the first verified commit and not numbered below a usable
// projection, is the library's newest state as a newer program left it: the load fails with that
// schema sentence and changes nothing.
std::expected<LoadedCatalog, std::string> load_library_catalog(const std::filesystem::path& root);

// Commits `envelope.data` as `envelope.catalog_revision` (the caller raised its loaded revision by
// one, saturating), numbered above every well-formed commit name present; schemaVersion, updatedAt
// and the checksum are filled here. Failures: "Failed to serialize library catalog", "Catalog
// revision limit reached", "Cannot encode library catalog", "Invalid library catalog directory", the
// listing's and the atomic write's sentences. Nothing has changed after a failure.
std::expected<void, std::string> commit_library_catalog(const std::filesystem::path& root,
                                                        const CatalogEnvelope& envelope);

// commit_library_catalog, giving the envelope as committed: its revision as numbered and its time
// stamp and checksum.
std::expected<CatalogEnvelope, std::string> commit_catalog_envelope(const std::filesystem::path& root,
                                                                    const CatalogEnvelope& envelope);

// The revision the caller asks a commit for after a change: one more, staying at the largest value.
inline std::uint64_t next_catalog_revision(std::uint64_t revision) {
    return revision == UINT64_MAX ? revision : revision + 1;
}

// The frame of one library change: both locks (released in reverse order when this goes) and the
// catalog loaded under them: read afresh, or, when every catalog file stands as the library's memo
// describes it (the commits folder's listing, each file's inode, size and times), the catalog the
// memo holds for them.
struct LockedCatalog {
    LibraryLocks locks;
    LoadedCatalog loaded;
};
// Failures: the locks' and the load's sentences.
std::expected<LockedCatalog, std::string> lock_and_load_catalog(LibraryHandle& library);

// Raises the envelope's revision (saturating) and commits it into the library's root;
// commit_library_catalog's failures. The catalog files it leaves are noted in the library's memo,
// so that the next load under the locks proves them unchanged instead of reading them again.
std::expected<void, std::string> commit_next_revision(LibraryHandle& library, CatalogEnvelope& envelope);

}  // namespace corv
