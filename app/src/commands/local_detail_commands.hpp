#pragma once
// native_local_detail_begin / _chunk / _finish / _abort: the page's local detail repair preview.
// The finish lays the new stones with the centre-line generator it is given: in the program, the
// reduced form of the stroke-following engine.

#include <expected>
#include <string>

#include "artwork/local_detail.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_local_detail_commands(CommandTable& table,
                                                                StrokeCenterGenerator generator);
// The program's rows, with the stroke-following engine as the generator.
std::expected<void, std::string> register_local_detail_commands(CommandTable& table);

}  // namespace corv
