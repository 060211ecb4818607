#pragma once
// The library panel's item commands: the listing, editing, duplicating, trashing, restoring and
// purging items, serving their previews, opening a stored project as a new session and handing
// stored artwork to the page (the work: library/library_listing, library/library_item_edits,
// library/library_thumbnail, library/library_open and collection/library_artwork_use).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// library_list_v1, library_restore_trash_v1, library_purge_trash_v1, library_edit_meta_v1,
// library_duplicate_v1, library_trash_v1, library_thumbnail_v1, library_open_project_v1,
// library_use_artwork_v1.
std::expected<void, std::string> register_library_item_commands(CommandTable& table);

}  // namespace corv
