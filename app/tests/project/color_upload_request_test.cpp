// The colour job document: the envelope in both key orders and as an array, and the request record of
// each operation, read from whole documents.

#include "project/color_upload_request.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace corv {
namespace {

const std::string kProfile = R"("mathProfile":"rr22-portable-rounded-rgb-research-v1")";
const std::string kColorOptions =
    R"({"width":100,"height":80,"diameter":2.8,"holeExtra":0.2,"ignoreWhite":true,"white":240})";

std::string original(const std::string& extra = "", const std::string& points = R"([{"x":1,"y":2}])") {
    return R"({"schema":1,"algorithm":"original-footprint64-70-v1",)" + kProfile +
           R"(,"width":1,"height":1,"rgba":"AQIDBA==","options":{"width":10,"height":10,"diameter":2},"points":)" +
           points + R"(,"cap":8)" + extra + "}";
}

std::string analysis(const std::string& replace_key = "", const std::string& replace_value = "") {
    std::string schema = R"("schema":1)";
    std::string width = R"("width":2)";
    std::string limit = R"("limit":8)";
    if (replace_key == "schema") schema = R"("schema":)" + replace_value;
    if (replace_key == "width") width = R"("width":)" + replace_value;
    if (replace_key == "limit") limit = R"("limit":)" + replace_value;
    return "{" + schema + R"(,"algorithm":"standalone-source-analysis70z-v1",)" + kProfile + "," + width +
           R"(,"height":1,"rgba":"AQIDBAUGBwg=","mask":[1,0],"options":)" + kColorOptions + "," + limit +
           R"(,"detail59":false})";
}

std::string source(const std::string& extra = R"(,"settings":{"mode":"auto"},"result":{"stones":[]})",
                   const std::string& attribution = "") {
    return R"({"schema":1,"algorithm":"source-color-assignment70z-v1",)" + kProfile +
           R"(,"width":1,"height":1,"rgba":[],"mask":"","options":)" + kColorOptions +
           R"(,"gap":1,"limit":8,"detail59":true,"manualGuard":false)" + attribution + extra + "}";
}

std::string configured(const std::string& src = source(), const std::string& extra = "") {
    return R"({"schema":1,"algorithm":"configured-source-color70z-v1","source":)" + src +
           R"(,"enabled57b":true,"enabled60":false,"color58":false)" + extra + "}";
}

// The document with "operation" first and with "request" first; both must read alike.
std::expected<ColorJobRequest, std::string> read_both(const std::string& op, const std::string& request) {
    const std::string first = R"({"operation":")" + op + R"(","request":)" + request + "}";
    const std::string second = R"({"request":)" + request + R"(,"operation":")" + op + "\"}";
    auto a = read_color_job_document(first);
    auto b = read_color_job_document(second);
    EXPECT_EQ(a.has_value(), b.has_value()) << request;
    if (!a && !b) {
        EXPECT_EQ(a.error(), b.error()) << request;
    }
    return a;
}

std::string failure_of(const std::expected<ColorJobRequest, std::string>& r) { return r ? "" : r.error(); }

TEST(ColorJobRequest, OriginalRequest) {
    auto plain = read_both("original", original());
    ASSERT_TRUE(plain) << plain.error();
    const auto& o = std::get<OriginalColorRequest>(*plain);
    EXPECT_FALSE(o.capture_timing);
    EXPECT_EQ(o.rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(o.cap, 8u);

    auto timed = read_both("original", original(R"(,"captureTiming":true)"));
    ASSERT_TRUE(timed);
    EXPECT_TRUE(std::get<OriginalColorRequest>(*timed).capture_timing);
    EXPECT_NE(failure_of(read_both("original", original(R"(,"captureTiming":null)"))), "");

    const std::string nine = R"([1,"original-footprint64-70-v1","p",1,1,[1,2,3,4],[10,10,2],[[1,2,null]],8])";
    auto array = read_both("original", nine);
    ASSERT_TRUE(array) << array.error();
    EXPECT_FALSE(std::get<OriginalColorRequest>(*array).capture_timing);
    const std::string eight = R"([1,"original-footprint64-70-v1","p",1,1,[1,2,3,4],[10,10,2],[[1,2,null]]])";
    EXPECT_NE(failure_of(read_both("original", eight)).find("invalid length 8"), std::string::npos);

    // A point without its diameter reads like one with diameter null; an empty list is read.
    auto points = read_both("original", original("", R"([{"x":1,"y":2},{"x":1,"y":2,"diameter":null},{"x":1,"y":2,"diameter":3}])"));
    ASSERT_TRUE(points) << points.error();
    const auto& p = std::get<OriginalColorRequest>(*points).points;
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FALSE(p[0].diameter);
    EXPECT_FALSE(p[1].diameter);
    EXPECT_EQ(p[2].diameter, 3.0);
    auto empty = read_both("original", original("", "[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<OriginalColorRequest>(*empty).points.empty());
}

TEST(ColorJobRequest, RefusedShapesAndKinds) {
    const struct {
        std::string op;
        std::string request;
        std::string contains;
    } cases[] = {
        {"configured", configured(source(), R"(,"physical":{})"),
         "unknown field `physical`, expected one of `schema`, `algorithm`, `source`, `enabled57b`, `enabled60`, "
         "`color58`"},
        {"original", original(R"(,"holeExtra":1)"), "unknown field `holeExtra`"},
        {"original",
         R"({"schema":1,"algorithm":"a","mathProfile":"p","width":1,"height":1,"rgba":[],)"
         R"("options":{"width":1,"height":1,"diameter":1,"holeExtra":0},"points":[],"cap":8})",
         "unknown field `holeExtra`, expected one of `width`, `height`, `diameter`"},
        {"analysis", analysis("schema", "1.0"), "floating point `1.0`"},
        {"analysis", analysis("width", "-1"), "integer `-1`"},
        {"analysis", analysis("limit", "\"8\""), "string \"8\""},
        {"analysis", analysis() + "", ""},
        {"analysis",
         R"({"schema":1,"algorithm":"a","mathProfile":"p","width":1,"height":1,"rgba":[],"mask":[],"options":)"
         R"({"width":1,"height":1,"diameter":1,"holeExtra":0,"ignoreWhite":false,"white":0,"gap":1},"limit":8,"detail59":false})",
         "unknown field `gap`"},
        {"analysis", R"({"schema":1,"schema":1})", "duplicate field `schema`"},
        {"configured", configured(source(R"(,"settings":null)")), "missing field `result`"},
        {"configured", configured(source(R"(,"result":null)")), "missing field `settings`"},
        {"configured", configured(source(R"(,"settings":null,"result":null)")), ""},
    };
    for (const auto& c : cases) {
        const std::string failure = failure_of(read_both(c.op, c.request));
        if (c.contains.empty()) {
            EXPECT_EQ(failure, "") << c.request;
        } else {
            EXPECT_NE(failure.find(c.contains), std::string::npos) << c.request << "\n" << failure;
        }
    }
    // schema 2 is read: the job refuses it, not the reader.
    auto two = read_both("analysis", analysis("schema", "2"));
    ASSERT_TRUE(two);
    EXPECT_EQ(std::get<AnalysisRequest>(*two).schema, 2u);
}

TEST(ColorJobRequest, ByteFieldsInEveryForm) {
    auto a = read_both("analysis", analysis());
    ASSERT_TRUE(a) << a.error();
    const auto& r = std::get<AnalysisRequest>(*a);
    EXPECT_EQ(r.rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.mask, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_TRUE(r.options.ignore_white);

    // A long array is held compactly by the reader and still reads as its bytes, in both orders.
    std::string mask = "[";
    for (int i = 0; i < 5000; ++i) mask += std::string(i ? "," : "") + std::to_string(i % 256);
    mask += "]";
    std::string request = analysis();
    request.replace(request.find(R"("mask":[1,0])"), 12, R"("mask":)" + mask);
    auto big = read_both("analysis", request);
    ASSERT_TRUE(big) << big.error();
    ASSERT_EQ(std::get<AnalysisRequest>(*big).mask.size(), 5000u);
    EXPECT_EQ(std::get<AnalysisRequest>(*big).mask[4999], 4999 % 256);

    const struct {
        std::string value;
        std::string contains;
    } fields[] = {
        {"[256]", "integer `256`"},
        {"[-1]", "integer `-1`"},
        {"[1.5]", "floating point `1.5`"},
        {"null", "canonical base64 or bounded byte array"},
        {"true", "canonical base64 or bounded byte array"},
        {"{}", "canonical base64 or bounded byte array"},
        {"\"QR==\"", "Noncanonical color base64"},
        {"[]", ""},
        {"\"\"", ""},
    };
    for (const auto& f : fields) {
        std::string req = analysis();
        req.replace(req.find(R"("mask":[1,0])"), 12, R"("mask":)" + f.value);
        const std::string failure = failure_of(read_both("analysis", req));
        if (f.contains.empty()) {
            EXPECT_EQ(failure, "") << f.value;
        } else {
            EXPECT_NE(failure.find(f.contains), std::string::npos) << f.value << "\n" << failure;
        }
    }
}

TEST(ColorJobRequest, ConfiguredSource) {
    auto c = read_both("configured", configured(source(R"(,"settings":{"mode":"auto"},"result":{"stones":[]})",
                                                       R"(,"attributionMethod":"hybrid")")));
    ASSERT_TRUE(c) << c.error();
    const auto& r = std::get<ConfiguredColorRequest>(*c);
    EXPECT_TRUE(r.enabled57b);
    EXPECT_EQ(r.source.attribution_method, "hybrid");
    EXPECT_EQ(r.source.gap, 1.0);
    auto absent = read_both("configured", configured());
    auto null = read_both("configured", configured(source(R"(,"settings":{"mode":"auto"},"result":{"stones":[]})",
                                                          R"(,"attributionMethod":null)")));
    ASSERT_TRUE(absent && null);
    EXPECT_FALSE(std::get<ConfiguredColorRequest>(*absent).source.attribution_method);
    EXPECT_FALSE(std::get<ConfiguredColorRequest>(*null).source.attribution_method);
}

TEST(ColorJobRequest, Envelope) {
    auto array = read_color_job_document(R"(["analysis",)" + analysis() + "]");
    ASSERT_TRUE(array) << array.error();
    EXPECT_TRUE(std::holds_alternative<AnalysisRequest>(*array));
    auto tagged = read_color_job_document(R"({"operation":{"analysis":null},"request":)" + analysis() + "}");
    ASSERT_TRUE(tagged) << tagged.error();

    const struct {
        std::string document;
        std::string failure;
    } cases[] = {
        {R"({"operation":"analysis","request":)" + analysis() + R"(,"mirror":false})",
         "expected `operation` or `request`"},
        {R"({"operation":"Analysis","request":)" + analysis() + "}",
         "unknown variant `Analysis`, expected one of `configured`, `original`, `analysis`"},
        {R"({"request":)" + analysis() + "}", "missing field `operation`"},
        {R"({"operation":"analysis"})", "missing field `request`"},
        {R"({"operation":"analysis","request":)" + analysis() + "} x", "trailing characters at line 1 column"},
        {R"({"operation":"analysis","operation":"analysis","request":)" + analysis() + "}",
         "duplicate field `operation`"},
    };
    for (const auto& c : cases) {
        auto r = read_color_job_document(c.document);
        ASSERT_FALSE(r) << c.document;
        EXPECT_NE(r.error().find(c.failure), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }

    // Nesting: the envelope is level 1; settings may hold arrays down to level 128.
    auto nested = [](int levels_in_settings) {
        return R"({"operation":"configured","request":)" +
               configured(source(R"(,"settings":)" + std::string(levels_in_settings, '[') +
                                 std::string(levels_in_settings, ']') + R"(,"result":null)")) +
               "}";
    };
    // envelope 1, request 2, source 3: settings starts at level 4.
    EXPECT_TRUE(read_color_job_document(nested(125)));
    auto deep = read_color_job_document(nested(126));
    ASSERT_FALSE(deep);

    // Positions are counted by line and column of the document.
    auto lines = read_color_job_document("{\n  \"operation\": \"analysis\",\n  \"request\": 5\n}");
    ASSERT_FALSE(lines);
    EXPECT_NE(lines.error().find(" at line 4 column 1"), std::string::npos) << lines.error();
    auto syntax = read_color_job_document("{\n  \"operation\": \"analysis\",\n  \"request\": [1,,2]\n}");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().find(" at line 3 column 17"), std::string::npos) << syntax.error();
}

}  // namespace
}  // namespace corv
