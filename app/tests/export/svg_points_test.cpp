/*
 * Checks the conversion of a cutting SVG from millimetres to points, where 25.4 mm become 72 pt.
 * Small builders assemble a root tag and a body into a document, the converter runs on it, and the
 * result is compared as exact text or as a refusal message. The root's sizes and its viewBox have
 * to agree before circles are converted, and other markup has to come through unchanged. Later
 * tests cover cancellation and call the attribute and number helpers directly.
 */
#include "export/svg_points.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/reason.hpp"

namespace corv {
namespace {

using test::reason;

// The values go in raw, so a test can pass malformed sizes. Expected output is built here too,
// which ties attribute order and spacing to the input's.
std::string root(const std::string& width, const std::string& height, const std::string& view_box) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height + "\" viewBox=\"" +
           view_box + "\">";
}

std::string document(const std::string& root_tag, const std::string& body = "") {
    return root_tag + "\n" + body + "</svg>\n";
}

// Each call gets a fresh flag that nobody raises, so a refusal here comes from the document and
// not from cancellation.
std::expected<std::string, std::string> convert(const std::string& svg) {
    return convert_cutting_svg_to_points(svg, make_cancel_flag());
}

TEST(SvgPoints, RootRewrittenToPoints) {
    // 254 mm x 72 / 25.4 is exactly 720, written without decimals. 200 mm gives 566.929133858...,
    // rounded to eight decimals.
    auto out = convert(document(root("254mm", "200mm", "0 0 254 200")));
    ASSERT_TRUE(out) << reason(out);
    EXPECT_EQ(*out, document(root("720pt", "566.92913386pt", "0 0 720 566.92913386")));
}

TEST(SvgPoints, CirclesConvertedOtherTagsByteForByte) {
    // The lengths in the comment, the description and the stroke width are bait that must stay as
    // they are, and so is "r 2" inside the label. Circle attributes come in different orders. A cy
    // of -0.000000001 rounds to nothing at eight decimals and must come out as "0", without a
    // minus sign. Centres outside the sheet, at -10 and 500, are converted too.
    const std::string body =
        "<?xml version=\"1.0\"?><!-- 5mm --><desc>10 mm</desc><g stroke-width=\"0.2mm\">"
        "<rect x=\"1\" y=\"2\" width=\"3mm\" height=\"4\"/>"
        "<circle id=\"a\" cx=\"-10\" fill=\"#000\" cy=\"1.4\" r=\"100\"/>"
        "<circle cx=\"500\" cy=\"-0.000000001\" r=\"0.0001\"/>"
        "<circle r=\"1\" aria-label=\"hole r 2\" cy=\"25.4\" cx=\"0\"/></g>\n";
    auto out = convert(document(root("100mm", "50mm", "0 0 100 50"), body));
    ASSERT_TRUE(out) << reason(out);
    const std::string expected_body =
        "<?xml version=\"1.0\"?><!-- 5mm --><desc>10 mm</desc><g stroke-width=\"0.2mm\">"
        "<rect x=\"1\" y=\"2\" width=\"3mm\" height=\"4\"/>"
        "<circle id=\"a\" cx=\"-28.34645669\" fill=\"#000\" cy=\"3.96850394\" r=\"283.46456693\"/>"
        "<circle cx=\"1417.32283465\" cy=\"0\" r=\"0.00028346\"/>"
        "<circle r=\"2.83464567\" aria-label=\"hole r 2\" cy=\"72\" cx=\"0\"/></g>\n";
    EXPECT_EQ(*out, document(root("283.46456693pt", "141.73228346pt", "0 0 283.46456693 141.73228346"), expected_body));
}

TEST(SvgPoints, RootAndViewBoxRefusals) {
    struct Case {
        const char* width;
        const char* height;
        const char* view_box;
        const char* error;  // "" accepted
    };
    // The suffix is tested before the number: "254" lacks mm, while "254 mm" has it and fails on
    // the space left behind. The viewBox is split on whitespace, not commas, and must match the
    // size within a small tolerance: 0.000000005 off passes, 0.0000001 off does not. Zero and
    // negative sizes are refused even when the viewBox agrees with them.
    const Case cases[] = {
        {"254 mm", "200mm", "0 0 254 200", "Invalid SVG millimeter value"},
        {"254", "200mm", "0 0 254 200", "Expected mm SVG width"},
        {"254pt", "200mm", "0 0 254 200", "Expected mm SVG width"},
        {"mm", "200mm", "0 0 254 200", "Invalid SVG millimeter value"},
        {"infmm", "200mm", "0 0 254 200", "Invalid SVG millimeter value"},
        {"254mm", "200", "0 0 254 200", "Expected mm SVG height"},
        {"254mm", "2e2mm", "0 0 254 200", ""},
        {"+254mm", "200mm", "0 0 254 200", ""},
        {"254mm", "200mm", "0,0,254,200", "Invalid SVG millimeter value"},
        {"254mm", "200mm", "0 0 254", "Unexpected cutting SVG viewBox"},
        {"254mm", "200mm", "0 0 254 200 1", "Unexpected cutting SVG viewBox"},
        {"254mm", "200mm", "1 0 254 200", "Unexpected cutting SVG viewBox"},
        {"254mm", "200mm", "-0 0 254 200", ""},
        {"254mm", "200mm", "  0\t0\n254   200 ", ""},
        {"254mm", "200mm", "0 0 254.000000005 200", ""},
        {"254mm", "200mm", "0 0 254.0000001 200", "Unexpected cutting SVG viewBox"},
        {"254mm", "200mm", "0 0 254 199.9999999", "Unexpected cutting SVG viewBox"},
        {"0mm", "200mm", "0 0 0 200", "Unexpected cutting SVG viewBox"},
        {"-5mm", "200mm", "0 0 -5 200", "Unexpected cutting SVG viewBox"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reason(convert(document(root(c.width, c.height, c.view_box)))), c.error)
            << c.width << " " << c.height << " " << c.view_box;
}

TEST(SvgPoints, DocumentRefusals) {
    const std::string ok_root = root("10mm", "10mm", "0 0 10 10");
    struct Case {
        std::string svg;
        const char* error;
    };
    // Attributes count only in double quotes, so cx='1' is reported as missing. Circle values are
    // bare numbers, unlike the root's, so "1mm" is invalid there. A second root is refused even
    // after the first has closed. In "caf\xC3" the lead byte is followed by "<" instead of a
    // continuation byte, which breaks the UTF-8.
    const Case cases[] = {
        {document(ok_root, "<circle cx=\"1\" cy=\"1\" r=\"0\"/>"), "Invalid cutting radius"},
        {document(ok_root, "<circle cx=\"1\" cy=\"1\" r=\"-1\"/>"), "Invalid cutting radius"},
        {document(ok_root, "<circle cx=\"1\" cy=\"1\" r=\"a\"/>"), "Invalid SVG millimeter value"},
        {document(ok_root, "<circle cx=\"1\" cy=\"1\"/>"), "Missing SVG r"},
        {document(ok_root, "<circle cy=\"1\" r=\"1\"/>"), "Missing SVG cx"},
        {document(ok_root, "<circle cx='1' cy=\"1\" r=\"1\"/>"), "Missing SVG cx"},
        {document(ok_root, "<circle cx=\"1\" cy=\"1mm\" r=\"1\"/>"), "Invalid SVG millimeter value"},
        {"<circle cx=\"1\" cy=\"1\" r=\"1\"/>" + document(ok_root), "Circle outside cutting SVG"},
        {document(ok_root) + ok_root + "</svg>", "Unexpected nested cutting SVG"},
        {ok_root + "<g></g>", "Incomplete cutting SVG"},
        {"<g></g></svg>", "Incomplete cutting SVG"},
        {ok_root + "<g", "Unterminated SVG tag"},
        {"<svg width=\"10mm\" height=\"10mm\"></svg>", "Missing SVG viewBox"},
        {"<svg height=\"10mm\" viewBox=\"0 0 10 10\"></svg>", "Missing SVG width"},
        {document(ok_root, "caf\xC3"), "Invalid cutting SVG UTF8"},
        {document(ok_root, "\xFF"), "Invalid cutting SVG UTF8"},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(convert(c.svg)), c.error) << c.svg;
    // Valid UTF-8 text between tags passes.
    EXPECT_EQ(reason(convert(document(ok_root, "<desc>café</desc>"))), "");
    // Short tags and a tag named like the root but without the space pass unchanged.
    auto out = convert(document(ok_root, "<g><svgx a=\"1\"/><circlex r=\"0\"/></g>"));
    ASSERT_TRUE(out) << reason(out);
    // The zero radius is bait: had circlex been taken for a circle, the document would have been
    // refused with "Invalid cutting radius".
    EXPECT_NE(out->find("<g><svgx a=\"1\"/><circlex r=\"0\"/></g>"), std::string::npos);
}

TEST(SvgPoints, CancelReadPerTag) {
    // The document below is valid, so the raised flag is the one thing that can stop it.
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(convert_cutting_svg_to_points(document(root("10mm", "10mm", "0 0 10 10")), cancel)),
              "SVG export cancelled");
    // Text without any tag never reads the flag.
    EXPECT_EQ(reason(convert_cutting_svg_to_points("plain", cancel)), "Incomplete cutting SVG");
}

TEST(SvgPoints, AttributeHelpers) {
    // The name r also ends data-r and begins rx, so a plain search for r=" would stop at data-r
    // and return 9.
    const std::string tag = "<circle data-r=\"9\" r=\"2\" rx=\"3\"/>";
    EXPECT_EQ(read_svg_attribute(tag, "r").value_or("?"), "2");
    EXPECT_EQ(read_svg_attribute(tag, "rx").value_or("?"), "3");
    EXPECT_EQ(reason(read_svg_attribute(tag, "cx")), "Missing SVG cx");
    EXPECT_EQ(replace_svg_attribute(tag, "r", "5.5").value_or("?"), "<circle data-r=\"9\" r=\"5.5\" rx=\"3\"/>");
    // Replacing an absent attribute fails with its own message, different from the one for reading
    // it, and adds nothing.
    EXPECT_EQ(reason(replace_svg_attribute(tag, "cy", "1")), "Invalid SVG attribute");
    // Names of every length around the short form's room, each beside a longer name it begins.
    for (std::size_t n = 1; n <= 40; ++n) {
        const std::string name(n, 'a');
        // For n = 1 the tag is <g aa="8" a="1"/>. The text a=" already occurs inside the longer
        // name, so the match must start at the beginning of a name.
        const std::string named = "<g " + name + "a=\"8\" " + name + "=\"" + std::to_string(n) + "\"/>";
        EXPECT_EQ(read_svg_attribute(named, name).value_or("?"), std::to_string(n)) << n;
    }
    EXPECT_EQ(parse_viewbox_numbers(" 1  -2.5e1\t3 ").value_or(std::vector<double>{}), (std::vector<double>{1, -25, 3}));
    EXPECT_EQ(reason(parse_viewbox_numbers("1 nan")), "Invalid SVG millimeter value");
    // The fallback {9} keeps a failure from looking like the empty list that empty text must give.
    EXPECT_EQ(parse_viewbox_numbers("").value_or(std::vector<double>{9}), std::vector<double>{});
}

}  // namespace
}  // namespace corv
