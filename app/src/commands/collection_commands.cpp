/*
 * Serves the online collection by running catalog, thumbnail, download and removal work as jobs
 * over one shared DesignLibrary. The catalog fetch records what it offered, and the asset fetches
 * are later given that same record. Downloads are also listed in a mutex-guarded registry by job
 * id, which limits how many run together and lets the cancel command find their flags. Each
 * download takes itself off that registry when its fetch ends, so cancelling only sets flags and
 * never erases an entry.
 */
#include "commands/collection_commands.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "collection/collection_cache.hpp"
#include "collection/collection_catalog.hpp"
#include "collection/collection_download.hpp"
#include "collection/collection_records.hpp"
#include "commands/job_args.hpp"
#include "library/catalog_json_writer.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kCollectionCatalogFailed = "Collection catalog task failed";
constexpr std::string_view kCacheRemovalFailed = "Cache removal task failed";
constexpr std::string_view kCollectionThumbnailFailed = "Collection thumbnail task failed";
// Caps the downloads listed at one time: with four listed, a fifth is refused rather than queued.
// Thumbnail fetches are not counted.
constexpr std::size_t kCollectionDownloadLimit = 4;

constexpr CommandSpec collection_command(std::string_view name, CommandMode mode = CommandMode::async) {
    return {.name = name, .mode = mode, .owner = Subsystem::collection};
}

void collection_catalog_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // The transfer blocks its thread, so the fetch runs on the blocking pool; it never fails.
    run_job(context, std::string(kCollectionCatalogFailed),
            [library] {
                const CollectionCatalogResult result =
                    fetch_collection_catalog(*library->collection, library->library->root);
                // Recorded before the reply is built, so the offered record is up to date by the
                // time the page can ask for one of these items.
                library->offered->remember(result);
                return json_text_reply(collection_catalog_reply_json(result));
            });
}

// Answers true only if a listed download was found and told to stop. An unknown id, a download
// that has already unlisted itself and a registry lock that cannot be had all answer false instead
// of failing.
void collection_cancel_body(CommandContext& context, JobArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    bool stopped = false;
    // Both flags are set while the lock is held, so the download cannot erase its entry between
    // the lookup and the stores.
    if (auto guard = library->downloads->mutex.lock()) {
        const auto found = library->downloads->running.find(args.job_id);
        if (found != library->downloads->running.end()) {
            // The flag first: a download past its head ends with its own sentence.
            found->second.cancel->store(true);
            found->second.abort->store(true);
            stopped = true;
        }
    }
    // Sent after the guard's scope has closed, so the registry is not locked while the reply goes
    // out.
    context.reply.ok(nlohmann::json(stopped));
}

struct CollectionRemoveArgs {
    // The id alone is enough here, whereas thumbnail and download need the whole item record.
    std::string item_id;
};

void collection_remove_body(CommandContext& context, CollectionRemoveArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // The job captures just the locks, the cache root and the id, not the library state.
    run_job(context, std::string(kCacheRemovalFailed),
            [locks = library->cache_locks, root = library->library->root, id = std::move(args.item_id)] {
                return remove_cached_collection_item(*locks, root, id);
            });
}

struct CollectionThumbnailArgs {
    CollectionItem item;
    // Absent counts as false and yields the plain thumbnail; true asks for the preview instead.
    std::optional<bool> qualified_preview;
};

// Thumbnail and download both build their source here, which gives them the same cache locks and
// the same offered record. They call it inside the job, on the library the job has captured.
CollectionAssetSource asset_source(const DesignLibrary& library) {
    return {*library.collection, library.library->root, *library.cache_locks, *library.offered};
}

void collection_thumbnail_body(CommandContext& context, CollectionThumbnailArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kCollectionThumbnailFailed),
            [library, args = std::move(args)]() -> std::expected<BytesReply, std::string> {
                const char* kind = args.qualified_preview.value_or(false) ? "preview" : "thumbnail";
                // The flag made for this fetch is listed nowhere, so collection_cancel_v1 cannot
                // stop a thumbnail.
                auto bytes = fetch_collection_asset(asset_source(*library), args.item, kind,
                                                    std::make_shared<std::atomic<bool>>(false));
                if (!bytes) return std::unexpected(std::move(bytes.error()));
                return BytesReply{std::move(*bytes)};
            });
}

struct CollectionDownloadArgs {
    CollectionItem item;
    std::uint64_t job_id = 0;
};

// Takes the job's entry out of the registry once its download has ended, unless a newer job holds
// the id (flags compared by identity) or the registry is broken.
struct DownloadListing {
    std::shared_ptr<CollectionDownloads> downloads;
    std::uint64_t job_id = 0;
    CancelFlag cancel;
    // Being a destructor, this also runs when the fetch throws, so a failed download does not keep
    // its slot. The flag check matters if the id has changed hands: were job 7's entry to hold
    // another download's flag, erasing by id alone would free that download's slot and put it
    // beyond the reach of cancel.
    ~DownloadListing() {
        auto guard = downloads->mutex.lock();
        if (!guard) return;
        const auto found = downloads->running.find(job_id);
        if (found != downloads->running.end() && found->second.cancel == cancel) downloads->running.erase(found);
    }
};

// Checks and lists the job during the command's own call, then starts the fetch. A refusal
// therefore leaves no entry behind, and cancel can find the job even before its fetch has begun.
void collection_download_body(CommandContext& context, CollectionDownloadArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // Zero is also the field's default, so it cannot name a real job.
    if (args.job_id == 0) return context.reply.fail("Invalid download job ID");
    // The copy placed in the registry and the one captured by the job share these two flags, which
    // is how a store made by the cancel command reaches the running fetch.
    CollectionDownloadJob job{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
    {
        // The checks and the insertion happen under one lock, so two calls arriving together
        // cannot both take the last slot. The block ends before the job starts, because
        // DownloadListing needs the same lock.
        auto guard = library->downloads->mutex.lock();
        if (!guard) return context.reply.fail("Collection job lock unavailable");
        auto& running = library->downloads->running;
        // A full registry and a repeated id get the same sentence. With jobs 1, 2 and 3 listed,
        // another 3 is refused as a repeat, 4 is accepted, and 5 is then refused by the limit.
        if (running.size() >= kCollectionDownloadLimit || running.contains(args.job_id)) {
            return context.reply.fail("Too many concurrent collection downloads");
        }
        running.emplace(args.job_id, job);
    }
    run_job(context, std::string(kCollectionDownloadStoppedText),
            [library, job, args = std::move(args)]() -> std::expected<JsonText, std::string> {
                // Declared outside the inner block so that the result survives the end of the
                // listing.
                std::expected<std::string, std::string> bytes;
                {
                    // Unlisted before the answer goes out, so the id is free once the call has ended.
                    DownloadListing listing{library->downloads, args.job_id, job.cancel};
                    // Unlike the thumbnail fetch, this one also takes the abort flag, the second
                    // of the two that cancel sets.
                    bytes = fetch_collection_asset(asset_source(*library), args.item, "artwork", job.cancel, job.abort);
                }
                if (!bytes) return std::unexpected(std::move(bytes.error()));
                // The reply reports the artwork's size, not its content. The sha256 is the one
                // from the requested item record and is not computed here.
                std::string text;
                CatalogJsonWriter out(text, false);
                out.begin_object();
                out.key("bytes");
                out.unsigned_number(bytes->size());
                out.key("id");
                out.string(args.item.id);
                out.key("jobId");
                out.unsigned_number(args.job_id);
                out.key("origin");
                out.string(kCollectionCacheOrigin);
                out.key("sha256");
                out.string(args.item.artwork.sha256);
                out.end_object();
                return JsonText{std::move(text)};
            });
}

}  // namespace

// Cancel is the only synchronous row: it just sets flags under the lock, while the other four
// start jobs.
std::expected<void, std::string> register_collection_commands(CommandTable& table) {
    return add_rows(table,
                    {
                        declare_command<NoArgs>(collection_command("collection_catalog_v1"), {}, collection_catalog_body),
                        declare_command<CollectionThumbnailArgs>(
                            collection_command("collection_thumbnail_v1"),
                            {arg_record_unrepeated<&CollectionThumbnailArgs::item, &read_collection_item>("item"),
                             arg<&CollectionThumbnailArgs::qualified_preview>("qualifiedPreview")},
                            collection_thumbnail_body),
                        declare_command<CollectionDownloadArgs>(
                            collection_command("collection_download_v1"),
                            {arg_record_unrepeated<&CollectionDownloadArgs::item, &read_collection_item>("item"),
                             arg<&CollectionDownloadArgs::job_id>("jobId")},
                            collection_download_body),
                        declare_command<JobArgs>(collection_command("collection_cancel_v1", CommandMode::sync),
                                                 kJobFields, collection_cancel_body),
                        declare_command<CollectionRemoveArgs>(collection_command("collection_cache_remove_v1"),
                                                    {arg<&CollectionRemoveArgs::item_id>("itemId")}, collection_remove_body),
                    });
}

}  // namespace corv
