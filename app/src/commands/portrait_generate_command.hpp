#pragma once
// The quick portrait command: one photo frame and its settings in, a checked single-colour layout out.

#include <expected>
#include <string>

namespace corv {

class CommandTable;

std::expected<void, std::string> register_portrait_generate_command(CommandTable& table);

}  // namespace corv
