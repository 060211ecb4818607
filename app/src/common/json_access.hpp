#pragma once
// Small read-only accessors of JSON values that the document readers, the exporters and the
// validations share: a member by key (or null), named members copied (or null), a signed
// integer of either integer kind, comparisons of a possibly missing value, a number that may not be
// finite, and the shared null and empty-array values a missing member reads as.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

const nlohmann::json& null_json();
const nlohmann::json& empty_array();

// A stone's (or a point's) centre and palette members, nullptr where absent: one walk over an
// object's members, the rest passed over by the length of their names (a stone record holds a few
// of them); nothing when `stone` is not an object.
struct StoneCentreMembers {
    const nlohmann::json* x = nullptr;
    const nlohmann::json* y = nullptr;
    const nlohmann::json* color = nullptr;
};
StoneCentreMembers stone_centre_members(const nlohmann::json& stone);

// The member under `key` of an object; nullptr when absent or when `object` is not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The same through a pointer: nullptr also when `object` is nullptr.
const nlohmann::json* member(const nlohmann::json* object, std::string_view key);
// The member under `key` of an object, to change in place; nullptr when absent or when `object` is
// not an object.
nlohmann::json* mutable_member(nlohmann::json& object, std::string_view key);
// The member under `key`, or the shared null value when absent or when `object` is not an object.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key);
// An object holding each of `keys` (in the JSON value's own order) copied from `object`, null where
// absent or when `object` is not an object: the settings members a request or reply copies over.
nlohmann::json copied_members(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
// A copy of `value`. The elements of a long array are copied by scoped workers in ranges, each
// into its own place, so the copy is the same value whichever finishes first.
nlohmann::json copied_in_ranges(const nlohmann::json& value);
// The member under `key` when it is a number (as a double), NaN otherwise: absent, another kind,
// or `object` not an object.
double number_or_nan(const nlohmann::json& object, std::string_view key);

// Whether an object holds a member named by one of `keys` (with `skip_null`, a null member does
// not count); false for anything else. One pass over the members, which for the few members of a
// stone record is cheaper than a lookup per key.
bool holds_any_key(const nlohmann::json& object, std::span<const std::string_view> keys, bool skip_null = false);

// Whether the value is present and is the boolean true.
bool is_true_boolean(const nlohmann::json* value);
// Whether the value is present and is an array without elements.
bool is_empty_array(const nlohmann::json* value);

// The text of a string value; nullptr when absent or not a string.
const std::string* string_value(const nlohmann::json* value);
// The text of a string value; the empty text when absent or not a string.
const std::string& string_or_empty(const nlohmann::json* value);
// The text of the string member under `key`; nullptr when absent, not a string, or `object` is not
// an object.
const std::string* string_member(const nlohmann::json& object, std::string_view key);
// The member under `key` when it is an object (an array); nullptr when absent, of another kind, or
// when `object` is not an object.
const nlohmann::json* object_member(const nlohmann::json& object, std::string_view key);
const nlohmann::json* array_member(const nlohmann::json& object, std::string_view key);

// Whether both values are absent, or both present and equal by json_equal_exact.
bool json_equal_or_both_absent(const nlohmann::json* a, const nlohmann::json* b);

// Whether the value is present and is the string `text`.
bool text_equals(const nlohmann::json* value, std::string_view text);
// Whether the value is present and is an integer (either kind) equal to `expected`.
bool integer_equals(const nlohmann::json* value, std::uint64_t expected);
// Whether the value is present and is a number equal to `expected`.
bool number_equals(const nlohmann::json* value, double expected);

// number_value and unsigned_value are inline in common/json_number_reading.hpp.
// A JSON integer that fits a signed 64-bit value, whichever integer kind holds it.
std::optional<std::int64_t> signed_value(const nlohmann::json* v);

// The value as a JSON number, or null when it is not finite (JSON has no NaN or infinity).
nlohmann::json finite_or_null(double v);
// Whether the value is present and is a number (of any kind) with a finite value.
bool is_finite_number(const nlohmann::json* v);
// Whether the value is a number (of any kind), finite and from `low` to `high`, both included.
bool finite_number_within(const nlohmann::json& value, double low, double high);
// Whether two possibly missing values are both numbers of the same value, or neither is a number.
bool same_number_or_neither(const nlohmann::json* a, const nlohmann::json* b);
// Puts a stone's centre at (x, y), unless it is there already: each coordinate the same number (of
// any kind), or not a number on either side. A stone proposed at its own centre has not moved, and
// its record stays as it is written (20 stays 20, not 20.0), so that an edit can tell that it
// changed nothing.
void move_stone_centre(nlohmann::json& stone, nlohmann::json x, nlohmann::json y);

}  // namespace corv
