#include "library/library_thumbnail.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/job_registry.hpp"
#include "common/sha256.hpp"
#include "library/artwork_summary.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_store.hpp"
#include "library/project_summary.hpp"
#include "library/thumbnail_store.hpp"

namespace corv {
namespace {

struct PreviewTarget {
    LibraryItem item;
    std::filesystem::path thumbnail;
};

std::expected<PreviewTarget, std::string> find_preview_target(LibraryHandle& library, std::string_view id) {
    if (!is_valid_library_item_id(id)) return std::unexpected(std::string(kInvalidLibraryItemIdText));
    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // Only finds and copies: one that finds no memory leaves the library as it was.
    return release_library_on_throw(locked->locks, [&]() -> std::expected<PreviewTarget, std::string> {
        CatalogData& data = locked->loaded.envelope.data;
        std::optional<LibraryItem> item;
        if (auto live = std::ranges::find(data.items, id, &LibraryItem::id); live != data.items.end()) {
            item = std::move(*live);
        } else if (auto trashed = std::ranges::find_if(data.trash, [&](const TrashItem& e) { return e.item.id == id; });
                   trashed != data.trash.end()) {
            item = std::move(trashed->item);
        } else {
            return std::unexpected(std::string(kLibraryItemNotFoundText));
        }
        auto path = thumbnail_path(library.root, item->sha256);
        if (!path) return std::unexpected(std::move(path.error()));
        return PreviewTarget{std::move(*item), std::move(*path)};
    });
}

}  // namespace

bool is_usable_thumbnail(std::string_view bytes) noexcept {
    return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
}

std::expected<std::string, std::string> render_library_thumbnail(const LibraryItem& item, std::string_view content) {
    if (item.kind == "project") {
        auto summary = summarize_project_for_library(content);
        if (!summary) return std::unexpected(std::move(summary.error()));
        return std::move(summary->thumbnail_png);
    }
    auto summary = describe_artwork_for_library(content, make_cancel_flag());
    if (!summary) return std::unexpected(std::move(summary.error()));
    return std::move(summary->thumbnail_png);
}

std::expected<std::string, std::string> library_thumbnail_task(LibraryHandle& library, std::string_view id) {
    auto target = find_preview_target(library, id);
    if (!target) return std::unexpected(std::move(target.error()));
    const LibraryItem& item = target->item;

    // Served as stored, without decoding: only a missing, cut or foreign file is rendered again.
    if (auto stored = read_library_file_bounded(target->thumbnail, kLibraryThumbnailLimit);
        stored && is_usable_thumbnail(*stored)) {
        return std::move(*stored);
    }

    auto path = blob_path(library.root, item.sha256);
    if (!path) return std::unexpected(std::move(path.error()));
    // Never more than the catalog's length and one byte: a longer file cannot be this content.
    auto content = read_library_file_bounded(*path, std::min(item.bytes, kLibraryBlobLimit));
    if (!content) {
        if (content.error() == kLibraryReadTooLargeText) return std::unexpected(std::string(kPreviewBlobChecksumText));
        return std::unexpected(std::string(kPreviewBlobMissingText));
    }
    if (sha256_hex(*content) != item.sha256) return std::unexpected(std::string(kPreviewBlobChecksumText));
    auto png = render_library_thumbnail(item, *content);
    if (!png) return png;

    // Stored under the locks like every other thumbnail store, so that no two stores prune each
    // other's files mid-write; when they cannot be had the next request renders again.
    if (auto locks = lock_library(library)) (void)write_thumbnail(library, item.sha256, *png);
    return png;
}

}  // namespace corv
