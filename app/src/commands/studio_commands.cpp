#include "commands/studio_commands.hpp"

#include "shell/asset_table.hpp"
#include "shell/command_declaration.hpp"

namespace corv {
namespace {

void catalog_body(CommandContext& context, const NoArgs&) {
    context.reply.ok(studio_catalog(embedded_studio_assets().contains));
}

}  // namespace

StudioAssets embedded_studio_assets() {
    return StudioAssets{
        .contains = [](std::string_view key) { return embedded_asset_table().find(key) != nullptr; },
        .read = [](std::string_view key) -> std::optional<std::string> {
            const AssetEntry* entry = embedded_asset_table().find(key);
            if (entry == nullptr) return std::nullopt;
            auto bytes = decompress_asset(*entry);
            if (!bytes) return std::nullopt;
            return std::move(*bytes);
        }};
}

std::expected<void, std::string> register_studio_commands(CommandTable& table) {
    return table.add(declare_command<NoArgs>(
        {.name = "native_unified_catalog", .mode = CommandMode::sync, .owner = Subsystem::studio}, {}, catalog_body));
}

}  // namespace corv
