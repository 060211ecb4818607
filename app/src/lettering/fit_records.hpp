#pragma once
// The request of the fit assessment command: the text object as assessed, its measured line boxes,
// the available rectangle, and whichever of the page's rendering, alpha samples, generated layout
// and diagnostic study the current step of the conversation carries.
//
// Decoding checks shapes and integer ranges only; contract tags, list lengths and number ranges are
// the assessment's to check. The array form holds 8 to 17 values in member order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "lettering/lettering_records.hpp"

namespace corv {

// One alpha byte the page read back at a pixel the host asked for; written as [index, alpha].
struct FitAlphaSample {
    std::uint64_t index = 0;
    std::uint8_t alpha = 0;
};

struct FitRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string operation;
    PhysicalSettings physical;  // with spaceX and spaceY
    Region region;
    LetteringSpec spec;
    SharedJson original_spec;  // carried unchanged; null allowed
    std::vector<TextBox> boxes;
    std::vector<std::uint8_t> alpha;  // a full raster of width × height, row by row
    std::vector<FitAlphaSample> samples;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // Absent (also when given as null): the shared pointer is empty or the optional unset.
    SharedJson generated;
    std::optional<std::string> error;
    std::optional<GlyphStudyRequest> study;
    std::optional<LetteringSpec> projected_spec;
    std::vector<Glyph> glyphs;
};

std::expected<FitAlphaSample, std::string> read_fit_alpha_sample(const nlohmann::json& v, RepeatCursor at = {});
std::expected<FitRequest, std::string> read_fit_request(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
