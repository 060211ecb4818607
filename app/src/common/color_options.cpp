/*
 * Reads a colour options record through one static table that ties each JSON name to a struct
 * member and its reader.
 */
#include "common/color_options.hpp"

#include "common/json.hpp"

namespace corv {
namespace {

// A member added to ColorOptions is read only once it has an entry here, with the count raised to
// match.
const RecordDecl<ColorOptions, 6> kColorOptions{
    "Options",
    {field<&ColorOptions::width, read_f64>("width"), field<&ColorOptions::height, read_f64>("height"),
     field<&ColorOptions::diameter, read_f64>("diameter"), field<&ColorOptions::hole_extra, read_f64>("holeExtra"),
     field<&ColorOptions::ignore_white, read_bool>("ignoreWhite"), field<&ColorOptions::white, read_f64>("white")}};

}  // namespace

std::expected<ColorOptions, std::string> read_color_options(const nlohmann::json& v, RepeatCursor at) {
    return kColorOptions.read(v, at);
}

}  // namespace corv
