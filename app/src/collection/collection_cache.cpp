#include "collection/collection_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/json.hpp"

#include "common/byte_order.hpp"
#include "common/folder_tree.hpp"
#include "common/sha256.hpp"
#include "common/typed_reader.hpp"
#include "library/catalog_json_writer.hpp"
#include "library/library_storage.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheFolderName = "collection_cache";

const AtomicWriteTexts kCacheWriteTexts{
    .too_large = "Cannot encode cache index",
    .invalid_path = "Invalid cache path",
    .create_folder = "Cannot create cache folder: ",
    .resolve_folder = "Cannot resolve cache folder",
    .resolve_with_cause = false,
    .invalid_name = "Invalid cache filename",
    .stage = "Cannot stage cache file: ",
    .write = "Cannot write cache file: ",
    .write_names_temporary = false,
    .sync = "Cannot sync cache file: ",
    .commit = "Cannot commit cache file: ",
};

fs::path cache_folder(const fs::path& library_root) { return library_root / kCacheFolderName; }

// The cache's folder, made when missing. A library root it brings back (removed while the program
// ran) is as private as the one the program makes at start: everything in the library sits in it.
std::error_code make_cache_folder(const fs::path& library_root) {
    std::error_code ec = make_private_folder(library_root);
    if (!ec) fs::create_directories(cache_folder(library_root), ec);
    return ec;
}

std::expected<fs::path, std::string> cache_file_path(const fs::path& library_root, std::string_view subfolder,
                                                     std::string_view id, std::string_view sha256,
                                                     std::string_view failure) {
    if (!is_collection_item_id(id) || !is_sha256_hex(sha256)) return std::unexpected(std::string(failure));
    std::string name;
    name.reserve(id.size() + sha256.size() + 5);
    name.append(id).append("-").append(sha256).append(".png");
    return cache_folder(library_root) / subfolder / name;
}

bool sides_within_bounds(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && width <= kCollectionPngSideLimit && height >= 1 && height <= kCollectionPngSideLimit &&
           width * height <= kCollectionPngPixelLimit;
}

bool within_millimetres(double inches) {
    const double millimetres = 25.4 * inches;
    return millimetres >= 10.0 && millimetres <= 600.0;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::ranges::find(allowed, value) != allowed.end();
}

// The index as written: schemaVersion (any unsigned 32-bit value; not compared) and the items.
struct IndexFile {
    std::uint32_t schema_version = 0;
    std::vector<CollectionItem> items;
};

std::expected<std::vector<CollectionItem>, std::string> index_items_field(const nlohmann::json& v, RepeatCursor at) {
    return read_collection_items(v, at);
}

const RecordDecl<IndexFile, 2> kIndexRecord{
    "CacheIndex",
    {{
        field<&IndexFile::schema_version, read_u32>("schemaVersion"),
        field<&IndexFile::items, index_items_field>("items"),
    }},
    2,
    RecordForm::Struct,
    false,
};

// The whole index text, read without following a link and never more than one byte past the limit.
// A missing file is none.
std::expected<std::optional<std::string>, std::string> read_index_text(const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(std::string("Cannot open the collection cache index"));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(std::string("Cannot open the collection cache index"));
    }
    std::string text;
    text.resize(static_cast<std::size_t>(kCollectionIndexLimit + 1));
    std::size_t held = 0;
    while (held < text.size()) {
        const auto got = read_some(file.get(), text.data() + held, text.size() - held);
        if (!got) return std::unexpected(std::string("Cannot read the collection cache index"));
        if (*got == 0) break;
        held += *got;
    }
    if (held > kCollectionIndexLimit) return std::unexpected(std::string(kCollectionIndexTooLargeText));
    text.resize(held);
    return text;
}

// Whether the path names a regular file, following links.
bool is_regular_file_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<PoisonableMutex::Guard, std::string> take(PoisonableMutex& mutex, std::string_view failed) {
    auto guard = mutex.lock();
    if (!guard) return std::unexpected(std::string(failed));
    return std::move(*guard);
}

// One entry of thumbs or assets as the folder lists it.
struct CacheEntry {
    fs::path path;
    std::uint64_t size = 0;
    timespec modified{};
    bool folder = false;
    bool artwork = false;
};

std::uint64_t saturating_add(std::uint64_t total, std::uint64_t size) {
    return size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
}

// Adds the entries of one cache folder to `entries`, with the sizes the folder reports for the
// names themselves (nothing is opened), until `entries` holds kCollectionCacheListingLimit. Answers
// whether the folder was listed to its end; a failure is the store's result.
std::expected<bool, std::string> list_cache_folder(const fs::path& folder, bool artwork,
                                                   std::vector<CacheEntry>& entries) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        return std::unexpected(std::string("Cannot inspect the collection cache"));
    }
    struct DirCloser {
        void operator()(DIR* dir) const noexcept { ::closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::unexpected(std::string("Cannot inspect the collection cache"));
    }
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(std::string("Cannot inspect the collection cache"));
            return true;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (entries.size() >= kCollectionCacheListingLimit) return false;
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(std::string("Collection cache changed. Please retry."));
        }
        entries.push_back({folder / name, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), info.st_mtim,
                           S_ISDIR(info.st_mode), artwork});
    }
}

// The file names the index still needs: the artwork, thumbnail and verified preview of every
// cached design.
std::expected<std::vector<fs::path>, std::string> referenced_cache_files(const fs::path& library_root) {
    auto items = read_collection_cache_index(library_root);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<fs::path> kept;
    for (const CollectionItem& item : *items) {
        std::vector<std::expected<fs::path, std::string>> files = {
            collection_asset_path(library_root, item.id, item.artwork.sha256),
            collection_thumbnail_path(library_root, item.id, item.thumbnail.sha256),
        };
        if (item.qualification) {
            files.push_back(collection_thumbnail_path(library_root, item.id, item.qualification->preview.sha256));
        }
        for (auto& file : files) {
            if (file) kept.push_back(std::move(*file));
        }
    }
    std::ranges::sort(kept);
    return kept;
}

// The design id of a cache file name of the form <id>-<sha256>.png; none for any other name.
std::optional<std::string_view> cache_file_item_id(const fs::path& path) {
    const std::string& name = path.native();
    const std::size_t slash = name.rfind('/');
    const std::string_view file = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    constexpr std::size_t kTail = 1 + 64 + 4;  // "-", the digest, ".png"
    if (file.size() <= kTail || !file.ends_with(".png") || file[file.size() - kTail] != '-') return std::nullopt;
    if (!is_sha256_hex(file.substr(file.size() - kTail + 1, 64))) return std::nullopt;
    const std::string_view id = file.substr(0, file.size() - kTail);
    if (!is_collection_item_id(id)) return std::nullopt;
    return id;
}

// Makes room for one more file by deleting, oldest first, the listed files no cached design needs:
// thumbnails and previews of designs that are not cached, files of earlier versions, temporary
// files of interrupted writes. Folders are left alone, and so is an artwork file stored within
// the last kCollectionPendingArtworkSeconds, which may be a download's that is about to be
// recorded, together with every thumbnail and preview of its design; so are those of the design
// whose artwork `storing` is about to become. Deletes until the listed entries fit; answers whether
// it deleted anything. Call with the asset lock held.
bool prune_unreferenced_cache_files(const std::vector<fs::path>& referenced, std::vector<CacheEntry>& entries,
                                    std::uint64_t& total, std::optional<std::string_view> storing) {
    const std::int64_t pending_since = static_cast<std::int64_t>(std::time(nullptr)) - kCollectionPendingArtworkSeconds;
    std::vector<std::string_view> pending_designs;
    if (storing) pending_designs.push_back(*storing);
    for (const CacheEntry& entry : entries) {
        if (!entry.artwork || entry.folder || entry.modified.tv_sec < pending_since) continue;
        if (const auto id = cache_file_item_id(entry.path)) pending_designs.push_back(*id);
    }
    std::ranges::sort(pending_designs);
    const auto of_pending_design = [&](const CacheEntry& entry) {
        const auto id = cache_file_item_id(entry.path);
        return id && std::ranges::binary_search(pending_designs, *id);
    };
    std::vector<CacheEntry*> candidates;
    for (CacheEntry& entry : entries) {
        if (entry.folder || std::ranges::binary_search(referenced, entry.path)) continue;
        if (entry.artwork ? entry.modified.tv_sec >= pending_since : of_pending_design(entry)) continue;
        candidates.push_back(&entry);
    }
    std::ranges::sort(candidates, [](const CacheEntry* a, const CacheEntry* b) {
        return std::tie(a->modified.tv_sec, a->modified.tv_nsec, a->path) <
               std::tie(b->modified.tv_sec, b->modified.tv_nsec, b->path);
    });
    std::uint64_t count = entries.size();
    bool deleted = false;
    for (CacheEntry* entry : candidates) {
        if (count <= kCollectionCacheEntryLimit && total <= kCollectionCacheByteLimit) break;
        // A link goes, never what it points at.
        if (::unlink(entry->path.c_str()) != 0 && errno != ENOENT) continue;
        deleted = true;
        --count;
        total -= std::min(total, entry->size);
        entry->size = 0;
        entry->path.clear();
    }
    std::erase_if(entries, [](const CacheEntry& entry) { return entry.path.empty(); });
    return deleted;
}

constexpr std::string_view kSetAsideMark = ".unreadable-";
constexpr std::uint64_t kSetAsideAttempts = 100;

// A whole number as std::to_string writes it (digits only, no leading zero), at most `limit`.
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t limit) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > limit) return std::nullopt;
    return value;
}

// The name of a set-aside index: its moment (milliseconds), then its attempt when that is not 0.
std::string set_aside_name(std::uint64_t moment, std::uint64_t attempt) {
    std::string name = std::string(kCollectionIndexFileName) + std::string(kSetAsideMark) + std::to_string(moment);
    if (attempt != 0) name += "-" + std::to_string(attempt);
    return name;
}

using SetAsideOrder = std::pair<std::uint64_t, std::uint64_t>;

// Where a name made by set_aside_name stands: its moment, then its attempt. None for every other
// name, so that nothing else in the folder is ever taken for one.
std::optional<SetAsideOrder> set_aside_order(std::string_view name) {
    const std::string_view index = kCollectionIndexFileName;
    if (!name.starts_with(index) || !name.substr(index.size()).starts_with(kSetAsideMark)) return std::nullopt;
    name.remove_prefix(index.size() + kSetAsideMark.size());
    const std::size_t dash = name.find('-');
    const auto moment = plain_number(name.substr(0, dash), std::numeric_limits<std::int64_t>::max());
    if (!moment) return std::nullopt;
    if (dash == std::string_view::npos) return SetAsideOrder{*moment, 0};
    // Room is left above the largest attempt for the attempts of the next set-aside.
    constexpr std::uint64_t kAttemptLimit = std::numeric_limits<std::uint64_t>::max() - 2 * kSetAsideAttempts;
    const auto attempt = plain_number(name.substr(dash + 1), kAttemptLimit);
    if (!attempt || *attempt == 0) return std::nullopt;
    return SetAsideOrder{*moment, *attempt};
}

struct SetAsideIndex {
    SetAsideOrder order;
    std::string name;
};

// The indexes set aside earlier, newest first: regular files under the exact names set_aside_name
// makes. Links, folders and other names are never listed. A folder that cannot be listed lists
// nothing.
std::vector<SetAsideIndex> list_set_aside_indexes(const fs::path& folder) {
    std::vector<SetAsideIndex> found;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return found;
    struct DirCloser {
        void operator()(DIR* dir) const noexcept { ::closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return found;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto order = set_aside_order(entry->d_name);
        if (!order) continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        found.push_back({*order, entry->d_name});
    }
    std::ranges::sort(found, std::ranges::greater{}, &SetAsideIndex::order);
    return found;
}

// Renames the index to a name of its own beside it, never replacing a file, and then deletes all
// but the newest kCollectionSetAsideIndexesKept set-aside indexes, so that a cache that keeps meeting
// damage does not grow without bound. A new name always sorts after the earlier ones, even when the
// clock has stepped back or a deleted name comes free again. Deletion failures leave files in place.
// Answers whether the index was moved. Call with the index lock held.
bool set_aside_unreadable_index(const fs::path& library_root) {
    const fs::path folder = cache_folder(library_root);
    const fs::path index = folder / kCollectionIndexFileName;
    const std::vector<SetAsideIndex> earlier = list_set_aside_indexes(folder);
    SetAsideOrder next{static_cast<std::uint64_t>(library_now_ms()), 0};
    if (!earlier.empty() && earlier.front().order >= next) {
        next = {earlier.front().order.first, earlier.front().order.second + 1};
    }
    bool moved = false;
    for (std::uint64_t attempt = 0; attempt < kSetAsideAttempts && !moved; ++attempt) {
        const fs::path aside = folder / set_aside_name(next.first, next.second + attempt);
        const int error = rename_keeping_existing(index, aside);
        if (error == 0) {
            moved = true;
        } else if (error != EEXIST) {
            break;
        }
    }
    if (!moved) return false;
    for (std::size_t i = kCollectionSetAsideIndexesKept - 1; i < earlier.size(); ++i) {
        ::unlink((folder / earlier[i].name).c_str());
    }
    return true;
}

// One change of the index: the index mutex, then its lock file, held from before the index is read
// until after it is written; released in reverse order (members go last to first).
struct IndexChange {
    PoisonableMutex::Guard mutex;
    UniqueFd lock;
    std::vector<CollectionItem> items;
};

std::expected<IndexChange, std::string> begin_index_change(CollectionCacheLocks& locks, const fs::path& library_root) {
    IndexChange change;
    auto mutex = take(locks.index, "Collection cache index unavailable");
    if (!mutex) return std::unexpected(std::move(mutex.error()));
    change.mutex = std::move(*mutex);
    auto lock = lock_collection_cache(library_root, kCollectionIndexLockName);
    if (!lock) return std::unexpected(std::move(lock.error()));
    change.lock = std::move(*lock);
    auto items = read_collection_cache_index(library_root);
    if (!items && (items.error() == kCollectionIndexUnreadableText || items.error() == kCollectionIndexTooLargeText)) {
        // Nothing could ever be recorded or removed again: the index that cannot be read (damaged,
        // or grown past the bound no writer passes) is kept aside for inspection and the change
        // starts from an empty index. Files the new index does not name are never used, since
        // every use goes through the index and a verified read.
        if (!set_aside_unreadable_index(library_root)) return std::unexpected(std::move(items.error()));
        items.emplace();
    }
    if (!items) return std::unexpected(std::move(items.error()));
    change.items = std::move(*items);
    return change;
}

// A change of the one entry an id names: nothing (false) when the index does not hold it; else
// `change` edits the entry in place and answers whether the index is to be written again.
template <typename Change>
std::expected<bool, std::string> change_index_entry(CollectionCacheLocks& locks, const fs::path& library_root,
                                                    std::string_view id, Change&& change) {
    if (!is_collection_item_id(id)) return std::unexpected(std::string(kInvalidCollectionItemIdText));
    auto held = begin_index_change(locks, library_root);
    if (!held) return std::unexpected(std::move(held.error()));
    std::vector<CollectionItem>& items = held->items;
    const auto found = std::ranges::find(items, id, &CollectionItem::id);
    if (found == items.end()) return false;
    auto changed = change(items, found);
    if (!changed || !*changed) return changed;
    if (auto written = write_collection_cache_index(library_root, items); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return true;
}

}  // namespace

bool is_collection_item_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    return std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::expected<fs::path, std::string> collection_asset_path(const fs::path& library_root, std::string_view id,
                                                            std::string_view sha256) {
    return cache_file_path(library_root, "assets", id, sha256, "Invalid collection asset identifier");
}

std::expected<fs::path, std::string> collection_thumbnail_path(const fs::path& library_root, std::string_view id,
                                                                std::string_view sha256) {
    return cache_file_path(library_root, "thumbs", id, sha256, "Invalid collection thumbnail identifier");
}

bool is_valid_asset_meta(const CollectionAssetMeta& meta, std::uint64_t byte_limit) noexcept {
    if (!is_sha256_hex(meta.sha256)) return false;
    if (meta.bytes < kCollectionPngMinimum || meta.bytes > byte_limit) return false;
    for (const auto& side : {meta.width, meta.height}) {
        if (side && (*side < 1 || *side > kCollectionPngSideLimit)) return false;
    }
    if (meta.width && meta.height &&
        static_cast<std::uint64_t>(*meta.width) * *meta.height > kCollectionPngPixelLimit) {
        return false;
    }
    return true;
}

bool is_valid_preview_asset_meta(const CollectionAssetMeta& preview) noexcept {
    return is_valid_asset_meta(preview, kCollectionPreviewLimit);
}

std::optional<CollectionQualification> verified_qualification(const CollectionItem& item) {
    if (!item.qualification) return std::nullopt;
    const CollectionQualification& q = *item.qualification;
    const bool verified = q.schema == 1 && q.artwork_sha256 == item.artwork.sha256 &&
                          is_sha256_hex(q.original_sha256) && is_sha256_hex(q.geometry_sha256) &&
                          one_of(q.mode, {"fill", "outline", "contour"}) && one_of(q.stone_size, {"SS10", "SS6"}) &&
                          one_of(q.color_mode, {"color", "divererara"}) && q.background == "native-default" &&
                          within_millimetres(q.width_in) && within_millimetres(q.height_in) &&
                          within_millimetres(q.minimum_longest_in) &&
                          q.minimum_longest_in <= std::max(q.width_in, q.height_in) && q.stone_count != 0 &&
                          is_valid_preview_asset_meta(q.preview);
    if (!verified) return std::nullopt;
    return q;
}

std::expected<std::string, std::string> read_verified_cached_asset(const fs::path& path,
                                                                   const CollectionAssetMeta& expected) {
    const auto unavailable = [] { return std::unexpected(std::string(kCollectionFileUnavailableText)); };
    const auto failed = [] { return std::unexpected(std::string(kCollectionIntegrityText)); };
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return unavailable();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return unavailable();
    // One byte past the declared length tells a longer file apart without hashing its extra bytes.
    const std::uint64_t want = expected.bytes == std::numeric_limits<std::uint64_t>::max() ? expected.bytes
                                                                                           : expected.bytes + 1;
    const auto on_disk = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(want, on_disk + 1)));
    char buffer[65'536];
    while (bytes.size() < want) {
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, want - bytes.size()));
        const auto got = read_some(file.get(), buffer, ask);
        if (!got) return unavailable();
        if (*got == 0) break;
        bytes.append(buffer, *got);
    }
    static constexpr std::array<unsigned char, 16> kPngHead = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                                               0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};
    if (bytes.size() != expected.bytes || bytes.size() < kCollectionPngMinimum) return failed();
    if (!std::equal(kPngHead.begin(), kPngHead.end(), bytes.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        return failed();
    }
    const std::uint32_t width = read_be32(bytes, 16);
    const std::uint32_t height = read_be32(bytes, 20);
    if (!sides_within_bounds(width, height)) return failed();
    if ((expected.width && *expected.width != width) || (expected.height && *expected.height != height)) return failed();
    if (sha256_hex(bytes) != expected.sha256) return failed();
    return bytes;
}

std::expected<std::vector<CollectionItem>, std::string> read_collection_cache_index(const fs::path& library_root) {
    auto text = read_index_text(cache_folder(library_root) / kCollectionIndexFileName);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::vector<CollectionItem>{};
    auto items = parse_collection_cache_index_text(**text);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<CollectionItem> kept;
    kept.reserve(items->size());
    for (CollectionItem& item : *items) {
        const auto artwork = collection_asset_path(library_root, item.id, item.artwork.sha256);
        if (!artwork || !is_regular_file_followed(*artwork)) continue;
        item.qualification = verified_qualification(item);
        kept.push_back(std::move(item));
    }
    return kept;
}

std::expected<std::vector<CollectionItem>, std::string> parse_collection_cache_index_text(std::string_view text) {
    // Read from the text itself, so a key given twice anywhere in a record is refused.
    auto index = read_record_text(text, [](const nlohmann::json& v, RepeatCursor at) { return kIndexRecord.read(v, at); });
    if (!index) return std::unexpected(std::string(kCollectionIndexUnreadableText));
    return std::move(index->items);
}

std::expected<std::string, std::string> collection_cache_index_text(const std::vector<CollectionItem>& items) {
    std::string text;
    CatalogJsonWriter out(text, true);
    bool ok = true;
    out.begin_object();
    out.key("schemaVersion");
    out.unsigned_number(1);
    out.key("items");
    out.begin_array();
    for (const CollectionItem& item : items) {
        out.element();
        ok = write_collection_item(out, item) && ok;
    }
    out.end_array();
    out.end_object();
    if (!ok) return std::unexpected(std::string("Cannot encode cache index"));
    return text;
}

std::expected<void, std::string> write_collection_cache_index(const fs::path& library_root,
                                                              const std::vector<CollectionItem>& items) {
    auto text = collection_cache_index_text(items);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->size() > kCollectionIndexLimit) return std::unexpected(std::string(kCollectionIndexFullText));
    return write_cache_file_atomically(cache_folder(library_root) / kCollectionIndexFileName, *text);
}

std::expected<void, std::string> record_cached_collection_item(CollectionCacheLocks& locks, const fs::path& library_root,
                                                                const CollectionItem& item) {
    auto change = begin_index_change(locks, library_root);
    if (!change) return std::unexpected(std::move(change.error()));
    std::vector<CollectionItem>* items = &change->items;
    CollectionItem entry = clone_collection_item(item);
    entry.cached_artwork = true;
    entry.cached_at = library_now_ms();
    entry.origin = kCollectionCacheOrigin;
    entry.qualification = verified_qualification(entry);
    const auto same = std::ranges::find(*items, entry.id, &CollectionItem::id);
    if (same != items->end()) {
        *same = std::move(entry);
    } else {
        items->push_back(std::move(entry));
    }
    return write_collection_cache_index(library_root, *items);
}

StagedCollectionAsset::StagedCollectionAsset(TemporaryFile file) noexcept : file_(std::move(file)) {
    try {
        flush_ = std::thread([this] { synced_.store(::fsync(file_.fd()) == 0, std::memory_order_release); });
    } catch (...) {
        // No thread, or no room for its state: flushed when the store asks for it.
    }
}

StagedCollectionAsset::~StagedCollectionAsset() {
    if (flush_.joinable()) flush_.join();
}

TemporaryFile* StagedCollectionAsset::flushed() noexcept {
    if (flush_.joinable()) {
        flush_.join();
    } else if (!synced_.load(std::memory_order_acquire)) {
        synced_.store(::fsync(file_.fd()) == 0, std::memory_order_release);
    }
    return synced_.load(std::memory_order_acquire) ? &file_ : nullptr;
}

std::unique_ptr<StagedCollectionAsset> stage_collection_asset(const fs::path& library_root, std::string_view bytes) {
    if (make_cache_folder(library_root)) return nullptr;
    auto file = create_temporary_file(cache_folder(library_root), 0600);
    if (!file || write_fully(file->fd(), bytes) != 0) return nullptr;
    try {
        return std::make_unique<StagedCollectionAsset>(std::move(*file));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::expected<void, std::string> store_collection_asset(CollectionCacheLocks& locks, const fs::path& library_root,
                                                        const fs::path& destination, std::string_view bytes,
                                                        StagedCollectionAsset* staged) {
    auto mutex = take(locks.asset_write, "Collection cache is unavailable");
    if (!mutex) return std::unexpected(std::move(mutex.error()));
    auto lock = lock_collection_cache(library_root, kCollectionAssetLockName);
    if (!lock) return std::unexpected(std::move(lock.error()));
    const fs::path folder = cache_folder(library_root);
    std::vector<CacheEntry> entries;
    std::uint64_t total = 0;
    bool complete = false;
    std::optional<std::vector<fs::path>> referenced;
    // The artwork a download stores now is the design it records next, with the thumbnail and preview
    // it may have stored long before.
    const std::optional<std::string_view> storing_artwork =
        destination.parent_path() == folder / "assets" ? cache_file_item_id(destination) : std::nullopt;
    // A folder stuffed with stray files is listed a bounded part at a time: each part makes room
    // among its own files, and the folders are listed again while that gets anywhere.
    for (std::size_t round = 0; round < kCollectionCacheListingRounds; ++round) {
        entries.clear();
        complete = true;
        for (const std::string_view subfolder : {"assets", "thumbs"}) {
            auto listed = list_cache_folder(folder / subfolder, subfolder == "assets", entries);
            if (!listed) return std::unexpected(std::move(listed.error()));
            complete = *listed;
            if (!complete) break;
        }
        total = bytes.size();
        for (const CacheEntry& entry : entries) total = saturating_add(total, entry.size);
        if (entries.size() <= kCollectionCacheEntryLimit && total <= kCollectionCacheByteLimit) break;
        // Without an index that can be read, nothing tells which files a design needs.
        if (!referenced) {
            auto read = referenced_cache_files(library_root);
            if (!read) break;
            referenced = std::move(*read);
        }
        if (!prune_unreferenced_cache_files(*referenced, entries, total, storing_artwork) || complete) break;
    }
    if (!complete || entries.size() > kCollectionCacheEntryLimit) {
        return std::unexpected(std::string(kCollectionFileLimitText));
    }
    if (total > kCollectionCacheByteLimit) return std::unexpected(std::string(kCollectionCacheFullText));
    TemporaryFile* written = staged != nullptr ? staged->flushed() : nullptr;
    // Staged bytes were written before the image was checked, which may have waited for other
    // imports: the stored file carries the time it is stored, so that making room takes it for a
    // download's artwork still to be recorded, not for an old file. Else it is written afresh.
    if (written != nullptr && ::futimens(written->fd(), nullptr) != 0) written = nullptr;
    return write_cache_file_atomically(destination, bytes, written);
}

std::expected<bool, std::string> remove_cached_collection_item(CollectionCacheLocks& locks, const fs::path& library_root,
                                                               std::string_view id) {
    return change_index_entry(locks, library_root, id, [&](std::vector<CollectionItem>& items, auto found) {
        const CollectionItem removed = std::move(*found);
        items.erase(found);
        std::vector<std::expected<fs::path, std::string>> files = {
            collection_asset_path(library_root, removed.id, removed.artwork.sha256),
            collection_thumbnail_path(library_root, removed.id, removed.thumbnail.sha256),
        };
        if (const auto qualification = verified_qualification(removed)) {
            files.push_back(collection_thumbnail_path(library_root, removed.id, qualification->preview.sha256));
        }
        for (const auto& file : files) {
            if (file) ::unlink(file->c_str());
        }
        return std::expected<bool, std::string>(true);
    });
}

std::expected<bool, std::string> forget_failed_cached_artwork(CollectionCacheLocks& locks, const fs::path& library_root,
                                                              std::string_view id) {
    return change_index_entry(locks, library_root, id,
                              [&](std::vector<CollectionItem>& items, auto found) -> std::expected<bool, std::string> {
        // Judged again under the lock: a download may have just put a sound copy in place.
        auto path = collection_asset_path(library_root, found->id, found->artwork.sha256);
        if (!path) return std::unexpected(std::move(path.error()));
        auto verified = read_verified_cached_asset(*path, found->artwork);
        if (verified || verified.error() != kCollectionIntegrityText) return false;
        items.erase(found);
        return true;
    });
}

std::expected<UniqueFd, std::string> lock_collection_cache(const fs::path& library_root, std::string_view name) {
    if (make_cache_folder(library_root)) return std::unexpected(std::string("Cannot create collection cache"));
    const fs::path folder = cache_folder(library_root);
    UniqueFd file(::open((folder / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return std::unexpected(std::string("Cannot open collection cache lock"));
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(kCollectionCacheBusyText));
    }
    return file;
}

std::expected<void, std::string> write_cache_file_atomically(const fs::path& destination, std::string_view bytes,
                                                             TemporaryFile* written) {
    return write_file_atomically_with(destination, bytes, std::numeric_limits<std::uint64_t>::max(), kCacheWriteTexts,
                                      written);
}

}  // namespace corv
