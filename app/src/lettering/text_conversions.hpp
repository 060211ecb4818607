#pragma once
// Small exact conversions the text objects of a project use when they read lists out of JSON
// documents. Each yields the whole converted list or stops at the first bad element with its
// sentence; none keeps state. The point projection of stone records is project_points_xy
// (common/geometry_indexes).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"
#include "common/order_tree.hpp"

namespace corv {

inline constexpr std::string_view kInvalidProjectionIndex = "Invalid native text projection index";
inline constexpr std::string_view kInvalidGlyphX = "Invalid native glyph X";
inline constexpr std::string_view kInvalidGlyphY = "Invalid native glyph Y";
inline constexpr std::string_view kImageOrderEncoding = "Native image order encoding";

// One projection index: a JSON integer (not written with a fraction) that is not negative and is
// below `bound`, else kInvalidProjectionIndex.
std::expected<std::uint64_t, std::string> invalid_text_projection_index_error(const nlohmann::json& value,
                                                                              std::uint64_t bound);
std::expected<std::vector<std::uint64_t>, std::string> read_text_projection_indices(std::span<const nlohmann::json> values,
                                                                                    std::uint64_t bound);

// One glyph point: an object with numeric `x` (checked first) and `y`.
std::expected<PlanePoint, std::string> read_json_xy_point(const nlohmann::json& value);
std::expected<std::vector<PlanePoint>, std::string> read_glyph_points(std::span<const nlohmann::json> values);

// One image record as the order-tree node the saved document would give it: written as JSON text
// and read back. A value that cannot be written fails with `encode_failure`; the order reader's
// own sentence passes through.
std::expected<OrderNodePtr, std::string> parse_image_order_text(const nlohmann::json& value,
                                                                std::string_view encode_failure = kImageOrderEncoding);
std::expected<std::vector<OrderNodePtr>, std::string> read_image_order_values(std::span<const nlohmann::json> values);

// Whether member `field` of current record `index` and of `preserved` agree by the text identity
// rule (a missing member, or a record that is not an object, is absent). `index` must be inside
// `current`.
std::expected<bool, std::string> read_preserved_text_record(std::string_view field,
                                                            std::span<const nlohmann::json> current, std::size_t index,
                                                            const nlohmann::json& preserved, std::string_view token);
// One answer per field name, or the first identity failure.
std::expected<std::vector<bool>, std::string> compare_preserved_text_fields(std::span<const std::string_view> fields,
                                                                            std::span<const nlohmann::json> current,
                                                                            std::size_t index,
                                                                            const nlohmann::json& preserved,
                                                                            std::string_view token);

// "t65-native-{a}-{b}-{n}" in plain decimal.
std::string text_object_candidate_id(std::uint64_t a, std::uint64_t b, std::uint64_t n);
// Whether some entry of `others` is an object whose `id` is a text equal to `candidate`.
bool text_id_taken_by_records(std::string_view candidate, std::span<const nlohmann::json> others);

// The first candidate for n in [first, last) that is neither a key of `existing` (a map or set keyed
// by identifier text) nor the text `id` of an entry of `others`; nothing when the range is used up.
template <class Keyed>
std::optional<std::string> fresh_text_object_id(std::uint64_t a, std::uint64_t b, std::uint64_t first,
                                                std::uint64_t last, const Keyed& existing,
                                                std::span<const nlohmann::json> others) {
    for (std::uint64_t n = first; n < last; ++n) {
        std::string candidate = text_object_candidate_id(a, b, n);
        if (existing.find(candidate) == existing.end() && !text_id_taken_by_records(candidate, others)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace corv
