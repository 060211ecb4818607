#include "library/library_item_edits.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "library/blob_store.hpp"
#include "library/catalog_json_writer.hpp"
#include "library/catalog_store.hpp"
#include "library/library_names.hpp"
#include "library/library_save.hpp"

namespace corv {
namespace {

// What a change of one entry answers: its reply, or (a change that may refuse) the reply or the
// sentence refusing it.
template <class Reply>
struct EntryChange {
    using type = std::expected<Reply, std::string>;
    static constexpr bool refusable = false;
};
template <class Reply>
struct EntryChange<std::expected<Reply, std::string>> {
    using type = std::expected<Reply, std::string>;
    static constexpr bool refusable = true;
};

// The frame of the edits of one catalog entry, live or in the trash: both locks, the catalog
// loaded afresh, the entry `locate` finds in it (its place, or the sentence saying why there is
// none), the change on the loaded copy, one commit. A change that refuses commits nothing.
template <class Locate, class Change>
auto change_located_entry(LibraryHandle& library, Locate locate, Change change) ->
    typename EntryChange<decltype(change(std::declval<CatalogData&>(), std::size_t{}))>::type {
    using Answer = EntryChange<decltype(change(std::declval<CatalogData&>(), std::size_t{}))>;
    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    CatalogEnvelope& envelope = locked->loaded.envelope;
    const std::expected<std::size_t, std::string> at = locate(envelope.data);
    if (!at) return std::unexpected(at.error());
    auto reply = change(envelope.data, *at);
    if constexpr (Answer::refusable) {
        if (!reply) return reply;
    }
    if (auto committed = commit_next_revision(library, envelope); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return reply;
}

// The edit of the first entry of `entries` with the id (`missing` where there is none), the id
// checked before any lock.
template <class Entries, class IdOf, class Change>
auto change_catalog_entry(LibraryHandle& library, std::string_view id, Entries CatalogData::*entries, IdOf id_of,
                          std::string_view missing, Change change) {
    using Answer = typename EntryChange<decltype(change(std::declval<CatalogData&>(), std::size_t{}))>::type;
    if (!is_valid_library_item_id(id)) return Answer(std::unexpect, kInvalidLibraryItemIdText);
    const auto locate = [&](CatalogData& data) -> std::expected<std::size_t, std::string> {
        const auto& list = data.*entries;
        const auto found = std::ranges::find(list, id, id_of);
        if (found == list.end()) return std::unexpected(std::string(missing));
        return static_cast<std::size_t>(found - list.begin());
    };
    return change_located_entry(library, locate, change);
}

// The one trash entry a page showed, named by its item's id and the time it was deleted: its place,
// or none when no entry is both (restored, purged or trashed again elsewhere since). The id is only
// compared with the entries, never used to reach a file, so one an entry holds stands whatever its
// form (an older catalog's trash kept ids the rules now refuse, and the page lists them); only an id
// that names no entry and breaks the rules is refused, with `invalid`.
std::expected<std::optional<std::size_t>, std::string> find_shown_trash_entry(const std::vector<TrashItem>& trash,
                                                                              std::string_view id,
                                                                              std::int64_t deleted_at,
                                                                              std::string_view invalid) {
    const auto found = std::ranges::find_if(
        trash, [&](const TrashItem& entry) { return entry.item.id == id && entry.deleted_at == deleted_at; });
    if (found != trash.end()) return static_cast<std::size_t>(found - trash.begin());
    if (!is_valid_library_item_id(id)) return std::unexpected(std::string(invalid));
    return std::nullopt;
}

// Takes the trash entry at `at` back to the end of the live items, modified now.
LibraryItem restore_trash_entry(CatalogData& data, std::size_t at) {
    const auto position = data.trash.begin() + static_cast<std::ptrdiff_t>(at);
    LibraryItem item = std::move(position->item);
    data.trash.erase(position);
    // Two live items with one id would make every later command act on the first of them,
    // whichever card the user chose; an id the rules refuse (an older catalog's trash) could not
    // be named by any command once live. The blob and thumbnail are found by digest, so a new id
    // loses nothing.
    if (!is_valid_library_item_id(item.id) ||
        std::ranges::find(data.items, item.id, &LibraryItem::id) != data.items.end()) {
        item.id = new_library_item_id(item.kind);
    }
    item.modified_at = library_now_ms();
    data.items.push_back(item);
    return item;
}

template <class Change>
auto change_live_item(LibraryHandle& library, std::string_view id, Change change) {
    return change_catalog_entry(library, id, &CatalogData::items, &LibraryItem::id, kLibraryItemNotFoundText, change);
}

// The frame of a purge: both locks, the catalog loaded afresh, `take` removing entries from the
// loaded trash (their number, or the sentence refusing the purge), one commit only when it removed
// any.
template <class Take>
std::expected<std::uint64_t, std::string> purge_trash_entries(LibraryHandle& library, Take take) {
    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    CatalogEnvelope& envelope = locked->loaded.envelope;
    auto removed = take(envelope.data.trash);
    if (!removed || *removed == 0) return removed;
    if (auto committed = commit_next_revision(library, envelope); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return removed;
}

}  // namespace

std::expected<LibraryItem, std::string> library_edit_meta_task(LibraryHandle& library, std::string_view id,
                                                               const LibraryItemEdit& edit) {
    return change_live_item(library, id, [&](CatalogData& data, std::size_t at) -> std::expected<LibraryItem, std::string> {
        LibraryItem& item = data.items[at];
        if (edit.name) {
            std::string name = clean_display_text(*edit.name, kLibraryItemNameChars);
            // The project opened from a project entry takes the entry's name.
            if (item.kind == "project") {
                if (auto refusal = project_entry_name_refusal(name)) return std::unexpected(std::move(*refusal));
            }
            if (!name.empty()) item.name = std::move(name);
        }
        if (edit.folder) item.folder = clean_display_text(*edit.folder, kLibraryFolderNameChars);
        if (edit.favorite) item.favorite = *edit.favorite;
        item.modified_at = library_now_ms();
        return item;
    });
}

std::expected<LibraryItem, std::string> library_duplicate_task(LibraryHandle& library, std::string_view id) {
    return change_live_item(library, id, [](CatalogData& data, std::size_t at) {
        LibraryItem copy = data.items[at];
        copy.id = new_library_item_id(copy.kind);
        copy.name = library_copy_name(copy.name, copy.kind);
        copy.created_at = library_now_ms();
        copy.modified_at = copy.created_at;
        copy.item_revision = 1;
        data.items.push_back(copy);
        return copy;
    });
}

std::expected<TrashItem, std::string> library_trash_task(LibraryHandle& library, std::string_view id) {
    return change_live_item(library, id, [](CatalogData& data, std::size_t at) {
        const auto position = data.items.begin() + static_cast<std::ptrdiff_t>(at);
        TrashItem entry{library_now_ms(), std::move(*position)};
        data.items.erase(position);
        data.trash.push_back(entry);
        return entry;
    });
}

std::expected<LibraryItem, std::string> trash_restore_task(LibraryHandle& library, std::string_view id) {
    const auto trashed_id = [](const TrashItem& entry) -> const std::string& { return entry.item.id; };
    return change_catalog_entry(library, id, &CatalogData::trash, trashed_id, kTrashItemNotFoundText,
                                restore_trash_entry);
}

std::expected<LibraryItem, std::string> trash_restore_entry_task(LibraryHandle& library, std::string_view id,
                                                                 std::int64_t deleted_at) {
    const auto locate = [&](CatalogData& data) -> std::expected<std::size_t, std::string> {
        auto found = find_shown_trash_entry(data.trash, id, deleted_at, kInvalidLibraryItemIdText);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::unexpected(std::string(kTrashItemNotFoundText));
        return **found;
    };
    return change_located_entry(library, locate, restore_trash_entry);
}

std::expected<std::uint64_t, std::string> trash_purge_task(LibraryHandle& library,
                                                           const std::optional<std::string>& id) {
    return purge_trash_entries(library, [&](std::vector<TrashItem>& trash) -> std::expected<std::uint64_t, std::string> {
        if (!id) {
            const std::uint64_t removed = trash.size();
            trash.clear();
            return removed;
        }
        if (!is_valid_library_item_id(*id)) return std::unexpected(std::string(kInvalidTrashItemIdText));
        return std::erase_if(trash, [&](const TrashItem& entry) { return entry.item.id == *id; });
    });
}

std::expected<std::uint64_t, std::string> trash_purge_entry_task(LibraryHandle& library, std::string_view id,
                                                                 std::int64_t deleted_at) {
    return purge_trash_entries(library, [&](std::vector<TrashItem>& trash) -> std::expected<std::uint64_t, std::string> {
        auto found = find_shown_trash_entry(trash, id, deleted_at, kInvalidTrashItemIdText);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return 0;
        trash.erase(trash.begin() + static_cast<std::ptrdiff_t>(**found));
        return 1;
    });
}

std::expected<std::uint64_t, std::string> trash_purge_listed_task(LibraryHandle& library,
                                                                  std::span<const std::string> ids) {
    return purge_trash_entries(library, [&](std::vector<TrashItem>& trash) -> std::expected<std::uint64_t, std::string> {
        std::map<std::string_view, std::size_t> listed;
        for (const std::string& id : ids) ++listed[id];
        std::map<std::string_view, std::size_t> held;
        for (const TrashItem& entry : trash) {
            if (listed.contains(entry.item.id)) ++held[entry.item.id];
        }
        // An id is only compared with the entries, never used to reach a file: one the trash holds
        // stands whatever its form (an older catalog's trash kept ids the rules now refuse, and the
        // page lists them), so such an entry can still be emptied.
        for (const auto& [id, count] : listed) {
            if (!held.contains(id) && !is_valid_library_item_id(id)) {
                return std::unexpected(std::string(kInvalidTrashItemIdText));
            }
        }
        if (held != listed) return std::unexpected(std::string(kTrashChangedText));
        return std::erase_if(trash, [&](const TrashItem& entry) { return listed.contains(entry.item.id); });
    });
}

std::expected<std::string, std::string> library_item_json(const LibraryItem& item) {
    std::string out;
    if (!write_library_item_compact(out, item)) return std::unexpected(std::string(kLibraryReplyEncodingText));
    return out;
}

std::expected<std::string, std::string> trash_item_json(const TrashItem& entry) {
    std::string out;
    CatalogJsonWriter writer(out, false);
    if (!write_trash_item(writer, entry)) return std::unexpected(std::string(kLibraryReplyEncodingText));
    return out;
}

}  // namespace corv
