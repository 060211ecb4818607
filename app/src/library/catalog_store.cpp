#include "library/catalog_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "common/file_save.hpp"
#include "common/sha256.hpp"
#include "common/unsigned_decimal_text.hpp"
#include "common/utf8_text.hpp"
#include "library/library_storage.hpp"

namespace corv {

// A file as the system describes it, links not followed. A file replaced by a rename has another
// inode, and one changed in place a later change time, which no program can set back.
struct CatalogFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const CatalogFileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

using CatalogFileEntry = std::pair<std::filesystem::path, CatalogFileIdentity>;

// The catalog files as one load or commit of this process left them: the listing of the commits
// folder and the projection, each file described before it was read, with the catalog a load gives
// for exactly those files and the commit files among them proven verified. A load that finds every
// one of them described the same gives that catalog without reading anything: the same files hold
// the same bytes, and the load reads nothing else while a verified commit matches the projection.
// A file changed within the same clock tick as it was described may keep its change time, so a
// file whose change time is that close to the moment it was described (`noted_at`, taken before)
// proves nothing by its identity alone: its bytes are compared instead, once, and it counts as
// described again at that later moment.
struct CatalogMemo {
    std::vector<CatalogFileEntry> commits;  // greatest first, as listed
    std::vector<CatalogFileEntry> verified;
    CatalogFileIdentity projection;
    timespec noted_at{};
    std::string text_sha256;  // of the projection's bytes, those of the newest verified commit
    CatalogEnvelope envelope;
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommitPrefix = "commit-";
constexpr std::size_t kRetainedCommits = 4;
// "commit-" + 20 digits + "-" + 64 hex digits.
constexpr std::size_t kCommitStemLength = 92;

std::optional<CatalogFileIdentity> identity_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return CatalogFileIdentity{info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_mtim, info.st_ctim};
}

// Every path with its identity; nothing when one cannot be described.
std::optional<std::vector<CatalogFileEntry>> describe_files(const std::vector<fs::path>& paths) {
    std::vector<CatalogFileEntry> described;
    described.reserve(paths.size());
    for (const fs::path& path : paths) {
        auto identity = identity_of(path);
        if (!identity) return std::nullopt;
        described.emplace_back(path, *identity);
    }
    return described;
}

// The system's coarse clock, the one file change times are stamped from.
timespec coarse_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Whether any change after `noted_at` must have given the file another change time than it had:
// its change time lies before that moment by more than a clock tick and the file system's own
// step (whole seconds on one that keeps no fraction).
bool settled(const CatalogFileIdentity& identity, const timespec& noted_at) {
    constexpr long kSecond = 1'000'000'000;
    timespec until = identity.changed;
    if (until.tv_nsec == 0) {
        until.tv_sec += 2;
    } else {
        until.tv_nsec += 20'000'000;
        if (until.tv_nsec >= kSecond) {
            until.tv_sec += 1;
            until.tv_nsec -= kSecond;
        }
    }
    return until.tv_sec < noted_at.tv_sec || (until.tv_sec == noted_at.tv_sec && until.tv_nsec < noted_at.tv_nsec);
}

// Whether the projection, described as `identity`, still holds the text the memo was made from.
bool projection_stands(const CatalogMemo& memo, const fs::path& path, const CatalogFileIdentity& identity) {
    if (!(identity == memo.projection)) return false;
    if (settled(identity, memo.noted_at)) return true;
    auto bytes = read_library_file_bounded(path, kLibraryCatalogLimit);
    return bytes && sha256_hex(*bytes) == memo.text_sha256;
}

// The hash part of a commit file's name ("commit-" revision "-" hash ".json"); empty for another name.
std::string_view commit_name_hash(std::string_view stem) {
    if (!stem.starts_with("commit-")) return {};
    const std::size_t dash = stem.find('-', 7);
    return dash == std::string_view::npos ? std::string_view() : stem.substr(dash + 1);
}

// Whether a commit file, described as `entry`, is one the memo holds as verified and still holds
// the bytes it was verified with: shown by its bytes hashing to its name again where its identity
// alone cannot show it.
bool verified_commit_stands(const CatalogMemo& memo, const CatalogFileEntry& entry) {
    if (std::ranges::find(memo.verified, entry) == memo.verified.end()) return false;
    if (settled(entry.second, memo.noted_at)) return true;
    auto bytes = read_library_file_bounded(entry.first, kLibraryCatalogLimit);
    const std::string stem = entry.first.stem().string();
    const std::string_view hash = commit_name_hash(stem);
    return bytes && !hash.empty() && sha256_hex(*bytes) == hash;
}

// Whether a commit file refused with `failure` may read another time as it stands: it could not be
// opened, inspected or read now (another program holding it, a passing fault). Every other refusal
// follows from its name, its bytes or what kind of file it is.
bool may_read_later(std::string_view failure) {
    return failure == kLibraryReadOpenText || failure == kLibraryReadInspectText || failure == kLibraryReadFailedText;
}

// The revision of a name whose stem has exactly the commit form; nothing for any other name and for
// 20 digits beyond 64 bits.
std::optional<std::uint64_t> well_formed_commit_revision(const fs::path& path) {
    const std::string stem = path.stem().string();
    if (stem.size() != kCommitStemLength || !stem.starts_with(kCommitPrefix) || stem[27] != '-') return std::nullopt;
    const std::string_view digits = std::string_view(stem).substr(7, 20);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (!is_sha256_hex(std::string_view(stem).substr(28))) return std::nullopt;
    return read_unsigned_decimal(digits);
}

// A projection whose read failed for one of these can never be read as a catalog, whatever is
// tried later: a folder, a link, a FIFO or device, a file beyond the catalog bound. An open or read
// error may pass, and leaves the projection where it is.
bool never_readable_projection(std::string_view failure) {
    return failure == kLibraryReadNotRegularText || failure == kLibraryReadTooLargeText;
}

// Moves whatever stands at the projection path, whole and unread, to a catalog.corrupt. name of
// its own in the root that nothing stands at yet; false when it stayed where it was.
bool set_aside_unreadable_projection(const fs::path& root, const fs::path& projection) {
    constexpr int kNameAttempts = 16;
    const std::string moment = std::to_string(library_now_ms());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = "catalog.corrupt." + moment;
        if (attempt > 0) name += "-" + std::to_string(attempt);
        name += ".json";
        const int error = rename_keeping_existing(projection, root / name);
        if (error == 0) return true;
        if (error != EEXIST) return false;
    }
    return false;
}

std::expected<void, std::string> check_commits_folder(const fs::path& folder) {
    const FolderCheck check = check_plain_folder(folder);
    if (check.exists && !check.plain_folder) return std::unexpected(std::string("Invalid library catalog directory"));
    return {};
}

// The bytes of a catalog of the old form kept as catalog.pre_migration.bak before anything takes
// its place; a copy already holding exactly them is left as it is. One holding other bytes is an
// earlier conversion's, perhaps the last of that catalog (an earlier release may have written the
// old form again since, or only an old-form catalog.v1.bak is left): it stays, and these bytes are
// kept beside it as a catalog.corrupt. copy named by their digest. So does whatever stands there
// that cannot be read (a link, a file beyond the bound, one that cannot be inspected): only a
// missing copy is written.
std::expected<void, std::string> keep_pre_migration_copy(const fs::path& root, const std::string& bytes) {
    const fs::path copy = root / kCatalogPreMigrationName;
    const auto held = read_catalog_projection(copy);
    if (held && !*held) return write_library_file_atomically(root, copy, bytes, kLibraryCatalogLimit);
    if (held && **held == bytes) return {};
    return write_library_file_atomically(root, root / ("catalog.corrupt." + sha256_hex(bytes) + ".json"), bytes,
                                         kLibraryCatalogLimit);
}

// The one conversion of a catalog of the old form, wherever the load found it: its bytes kept
// aside, its items cleaned, the result committed (which brings the projection up to it). A
// conversion that cannot be written (a full disk) does not hide the library: the converted catalog
// is given as read, every file stays as it was, and the next load converts it again. A change
// committed from it meanwhile replaces the old-form projection only with its bytes kept
// (replace_catalog_projection).
std::expected<LoadedCatalog, std::string> migrate_legacy_catalog(const fs::path& root, const std::string& bytes,
                                                                 ParsedCatalog&& parsed, bool recovered) {
    // The old form had no id or name rules; an item that breaks them could never be named by a
    // command again. The blob and thumbnail are found by digest, so a new id loses nothing.
    for (LibraryItem& item : parsed.envelope.data.items) item = clean_library_item(std::move(item));
    auto checksum = catalog_data_checksum(parsed.envelope.data);
    if (!checksum) return std::unexpected(std::move(checksum.error()));
    parsed.envelope.checksum_sha256 = std::move(*checksum);
    if (!keep_pre_migration_copy(root, bytes)) return LoadedCatalog{std::move(parsed.envelope), recovered};
    // The commit may number the catalog above commit files it could not verify and stamps its own
    // time: the caller goes on from what was committed.
    auto committed = commit_catalog_envelope(root, parsed.envelope);
    if (!committed) return LoadedCatalog{std::move(parsed.envelope), recovered};
    return LoadedCatalog{std::move(*committed), recovered};
}

// read_catalog_commit. When the file's bytes are exactly `known_bytes`, whose parse the caller
// holds in `known`, that parse stands in for parsing them again (the parse of equal bytes is the
// same) and is moved into the result when the commit verifies.
std::expected<CatalogCommit, std::string> read_commit_reusing(const fs::path& path, const std::string* known_bytes,
                                                              std::optional<ParsedCatalog>* known) {
    const std::string stem = path.filename().stem().string();
    if (find_utf8_fault(stem) || !stem.starts_with(kCommitPrefix)) {
        return std::unexpected(std::string("Invalid catalog commit name"));
    }
    const std::size_t dash = stem.find('-', kCommitPrefix.size());
    if (dash == std::string::npos) return std::unexpected(std::string("Invalid catalog commit name"));
    const std::string_view revision_text = std::string_view(stem).substr(kCommitPrefix.size(), dash - kCommitPrefix.size());
    const std::string_view hash_text = std::string_view(stem).substr(dash + 1);

    auto bytes = read_library_file_bounded(path, kLibraryCatalogLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (sha256_hex(*bytes) != hash_text) return std::unexpected(std::string("Catalog commit hash mismatch"));
    const bool reuse = known_bytes != nullptr && known != nullptr && known->has_value() && *bytes == *known_bytes;
    std::optional<ParsedCatalog> fresh;
    if (!reuse) {
        auto parsed = parse_catalog_bytes(*bytes);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        fresh = std::move(*parsed);
    }
    ParsedCatalog& parsed = reuse ? **known : *fresh;
    const auto revision = read_unsigned_decimal(revision_text);
    if (parsed.migrated || !revision || *revision != parsed.envelope.catalog_revision) {
        return std::unexpected(std::string("Catalog commit revision mismatch"));
    }
    CatalogCommit commit{std::move(parsed.envelope), std::move(*bytes)};
    if (reuse) known->reset();
    return commit;
}

}  // namespace

std::string catalog_commit_file_name(std::uint64_t revision, std::string_view digest) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(revision));
    std::string name(kCommitPrefix);
    name += digits;
    name += '-';
    name += digest;
    name += ".json";
    return name;
}

void sort_commit_paths_descending(std::vector<fs::path>& paths) {
    std::ranges::stable_sort(paths, [](const fs::path& a, const fs::path& b) { return a.compare(b) > 0; });
}

std::expected<std::vector<fs::path>, std::string> list_catalog_commits(const fs::path& root) {
    const fs::path folder = root / kCatalogCommitsFolder;
    const FolderCheck check = check_plain_folder(folder);
    if (!check.exists) return std::vector<fs::path>{};
    if (!check.plain_folder) return std::unexpected(std::string("Invalid library catalog directory"));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* opened = fd < 0 ? nullptr : ::fdopendir(fd);
    if (opened == nullptr) {
        if (fd >= 0) ::close(fd);
        return std::unexpected(std::string("Cannot list catalog backups"));
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &::closedir);
    std::vector<fs::path> paths;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(std::string("Cannot read catalog backup entry"));
            break;
        }
        const std::string_view name(entry->d_name);
        if (!name.starts_with(kCommitPrefix) || find_utf8_fault(name)) continue;
        paths.push_back(folder / name);
    }
    sort_commit_paths_descending(paths);
    return paths;
}

std::expected<CatalogCommit, std::string> read_catalog_commit(const fs::path& path) {
    return read_commit_reusing(path, nullptr, nullptr);
}

std::expected<std::optional<std::string>, std::string> read_catalog_projection(const fs::path& path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(std::string("Cannot inspect library catalog projection"));
    }
    auto bytes = read_library_file_bounded(path, kLibraryCatalogLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, std::string> replace_catalog_projection(const fs::path& root, const fs::path& projection,
                                                            const std::optional<std::string>& current,
                                                            std::string_view bytes) {
    if (current) {
        auto parsed = parse_catalog_bytes(*current);
        if (!parsed) {
            const fs::path kept = root / ("catalog.corrupt." + sha256_hex(*current) + ".json");
            auto saved = write_library_file_atomically(root, kept, *current, kLibraryCatalogLimit);
            if (!saved) return saved;
        } else if (parsed->migrated) {
            // Not converted yet (its conversion could not be written): its bytes go where the
            // conversion keeps them before anything takes their place.
            if (auto kept = keep_pre_migration_copy(root, *current); !kept) return kept;
        }
    }
    return write_library_file_atomically(root, projection, bytes, kLibraryCatalogLimit);
}

namespace {

// load_library_catalog. With `memo`, files described the same as it holds give its catalog unread;
// otherwise it is dropped, and a load that takes a verified commit matching the projection as it
// is notes what it read there.
std::expected<LoadedCatalog, std::string> load_catalog_noting(const fs::path& root, std::shared_ptr<CatalogMemo>* memo) {
    auto commits = list_catalog_commits(root);
    if (!commits) {
        if (memo != nullptr) memo->reset();
        return std::unexpected(std::move(commits.error()));
    }

    const fs::path projection_path = root / kCatalogProjectionName;
    // Described before anything is read: a file changed after that reads as changed next time.
    std::optional<std::vector<CatalogFileEntry>> listing;
    std::optional<CatalogFileIdentity> projection_identity;
    const timespec now = coarse_now();
    if (memo != nullptr) {
        listing = describe_files(*commits);
        projection_identity = identity_of(projection_path);
        if (CatalogMemo* held = memo->get(); held != nullptr && listing && projection_identity && held->commits == *listing) {
            bool stands = projection_stands(*held, projection_path, *projection_identity);
            for (const CatalogFileEntry& entry : *listing) {
                if (!stands) break;
                if (!settled(entry.second, held->noted_at)) stands = verified_commit_stands(*held, entry);
            }
            if (stands) {
                held->noted_at = now;
                return LoadedCatalog{held->envelope, false};
            }
        }
        memo->reset();
    }
    auto projection = read_catalog_projection(projection_path);
    // A projection that cannot be read is never written over: whatever stands there stays for
    // the user to recover. One that no read will ever take is moved aside whole instead, once a
    // verified catalog is in hand to take its place.
    const bool read_failed = !projection.has_value();
    const bool set_aside_first = read_failed && never_readable_projection(projection.error());
    const std::optional<std::string> projection_bytes = read_failed ? std::nullopt : *projection;
    const bool unavailable = !projection_bytes.has_value();
    // The catalog given stands on its verified source whatever happens to the projection, and a
    // projection that could not be rewritten (a full disk) is tried again by the next load: the
    // library stays usable, and nothing was lost.
    const auto repair_projection = [&](std::string_view bytes) {
        if (read_failed && !(set_aside_first && set_aside_unreadable_projection(root, projection_path))) return;
        (void)replace_catalog_projection(root, projection_path, projection_bytes, bytes);
    };
    // A catalog of a newer schema is the library as a newer program left it, not damage: falling
    // back to an older source, or setting it aside, would silently roll the library back under that
    // program. The library is refused, and every file stays as it is.
    std::optional<ParsedCatalog> current;
    if (projection_bytes) {
        auto parsed = parse_catalog_bytes(*projection_bytes);
        if (parsed) {
            current = std::move(*parsed);
        } else if (is_newer_schema_failure(parsed.error())) {
            return std::unexpected(std::move(parsed.error()));
        }
    }

    // A load that passed over a commit it may read next time notes nothing: a fresh load might take
    // that commit then, and the memo would go on giving this one.
    bool passed_unread = false;
    for (const fs::path& path : *commits) {
        auto commit = read_commit_reusing(path, projection_bytes ? &*projection_bytes : nullptr, &current);
        if (!commit && is_newer_schema_failure(commit.error())) {
            // Numbered below a usable projection, it is behind the library's newest state, as a
            // verified commit there would be.
            const auto revision = well_formed_commit_revision(path.filename());
            if (current && revision && *revision < current->envelope.catalog_revision) break;
            return std::unexpected(std::move(commit.error()));
        }
        if (!commit) {
            passed_unread = passed_unread || may_read_later(commit.error());
            continue;
        }
        if (current && current->envelope.catalog_revision > commit->envelope.catalog_revision) break;
        const bool differs = unavailable || *projection_bytes != commit->bytes;
        if (differs) repair_projection(commit->bytes);
        if (!differs && !passed_unread && listing && projection_identity && S_ISREG(projection_identity->mode)) {
            auto noted = std::make_shared<CatalogMemo>();
            noted->commits = *listing;
            noted->verified.push_back(*std::ranges::find(*listing, path, &CatalogFileEntry::first));
            noted->projection = *projection_identity;
            noted->noted_at = now;
            noted->text_sha256 = std::string(commit_name_hash(path.stem().string()));  // verified: the bytes' own
            noted->envelope = commit->envelope;
            *memo = std::move(noted);
        }
        return LoadedCatalog{std::move(commit->envelope), differs};
    }

    if (current) {
        if (current->migrated) return migrate_legacy_catalog(root, *projection_bytes, std::move(*current), false);
        return LoadedCatalog{std::move(current->envelope), false};
    }

    const fs::path backup_path = root / kCatalogBackupName;
    struct stat info {};
    if (::stat(backup_path.c_str(), &info) == 0) {
        auto backup = read_library_file_bounded(backup_path, kLibraryCatalogLimit);
        if (!backup) return std::unexpected(std::move(backup.error()));
        auto parsed = parse_catalog_bytes(*backup);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // Left as the projection, an old-form backup would be handed on uncleaned now and, once the
        // caller commits it, never converted at all.
        if (parsed->migrated) {
            if (set_aside_first) (void)set_aside_unreadable_projection(root, projection_path);
            return migrate_legacy_catalog(root, *backup, std::move(*parsed), true);
        }
        repair_projection(*backup);
        return LoadedCatalog{std::move(parsed->envelope), true};
    }
    if (!read_failed && !projection_bytes && commits->empty()) return LoadedCatalog{fresh_catalog_envelope(), false};
    return std::unexpected(std::string(kCatalogsDamagedText));
}

}  // namespace

std::expected<LoadedCatalog, std::string> load_library_catalog(const fs::path& root) {
    return load_catalog_noting(root, nullptr);
}

namespace {

// commit_catalog_envelope. With `memo`, a projection and commit files it proves need not be read
// again: the projection, unchanged since the load, is a verified catalog of the current form (it
// matched a verified commit), and a proven commit is verified as it stands. The memo is dropped,
// and noted again when the projection now matches the new commit, the greatest listed.
std::expected<CatalogEnvelope, std::string> commit_catalog_noting(const fs::path& root, const CatalogEnvelope& envelope,
                                                                  std::shared_ptr<CatalogMemo>* memo_slot) {
    const std::shared_ptr<CatalogMemo> memo = memo_slot != nullptr ? std::exchange(*memo_slot, nullptr) : nullptr;
    CatalogEnvelope next;
    next.schema_version = 1;
    next.catalog_revision = envelope.catalog_revision;
    next.updated_at = library_now_ms();
    auto checksum = catalog_data_checksum(envelope.data);
    if (!checksum) return std::unexpected(std::move(checksum.error()));
    next.checksum_sha256 = std::move(*checksum);

    auto commits = list_catalog_commits(root);
    if (!commits) return std::unexpected(std::move(commits.error()));
    for (const fs::path& path : *commits) {
        const auto revision = well_formed_commit_revision(path.filename());
        if (!revision || *revision < next.catalog_revision) continue;
        if (*revision == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(std::string("Catalog revision limit reached"));
        }
        next.catalog_revision = *revision + 1;
    }

    next.data = envelope.data;
    auto text = encode_catalog_envelope(next);
    if (!text) return std::unexpected(std::move(text.error()));
    const fs::path folder = root / kCatalogCommitsFolder;
    if (auto checked = check_commits_folder(folder); !checked) return std::unexpected(std::move(checked.error()));
    const std::string text_digest = sha256_hex(*text);
    const fs::path written_path = folder / catalog_commit_file_name(next.catalog_revision, text_digest);
    // Taken before anything written here is described.
    const timespec noted_at = coarse_now();
    auto written = write_library_file_atomically(root, written_path, *text, kLibraryCatalogLimit);
    if (!written) return std::unexpected(std::move(written.error()));
    const auto written_identity = memo_slot != nullptr ? identity_of(written_path) : std::nullopt;

    // The commit stands from here on; a projection left behind is repaired by the next load.
    const fs::path projection_path = root / kCatalogProjectionName;
    bool projection_written = false;
    const auto projection_identity = memo ? identity_of(projection_path) : std::nullopt;
    if (projection_identity && projection_stands(*memo, projection_path, *projection_identity)) {
        projection_written = write_library_file_atomically(root, projection_path, *text, kLibraryCatalogLimit).has_value();
    } else if (auto projection = read_catalog_projection(projection_path)) {
        projection_written = replace_catalog_projection(root, projection_path, *projection, *text).has_value();
    }
    const auto new_projection = projection_written && memo_slot != nullptr ? identity_of(projection_path) : std::nullopt;

    // The text just written is what `next` encodes, so its file needs no second parse; the pruning
    // hands that parse back when it reads the file.
    std::optional<ParsedCatalog> written_parse = ParsedCatalog{std::move(next), false};
    std::optional<CatalogEnvelope> handed_back;
    std::vector<CatalogFileEntry> left;
    std::vector<CatalogFileEntry> verified;
    bool described = memo_slot != nullptr;
    bool written_first = false;
    if (auto listed = list_catalog_commits(root)) {
        written_first = !listed->empty() && listed->front() == written_path;
        std::size_t kept = 0;
        for (const fs::path& path : *listed) {
            // Described before it is read, as the load does.
            const auto identity = memo_slot != nullptr ? identity_of(path) : std::nullopt;
            described = described && identity.has_value();
            const bool proven = identity && ((path == written_path && written_identity && *identity == *written_identity) ||
                                             (memo && verified_commit_stands(*memo, CatalogFileEntry{path, *identity})));
            if (!proven) {
                auto commit = read_commit_reusing(path, &*text, &written_parse);
                if (!commit) {
                    if (identity) left.emplace_back(path, *identity);
                    continue;
                }
                if (!written_parse && !handed_back && commit->bytes == *text) handed_back = std::move(commit->envelope);
            }
            if (kept < kRetainedCommits) {
                ++kept;
            } else if (::unlink(path.c_str()) == 0) {
                continue;
            }
            if (identity) {
                left.emplace_back(path, *identity);
                verified.emplace_back(path, *identity);
            }
        }
    } else {
        described = false;
    }
    CatalogEnvelope committed = handed_back ? std::move(*handed_back) : std::move(written_parse->envelope);
    if (described && written_first && new_projection) {
        auto noted = std::make_shared<CatalogMemo>();
        noted->commits = std::move(left);
        noted->verified = std::move(verified);
        noted->projection = *new_projection;
        noted->noted_at = noted_at;
        noted->text_sha256 = text_digest;
        noted->envelope = committed;
        *memo_slot = std::move(noted);
    }
    return committed;
}

}  // namespace

std::expected<CatalogEnvelope, std::string> commit_catalog_envelope(const fs::path& root, const CatalogEnvelope& envelope) {
    return commit_catalog_noting(root, envelope, nullptr);
}

std::expected<void, std::string> commit_library_catalog(const fs::path& root, const CatalogEnvelope& envelope) {
    auto committed = commit_catalog_envelope(root, envelope);
    if (!committed) return std::unexpected(std::move(committed.error()));
    return {};
}

namespace {

// The library's memo where its catalog files can be told unchanged by their descriptions; none (and
// the memo dropped) on a network share, which may describe a file from its cache while another
// machine changes it, or where descriptions are otherwise not to be trusted.
std::shared_ptr<CatalogMemo>* memo_of(LibraryHandle& library) {
    if (on_local_disk(library.root)) return &library.catalog_memo;
    library.catalog_memo.reset();
    return nullptr;
}

}  // namespace

std::expected<LockedCatalog, std::string> lock_and_load_catalog(LibraryHandle& library) {
    auto locks = lock_library(library);
    if (!locks) return std::unexpected(std::move(locks.error()));
    // The load only reads, or replaces a derived file whole (a projection brought up to the newest
    // commit, a legacy one migrated) the way the next load would as well: one that fails by an
    // exception leaves the library for the next operation as it found it.
    return release_library_on_throw(*locks, [&]() -> std::expected<LockedCatalog, std::string> {
        auto loaded = load_catalog_noting(library.root, memo_of(library));
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (loaded->recovered) library.recovery_unreported = true;
        return LockedCatalog{std::move(*locks), std::move(*loaded)};
    });
}

std::expected<void, std::string> commit_next_revision(LibraryHandle& library, CatalogEnvelope& envelope) {
    envelope.catalog_revision = next_catalog_revision(envelope.catalog_revision);
    auto committed = commit_catalog_noting(library.root, envelope, memo_of(library));
    if (!committed) return std::unexpected(std::move(committed.error()));
    return {};
}

}  // namespace corv
