/*
 * Turns a JSON request into a RadiusRequest through a table that ties each member name to its
 * field and reader, then fills in the layers a request may omit.
 */
#include "spacing/radius_request.hpp"

#include "common/json.hpp"

namespace corv {

namespace {

const RecordDecl<RadiusRequest, 8> kRadius{
    "Request",
    {field<&RadiusRequest::schema, read_u32>("schema"), field<&RadiusRequest::algorithm, read_string>("algorithm"),
     field<&RadiusRequest::operation, read_string>("operation"),
     field<&RadiusRequest::points, read_any_sequence>("points"),
     field<&RadiusRequest::options, read_any_json>("options"), field<&RadiusRequest::model, read_any_json>("model"),
     field<&RadiusRequest::layers, read_any_sequence>("layers", false),
     field<&RadiusRequest::mirror, read_bool>("mirror", false)},
    6};

}  // namespace

std::expected<RadiusRequest, std::string> read_radius_request(const nlohmann::json& v, RepeatCursor at) {
    auto r = kRadius.read(v, at);
    // A successful read can leave the layers pointer null; the empty array lets later code
    // dereference it.
    if (r && !r->layers) r->layers = make_shared_json(nlohmann::json::array());
    return r;
}

}  // namespace corv
