#pragma once
// The colour analysis request of the combined colour pipeline: the source's pixels and foreground
// mask, the frame and stone values, the budget and the layout to colour.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/color_request_head.hpp"
#include "color/color_runs.hpp"
#include "common/color_options.hpp"
#include "common/typed_reader.hpp"

namespace corv {

// "struct Request with 15 elements".
struct ColorAnalysisRequest : ColorRequestHead {
    std::vector<std::uint8_t> mask;
    ColorOptions options;
    double gap = 0;
    std::uint64_t limit = 0;
    bool detail59 = false;
    std::optional<std::string> attribution_method;  // missing or null: none
    bool manual_guard = false;
    SharedJson settings;
    SharedJson result;
    // The runs of one colour in `rgba`, when the pixels were read as they arrived; never read from
    // a request's text. Whoever changes `rgba` drops them.
    std::shared_ptr<const ColorRuns> color_runs;
};

std::expected<ColorAnalysisRequest, std::string> read_color_analysis_request(const nlohmann::json& v,
                                                                             RepeatCursor at = {});
// The declaration behind read_color_analysis_request, for readers that walk the JSON text itself.
const RecordDecl<ColorAnalysisRequest, 15>& color_analysis_request_decl();

}  // namespace corv
