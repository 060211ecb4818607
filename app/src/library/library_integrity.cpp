#include "library/library_integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "common/failure.hpp"
#include "common/file_access.hpp"
#include "common/folder_tree.hpp"
#include "common/sha256.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_json_writer.hpp"
#include "library/catalog_members.hpp"
#include "library/catalog_file.hpp"
#include "library/catalog_store.hpp"
#include "library/library_save.hpp"
#include "library/library_thumbnail.hpp"
#include "library/thumbnail_store.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRetainedCatalogPrefix = "catalog.corrupt.";
constexpr std::string_view kRetainedCatalogSuffix = ".json";

using DigestSet = std::unordered_set<std::string>;

void add_digests(DigestSet& digests, const CatalogData& data) {
    for (const LibraryItem& item : data.items) digests.insert(item.sha256);
    for (const TrashItem& entry : data.trash) digests.insert(entry.item.sha256);
}

// One entry of the item pass: its content checked against the catalog and, when sound, its
// thumbnail; a missing or unusable thumbnail rebuilt from the verified content when repairing, into
// the thumbnail folder as the run's `thumbnails` tally counts it.
void check_entry(LibraryHandle& library, const LibraryItem& item, bool repair, std::vector<char>& piece,
                 IntegrityReport& report, bool& changing, ThumbnailFolderTally& thumbnails) {
    auto path = blob_path(library.root, item.sha256);
    if (!path) {
        report.corrupt_blobs.push_back(item.id);
        return;
    }
    // A file longer than the catalog's length cannot be this content: read no further than that.
    const std::uint64_t limit = std::min(item.bytes, kLibraryBlobLimit);
    auto digest = digest_stored_file(*path, limit, piece);
    if (!digest) {
        if (digest.error() == kLibraryReadTooLargeText) {
            report.corrupt_blobs.push_back(item.id);
        } else {
            report.missing_blobs.push_back(item.id);
        }
        return;
    }
    if (digest->bytes != item.bytes || digest->sha256 != item.sha256) {
        report.corrupt_blobs.push_back(item.id);
        return;
    }
    auto thumbnail = thumbnail_path(library.root, item.sha256);
    if (thumbnail) {
        auto stored = read_library_file_bounded(*thumbnail, kLibraryThumbnailLimit);
        if (stored && is_usable_thumbnail(*stored)) return;
    }
    report.missing_thumbs.push_back(item.id);
    if (!repair) return;
    // Read whole only to rebuild, and verified again: the file is rendered as it is now.
    auto content = read_library_file_bounded(*path, limit);
    if (!content || sha256_hex(*content) != item.sha256) return;
    auto png = render_library_thumbnail(item, *content);
    if (!png) return;
    // Both locks are held for the whole run, as every thumbnail store needs.
    changing = true;
    if (write_thumbnail(library, item.sha256, *png, &thumbnails)) ++report.regenerated_thumbs;
}

// A projection the load found damaged and replaced, exactly as it was set aside: named by the
// digest of its own bytes. It never verifies (that is why it was set aside), and the verified
// history it was replaced from is gathered anyway, so it must not hold the quarantine back for
// good; a copy renamed or changed since is not recognisably one and still does.
bool is_set_aside_projection(std::string_view name, std::string_view bytes) {
    if (name.size() != kRetainedCatalogPrefix.size() + 64 + kRetainedCatalogSuffix.size()) return false;
    const std::string_view digest = name.substr(kRetainedCatalogPrefix.size(), 64);
    return is_sha256_hex(digest) && sha256_hex(bytes) == digest;
}

// Every run of exactly 64 lower-case hexadecimal digits in a text given piece by piece: whatever
// content a copy that cannot be verified may still name stays out of the quarantine.
class NamedDigestScan {
public:
    explicit NamedDigestScan(DigestSet& digests) : digests_(digests) {}
    void add(std::string_view piece) {
        for (const char c : piece) {
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
                // One digit past 64 is enough to tell a longer run.
                if (run_.size() <= 64) run_.push_back(c);
            } else {
                end_run();
            }
        }
    }
    void finish() { end_run(); }

private:
    void end_run() {
        if (run_.size() == 64) digests_.insert(run_);
        run_.clear();
    }
    DigestSet& digests_;
    std::string run_;
};

void add_named_digests(DigestSet& digests, std::string_view bytes) {
    NamedDigestScan scan(digests);
    scan.add(bytes);
    scan.finish();
}

// A retained copy that the bounded read refused, judged by what stands there (links not followed):
// true when it cannot hide a reference. A folder, FIFO, socket or device holds no catalog at all. A
// file beyond the catalog bound is none that this program writes or reads, so it can name content
// only by digest: every digest spelled in it is kept, read in pieces. Anything else (a link, whose
// target may be a catalog, or a copy that could not be inspected or read) may, and withholds the
// quarantine.
bool accounts_for_unread_copy(const fs::path& path, DigestSet& digests, std::vector<char>& piece) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return false;
    if (S_ISDIR(own.st_mode) || S_ISFIFO(own.st_mode) || S_ISSOCK(own.st_mode) || S_ISCHR(own.st_mode) ||
        S_ISBLK(own.st_mode)) {
        return true;
    }
    if (!S_ISREG(own.st_mode) || static_cast<std::uint64_t>(own.st_size) <= kLibraryCatalogLimit) return false;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    DigestSet named;
    NamedDigestScan scan(named);
    for (;;) {
        const auto got = read_some(file.get(), piece.data(), piece.size());
        if (!got) return false;
        if (*got == 0) break;
        scan.add(std::string_view(piece.data(), *got));
    }
    scan.finish();
    digests.merge(named);
    return true;
}

// The digests of every catalog copy kept beside the loaded one. `complete` is cleared when a copy
// that exists cannot be read, verified or parsed (and when the projection cannot be read), unless
// what stands there can name no content beyond the digests gathered from it.
std::expected<void, std::string> gather_retained_digests(const fs::path& root, DigestSet& digests, bool& complete,
                                                         std::vector<char>& piece) {
    const auto unread = [&](const fs::path& path) {
        if (!accounts_for_unread_copy(path, digests, piece)) complete = false;
    };
    const fs::path projection = root / kCatalogProjectionName;
    if (!read_catalog_projection(projection)) unread(projection);

    auto commits = list_catalog_commits(root);
    if (!commits) return std::unexpected(std::move(commits.error()));
    for (const fs::path& path : *commits) {
        if (auto commit = read_catalog_commit(path)) {
            add_digests(digests, commit->envelope.data);
        } else {
            complete = false;
        }
    }

    for (std::string_view name : {kCatalogBackupName, kCatalogPreMigrationName}) {
        auto bytes = read_catalog_projection(root / name);
        if (!bytes) {
            unread(root / name);
        } else if (*bytes) {
            if (auto parsed = parse_catalog_bytes(**bytes)) {
                add_digests(digests, parsed->envelope.data);
            } else {
                complete = false;
            }
        }
    }

    auto entries = list_folder(root, true);
    if (!entries) {
        return fail(folder_listing_failure_text(entries.error(), "Cannot inspect retained library catalogs",
                                                "Cannot read retained library catalog entry"));
    }
    for (const FolderEntry& entry : *entries) {
        const std::string& name = entry.name;
        if (name.size() <= 15 || !name.starts_with(kRetainedCatalogPrefix) || !name.ends_with(kRetainedCatalogSuffix)) {
            continue;
        }
        auto bytes = read_library_file_bounded(root / name, kLibraryCatalogLimit);
        if (!bytes) {
            unread(root / name);
        } else if (auto parsed = parse_catalog_bytes(*bytes)) {
            add_digests(digests, parsed->envelope.data);
        } else if (!is_newer_schema_failure(parsed.error()) && is_set_aside_projection(name, *bytes)) {
            // A newer program's catalog is no damage, and may name content in a form not read
            // here: it withholds the quarantine as any catalog that cannot be read does.
            add_named_digests(digests, *bytes);
        } else {
            complete = false;
        }
    }
    return {};
}

// The stored files under `blobs` that no retained catalog names: files whose name without its
// extension is a digest, at exactly the blob path of that digest, and plain files.
std::expected<std::vector<std::pair<fs::path, std::string>>, std::string> find_orphans(const fs::path& root,
                                                                                        const DigestSet& digests) {
    const fs::path blobs = root / "blobs";
    const FolderCheck folder = check_plain_folder(blobs);
    if (!folder.exists || !folder.plain_folder) return std::unexpected(std::string("Invalid library blob directory"));
    std::vector<std::pair<fs::path, std::string>> orphans;
    auto prefixes = list_folder(blobs, false);
    if (!prefixes) {
        return fail(folder_listing_failure_text(prefixes.error(), "Cannot inspect library blobs", "Cannot read blob prefix"));
    }
    for (const FolderEntry& prefix : *prefixes) {
        if (prefix.type != fs::file_type::directory) continue;
        const fs::path prefix_folder = blobs / prefix.name;
        auto files = list_folder(prefix_folder, false);
        if (!files) {
            return fail(folder_listing_failure_text(files.error(), "Cannot inspect blob prefix", "Cannot read blob entry"));
        }
        for (const FolderEntry& file : *files) {
            fs::path path = prefix_folder / file.name;
            std::string digest = path.stem().string();
            if (!is_sha256_hex(digest) || digests.contains(digest)) continue;
            auto expected = blob_path(root, digest);
            if (!expected || *expected != path) continue;
            // The listing's own entry type: a regular file, not a link.
            if (file.type != fs::file_type::regular) continue;
            orphans.emplace_back(std::move(path), std::move(digest));
        }
    }
    return orphans;
}

}  // namespace

std::expected<IntegrityReport, std::string> library_verify_integrity_task(LibraryHandle& library, bool repair) {
    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // A check only reads until a repair stores a thumbnail or moves an orphan away: one that fails by
    // an exception before that (no memory for a list, a read or a rendering) leaves the library as it
    // was and gives the locks back; one that fails after it poisons the mutex as any change does.
    bool changing = false;
    return release_library_on_throw_until(locked->locks, changing, [&]() -> std::expected<IntegrityReport, std::string> {
        const CatalogEnvelope& envelope = locked->loaded.envelope;
        IntegrityReport report;
        report.schema_version = envelope.schema_version;
        report.catalog_revision = envelope.catalog_revision;
        // Also a recovery by an earlier load whose operation never got to a report.
        report.recovered_from_backup = library.recovery_unreported;
        report.items_checked = envelope.data.items.size();
        report.trash_checked = envelope.data.trash.size();
        std::vector<char> piece(64 * 1024);
        // Counted once for all the rebuilds: nothing else of the run changes the thumbnail folder.
        ThumbnailFolderTally thumbnails;
        for (const LibraryItem& item : envelope.data.items) {
            check_entry(library, item, repair, piece, report, changing, thumbnails);
        }
        for (const TrashItem& entry : envelope.data.trash) {
            check_entry(library, entry.item, repair, piece, report, changing, thumbnails);
        }
        report.ok = report.missing_blobs.empty() && report.corrupt_blobs.empty();

        DigestSet digests;
        add_digests(digests, envelope.data);
        bool complete = true;
        if (auto gathered = gather_retained_digests(library.root, digests, complete, piece); !gathered) {
            return std::unexpected(std::move(gathered.error()));
        }
        // Listed first and moved afterwards, so that no folder changes while it is being read.
        auto orphans = find_orphans(library.root, digests);
        if (!orphans) return std::unexpected(std::move(orphans.error()));
        report.orphan_blobs_found = orphans->size();
        if (repair && complete && !orphans->empty()) {
            changing = true;
            for (const auto& [path, digest] : *orphans) {
                if (quarantine_blob(library.root, path, digest, envelope.catalog_revision)) {
                    ++report.orphan_blobs_quarantined;
                }
            }
        }
        report.total_blob_bytes = library_directory_bytes(library.root / "blobs");
        report.total_thumb_bytes = library_directory_bytes(library.root / kThumbnailsFolder);
        library.recovery_unreported = false;  // carried by this report from here on
        return report;
    });
}

std::expected<std::string, std::string> integrity_report_json(const IntegrityReport& report) {
    std::string out;
    CatalogJsonWriter w(out, false);
    const auto id = [](CatalogJsonWriter& writer, const std::string& text) { return writer.string(text); };
    // The counts around the id lists: numbers and flags, which the writer never refuses.
    constexpr std::array<std::string_view, 6> kHeadNames{
        "ok", "schemaVersion", "catalogRevision", "recoveredFromBackup", "itemsChecked", "trashChecked"};
    constexpr std::array<std::string_view, 6> kTailNames{"regeneratedThumbs",  "orphanBlobsFound",
                                                         "orphanBlobsRemoved", "orphanBlobsQuarantined",
                                                         "totalBlobBytes",     "totalThumbBytes"};
    w.begin_object();
    write_members(w, kHeadNames,
                  std::tie(report.ok, report.schema_version, report.catalog_revision, report.recovered_from_backup,
                           report.items_checked, report.trash_checked));
    // A refused id fails the whole reply, whose text is then dropped.
    const bool written = write_array_member(w, "missingBlobs", report.missing_blobs, id) &&
                         write_array_member(w, "corruptBlobs", report.corrupt_blobs, id) &&
                         write_array_member(w, "missingThumbs", report.missing_thumbs, id);
    write_members(w, kTailNames,
                  std::tie(report.regenerated_thumbs, report.orphan_blobs_found, report.orphan_blobs_removed,
                           report.orphan_blobs_quarantined, report.total_blob_bytes, report.total_thumb_bytes));
    w.end_object();
    if (!written) return std::unexpected(std::string(kLibraryReplyEncodingText));
    return out;
}

}  // namespace corv
