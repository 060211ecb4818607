/*
 * Reads lettering parameters through one constant table that ties each JSON key to a Params field
 * and the reader for its type.
 */
#include "studio/glyph_params.hpp"

#include "common/json.hpp"

namespace corv {
namespace {

// Exactly one of the twelve names, case included.
std::expected<StoneSizeName, std::string> read_size_name(const nlohmann::json& v, RepeatCursor) {
    return read_enum<StoneSizeName>(v, kStoneSizeNames);
}

constexpr const auto& kKeys = kLetteringParamsKeys;
// Keys are picked by index, so reordering kLetteringParamsKeys without this list would read one
// member into another's field. The four entries marked false may be absent and then keep the
// defaults in Params; the seven before them are required.
const RecordDecl<Params, 11> kParamsDecl{
    "Params",
    {field<&Params::text, read_string>(kKeys[0]), field<&Params::size, read_size_name>(kKeys[1]),
     field<&Params::extra, read_f64>(kKeys[2]), field<&Params::em, read_f64>(kKeys[3]),
     field<&Params::x, read_f64>(kKeys[4]), field<&Params::y, read_f64>(kKeys[5]),
     field<&Params::color, read_string>(kKeys[6]), field<&Params::font, read_string>(kKeys[7], false),
     field<&Params::align, read_string>(kKeys[8], false), field<&Params::spacing, read_f64>(kKeys[9], false),
     field<&Params::rotation, read_f64>(kKeys[10], false)},
    7};

}  // namespace

std::expected<Params, std::string> read_glyph_params(const nlohmann::json& v, RepeatCursor at) {
    return kParamsDecl.read(v, at);
}

}  // namespace corv
