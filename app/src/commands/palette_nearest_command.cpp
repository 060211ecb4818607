/*
 * Reads a palette request, asks nearest_palette_color for the choice and answers with it as JSON,
 * all in one synchronous call with no states or tasks.
 */
#include "commands/palette_nearest_command.hpp"

#include "filled/palette_nearest.hpp"
#include "shell/command_declaration.hpp"

namespace corv {
namespace {

struct PaletteArgs {
    PaletteRequest request;
};

void palette_body(CommandContext& context, const PaletteArgs& args) {
    auto choice = nearest_palette_color(args.request);
    // The error is moved into the reply, and the return keeps *choice from being read when it
    // holds no value.
    if (!choice) return context.reply.fail(std::move(choice.error()));
    context.reply.ok_json_text(palette_choice_json(*choice));
}

}  // namespace

std::expected<void, std::string> register_palette_nearest_command(CommandTable& table) {
    return table.add(declare_command<PaletteArgs>(
        {.name = "native_palette_nearest", .mode = CommandMode::sync, .owner = Subsystem::filled},
        {arg_record<&PaletteArgs::request, read_palette_request>("request")}, palette_body));
}

}  // namespace corv
