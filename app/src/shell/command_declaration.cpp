/*
 * Hands rows to the table in turn and does not undo earlier ones on refusal.
 */
#include "shell/command_declaration.hpp"

namespace corv {

std::expected<void, std::string> add_rows(CommandTable& table, std::vector<CommandRow> rows) {
    for (CommandRow& row : rows) {
        if (auto added = table.add(std::move(row)); !added) return added;
    }
    return {};
}

}  // namespace corv
