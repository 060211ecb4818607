/*
 * Builds point objects and range-checks single members, both through the shared JSON access
 * helpers.
 */
#include "common/json_fields.hpp"

#include "common/json.hpp"
#include "common/json_access.hpp"

namespace corv {

using nlohmann::json;

json point_json(double x, double y) {
    json p = json::object();
    p["x"] = finite_or_null(x);
    p["y"] = finite_or_null(y);
    return p;
}

bool number_within(const json& object, std::string_view key, double low, double high) {
    const json* v = member(object, key);
    // The null test must come first: an absent member gives false instead of being dereferenced.
    return v != nullptr && finite_number_within(*v, low, high);
}

}  // namespace corv
