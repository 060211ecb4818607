#include "commands/collection_commands.hpp"

#include <memory>
#include <utility>

#include "collection/collection_cache.hpp"
#include "collection/collection_catalog.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kCollectionCatalogFailed = "Collection catalog task failed";
constexpr std::string_view kCacheRemovalFailed = "Cache removal task failed";

constexpr CommandSpec collection_command(std::string_view name, CommandMode mode = CommandMode::async) {
    return {.name = name, .mode = mode, .owner = Subsystem::collection};
}

void collection_catalog_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // The transfer blocks its thread, so the fetch runs on the blocking pool; it never fails.
    run_job(context, std::string(kCollectionCatalogFailed),
            [settings = library->collection, root = library->library->root]() -> std::expected<JsonText, std::string> {
                auto text = collection_catalog_reply_json(fetch_collection_catalog(*settings, root));
                if (!text) return std::unexpected(std::move(text.error()));
                return JsonText{std::move(*text)};
            });
}

struct CollectionCancelArgs {
    std::uint64_t job_id = 0;
};

void collection_cancel_body(CommandContext& context, CollectionCancelArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    bool stopped = false;
    if (auto guard = library->downloads->mutex.lock()) {
        const auto found = library->downloads->running.find(args.job_id);
        if (found != library->downloads->running.end()) {
            // The flag first: a download past its head ends with its own sentence.
            found->second.cancel->store(true);
            found->second.abort->store(true);
            stopped = true;
        }
    }
    context.reply.ok(nlohmann::json(stopped));
}

struct CollectionRemoveArgs {
    std::string item_id;
};

void collection_remove_body(CommandContext& context, CollectionRemoveArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kCacheRemovalFailed),
            [locks = library->cache_locks, root = library->library->root, id = std::move(args.item_id)] {
                return remove_cached_collection_item(*locks, root, id);
            });
}

}  // namespace

std::expected<void, std::string> register_collection_commands(CommandTable& table) {
    return add_rows(table,
                    {
                        declare_command<NoArgs>(collection_command("collection_catalog_v1"), {}, collection_catalog_body),
                        declare_command<CollectionCancelArgs>(collection_command("collection_cancel_v1", CommandMode::sync),
                                                    {arg<&CollectionCancelArgs::job_id>("jobId")}, collection_cancel_body),
                        declare_command<CollectionRemoveArgs>(collection_command("collection_cache_remove_v1"),
                                                    {arg<&CollectionRemoveArgs::item_id>("itemId")}, collection_remove_body),
                    });
}

}  // namespace corv
