#pragma once
// native_precision_upload_begin / _chunk / _finish / _abort: the page's way to the precision
// contract and the validation packet for requests too large for one argument.

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_precision_upload_commands(CommandTable& table);

}  // namespace corv
