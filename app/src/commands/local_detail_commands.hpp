#pragma once
// native_local_detail_begin / _chunk / _finish / _abort: the page's local detail repair preview.
// The finish lays the new stones with the centre-line generator it is given; the four rows join the
// program's table together once the stroke-following engine supplies that generator.

#include <expected>
#include <string>

#include "artwork/local_detail.hpp"
#include "shell/command_table.hpp"

namespace corv {

std::expected<void, std::string> register_local_detail_commands(CommandTable& table,
                                                                StrokeCenterGenerator generator);

}  // namespace corv
