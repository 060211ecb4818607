/*
 * Turns JSON from the page into the lettering records through one constant declaration per record,
 * which pairs the struct members with their keys and value readers. The public functions hand the
 * value and the caller's RepeatCursor to that declaration, or to read_list_of for lists.
 * Declarations nest through the same public readers: a glyph reads its box with read_glyph_box, a
 * metric its key with read_metric_key. The field order of a declaration is also the order of the
 * record's array form, so moving a field changes the accepted input.
 */
#include "lettering/lettering_records.hpp"

#include "common/json.hpp"

#include "lettering/lettering_vocabularies.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// The element reader is a template argument, so the lambda captures nothing and forwards each
// element with the cursor it is given. The cursor is passed explicitly because the readers would
// otherwise fall back to their default, empty one.
template <class T, auto Reader>
std::expected<std::vector<T>, std::string> read_list_of(const json& v, RepeatCursor at) {
    return read_sequence_of<T>(v, at, [](const json& element, RepeatCursor where) { return Reader(element, where); });
}

using FS = FrameSpec;
// Members and keys are paired by index, so this list and kFrameSpecKeys must change together;
// swapping two number keys such as co and si would still compile and fill the wrong members.
const RecordDecl<FS, 5> kFrameSpecDecl{
    "Spec",
    {field<&FS::font, read_string>(kFrameSpecKeys[0]), field<&FS::x, read_f64>(kFrameSpecKeys[1]),
     field<&FS::y, read_f64>(kFrameSpecKeys[2]), field<&FS::co, read_f64>(kFrameSpecKeys[3]),
     field<&FS::si, read_f64>(kFrameSpecKeys[4])}};

using LS = LetteringSpec;
// Carries the same record name as the frame form but has eight members instead of five. The reader
// that is called picks the form; nothing in the data does.
const RecordDecl<LS, 8> kLetteringSpecDecl{
    "Spec",
    {field<&LS::id, read_string>(kLetteringSpecKeys[0]), field<&LS::text, read_string>(kLetteringSpecKeys[1]),
     field<&LS::font, read_string>(kLetteringSpecKeys[2]), field<&LS::size, read_f64>(kLetteringSpecKeys[3]),
     field<&LS::x, read_f64>(kLetteringSpecKeys[4]), field<&LS::y, read_f64>(kLetteringSpecKeys[5]),
     field<&LS::co, read_f64>(kLetteringSpecKeys[6]), field<&LS::si, read_f64>(kLetteringSpecKeys[7])}};

using LB = LineBox;
const RecordDecl<LB, 6> kLineBoxDecl{
    "BoxMetrics",
    {field<&LB::text, read_string>(kLineBoxKeys[0]), field<&LB::ink_height, read_f64>(kLineBoxKeys[1]),
     field<&LB::left, read_f64>(kLineBoxKeys[2]), field<&LB::right, read_f64>(kLineBoxKeys[3]),
     field<&LB::top, read_f64>(kLineBoxKeys[4]), field<&LB::bottom, read_f64>(kLineBoxKeys[5])}};

using GB = GlyphBox;
// Same record name as the line form, without text and ink height, so the object of a line box is
// refused here for its extra members.
const RecordDecl<GB, 4> kGlyphBoxDecl{
    "BoxMetrics",
    {field<&GB::left, read_f64>(kGlyphBoxKeys[0]), field<&GB::right, read_f64>(kGlyphBoxKeys[1]),
     field<&GB::top, read_f64>(kGlyphBoxKeys[2]), field<&GB::bottom, read_f64>(kGlyphBoxKeys[3])}};

using G = Glyph;
// line and index go through read_u64, so 1.5 or -1 is refused while 0 passes, although counting
// starts at 1; the consumer has to check that.
const RecordDecl<G, 6> kGlyphDecl{
    "Glyph",
    {field<&G::ch, read_string>(kGlyphKeys[0]), field<&G::line, read_u64>(kGlyphKeys[1]),
     field<&G::index, read_u64>(kGlyphKeys[2]), field<&G::box, read_glyph_box>(kGlyphKeys[3]),
     field<&G::advance_mm, read_f64>(kGlyphKeys[4]), field<&G::ink_height_mm, read_f64>(kGlyphKeys[5])}};

using TB = TextBox;
// Differs from the line box by width in second place, so the two array forms, seven and six values
// long, cannot stand in for each other.
const RecordDecl<TB, 7> kTextBoxDecl{
    "TextBox",
    {field<&TB::text, read_string>("text"), field<&TB::width, read_f64>("width"),
     field<&TB::ink_height, read_f64>("inkHeight"), field<&TB::left, read_f64>("left"),
     field<&TB::right, read_f64>("right"), field<&TB::top, read_f64>("top"), field<&TB::bottom, read_f64>("bottom")}};

using MK = MetricKey;
// baseline and align are read as plain strings, so a word the canvas does not know is not refused
// here.
const RecordDecl<MK, 6> kMetricKeyDecl{
    "MetricKey",
    {field<&MK::font, read_string>("font"), field<&MK::size, read_f64>("size"),
     field<&MK::spacing, read_f64>("spacing"), field<&MK::text, read_string>("text"),
     field<&MK::baseline, read_string>("baseline"), field<&MK::align, read_string>("align")}};

using M = Metric;
// The key is itself a record, so the array form starts with an inner object or array: [key, width,
// left, right, ascent, descent].
const RecordDecl<M, 6> kMetricDecl{
    "Metric",
    {field<&M::key, read_metric_key>("key"), field<&M::width, read_f64>("width"), field<&M::left, read_f64>("left"),
     field<&M::right, read_f64>("right"), field<&M::ascent, read_f64>("ascent"),
     field<&M::descent, read_f64>("descent")}};

using R = Region;
// Region is an alias of the framing plan's box, so a member renamed there has to be followed here.
const RecordDecl<R, 4> kRegionDecl{
    "Region",
    {field<&R::x, read_f64>("x"), field<&R::y, read_f64>("y"), field<&R::width, read_f64>("width"),
     field<&R::height, read_f64>("height")}};

using P = PlanePoint;
const RecordDecl<P, 2> kPointDecl{"Point", {field<&P::x, read_f64>("x"), field<&P::y, read_f64>("y")}};

// Gives the list a named reader that field<> can take as a template argument, as kGlyphStudyDecl
// does for baseline.
std::expected<std::vector<PlanePoint>, std::string> read_points(const json& v, RepeatCursor at) {
    return read_list_of<PlanePoint, read_lettering_point>(v, at);
}

using GS = GlyphStudyRequest;
// The array form may stop before `baseline`.
const RecordDecl<GS, 7> kGlyphStudyDecl{
    "Request",
    {field<&GS::schema, read_u32>(kGlyphStudyRequestKeys[0]),
     field<&GS::algorithm, read_string>(kGlyphStudyRequestKeys[1]),
     field<&GS::width, read_u64>(kGlyphStudyRequestKeys[2]), field<&GS::height, read_u64>(kGlyphStudyRequestKeys[3]),
     field<&GS::alpha, read_u8_sequence>(kGlyphStudyRequestKeys[4]),
     field<&GS::physical, read_spaced_physical>(kGlyphStudyRequestKeys[5]),
     field<&GS::baseline, read_points>(kGlyphStudyRequestKeys[6], false)},
    6};

}  // namespace

std::expected<FrameSpec, std::string> read_frame_spec(const json& v, RepeatCursor at) {
    return kFrameSpecDecl.read(v, at);
}
std::expected<LetteringSpec, std::string> read_lettering_spec(const json& v, RepeatCursor at) {
    return kLetteringSpecDecl.read(v, at);
}
std::expected<LineBox, std::string> read_line_box(const json& v, RepeatCursor at) { return kLineBoxDecl.read(v, at); }
std::expected<std::vector<LineBox>, std::string> read_line_boxes(const json& v, RepeatCursor at) {
    return read_list_of<LineBox, read_line_box>(v, at);
}
std::expected<GlyphBox, std::string> read_glyph_box(const json& v, RepeatCursor at) {
    return kGlyphBoxDecl.read(v, at);
}
std::expected<Glyph, std::string> read_glyph(const json& v, RepeatCursor at) { return kGlyphDecl.read(v, at); }
std::expected<std::vector<Glyph>, std::string> read_glyph_metrics(const json& v, RepeatCursor at) {
    return read_list_of<Glyph, read_glyph>(v, at);
}
std::expected<TextBox, std::string> read_text_box(const json& v, RepeatCursor at) { return kTextBoxDecl.read(v, at); }
std::expected<std::vector<TextBox>, std::string> read_text_boxes(const json& v, RepeatCursor at) {
    return read_list_of<TextBox, read_text_box>(v, at);
}
std::expected<MetricKey, std::string> read_metric_key(const json& v, RepeatCursor at) {
    return kMetricKeyDecl.read(v, at);
}
std::expected<Metric, std::string> read_metric(const json& v, RepeatCursor at) { return kMetricDecl.read(v, at); }
std::expected<std::vector<Metric>, std::string> read_metric_list(const json& v, RepeatCursor at) {
    return read_list_of<Metric, read_metric>(v, at);
}
std::expected<Region, std::string> read_region(const json& v, RepeatCursor at) { return kRegionDecl.read(v, at); }
std::expected<PlanePoint, std::string> read_lettering_point(const json& v, RepeatCursor at) {
    return kPointDecl.read(v, at);
}
std::expected<GlyphStudyRequest, std::string> read_glyph_study_request(const json& v, RepeatCursor at) {
    return kGlyphStudyDecl.read(v, at);
}

}  // namespace corv
