#pragma once
// The catalog changes the library panel makes to one item: renaming, refiling and starring it,
// duplicating it (the copy shares the stored content), moving it to the trash, restoring it from
// the trash and purging trash entries. Each is one library operation on the freshly loaded
// catalog that commits at most once; none touches a blob or a thumbnail, and a failure leaves the
// catalog as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "library/library_item.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kTrashItemNotFoundText = "Trash item not found";
inline constexpr std::string_view kInvalidTrashItemIdText = "Invalid trash item ID";
inline constexpr std::string_view kTrashChangedText =
    "The Trash changed since it was shown; nothing was removed. Look at the Trash again before emptying it.";

struct LibraryItemEdit {
    std::optional<std::string> name;    // cleaned to 100 characters; an empty result keeps the name
    std::optional<std::string> folder;  // cleaned to 60 characters; empty files under no folder
    std::optional<bool> favorite;
};

// Every task below refuses an id that is not 1 to 64 of A-Z, a-z, 0-9, "-", "_" with
// kInvalidLibraryItemIdText before any lock (the purges and the restore of a shown entry excepted),
// passes the locks', the load's and the commit's sentences through, and looks only among the live
// items (kLibraryItemNotFoundText).

// The item renamed, refiled or starred as given, modified now (also with nothing given). A project
// item's name that the project opened from it could not take is refused with
// project_entry_name_refusal's sentence, and nothing is written.
std::expected<LibraryItem, std::string> library_edit_meta_task(LibraryHandle& library, std::string_view id,
                                                               const LibraryItemEdit& edit);

// A new item after the last: the same content and description, a new id ("prj-" for projects,
// "art-" otherwise), the name of library_copy_name, created and modified now, item revision 1.
std::expected<LibraryItem, std::string> library_duplicate_task(LibraryHandle& library, std::string_view id);

// The item taken out of the live items and appended to the trash unchanged, deleted now.
std::expected<TrashItem, std::string> library_trash_task(LibraryHandle& library, std::string_view id);

// The first trash entry with the id back at the end of the items, modified now, every other member
// kept. When a live item has that id again (a backup restore can bring one back), the restored item
// takes a new id of its kind's prefix so that no two live items share one. Failure besides the
// common ones: kTrashItemNotFoundText.
std::expected<LibraryItem, std::string> trash_restore_task(LibraryHandle& library, std::string_view id);

// Restores the one trash entry the caller showed, as trash_restore_task restores the first: the
// first whose item has the id and that was deleted at `deleted_at`, so that of two entries sharing
// an id (possibly two versions of the item) the one chosen comes back. The id is checked after the
// catalog load and only when no entry holds it (kInvalidLibraryItemIdText), as for the purge of one
// entry below; a restored id the rules refuse is replaced as a live one's would be.
// kTrashItemNotFoundText when none matches (restored, purged or trashed again elsewhere since).
std::expected<LibraryItem, std::string> trash_restore_entry_task(LibraryHandle& library, std::string_view id,
                                                                 std::int64_t deleted_at);

// Removes every trash entry (no id) or every entry whose item has the id, and commits only when
// one was removed; the number removed. The id is checked after the catalog load
// (kInvalidTrashItemIdText), so a poisoned mutex is reported first.
std::expected<std::uint64_t, std::string> trash_purge_task(LibraryHandle& library,
                                                           const std::optional<std::string>& id);

// Removes the one trash entry the caller showed: the first whose item has the id and that was
// deleted at `deleted_at`. Two entries may share an id (an item trashed, brought back live by a
// backup restore and trashed again; an older catalog), and deleting one of them must not take the
// other. 0 when none matches (restored or purged elsewhere since); the id is checked after the
// catalog load and only when no entry holds it, as for the listed entries below.
std::expected<std::uint64_t, std::string> trash_purge_entry_task(LibraryHandle& library, std::string_view id,
                                                                 std::int64_t deleted_at);

// Removes exactly the trash entries the caller showed, one id per entry (an item trashed twice is
// listed twice), or nothing: when the trash holds any listed id another number of times than it is
// listed (restored, purged or trashed again elsewhere since), kTrashChangedText and nothing is
// written, so what the user confirmed is what goes. Ids are checked after the catalog load, as for
// one id; one the trash holds stands whatever its form. The number removed, which is the number listed; no commit for an empty list.
std::expected<std::uint64_t, std::string> trash_purge_listed_task(LibraryHandle& library,
                                                                  std::span<const std::string> ids);

// The replies without white space; failure: "Cannot encode library reply".
std::expected<std::string, std::string> library_item_json(const LibraryItem& item);
std::expected<std::string, std::string> trash_item_json(const TrashItem& entry);

}  // namespace corv
