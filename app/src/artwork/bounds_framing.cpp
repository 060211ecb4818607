/*
 * Decodes a framing request through a field table, checks its contract, sends it to the planner or
 * the box projection by operation name, and wraps the answer in a versioned reply. The constant
 * field table is the one piece of shared state, so requests do not affect each other.
 */
#include "artwork/bounds_framing.hpp"

#include "common/json.hpp"

#include "artwork/framing_plan.hpp"
#include "common/json_access.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

// The closing 5 is the least number of values in the array form. The last three fields are
// optional and keep the struct defaults (0, false, false) when left out.
const RecordDecl<FramingRequest, 8> kFramingRequest{
    "Request",
    {field<&FramingRequest::schema, read_u32>("schema"), field<&FramingRequest::algorithm, read_string>("algorithm"),
     field<&FramingRequest::operation, read_string>("operation"),
     field<&FramingRequest::analysis, read_any_json>("analysis"),
     field<&FramingRequest::options, read_any_json>("options"),
     field<&FramingRequest::padding, read_f64>("padding", false), field<&FramingRequest::fit, read_bool>("fit", false),
     field<&FramingRequest::reset, read_bool>("reset", false)},
    5};

// An absent box goes on as null and is left to the box reader. The source size is read first, so a
// bad width or height is reported ahead of a bad box.
std::expected<json, std::string> project_analysis_box(const json& analysis, const json& options) {
    const json* box = &null_json();
    if (analysis.is_object()) {
        if (auto it = analysis.find("box"); it != analysis.end()) box = &*it;
    }
    auto source = read_framing_pair(analysis, "width", "height");
    if (!source) return std::unexpected(std::move(source.error()));
    return project_framing_box(*box, source->first, source->second, options);
}

}  // namespace

std::expected<FramingRequest, std::string> read_framing_request(const json& v, RepeatCursor at) {
    return kFramingRequest.read(v, at);
}

std::expected<json, std::string> run_bounds_framing(const FramingRequest& request) {
    if (request.schema != 1 || request.algorithm != kFramingAlgorithm) {
        return std::unexpected(std::string("Unsupported framing contract"));
    }
    const json& analysis = shared_or_null(request.analysis);
    const json& options = shared_or_null(request.options);
    std::expected<json, std::string> result;
    if (request.operation == "projectBox") {
        result = project_analysis_box(analysis, options);
    } else if (request.operation == "plan") {
        // Padding, fit and reset matter to this operation alone; "projectBox" ignores them.
        result = plan_bounds_framing70z(analysis, options, request.padding, request.fit, request.reset);
    } else {
        return std::unexpected(std::string("Unsupported framing operation"));
    }
    if (!result) return std::unexpected(std::move(result.error()));
    json reply = json::object();
    reply["schema"] = 1u;
    reply["algorithm"] = std::string(kFramingAlgorithm);
    reply["result"] = std::move(*result);
    return reply;
}

}  // namespace corv
