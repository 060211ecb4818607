/*
 * Serves the library panel's item commands. Most bodies go through run_library_task, which fetches
 * the library and runs one callable on its handle as a blocking job; opening a project and using
 * artwork start their jobs themselves because they need more than the handle. Results leave either
 * as JSON text through written_reply or as bytes through raw_bytes_reply. The purge arguments have
 * readers of their own that refuse contradictory combinations, and purge_trash_body relies on that
 * when it picks its task.
 */
#include "commands/library_item_commands.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "collection/library_artwork_use.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_listing.hpp"
#include "library/library_open.hpp"
#include "library/library_thumbnail.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr CommandSpec library_item_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::library};
}

// Wraps the bytes in BytesReply, so previews and artwork are answered as bytes and not as JSON
// text; an error passes through unchanged.
std::expected<BytesReply, std::string> raw_bytes_reply(std::expected<std::string, std::string> bytes) {
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return BytesReply{std::move(*bytes)};
}

// Runs `task(handle)` for the library's handle as one blocking task answered with `failure` when
// it does not complete.
template <class Task>
void run_library_task(CommandContext& context, std::string_view failure, Task task) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // The handle is captured by value and keeps its own hold on the library while the job runs.
    // The lambda is not mutable, so `task` is called as const: a callable given here cannot move
    // its captures out.
    run_job(context, std::string(failure), [handle = library->library, task = std::move(task)] { return task(*handle); });
}

struct ItemIdArgs {
    std::string item_id;
};

struct TrashRestoreArgs {
    std::string item_id;
    // The deletion time of the one entry a page showed, which the id alone does not name when two
    // entries share it; missing or null for the first entry of the id.
    std::optional<std::int64_t> deleted_at;
};

// Selects one of four purges: the whole trash (no field), one id (`item_id`), one entry of an id
// (`item_id` with `deleted_at`) or a list (`item_ids`). The two custom readers refuse the other
// combinations.
struct PurgeArgs {
    std::optional<std::string> item_id;
    // The entries a page showed when it asked; missing or null for the whole trash or one item.
    std::optional<std::vector<std::string>> item_ids;
    // With `itemId`: the deletion time of the one entry a page showed, which the id alone does not
    // name when two entries share it.
    std::optional<std::int64_t> deleted_at;
};

// One item's entries or the entries listed: a call naming both would leave one of them unheard.
std::expected<void, std::string> read_purge_list(const ArgReader& args, std::string_view key, PurgeArgs& out) {
    // Both purge readers look at `out.item_id`, so "itemId" has to stay ahead of "itemIds" and
    // "deletedAt" in the command's field list. Read later, it would still be empty here and the
    // checks would judge wrongly.
    auto ids = args.optional_record(key, read_string_sequence);
    if (!ids) return std::unexpected(std::move(ids.error()));
    // What counts is whether a list was given, not whether it has entries: an empty list next to
    // `itemId` is refused as well.
    if (*ids && out.item_id) return std::unexpected(args.fail(key, "not together with `itemId`"));
    out.item_ids = std::move(*ids);
    return {};
}

std::expected<void, std::string> read_purged_entry(const ArgReader& args, std::string_view key, PurgeArgs& out) {
    auto deleted_at = args.optional_record(key, read_i64);
    if (!deleted_at) return std::unexpected(std::move(deleted_at.error()));
    // A time alone names no entry. Without this refusal the purge would find no `item_id`, skip
    // the single-entry case and fall through to purging the whole trash. It also keeps a time from
    // coming with a list, since a list excludes `itemId`.
    if (*deleted_at && !out.item_id) return std::unexpected(args.fail(key, "only together with `itemId`"));
    out.deleted_at = *deleted_at;
    return {};
}

// Absent fields stay nullopt, so for `favorite` the edit can tell "not given" from an explicit
// false.
struct EditMetaArgs {
    std::string item_id;
    std::optional<std::string> name;
    std::optional<std::string> folder;
    std::optional<bool> favorite;
};

struct UseArtworkArgs {
    std::string item_id;
    std::optional<std::string> source_origin;
    std::optional<std::string> expected_sha256;
};

void list_body(CommandContext& context, const NoArgs&) {
    run_library_task(context, kLibraryListFailedText, [](LibraryHandle& library) {
        return written_reply(library_list_task(library), library_listing_json);
    });
}

void restore_trash_body(CommandContext& context, TrashRestoreArgs&& args) {
    run_library_task(context, "Restore trash task failed", [args = std::move(args)](LibraryHandle& library) {
        // Tests whether a time was given, not its value: a `deletedAt` of 0 still selects the
        // single entry.
        if (args.deleted_at) {
            return written_reply(trash_restore_entry_task(library, args.item_id, *args.deleted_at), library_item_json);
        }
        return written_reply(trash_restore_task(library, args.item_id), library_item_json);
    });
}

// Goes from the narrowest request to the widest, and the order matters because the last call takes
// whatever is left.
void purge_trash_body(CommandContext& context, PurgeArgs&& args) {
    run_library_task(context, "Purge trash task failed", [args = std::move(args)](LibraryHandle& library) {
        // An empty list ends here too and purges through the list task. Testing for entries
        // instead of presence would send it on to the last call, where a missing `item_id` means
        // the whole trash.
        if (args.item_ids) return trash_purge_listed_task(library, *args.item_ids);
        if (args.item_id && args.deleted_at) return trash_purge_entry_task(library, *args.item_id, *args.deleted_at);
        // With an `item_id` this purges by the id alone; with nullopt it empties the trash.
        return trash_purge_task(library, args.item_id);
    });
}

void edit_meta_body(CommandContext& context, EditMetaArgs&& args) {
    // Filled by position, so the order here has to follow the members of LibraryItemEdit. Name and
    // folder are both optional texts, and swapping them would still compile.
    LibraryItemEdit edit{std::move(args.name), std::move(args.folder), args.favorite};
    run_library_task(context, "Metadata update task failed",
                     [id = std::move(args.item_id), edit = std::move(edit)](LibraryHandle& library) {
                         return written_reply(library_edit_meta_task(library, id, edit), library_item_json);
                     });
}

void duplicate_body(CommandContext& context, ItemIdArgs&& args) {
    run_library_task(context, "Duplicate task failed", [id = std::move(args.item_id)](LibraryHandle& library) {
        return written_reply(library_duplicate_task(library, id), library_item_json);
    });
}

// Answers with trash_item_json, unlike the edit, duplicate and restore commands, which answer with
// library_item_json.
void trash_body(CommandContext& context, ItemIdArgs&& args) {
    run_library_task(context, "Trash task failed", [id = std::move(args.item_id)](LibraryHandle& library) {
        return written_reply(library_trash_task(library, id), trash_item_json);
    });
}

// A success is answered with the preview's bytes, while a failure is still a sentence.
void thumbnail_body(CommandContext& context, ItemIdArgs&& args) {
    run_library_task(context, kThumbnailWorkerFailedText, [id = std::move(args.item_id)](LibraryHandle& library) {
        return raw_bytes_reply(library_thumbnail_task(library, id));
    });
}

struct OpenProjectArgs {
    std::string item_id;
    // The page's own project the opened one is to take the place of; missing or null for none.
    std::optional<ReplacedSession> replacing;
};

// Needs the open sessions besides the library, because the task opens the stored project as a new
// session. Both states must be present before the job starts.
void open_project_body(CommandContext& context, OpenProjectArgs&& args) {
    auto states = fetch_states<DocumentSessionsState, DesignLibrary>(context);
    if (!states) return;
    auto [sessions, library] = *states;
    run_job(context, std::string(kLibraryOpenFailedText),
            [sessions, handle = library->library, id = std::move(args.item_id), replacing = args.replacing] {
                // The owner text is asked for inside the job, when the task is called, and not
                // when the command arrives. `replacing` is passed on as it came; nothing is done
                // to the replaced session here.
                return open_library_project_task(*sessions, *handle, project_owner_text(), kVersionText, id, replacing);
            });
}

void use_artwork_body(CommandContext& context, UseArtworkArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // The cache locks are captured next to the handle because the task takes both;
    // run_library_task would pass it the handle alone.
    run_job(context, std::string(kArtworkReadFailedText),
            [handle = library->library, locks = library->cache_locks, args = std::move(args)] {
                // A missing origin is read as "personal". The expected hash has no default: its
                // absence reaches the task as nullopt.
                return raw_bytes_reply(use_library_artwork_task(*handle, *locks, args.item_id,
                                                                args.source_origin.value_or("personal"),
                                                                args.expected_sha256));
            });
}

}  // namespace

std::expected<void, std::string> register_library_item_commands(CommandTable& table) {
    // The field order matters in the purge row, where the two custom readers depend on `itemId`
    // having been read first. In the restore and purge rows `deletedAt` is read as a signed 64-bit
    // integer.
    return add_rows(
        table,
        {
            declare_command<NoArgs>(library_item_command("library_list_v1"), {}, list_body),
            declare_command<TrashRestoreArgs>(
                library_item_command("library_restore_trash_v1"),
                {arg<&TrashRestoreArgs::item_id>("itemId"),
                 arg_record<&TrashRestoreArgs::deleted_at, read_i64>("deletedAt")},
                restore_trash_body),
            declare_command<PurgeArgs>(library_item_command("library_purge_trash_v1"),
                                       {arg<&PurgeArgs::item_id>("itemId"), arg_custom<PurgeArgs>("itemIds", read_purge_list),
                                        arg_custom<PurgeArgs>("deletedAt", read_purged_entry)},
                                       purge_trash_body),
            declare_command<EditMetaArgs>(
                library_item_command("library_edit_meta_v1"),
                {arg<&EditMetaArgs::item_id>("itemId"), arg<&EditMetaArgs::name>("name"),
                 arg<&EditMetaArgs::folder>("folder"), arg<&EditMetaArgs::favorite>("favorite")},
                edit_meta_body),
            declare_command<ItemIdArgs>(library_item_command("library_duplicate_v1"),
                                        {arg<&ItemIdArgs::item_id>("itemId")}, duplicate_body),
            declare_command<ItemIdArgs>(library_item_command("library_trash_v1"), {arg<&ItemIdArgs::item_id>("itemId")},
                                        trash_body),
            declare_command<ItemIdArgs>(library_item_command("library_thumbnail_v1"),
                                        {arg<&ItemIdArgs::item_id>("itemId")}, thumbnail_body),
            declare_command<OpenProjectArgs>(
                library_item_command("library_open_project_v1"),
                {arg<&OpenProjectArgs::item_id>("itemId"),
                 arg_record<&OpenProjectArgs::replacing, read_replaced_session>("replacing")},
                open_project_body),
            declare_command<UseArtworkArgs>(
                library_item_command("library_use_artwork_v1"),
                {arg<&UseArtworkArgs::item_id>("itemId"), arg<&UseArtworkArgs::source_origin>("sourceOrigin"),
                 arg<&UseArtworkArgs::expected_sha256>("expectedSha256")},
                use_artwork_body),
        });
}

}  // namespace corv
