/*
 * Checks the readers that turn JSON into typed project records, and the validators that then judge
 * the records' values. Readers hand back a std::expected-style result, and reason() turns a result
 * into text so that a test can compare the exact refusal, with empty text standing for acceptance.
 * The tests lean on the split between the two stages: a reader settles shape, types and field
 * names, while limits such as image size are left to a later validate call. Most cases start from
 * a valid JSON text or base object and alter one thing, so the expected message can be pinned to
 * that change. The wording of messages is therefore part of what is fixed here, down to backticks
 * and the order of listed names.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/stone_sizes.hpp"
#include "project/color_job_requests.hpp"
#include "project/layout_requests.hpp"
#include "spacing/mixed_hole_radius.hpp"
#include "common/physical_settings.hpp"
#include "project/project_requests.hpp"
#include "project/source_settings.hpp"
#include "project/value_sets.hpp"
#include "studio/studio_records.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

// The tail of the refusal for an unknown stone size, shared by two tests. The names must stay in
// the order the reader lists them, since the comparison is on the whole text.
const std::string kTwelve =
    "one of `SS3`, `SS4`, `SS5`, `SS6`, `SS8`, `SS10`, `SS12`, `SS16`, `SS20`, `SS30`, `SS34`, `SS40`";

// Names go out through stone_size_value and back through read_stone_size_name, followed by the
// narrower sets that have their own readers and their own lists of choices.
TEST(ValueSets, StoneSizeNamesRoundTrip) {
    for (std::size_t i = 0; i < kStoneSizeNames.size(); ++i) {
        // The cast ties an enumerator's number to its place in kStoneSizeNames, so reordering one
        // without the other breaks the round trip.
        const auto s = static_cast<StoneSizeName>(i);
        const json written = stone_size_value(s);
        // The one-digit sizes come first: index 4 is SS8 with 3 characters, index 5 is SS10 with
        // 4.
        EXPECT_EQ(written.get<std::string>().size(), i < 5 ? 3u : 4u);
        EXPECT_EQ(read_stone_size_name(written), s);
    }
    // Near misses must fail as they stand. The reader does not trim spaces, fold case or drop
    // leading zeros, and it quotes the bad text back unchanged.
    for (const char* bad : {"SS7", "ss6", "SS 6", "SS6 ", "SS010"})
        EXPECT_EQ(reason(read_stone_size_name(json(bad))), "unknown variant `" + std::string(bad) + "`, expected " + kTwelve);
    // A variant may also be written as a map with the name as its key and null as its value.
    EXPECT_EQ(read_stone_size_name(json::parse(R"({"SS10": null})")), StoneSizeName::SS10);
    EXPECT_EQ(reason(read_stone_size_name(json(5))), "invalid type: integer `5`, expected string or map");
    // SS8 is a known stone size but not a portrait one. With just two choices the message joins
    // them with "or" instead of "one of".
    EXPECT_EQ(reason(read_portrait_stone_size(json("SS8"))), "unknown variant `SS8`, expected `SS6` or `SS10`");
    EXPECT_EQ(read_portrait_stone_size(json("SS10")), PortraitStoneSize::SS10);
    EXPECT_EQ(reason(read_spacing_preset(json("custom"))),
              "unknown variant `custom`, expected one of `tight`, `classic`, `standard`, `open`");
    EXPECT_EQ(color_origin_value(ColorOrigin::Legacy), json("legacy"));
    EXPECT_EQ(color_origin_value(ColorOrigin::Original), json("original"));
    EXPECT_EQ(read_color_origin(json("original")), ColorOrigin::Original);
}

// The physical readers all return PhysicalSettings but differ in which fields they take, which
// they require and how they spell the hole allowance. Each accepts an object or an array in field
// order.
TEST(PhysicalSettings, ShapesAndForms) {
    auto p = read_physical_options(json::parse(R"({"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6})"));
    ASSERT_TRUE(p);
    // Density was left out of the object, so the reader supplied 100.
    EXPECT_EQ(p->density, 100.0);
    EXPECT_EQ(p->width, 254.0);
    // In the array form the sixth place may be missing too: five elements give the default
    // density, and a sixth overrides it.
    EXPECT_EQ(read_physical_options(json::parse("[254, 254, 2.8, 0.2, 0.6]"))->density, 100.0);
    EXPECT_EQ(read_physical_options(json::parse("[254, 254, 2.8, 0.2, 0.6, 50]"))->density, 50.0);
    const std::string options_keys = "one of `width`, `height`, `diameter`, `holeExtra`, `gap`, `density`";
    // One row names a reader, its input and the exact refusal. An empty error means the row has to
    // be accepted.
    struct Case {
        std::expected<PhysicalSettings, std::string> (*reader)(const json&, RepeatCursor);
        const char* text;
        std::string error;
    };
    // Absent and null differ here: a missing density falls back to the default, while an explicit
    // null is refused as not being a number. A short array is reported against the full length of
    // 6 even though 5 would do, and an overlong one gets different wording. The style reader has
    // no density default, and the editor reader accepts hole_extra where the others want
    // holeExtra, each refusing the other spelling. Size labels are checked only for being strings
    // at this stage, so "unknown" and an empty text pass.
    const Case cases[] = {
        {read_physical_options, R"({"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6, "density": null})",
         "invalid type: null, expected f64"},
        {read_physical_options, "[254, 254, 2.8, 0.2]", "invalid length 4, expected struct Physical with 6 elements"},
        {read_physical_options, "[254, 254, 2.8, 0.2, 0.6, 100, 0]", "invalid length 7, expected fewer elements in array"},
        {read_physical_options, R"({"width": "254", "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6})",
         "invalid type: string \"254\", expected f64"},
        {read_physical_options, R"({"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6, "spaceX": 0})",
         "unknown field `spaceX`, expected " + options_keys},
        {read_style_physical, R"({"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6})",
         "missing field `density`"},
        {read_sized_physical, "[1, 1, 1, 1, 1, 1]", "invalid length 6, expected struct Physical with 7 elements"},
        {read_spaced_physical, R"({"width": 1, "height": 1, "diameter": 1, "holeExtra": 1, "gap": 1, "density": 1,
          "spaceX": 0, "spaceY": 0, "size": "SS6"})",
         "unknown field `size`, expected one of `width`, `height`, `diameter`, `holeExtra`, `gap`, `density`, `spaceX`, `spaceY`"},
        {read_editor_physical, R"({"width": 1, "height": 1, "diameter": 1, "holeExtra": 1, "gap": 1, "density": 1})",
         "unknown field `holeExtra`, expected one of `width`, `height`, `diameter`, `hole_extra`, `gap`, `density`"},
        {read_editor_physical, R"({"width": 1, "height": 1, "diameter": 1, "gap": 1, "density": 1})",
         "missing field `hole_extra`"},
        {read_style_physical, R"({"width": 1, "height": 1, "diameter": 1, "hole_extra": 1, "gap": 1, "density": 1})",
         "unknown field `hole_extra`, expected " + options_keys},
        {read_portrait_physical, "[1, 1, 1, 1, 1, 1, 0, 0, \"\"]", ""},
        {read_sized_physical, "[1, 1, 1, 1, 1, 1, \"unknown\"]", ""},
        {read_sized_physical, "[1, 1, 1, 1, 1, 1, 6]", "invalid type: integer `6`, expected a string"},
        {read_spaced_physical, "7", "invalid type: integer `7`, expected struct Physical"},
    };
    // The cursor has to be passed explicitly, because a call through a function pointer cannot use
    // default arguments. An empty one suits these rows, whose text is already parsed.
    for (const auto& c : cases) EXPECT_EQ(reason(c.reader(json::parse(c.text), {})), c.error) << c.text;
    // The six values are distinct, so reading the hole allowance from the wrong position would
    // show.
    EXPECT_EQ(read_editor_physical(json::parse("[1, 2, 3, 0.5, 5, 6]"))->hole_extra, 0.5);
}

// A parsed JSON object holds a key once, so a repeat can be noticed only while the source text is
// still at hand. read_record_text hands the reader a cursor along with the value for that purpose.
TEST(PhysicalSettings, RepeatedKeyRefusedWhenReadFromText) {
    auto reader = [](const json& v, RepeatCursor at) { return read_physical_options(v, at); };
    // The two gap entries carry the same number, and the record is refused all the same: the
    // repeat itself counts, not a conflict between values.
    EXPECT_EQ(reason(read_record_text(
                  R"({"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6, "gap": 0.6})", reader)),
              "duplicate field `gap`");
    auto precision = [](const json& v, RepeatCursor at) { return read_outline_request(v, at); };
    // There are two repeats here, x inside points and width inside options. The one reported is
    // width, although points comes first in the text.
    EXPECT_EQ(reason(read_record_text(R"({"schema": 1, "algorithm": "precision57b-v1", "points": [{"x": 1, "x": 2}],
        "options": {"width": 1, "width": 1, "height": 1, "diameter": 1, "holeExtra": 0, "gap": 1}, "enabled": true})",
                                      precision)),
              "duplicate field `width`");
    // With options given as an array there are no option keys to repeat, and the doubled x in
    // points alone does not stop the record from being read.
    EXPECT_TRUE(read_record_text(R"({"schema": 1, "algorithm": "precision57b-v1", "points": [{"x": 1, "x": 2}],
        "options": [1, 1, 1, 0, 1], "enabled": true})",
                                 precision));
}

// The radius request has a required field that may be null, model, next to optional ones, layers
// and mirror, that may be left out.
TEST(LayoutRequests, RadiusRequest) {
    auto r = read_radius_request(json::parse(R"({"schema": 2, "algorithm": "radius70a-v1", "operation": "inspect",
        "points": [], "options": {}, "model": null})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->layers->empty());
    EXPECT_FALSE(r->mirror);
    // The null is kept as a JSON null inside the record, so a reader of the field can tell that it
    // was sent.
    EXPECT_TRUE(r->model->is_null());
    // Leaving model out is refused even though null is fine. The schema and algorithm values
    // differ from those above and draw no complaint from the reader.
    EXPECT_EQ(reason(read_radius_request(json::parse(R"({"schema": 1, "algorithm": "a", "operation": "inspect",
        "points": [], "options": {}})"))),
              "missing field `model`");
    EXPECT_EQ(reason(read_radius_request(json::parse(R"({"schema": 1, "algorithm": "a", "operation": "inspect",
        "points": [], "options": {}, "model": null, "moves": []})"))),
              "unknown field `moves`, expected one of `schema`, `algorithm`, `operation`, `points`, `options`, `model`, "
              "`layers`, `mirror`");
}

// Covers the optional parts of the outline request: the movement limit with its default, and
// paths, whose points are read more strictly than the entries of points.
TEST(LayoutRequests, PrecisionRequest) {
    // The only entry in points has no y, yet the request reads, so completeness of these entries
    // is not enforced here.
    const json base = json::parse(R"({"schema": 1, "algorithm": "precision57b-v1", "points": [{"x": 1}],
        "options": {"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6}, "enabled": true})");
    auto r = read_outline_request(base);
    ASSERT_TRUE(r) << r.error();
    // The limit falls back to 0.001 when maxMovementMM is absent.
    EXPECT_EQ(r->max_movement_mm, 0.001);
    EXPECT_FALSE(r->paths);
    json v = base;
    v["maxMovementMM"] = 1;
    // For paths, null means the same as leaving the field out.
    v["paths"] = nullptr;
    r = read_outline_request(v);
    EXPECT_EQ(r->max_movement_mm, 1.0);
    EXPECT_FALSE(r->paths);
    // An empty path within the list is accepted and is not taken for an error.
    v["paths"] = json::parse(R"([[{"x": 0, "y": 0}, {"x": 1, "y": 0}], []])");
    r = read_outline_request(v);
    ASSERT_TRUE(r && r->paths);
    EXPECT_EQ((*r->paths)[0].size(), 2u);
    // A path point may hold x and y only, so the stray z is refused by name.
    v["paths"] = json::parse(R"([[{"x": 0, "y": 0, "z": 1}]])");
    EXPECT_EQ(reason(read_outline_request(v)), "unknown field `z`, expected `x` or `y`");
}

// Colour indexes are unsigned integers, and the two refusals are worded differently: -1 is an
// integer with a bad value, while 2.5 is of the wrong type.
TEST(LayoutRequests, ColorSelectionRequest) {
    const json base = json::parse(R"({"schema": 1, "algorithm": "manual-color-g140-v1", "colors": [0, 1],
        "layers": [{"color": "#AABBCC"}], "selected": [1], "hex": "#AABBCC"})");
    auto r = read_color_selection_request(base);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hex, "#AABBCC");
    json v = base;
    v["colors"] = json::parse("[0, -1]");
    EXPECT_EQ(reason(read_color_selection_request(v)), "invalid value: integer `-1`, expected u64");
    v["colors"] = json::parse("[2.5]");
    EXPECT_EQ(reason(read_color_selection_request(v)), "invalid type: floating point `2.5`, expected u64");
}

// Footprint points carry an optional diameter and editor points do not. The readers check types
// without judging size, so a footprint width of 0 gets through.
TEST(ColorJobRecords, FootprintsAndOptions) {
    const auto a = read_footprint_point(json::parse(R"({"x": 10, "y": 20})"));
    const auto b = read_footprint_point(json::parse(R"({"x": 10, "y": 20, "diameter": null})"));
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->diameter);
    EXPECT_FALSE(b->diameter);
    // The object form may omit diameter, but the array form may not: it needs three elements, with
    // null in the third place for no diameter.
    EXPECT_EQ(reason(read_footprint_point(json::parse("[10, 20]"))), "invalid length 2, expected struct Point with 3 elements");
    EXPECT_FALSE(read_footprint_point(json::parse("[10, 20, null]"))->diameter);
    EXPECT_EQ(read_footprint_point(json::parse("[10, 20, 0.5]"))->diameter, 0.5);
    // An empty array is a valid list of no points, whereas null or an empty object is not a list
    // at all.
    EXPECT_TRUE(read_footprint_points(json::array())->empty());
    EXPECT_EQ(reason(read_footprint_points(json(nullptr))), "invalid type: null, expected a sequence");
    EXPECT_EQ(reason(read_footprint_points(json::object())), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_footprint_options(json::parse(R"({"width": 0, "height": 1, "diameter": 2})"))->width, 0.0);

    const char* options = R"({"width": 10, "height": 10, "diameter": 2.8, "holeExtra": 0.2, "ignoreWhite": true, "white": 245})";
    EXPECT_TRUE(read_color_options(json::parse(options)));
    json v = json::parse(options);
    // Numbers and booleans are not converted into each other: 1 is no boolean here, and true is no
    // number below.
    v["ignoreWhite"] = 1;
    EXPECT_EQ(reason(read_color_options(v)), "invalid type: integer `1`, expected a boolean");
    v = json::parse(options);
    v["white"] = true;
    EXPECT_EQ(reason(read_color_options(v)), "invalid type: boolean `true`, expected f64");
    v.erase("white");
    EXPECT_EQ(reason(read_color_options(json::parse(R"({"width": 10, "height": 10, "diameter": 2.8, "holeExtra": 0.2,
        "ignoreWhite": true})"))),
              "missing field `white`");
    // The same diameter key that footprint points accept is an unknown field for editor points.
    EXPECT_EQ(reason(read_editor_points(json::parse(R"([{"x": 1, "y": 2, "diameter": 3}])"))),
              "unknown field `diameter`, expected `x` or `y`");
}

// The records that open an operation identify it by session and revision, both unsigned integers.
TEST(ProjectRequests, OpeningRecords) {
    auto sizes = read_sizes_begin(json::parse(R"({"operation": "begin", "session": 1, "revision": 2, "selected": [0, 3], "target": null})"));
    ASSERT_TRUE(sizes);
    // A null target reads as no target, whereas a name outside the size list is refused below.
    EXPECT_FALSE(sizes->target);
    EXPECT_EQ(reason(read_sizes_begin(json::parse(R"({"operation": "begin", "session": 1, "revision": 2, "selected": [], "target": "SS11"})"))),
              "unknown variant `SS11`, expected " + kTwelve);

    // A number written as 3.0 is a floating point value in JSON terms, so it is refused although
    // it is whole.
    EXPECT_EQ(reason(read_move_begin(json::parse(R"({"operation": "begin", "session": 3.0, "revision": 2, "selected": []})"))),
              "invalid type: floating point `3.0`, expected u64");
    // The second argument is the name that the reader puts into its length messages, as the array
    // case below shows.
    EXPECT_EQ(reason(read_session_begin(json::parse(R"({"operation": "begin_current", "session": -1, "revision": 2})"),
                                        "Request::BeginCurrent")),
              "invalid value: integer `-1`, expected u64");
    // The leading operation name is not counted: the array holds two items but is reported as
    // length 1, against the 2 expected for session and revision.
    EXPECT_EQ(reason(read_session_begin(json::parse(R"(["begin_current", 1])"), "Request::BeginCurrent")),
              "invalid length 1, expected struct variant Request::BeginCurrent with 2 elements");
}

// Builds a request that both reads and validates: 2 by 1 pixels at 4 bytes each gives the 8 rgba
// values. It returns a fresh object on each call, so a test can damage its copy without affecting
// another. Changing a value here shifts the starting point of both SourceSettings tests.
json source_request() {
    return json::parse(R"({"schema": 1, "jobId": 5, "preparation": "source70y-v1", "width": 2, "height": 1,
        "rgba": [0, 0, 0, 255, 255, 255, 255, 255],
        "physical": {"width": 254, "height": 254, "diameter": 2.8, "holeExtra": 0.2, "gap": 0.6, "density": 100,
                     "spaceX": 0, "spaceY": 0},
        "settings": {"threshold": 220, "brightness": 0, "contrast": 0, "white": 245, "ignoreWhite": true,
                     "invert": false, "minFeature": 1, "detail": 65},
        "mode": "fill"})");
}

// Shape and type checks on the source request and its parts, plus the small value sets used
// alongside it.
TEST(SourceSettings, Reading) {
    auto r = read_source_preparation_request(source_request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->trace);
    EXPECT_TRUE(validate_source70y_request(*r));
    json v = source_request();
    v["options"] = 1;
    EXPECT_EQ(reason(read_source_preparation_request(v)),
              "unknown field `options`, expected one of `schema`, `jobId`, `preparation`, `width`, `height`, `rgba`, "
              "`physical`, `settings`, `mode`, `trace`");
    v = source_request();
    // One past the top of a byte, 255, is already refused while reading.
    v["rgba"][1] = 256;
    EXPECT_EQ(reason(read_source_preparation_request(v)), "invalid value: integer `256`, expected u8");
    // This request takes its pixels as an array of numbers only. The studio raster at the end of
    // this test does take a string, and keeps it as text.
    v["rgba"] = "QQ==";
    EXPECT_EQ(reason(read_source_preparation_request(v)), "invalid type: string \"QQ==\", expected a sequence");
    v = source_request();
    v["settings"].erase("detail");
    EXPECT_EQ(reason(read_source_preparation_request(v)), "missing field `detail`");
    // The array order is threshold, brightness, contrast, white, ignoreWhite, invert, minFeature,
    // detail, with no place that may be dropped.
    EXPECT_TRUE(read_source_settings(json::parse("[220, 0, 0, 245, true, false, 1, 65]")));
    EXPECT_EQ(reason(read_source_settings(json::parse("[220, 0, 0, 245, true, false, 1]"))),
              "invalid length 7, expected struct Settings with 8 elements");
    EXPECT_EQ(read_conversion_mode(json::parse(R"({"fill": null})")), ConversionMode::Fill);
    EXPECT_EQ(reason(read_conversion_mode(json("Fill"))),
              "unknown variant `Fill`, expected one of `fill`, `silhouette`, `outline`, `contour`");
    EXPECT_EQ(reason(read_conversion_mode(json(0))), "invalid type: integer `0`, expected string or map");
    EXPECT_EQ(read_text_overlap(json("clear")), TextOverlap::Clear);
    EXPECT_EQ(read_studio_raster(json::parse(R"([1, 1, "AAAAAA=="])"))->rgba, "AAAAAA==");
}

// Value limits, checked after a successful read. One validator judges a request with its pixels,
// the other a declaration made before the pixels are there.
TEST(SourceSettings, Validation) {
    struct Case {
        // A JSON pointer to the single value that the row replaces in a fresh source_request().
        const char* path;
        json value;
        const char* error;
    };
    // The rows sit on and just beyond the limits: threshold accepts 0 and 255 but neither -0.5 nor
    // 255.5. Width 3 fails because 3 by 1 pixels would need 12 bytes and the request has 8. A mode
    // of "Fill" gets through the reader and is refused only by the validator, which is why it
    // appears here with the contract message.
    const Case cases[] = {
        {"/settings/threshold", 255, ""},
        {"/settings/threshold", 0, ""},
        {"/settings/threshold", 255.5, "Unsupported native source settings"},
        {"/settings/threshold", -0.5, "Unsupported native source settings"},
        {"/settings/brightness", -100, ""},
        {"/settings/contrast", 100, ""},
        {"/physical/width", 0, "Unsupported native source settings"},
        {"/physical/width", 600, ""},
        {"/physical/gap", 0.05, "Unsupported native source settings"},
        {"/mode", "Fill", "Unsupported native source contract/dimensions/mode"},
        {"/preparation", "source70y-v2", "Unsupported native source contract/dimensions/mode"},
        {"/schema", 2, "Unsupported native source contract/dimensions/mode"},
        {"/width", 3, "Unsupported native source contract/dimensions/mode"},
    };
    for (const auto& c : cases) {
        json v = source_request();
        v[json::json_pointer(c.path)] = c.value;
        auto r = read_source_preparation_request(v);
        // The row has to survive reading, otherwise the refusal compared below would not come from
        // the validator.
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(reason(validate_source70y_request(*r)), c.error) << c.path << " " << c.value;
    }
    SourcePreparationRequest big = *read_source_preparation_request(source_request());
    big.width = 2000;
    big.height = 2001;
    // The buffer matches 2000 by 2001 pixels exactly, 16,008,000 bytes, so the refusal must come
    // from the image size and not from a length mismatch.
    big.rgba.assign(2000u * 2001u * 4u, 0);
    EXPECT_EQ(reason(validate_source70y_request(big)), "Unsupported native source contract/dimensions/mode");
    // The product of the sides is 2 to the power 66, which would wrap to 0 in 64 bits. The sides
    // therefore need a checked multiplication, and the overflow has its own message in each
    // validator.
    big.width = 1ull << 33;
    big.height = 1ull << 33;
    EXPECT_EQ(reason(validate_source70y_request(big)), "Native source dimensions overflow");
    EXPECT_EQ(reason(validate_source_upload_declaration(big)), "Upload dimension overflow");

    SourcePreparationRequest upload = *read_source_preparation_request(source_request());
    // A declaration describes an upload whose bytes are not included, so empty rgba is accepted
    // here.
    upload.rgba.clear();
    EXPECT_TRUE(validate_source_upload_declaration(upload));
    upload.trace = true;
    EXPECT_EQ(reason(validate_source_upload_declaration(upload)), "Unsupported source upload contract");
    // Trace is switched off again so that the next refusal can be due to the size alone.
    upload.trace = false;
    upload.width = 2000;
    upload.height = 2001;
    EXPECT_EQ(reason(validate_source_upload_declaration(upload)), "Unsupported source upload contract");
    // The limit is inclusive: 2000 by 2000, or 4,000,000 pixels, passes, and one more row does
    // not.
    upload.height = 2000;
    EXPECT_TRUE(validate_source_upload_declaration(upload));
}

// Resolves a stone's hole radius from the object that owns it, after checking the ownership marks,
// identity, colour index and size. The refusals differ by stage, so the table also fixes which
// check speaks first.
TEST(MixedHoleRadius, OwnershipIdentityColourAndSize) {
    // Three kinds of owner: a plain image, a text object, and an image split by size. In each, the
    // hole diameter is the stone diameter plus holeExtra, as in 2.8 + 0.2 = 3.0.
    const json envelope = json::parse(R"({"version": 1, "catalog70s": "nominal70s-v1", "objects": {
        "image": {"kind": "image", "size": "SS10", "holeExtra": 0.2, "diameter70s": 2.8, "holeDiameter70s": 3.0},
        "t65-a": {"kind": "text", "size": "SS6", "holeExtra": 0.2, "diameter70s": 2.0, "holeDiameter70s": 2.2},
        "rr06-SS10": {"kind": "image", "size": "SS10", "diameter70s": 2.8, "holeExtra": 0.2, "holeDiameter70s": 3.0}}})");
    // The longest identity accepted. A row below adds one more character and is refused.
    const std::string id640(640, 'a');
    struct Case {
        // A std::string, because two rows are assembled around the long identity at run time.
        std::string stone;
        const char* error;
    };
    // A text stone must repeat its owner in text65, and a stone of the size-split image needs a
    // layer mark ending in digits only. A plain image ignores a stray layerRR06. The row with
    // colour 9 and a missing text65 reports ownership, so that check comes before colour. Escapes
    // such as \t sit in raw strings, so the JSON parser turns them into characters, not the C++
    // compiler.
    const Case cases[] = {
        {R"({"owner70a": "image", "id70a": "s70a-1", "color": 0})", ""},
        {R"({"owner70a": "t65-a", "text65": "t65-a", "id70a": "s", "color": 1})", ""},
        {R"({"owner70a": "t65-a", "text65": "t65-b", "id70a": "s", "color": 1})", "Mixed point text/image ownership is inconsistent"},
        {R"({"owner70a": "t65-a", "id70a": "s", "color": 1})", "Mixed point text/image ownership is inconsistent"},
        {R"({"owner70a": "rr06-SS10", "layerRR06": "layer-12", "id70a": "s", "color": 0})", ""},
        {R"({"owner70a": "rr06-SS10", "layerRR06": "layer-12", "size70a": null, "id70a": "s", "color": 0})", ""},
        {R"({"owner70a": "rr06-SS10", "layerRR06": "layer-", "id70a": "s", "color": 0})", "Mixed point text/image ownership is inconsistent"},
        {R"({"owner70a": "rr06-SS10", "layerRR06": "layer-1a", "id70a": "s", "color": 0})", "Mixed point text/image ownership is inconsistent"},
        {R"({"owner70a": "rr06-SS10", "layerRR06": "layer-12", "size70a": 3, "id70a": "s", "color": 0})", "Mixed point text/image ownership is inconsistent"},
        {R"({"owner70a": "image", "layerRR06": 5, "size70a": null, "id70a": "s", "color": 0})", ""},
        {R"({"id70a": "s", "color": 0})", "Missing retained stone owner"},
        {R"([1])", "Missing retained stone owner"},
        {R"({"owner70a": "t65-a", "id70a": "s", "color": 9})", "Mixed point text/image ownership is inconsistent"},
        {R"({"owner70a": "image", "id70a": ")" + id640 + R"(", "color": 0})", ""},
        {R"({"owner70a": "image", "id70a": ")" + id640 + R"(a", "color": 0})", "Invalid retained mixed stone identity"},
        {R"({"owner70a": "image", "id70a": "a\tb", "color": 0})", "Invalid retained mixed stone identity"},
        {R"({"owner70a": "image", "id70a": "a\uffffb", "color": 0})", "Invalid retained mixed stone identity"},
        {R"({"owner70a": "image", "id70a": "", "color": 0})", "Invalid retained mixed stone identity"},
        // Past the first eight bytes, and texts that are not printable ASCII but allowed.
        {R"({"owner70a": "image", "id70a": "s70a-rr06-base-1\u001f2", "color": 0})", "Invalid retained mixed stone identity"},
        {R"({"owner70a": "image", "id70a": "s70a-rr06-\ufffe", "color": 0})", "Invalid retained mixed stone identity"},
        {R"({"owner70a": "image", "id70a": "s70a \"q\" \\ \u00e9\uffef\u007f", "color": 0})", ""},
        {R"({"owner70a": "image", "id70a": "s", "color": 3})", "Invalid retained mixed color index"},
        {R"({"owner70a": "image", "id70a": "s", "color": 1.0})", "Invalid retained mixed color index"},
        {R"({"owner70a": "image", "id70a": "s", "color": -1})", "Invalid retained mixed color index"},
        {R"({"owner70a": "image", "id70a": "s", "color": 2, "size70a": "SS7"})", "Unsupported stone size."},
    };
    // The last argument is the number of colours: with 3, the indexes 0 to 2 pass and 3 does not.
    for (const auto& c : cases)
        EXPECT_EQ(reason(resolve_object_hole_radius(json::parse(c.stone), envelope, 3)), c.error) << c.stone;
    // One memo over the whole table, as over the stones of one design: what it keeps of an owner
    // answers the later stones alike.
    StoneSizeMemo memo;
    // The second pass begins with the memo already filled by the first, including from rows that
    // failed. Equal messages in both passes show that remembered owners do not hide a bad stone or
    // spoil a good one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases)
            EXPECT_EQ(reason(resolve_object_hole_radius(json::parse(c.stone), envelope, 3, &memo)), c.error) << c.stone;
    }
    // The result is a radius, half the owner's hole diameter: 3.0 gives 1.5 for the image, and 2.2
    // gives 1.1 for the text.
    EXPECT_EQ(*resolve_object_hole_radius(json::parse(R"({"owner70a": "image", "id70a": "s", "color": 0})"), envelope, 3), 1.5);
    EXPECT_EQ(*resolve_object_hole_radius(json::parse(R"({"owner70a": "t65-a", "text65": "t65-a", "id70a": "s", "color": 0})"),
                                          envelope, 3),
              1.1);
}

}  // namespace
}  // namespace corv
