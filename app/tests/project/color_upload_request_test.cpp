// The colour job document: the envelope in both key orders and as an array, and the request record of
// each operation, read from whole documents.

#include "project/color_upload_request.hpp"

#include "common/color_bytes.hpp"

#include <string>
#include <tuple>
#include <variant>

#include <gtest/gtest.h>

namespace corv {
namespace {

// A bare key and value without braces or commas, spliced into the records below.
const std::string kProfile = R"("mathProfile":"rr22-portable-rounded-rgb-research-v1")";
// The options of the analysis and source records. The original record takes only the first three
// of these fields and refuses holeExtra.
const std::string kColorOptions =
    R"({"width":100,"height":80,"diameter":2.8,"holeExtra":0.2,"ignoreWhite":true,"white":240})";

// The extra text goes in just before the closing brace, so it must bring its own leading comma.
// The points text replaces the whole list. The base64 stands for the bytes 1, 2, 3, 4, one RGBA
// pixel.
std::string original(const std::string& extra = "", const std::string& points = R"([{"x":1,"y":2}])") {
    return R"({"schema":1,"algorithm":"original-footprint64-70-v1",)" + kProfile +
           R"(,"width":1,"height":1,"rgba":"AQIDBA==","options":{"width":10,"height":10,"diameter":2},"points":)" +
           points + R"(,"cap":8)" + extra + "}";
}

// Swaps the value of schema, width or limit; another key leaves the record unchanged. The value is
// raw JSON, so a string has to carry its own quotes. The rgba text holds eight bytes, which fits
// two pixels in one row, with one mask entry for each.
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

// Settings and result come in through the extra text, so a test can drop either one. Both texts
// are inserted as they are and need a leading comma.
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
        // The same text at the same element: only the request's place in the document differs.
        const auto place = [](const std::string& e) {
            // Splits an error into its text, line and column. It relies on the error ending in "
            // at line L column C"; 9 and 8 are the lengths of the two separators. Searching from
            // the end keeps similar words inside the message from being taken for the position.
            const auto at = e.rfind(" at line ");
            const auto column = e.rfind(" column ");
            return std::tuple(e.substr(0, at), std::stol(e.substr(at + 9, column - at - 9)),
                              std::stol(e.substr(column + 8)));
        };
        const auto [text_a, line_a, column_a] = place(a.error());
        const auto [text_b, line_b, column_b] = place(b.error());
        EXPECT_EQ(text_a, text_b) << request;
        EXPECT_EQ(line_a, line_b) << request;
        // How much further right the request sits when the operation precedes it. For "analysis"
        // the key starts at offset 24 in one document and at 1 in the other, so every column must
        // differ by 23.
        const long shift = static_cast<long>(first.find("\"request\":")) - static_cast<long>(second.find("\"request\":"));
        EXPECT_EQ(column_a - column_b, shift) << a.error() << "\n" << b.error();
    }
    // Returns the result of the document with the operation first. Tests that work out a column
    // themselves must build the document in that order.
    return a;
}

// An empty text means the document was read, which lets the tables below list accepted and refused
// requests side by side.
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
    // The field may be left out, which reads as false, but an explicit null is refused.
    EXPECT_NE(failure_of(read_both("original", original(R"(,"captureTiming":null)"))), "");

    // A record may also be an array with its fields in declaration order, here down to the options
    // and the points. These nine elements end at the cap; captureTiming would be the tenth and
    // falls back to false.
    const std::string nine = R"([1,"original-footprint64-70-v1","p",1,1,[1,2,3,4],[10,10,2],[[1,2,null]],8])";
    auto array = read_both("original", nine);
    ASSERT_TRUE(array) << array.error();
    EXPECT_FALSE(std::get<OriginalColorRequest>(*array).capture_timing);
    // Without the cap a required field is gone, so the reader refuses the array and names the
    // length it found.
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
    // A row with an empty expected text must be read. The last three rows belong together:
    // settings and result may be null, but leaving out either key is refused.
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
            // Looks for a part of the message only, since the position and the rest of the wording
            // are pinned by other tests.
            EXPECT_NE(failure.find(c.contains), std::string::npos) << c.request << "\n" << failure;
        }
    }
    // schema 2 is read: the job refuses it, not the reader.
    auto two = read_both("analysis", analysis("schema", "2"));
    ASSERT_TRUE(two);
    // The value must arrive unchanged, so the job can still see which schema was asked for.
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
    // The remainder keeps each number within a byte, and the values differ along the array, so a
    // shifted or shortened read shows up.
    for (int i = 0; i < 5000; ++i) mask += std::string(i ? "," : "") + std::to_string(i % 256);
    mask += "]";
    std::string request = analysis();
    // 12 is the length of the text "mask":[1,0] being replaced: seven characters of key and colon,
    // five of array.
    request.replace(request.find(R"("mask":[1,0])"), 12, R"("mask":)" + mask);
    auto big = read_both("analysis", request);
    ASSERT_TRUE(big) << big.error();
    ASSERT_EQ(std::get<AnalysisRequest>(*big).mask.size(), 5000u);
    // The last element, 4999 % 256 = 135, shows that the array was read to its end and in order.
    EXPECT_EQ(std::get<AnalysisRequest>(*big).mask[4999], 4999 % 256);

    // Array elements must be whole numbers from 0 to 255, and null, true or an object is no byte
    // field at all. "QR==" decodes to one byte but leaves the bits 0001 unused; the canonical
    // spelling of that byte is "QQ==", where they are zero.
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
    // The document writes the gap as the integer 1, which a floating point field accepts.
    EXPECT_EQ(r.source.gap, 1.0);
    auto absent = read_both("configured", configured());
    auto null = read_both("configured", configured(source(R"(,"settings":{"mode":"auto"},"result":{"stones":[]})",
                                                          R"(,"attributionMethod":null)")));
    // Both must be read before their contents are compared: a missing attributionMethod and a null
    // one give the same empty value, unlike settings and result, whose keys are required.
    ASSERT_TRUE(absent && null);
    EXPECT_FALSE(std::get<ConfiguredColorRequest>(*absent).source.attribution_method);
    EXPECT_FALSE(std::get<ConfiguredColorRequest>(*null).source.attribution_method);
}

TEST(ColorJobRequest, Envelope) {
    // The envelope itself may be an array too, with the operation first and the request second.
    auto array = read_color_job_document(R"(["analysis",)" + analysis() + "]");
    ASSERT_TRUE(array) << array.error();
    EXPECT_TRUE(std::holds_alternative<AnalysisRequest>(*array));
    // The operation is accepted as an object with a single key and a null value as well as in the
    // form of a plain string.
    auto tagged = read_color_job_document(R"({"operation":{"analysis":null},"request":)" + analysis() + "}");
    ASSERT_TRUE(tagged) << tagged.error();

    // Operation names are matched with their case, both envelope keys are required exactly once,
    // and nothing but the document may follow its closing brace.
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
        // Every refusal has to carry its place in the document, whichever part of the envelope
        // caused it.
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
    // 125 arrays end at level 3 + 125 = 128 and are read; one more reaches 129 and is refused.
    auto deep = read_color_job_document(nested(126));
    ASSERT_FALSE(deep);

    // Positions are counted by line and column of the document.
    auto lines = read_color_job_document("{\n  \"operation\": \"analysis\",\n  \"request\": 5\n}");
    ASSERT_FALSE(lines);
    // Lines and columns count from 1. The third line has two spaces, ten characters of key and
    // colon and another space, so the 5 stands in column 14.
    EXPECT_EQ(lines.error(), "invalid type: integer `5`, expected struct AnalysisRequest at line 3 column 14");
    auto syntax = read_color_job_document("{\n  \"operation\": \"analysis\",\n  \"request\": [1,,2]\n}");
    ASSERT_FALSE(syntax);
    // The second comma, where a value should begin, is in column 17: the bracket is in 14, the 1
    // in 15 and the first comma in 16.
    EXPECT_NE(syntax.error().find(" at line 3 column 17"), std::string::npos) << syntax.error();
}


TEST(ColorJobRequest, RefusalsPointAtTheOffendingElement) {
    // Hand-counted: the request comes first, so it is read again once the operation is known, with
    // the positions of its place in the document.
    const std::string head =
        "{\n"
        "  \"request\": {\n"
        "    \"schema\": 1, \"algorithm\": \"a\", \"mathProfile\": \"p\",\n"
        "    \"width\": 1, \"height\": 1,\n";
    // The operation comes after the request here. Each inserted fragment ends with a line break
    // and a comma, so the tail continues the object on that new line.
    const std::string tail =
        "    \"options\": {\"width\": 1, \"height\": 1, \"diameter\": 1, \"holeExtra\": 0,\n"
        "                \"ignoreWhite\": false, \"white\": 0},\n"
        "    \"limit\": 8, \"detail59\": false\n"
        "  },\n"
        "  \"operation\": \"analysis\"\n"
        "}\n";
    const struct {
        std::string fields;
        std::string failure;
    } cases[] = {
        {"    \"rgba\": [1, 2, 300],\n    \"mask\": []\n,", "integer `300`, expected u8 at line 5 column 22"},
        {"    \"rgba\": \"QR==\",\n    \"mask\": []\n,", "Noncanonical color base64 at line 5 column 18"},
        {"    \"rgba\": [], \"rgba\": [],\n    \"mask\": []\n,", "duplicate field `rgba` at line 5 column 22"},
        {"    \"rgba\": [], \"mirror\": [],\n    \"mask\": []\n,", "`detail59` at line 5 column 24"},
        {"    \"rgba\": [],\n    \"mask\": null\n,", "expected canonical base64 or bounded byte array at line 6 column 16"},
    };
    for (const auto& c : cases) {
        auto r = read_color_job_document(head + c.fields + tail);
        ASSERT_FALSE(r) << c.fields;
        EXPECT_TRUE(r.error().ends_with(c.failure)) << r.error();
    }
    // A missing field is reported at the closing brace of its object.
    auto missing = read_color_job_document(head + "    \"rgba\": []\n," + tail);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `mask` at line 9 column 3");
    // A bad point is reported at that point, not at the end of the list.
    auto point = read_both("original", original("", R"([{"x":1,"y":2},{"x":1,"y":"2"},{"x":1,"y":2}])"));
    ASSERT_FALSE(point);
    // Rebuilds the document that read_both reports on, the one with the operation first, to find
    // the column in it.
    const std::string document = R"({"operation":"original","request":)" +
                                 original("", R"([{"x":1,"y":2},{"x":1,"y":"2"},{"x":1,"y":2}])") + "}";
    // The search finds the comma after the bad point. Its offset counts from 0 and columns count
    // from 1, so the same number names the character before it, the closing brace of the bad
    // point.
    const std::string column = " column " + std::to_string(document.find(R"(,{"x":1,"y":2}])") );
    EXPECT_TRUE(point.error().ends_with(column)) << point.error() << " want" << column;
}

TEST(ColorJobRequest, UnfinishedObjectsAndListsInTheirOwnWords) {
    // The walk reads the envelope and the records itself: an object and a list that end early, or
    // go on without a comma, are refused in the words of what they are.
    const struct {
        // An early end is reported at the last character present: the first text is 23 characters
        // long, so column 23. A missing comma is reported at the character found in its place,
        // column 25 in the second row, after the space in 24.
        std::string document;
        std::string failure;
    } cases[] = {
        {R"({"operation":"analysis")", "EOF while parsing an object at line 1 column 23"},
        {R"({"operation":"analysis" "request")", "expected `,` or `}` at line 1 column 25"},
        {R"(["analysis")", "EOF while parsing a list at line 1 column 11"},
        {R"(["analysis" 1])", "expected `,` or `]` at line 1 column 13"},
        {R"({"operation":"analysis","request":{"schema":1)", "EOF while parsing an object at line 1 column 45"},
        {R"({"operation":"analysis","request":[1,"a")", "EOF while parsing a list at line 1 column 40"},
        {R"({"operation":"analysis","request":[1 "a"]})", "expected `,` or `]` at line 1 column 38"},
    };
    for (const auto& c : cases) {
        auto r = read_color_job_document(c.document);
        ASSERT_FALSE(r) << c.document;
        // Compares the whole message, so the word for object or list, the expected bracket and the
        // position are all fixed.
        EXPECT_EQ(r.error(), c.failure) << c.document;
    }
}

TEST(ColorJobRequest, ByteArrayBoundWhileReading) {
    // 16,000,001 elements: refused at the element past the bound, in both orders.
    std::string mask;
    // Two characters per element and two brackets, reserved at once so the long text is not copied
    // again and again as it grows.
    mask.reserve(2 * (kColorByteLimit + 1) + 2);
    mask += '[';
    // The loop includes the limit itself, which makes one element more than allowed. The first has
    // no comma before it, so element k starts 2 * k characters after the first.
    for (std::size_t i = 0; i <= kColorByteLimit; ++i) mask += i == 0 ? "0" : ",0";
    mask += ']';
    std::string request = analysis();
    request.replace(request.find(R"("mask":[1,0])"), 12, R"("mask":)" + mask);
    const auto over = read_both("analysis", request);
    ASSERT_FALSE(over);
    const std::string document = R"({"operation":"analysis","request":)" + request + "}";
    // The offset of the first element is 8 past the start of the key, the length of "mask":[ in
    // the text. Adding two characters per element leads to the one past the bound; the message
    // then counts from 1, hence last + 1.
    const std::size_t last = document.find("\"mask\":[") + 8 + 2 * kColorByteLimit;
    EXPECT_EQ(over.error(), "Color byte array exceeds bound at line 1 column " + std::to_string(last + 1));
    // The bound decides before the rest of the text is even looked at: a document cut off right
    // after that element is refused for the bound, not for its end.
    auto cut = read_color_job_document(document.substr(0, last + 1));
    ASSERT_FALSE(cut);
    // Only the start is compared, because the point here is which refusal wins over the end of the
    // text.
    EXPECT_TRUE(cut.error().starts_with("Color byte array exceeds bound")) << cut.error();
}

TEST(ColorJobRequest, DepthInTheHeldRequest) {
    // Builds the same request in either order. When it comes first it is read again once the
    // operation is known, and the envelope's level must still be counted then, or one more array
    // would get through.
    const auto nested = [](int levels_in_settings, bool request_first) {
        const std::string request =
            configured(source(R"(,"settings":)" + std::string(levels_in_settings, '[') +
                              std::string(levels_in_settings, ']') + R"(,"result":null)"));
        return request_first ? R"({"request":)" + request + R"(,"operation":"configured"})"
                             : R"({"operation":"configured","request":)" + request + "}";
    };
    for (const bool request_first : {false, true}) {
        // 125 arrays under envelope, request and source reach level 128 in both orders.
        EXPECT_TRUE(read_color_job_document(nested(125, request_first))) << request_first;
        auto deep = read_color_job_document(nested(126, request_first));
        ASSERT_FALSE(deep);
        // Leaves out the position, which differs between the two orders.
        EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
    }
}

}  // namespace
}  // namespace corv
