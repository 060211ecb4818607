/*
 * Turns spans of JSON values into typed lists and answers small questions about text records. The
 * list readers share one loop and differ only in the step they hand it; a step's failure sentence
 * is passed on unchanged. The record comparisons look members up by name and leave the verdict to
 * read_text_identity. The last two functions are the building blocks of fresh_text_object_id,
 * which makes a candidate id and then asks whether a record already holds it.
 */
#include "lettering/text_conversions.hpp"

#include <utility>

#include "common/json.hpp"

#include "common/json_access.hpp"

#include "common/json_number_reading.hpp"
#include "common/ordered_json_writer.hpp"
#include "lettering/text_identity_filter.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Converts each value with `step`; the first failure ends the whole list.
template <class T, class Step>
std::expected<std::vector<T>, std::string> convert_text_values(std::span<const json> values, Step step) {
    // The result has one entry per input value in the same order, so positions in it can be used
    // as positions in the input. An empty span succeeds with an empty list.
    std::vector<T> out;
    out.reserve(values.size());
    for (const json& value : values) {
        auto converted = step(value);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.push_back(std::move(*converted));
    }
    return out;
}

}  // namespace

std::expected<std::uint64_t, std::string> invalid_text_projection_index_error(const json& value, std::uint64_t bound) {
    // The bound is exclusive: with a bound of 3, index 2 passes and 3 is refused, and a bound of 0
    // refuses every value.
    const auto index = unsigned_value(&value);
    if (!index || *index >= bound) return std::unexpected(std::string(kInvalidProjectionIndex));
    return *index;
}

std::expected<std::vector<std::uint64_t>, std::string> read_text_projection_indices(std::span<const json> values,
                                                                                    std::uint64_t bound) {
    return convert_text_values<std::uint64_t>(values,
                                       [bound](const json& v) { return invalid_text_projection_index_error(v, bound); });
}

std::expected<PlanePoint, std::string> read_json_xy_point(const json& value) {
    const json* x = text_record_member(value, "x");
    if (x == nullptr || !x->is_number()) return std::unexpected(std::string(kInvalidGlyphX));
    const json* y = text_record_member(value, "y");
    if (y == nullptr || !y->is_number()) return std::unexpected(std::string(kInvalidGlyphY));
    return PlanePoint{x->get<double>(), y->get<double>()};
}

std::expected<std::vector<PlanePoint>, std::string> read_glyph_points(std::span<const json> values) {
    return convert_text_values<PlanePoint>(values, read_json_xy_point);
}

std::expected<OrderNodePtr, std::string> parse_image_order_text(const json& value, std::string_view encode_failure) {
    return order_node_of_value(value, encode_failure);
}

std::expected<std::vector<OrderNodePtr>, std::string> read_image_order_values(std::span<const json> values) {
    // The lambda supplies the default `encode_failure`; a plain function name passed as the step
    // would have lost that default argument.
    return convert_text_values<OrderNodePtr>(values, [](const json& v) { return parse_image_order_text(v); });
}

std::expected<bool, std::string> read_preserved_text_record(std::string_view field, std::span<const json> current,
                                                            std::size_t index, const json& preserved,
                                                            std::string_view token) {
    return read_text_identity(text_record_member(current[index], field), text_record_member(preserved, field), token);
}

std::expected<std::vector<bool>, std::string> compare_preserved_text_fields(std::span<const std::string_view> fields,
                                                                            std::span<const json> current,
                                                                            std::size_t index, const json& preserved,
                                                                            std::string_view token) {
    std::vector<bool> out;
    out.reserve(fields.size());
    for (std::string_view field : fields) {
        // A field that differs only adds false and the loop goes on, so entry i of the result
        // answers fields[i]. Only a failed comparison ends it early.
        auto same = read_preserved_text_record(field, current, index, preserved, token);
        if (!same) return std::unexpected(std::move(same.error()));
        out.push_back(*same);
    }
    return out;
}

std::string text_object_candidate_id(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
    // The numbers 1, 2 and 3 give "t65-native-1-2-3". The dashes keep (1, 23, 4) and (12, 3, 4)
    // apart.
    return "t65-native-" + std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(n);
}

bool text_id_taken_by_records(std::string_view candidate, std::span<const json> others) {
    for (const json& other : others) {
        const json* id = text_record_member(other, "id");
        // This is a linear walk for each candidate; fresh_text_object_id starts it only for
        // candidates its keyed collection does not hold.
        if (text_equals(id, candidate)) return true;
    }
    return false;
}

}  // namespace corv
