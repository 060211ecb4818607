#pragma once
// The small records in which the page and the host exchange measured lettering: where a text block
// sits and how it is turned (`Spec`), how far each line or glyph reaches (`BoxMetrics`, `Glyph`,
// `TextBox`), the font measurements of the style planner (`Metric`), the available text rectangle
// (`Region`) and the rendered lettering raster of the image-side engines (`GlyphStudyRequest`).
//
// Each is read strictly: an object with exactly the record's members (none has a default unless
// said below; null is refused) or an array of the values in member order. Lengths are mm held as
// doubles and take any JSON number; counts take non-negative integers only. Readers check shapes,
// never ranges: every consumer checks its own limits.
//
// Box coordinates are text-local: (u, v) from the block's anchor before rotation, v downward; the
// design point is (x + u·co − v·si, y + u·si + v·co).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/framing_plan.hpp"
#include "common/geometry_indexes.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"

namespace corv {

// `Spec`, frame form: the text block of a text frame request.
struct FrameSpec {
    std::string font;
    double x = 0;
    double y = 0;
    double co = 0;
    double si = 0;
};

// `Spec`, lettering form: a text object as the typography and fit requests carry it.
struct LetteringSpec {
    std::string id;
    std::string text;  // lines separated by U+000A
    std::string font;
    double size = 0;  // em size, mm
    double x = 0;
    double y = 0;
    double co = 0;
    double si = 0;
};

// `BoxMetrics`, line form: the ink box of one line.
struct LineBox {
    std::string text;
    double ink_height = 0;
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};

// `BoxMetrics`, glyph form: the ink box of one glyph.
struct GlyphBox {
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};

// One measured, visible character.
struct Glyph {
    std::string ch;           // `char`: any text
    std::uint64_t line = 0;   // from 1
    std::uint64_t index = 0;  // from 1, blank characters included
    GlyphBox box;
    double advance_mm = 0;
    double ink_height_mm = 0;
};

// The line box of the fit assessment: a line-form box with the line's advance width.
struct TextBox {
    std::string text;
    double width = 0;
    double ink_height = 0;
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};

// What the style planner asks the page to measure.
struct MetricKey {
    std::string font;
    double size = 0;
    double spacing = 0;
    std::string text;
    std::string baseline;  // a canvas text baseline, e.g. "middle"
    std::string align;     // a canvas text alignment, e.g. "center"
};

// One measurement the page answered.
struct Metric {
    MetricKey key;
    double width = 0;
    double left = 0;  // positive leftward of the alignment point
    double right = 0;
    double ascent = 0;
    double descent = 0;
};

// The available text rectangle, design mm: the same x, y, width, height box the framing plan uses.
using Region = FramingBox;

// The rendered lettering for the image-side engines. `baseline` defaults to the empty list.
struct GlyphStudyRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> alpha;  // row by row from the top left
    PhysicalSettings physical;        // with spaceX and spaceY
    std::vector<PlanePoint> baseline;
};

std::expected<FrameSpec, std::string> read_frame_spec(const nlohmann::json& v, RepeatCursor at = {});
std::expected<LetteringSpec, std::string> read_lettering_spec(const nlohmann::json& v, RepeatCursor at = {});
std::expected<LineBox, std::string> read_line_box(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<LineBox>, std::string> read_line_boxes(const nlohmann::json& v, RepeatCursor at = {});
std::expected<GlyphBox, std::string> read_glyph_box(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Glyph, std::string> read_glyph(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<Glyph>, std::string> read_glyph_metrics(const nlohmann::json& v, RepeatCursor at = {});
std::expected<TextBox, std::string> read_text_box(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<TextBox>, std::string> read_text_boxes(const nlohmann::json& v, RepeatCursor at = {});
std::expected<MetricKey, std::string> read_metric_key(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Metric, std::string> read_metric(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<Metric>, std::string> read_metric_list(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Region, std::string> read_region(const nlohmann::json& v, RepeatCursor at = {});
// An object with `x` and `y`, or the array [x, y].
std::expected<PlanePoint, std::string> read_lettering_point(const nlohmann::json& v, RepeatCursor at = {});
std::expected<GlyphStudyRequest, std::string> read_glyph_study_request(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
