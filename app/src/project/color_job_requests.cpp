/*
 * Reads one point, or a sequence of them, through a single shared record declaration, so both
 * accept the same forms.
 */
#include "project/color_job_requests.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Field order matters in the array form: [3, 4] gives x 3 and y 4.
const RecordDecl<SelectionPoint, 2> kSelectionPoint{
    "Point", {field<&SelectionPoint::x, read_f64>("x"), field<&SelectionPoint::y, read_f64>("y")}};

}  // namespace

std::expected<SelectionPoint, std::string> read_selection_point(const json& v, RepeatCursor at) {
    return kSelectionPoint.read(v, at);
}

std::expected<std::vector<SelectionPoint>, std::string> read_selection_points(const json& v, RepeatCursor at) {
    return read_sequence_of<SelectionPoint>(v, at, [](const json& e, RepeatCursor c) { return kSelectionPoint.read(e, c); });
}

}  // namespace corv
