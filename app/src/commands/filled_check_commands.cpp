/*
 * Answers two spacing questions directly in the command bodies, with no job and no shared state:
 * each reply depends only on the request. Both write their JSON as text and skip building a JSON
 * value.
 */
#include "commands/filled_check_commands.hpp"

#include "filled/exact_spacing_checks.hpp"
#include "shell/command_declaration.hpp"

namespace corv {
namespace {

struct ClearanceArgs {
    std::vector<ClearancePair> pairs;
};

struct FilledInspectArgs {
    LayoutRequest request;
};

void clearance_body(CommandContext& context, const ClearanceArgs& args) {
    auto answers = check_clearances(args.pairs);
    if (!answers) return context.reply.fail(std::move(answers.error()));
    // Builds the array by hand, one answer per element and a comma before each but the first:
    // answers of yes and no give [true,false], and no answers give [].
    std::string text = "[";
    for (std::size_t i = 0; i < answers->size(); ++i) {
        if (i > 0) text += ',';
        text += (*answers)[i] ? "true" : "false";
    }
    text += ']';
    context.reply.ok_json_text(std::move(text));
}

void inspect_body(CommandContext& context, const FilledInspectArgs& args) {
    auto inspection = inspect_layout_units(args.request);
    if (!inspection) return context.reply.fail(std::move(inspection.error()));
    context.reply.ok_json_text(layout_inspection_json(*inspection));
}

}  // namespace

std::expected<void, std::string> register_filled_inspection_commands(CommandTable& table) {
    // The second row is tried only if the first was added; otherwise the first refusal is returned
    // and native_layout_inspect stays out of the table.
    if (auto added = table.add(declare_command<ClearanceArgs>(
            {.name = "native_clearance", .mode = CommandMode::sync, .owner = Subsystem::filled},
            {arg_record<&ClearanceArgs::pairs, read_clearance_pairs>("pairs")}, clearance_body));
        !added) {
        return added;
    }
    return table.add(declare_command<FilledInspectArgs>(
        {.name = "native_layout_inspect", .mode = CommandMode::sync, .owner = Subsystem::filled},
        {arg_record<&FilledInspectArgs::request, read_layout_request>("request")}, inspect_body));
}

}  // namespace corv
