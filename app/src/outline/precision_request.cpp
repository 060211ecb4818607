/*
 * Reads a JSON value into a PrecisionRequest through a table that pairs seven member names with
 * the function reading each value. The contour domain has its own nested reader, working down from
 * rings to points. Failures come back as error text.
 */
#include "outline/precision_request.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

const RecordDecl<PrecisionPathPoint, 2> kPathPoint{"Point",
                                          {field<&PrecisionPathPoint::x, read_f64>("x"), field<&PrecisionPathPoint::y, read_f64>("y")}};

// Null gives an empty optional, while an empty array gives a present list with no rings, so the
// two stay distinguishable later on.
std::expected<std::optional<std::vector<std::vector<PrecisionPathPoint>>>, std::string> read_paths(const json& v,
                                                                                          RepeatCursor at) {
    using Paths = std::optional<std::vector<std::vector<PrecisionPathPoint>>>;
    if (v.is_null()) return Paths{};
    auto rings = read_sequence_of<std::vector<PrecisionPathPoint>>(v, at, [](const json& ring, RepeatCursor rc) {
        return read_sequence_of<PrecisionPathPoint>(ring, rc,
                                           [](const json& p, RepeatCursor pc) { return kPathPoint.read(p, pc); });
    });
    if (!rings) return std::unexpected(std::move(rings.error()));
    return Paths(std::move(*rings));
}

// The order matters, since the array form is read by position. The two members marked false may be
// left out and must stay last: five elements end at "enabled", and the movement limit then keeps
// its 0.001 default.
const RecordDecl<PrecisionRequest, 7> kPrecision{
    "Request",
    {field<&PrecisionRequest::schema, read_u32>("schema"),
     field<&PrecisionRequest::algorithm, read_string>("algorithm"),
     field<&PrecisionRequest::points, read_any_sequence>("points"),
     field<&PrecisionRequest::options, read_physical_options>("options"),
     field<&PrecisionRequest::enabled, read_bool>("enabled"),
     field<&PrecisionRequest::max_movement_mm, read_f64>("maxMovementMM", false),
     field<&PrecisionRequest::paths, read_paths>("paths", false)},
    5};

}  // namespace

std::expected<PrecisionRequest, std::string> read_outline_request(const json& v, RepeatCursor at) {
    return kPrecision.read(v, at);
}

}  // namespace corv
