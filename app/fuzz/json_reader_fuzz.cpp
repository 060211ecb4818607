// The strict JSON reader: its entry points agree on what they accept and on the failure text; the
// compact byte arrays change nothing a reader of the value can see; an accepted document written
// with its order tree reads back to the same value and order tree, and writing that again gives
// the same bytes. The JSON library's own parser serves as a looser reference.

#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "json_reader";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }
}  // namespace

void json_reader_target(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());

    auto plain = read_json(text);
    nlohmann::json value;
    ProjectOrderTree order;
    auto ordered = read_json_with_order(text, value, order);
    auto tree = parse_project_order_tree(text);
    JsonReadOptions compact_options;
    compact_options.compact_byte_arrays = true;
    compact_options.byte_array_min_elements = 1;
    auto compact = read_json(text, compact_options);

    check(plain.has_value() == ordered.has_value(), "read_json and read_json_with_order agree on acceptance");
    check(plain.has_value() == tree.has_value(), "read_json and parse_project_order_tree agree on acceptance");
    check(plain.has_value() == compact.has_value(), "compact byte arrays change no acceptance");
    if (!plain.has_value()) {
        check(plain.error().text() == ordered.error().text(), "both readers give the same failure text");
        check(plain.error().text() == compact.error().text(), "compact byte arrays change no failure text");
        check(tree.error() == "Invalid native project order tree", "the order tree's failure sentence");
    } else {
        check(json_equal_exact(*plain, value), "both readers give the same value");
        check(json_equal_exact(*plain, *compact), "a compact byte array equals the array it stands for");
        check(json_equal_exact(*plain, expand_byte_arrays(*compact)), "expanded compact arrays give the value");
        check(same_order_tree(order, *tree), "both order tree builders give the same tree");

        // Write with the order, read again, write again.
        auto written = encode_ordered_project_json(value, &order);
        check(written.has_value(), "an accepted value can be written");
        auto from_compact = encode_ordered_project_json(*compact, &order);
        check(from_compact.has_value() && *from_compact == *written, "compact arrays are written as their bytes");
        nlohmann::json again;
        ProjectOrderTree again_order;
        auto reread = read_json_with_order(*written, again, again_order);
        check(reread.has_value(), "the written text reads back");
        check(json_equal_exact(value, again), "the written text reads back to the same value");
        check(same_order_tree(order, again_order), "the written text reads back to the same order tree");
        auto rewritten = encode_ordered_project_json(again, &again_order);
        check(rewritten.has_value() && *rewritten == *written, "a second write gives the same bytes");

        auto rendered = render_ordered_json_value(value, &order);
        auto rendered_compact = render_ordered_json_value(*compact, &order);
        check(rendered.has_value() == rendered_compact.has_value() &&
                  (!rendered.has_value() || *rendered == *rendered_compact),
              "the sub-tree writer writes compact arrays as their bytes");
        // Numbers change form there (ECMAScript's), so only acceptance is compared.
        if (rendered.has_value()) check(read_json(*rendered).has_value(), "the sub-tree writer's text reads back");
    }

    // The library accepts everything this reader accepts; the converse fails only for the decided
    // refusals (overflowing floats, a BOM, deep nesting). The library stops reading at a NUL byte,
    // so such texts are not compared.
    if (text.find('\0') != std::string_view::npos) return;
    const bool reference = nlohmann::json::accept(text);
    if (plain.has_value()) {
        check(reference, "the JSON library accepts what this reader accepts");
    } else if (reference) {
        const std::string& m = plain.error().message;
        check(m == "number out of range" || m == "byte order mark is not allowed" || m == "recursion limit exceeded",
              "this reader refuses a text the library accepts only for a decided reason");
    }
}

}  // namespace corv::fuzz
