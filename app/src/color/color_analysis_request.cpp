/*
 * Reads a colour analysis request through a single table that joins the fields of the shared
 * request head with nine of its own. The read function and the accessor both use that table, so
 * readers of parsed values and of raw text follow the same rules.
 */
#include "color/color_analysis_request.hpp"

#include "common/json.hpp"

#include "common/color_bytes.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// color_runs has no entry, so a request cannot set it. Of the fields listed here, only
// attributionMethod may be missing.
const RecordDecl<ColorAnalysisRequest, 15> kRequest{
    "Request",
    with_fields(color_request_head_fields<ColorAnalysisRequest>(),
                field<&ColorAnalysisRequest::mask, read_color_byte_field>("mask"),
                field<&ColorAnalysisRequest::options, read_color_options>("options"),
                field<&ColorAnalysisRequest::gap, read_f64>("gap"), field<&ColorAnalysisRequest::limit, read_u64>("limit"),
                field<&ColorAnalysisRequest::detail59, read_bool>("detail59"),
                field<&ColorAnalysisRequest::attribution_method, read_optional_string>("attributionMethod", false),
                field<&ColorAnalysisRequest::manual_guard, read_bool>("manualGuard"),
                field<&ColorAnalysisRequest::settings, read_any_json>("settings"),
                field<&ColorAnalysisRequest::result, read_any_json>("result"))};

}  // namespace

std::expected<ColorAnalysisRequest, std::string> read_color_analysis_request(const json& v, RepeatCursor at) {
    return kRequest.read(v, at);
}

const RecordDecl<ColorAnalysisRequest, 15>& color_analysis_request_decl() { return kRequest; }

}  // namespace corv
