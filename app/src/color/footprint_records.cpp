/*
 * Declares the two footprint records as field tables and reads JSON through them, handing the
 * caller's RepeatCursor on unchanged. The list reader uses the point table for its elements too,
 * so a rule changed there holds for a single point and for a list alike.
 */
#include "color/footprint_records.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

const RecordDecl<FootprintOptions, 3> kFootprintOptions{
    "Options",
    {field<&FootprintOptions::width, read_f64>("width"), field<&FootprintOptions::height, read_f64>("height"),
     field<&FootprintOptions::diameter, read_f64>("diameter")}};

// Only the diameter takes false and an optional reader; x and y stay required.
const RecordDecl<FootprintPoint, 3> kFootprintPoint{
    "Point",
    {field<&FootprintPoint::x, read_f64>("x"), field<&FootprintPoint::y, read_f64>("y"),
     field<&FootprintPoint::diameter, read_optional_f64>("diameter", false)}};

}  // namespace

std::expected<FootprintOptions, std::string> read_footprint_options(const json& v, RepeatCursor at) {
    return kFootprintOptions.read(v, at);
}

std::expected<FootprintPoint, std::string> read_footprint_point(const json& v, RepeatCursor at) {
    return kFootprintPoint.read(v, at);
}

std::expected<std::vector<FootprintPoint>, std::string> read_footprint_points(const json& v, RepeatCursor at) {
    return read_sequence_of<FootprintPoint>(v, at, [](const json& e, RepeatCursor c) { return kFootprintPoint.read(e, c); });
}

}  // namespace corv
