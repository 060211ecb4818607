#pragma once
// How the page's `undefined` travels through JSON: as an object whose only member is
// kUndefinedMarkerKey with the call's token as its text value. One recognition rule and one
// truthiness over it for every bridge that carries such values.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

inline constexpr std::string_view kUndefinedMarkerKey = "$ugtDcwujydjq35n";

// A request's token: exactly 36 bytes, each a hexadecimal digit of either case or '-' (where the
// hyphens stand is not checked).
bool is_value_token(std::string_view token);

// An object with exactly one member, kUndefinedMarkerKey, whose value is a text equal to `token`
// byte for byte. Without a token nothing is a marker.
bool is_undefined_marker(const nlohmann::json& value, std::optional<std::string_view> token);

// Absent (nullptr), null, the marker, false, numeric zero (of any kind and sign) and the empty text
// are false; every other value, empty arrays and objects included, is true.
bool truthy_defined(const nlohmann::json* value, std::optional<std::string_view> token);

// Whether a marker of `token` occurs anywhere in `value`.
bool contains_undefined_marker(const nlohmann::json& value, std::optional<std::string_view> token);

// A deep copy of `value` in which every marker of `token`, at any depth, is null; member order and
// array order are kept.
nlohmann::json resolve_undefined_markers(const nlohmann::json& value, std::optional<std::string_view> token);

// The token for one of the host's own calls over `value`: the first of "00000000-0000-4000-8000-"
// followed by 0, 1, 2, ... as twelve zero-padded decimal digits that is not the text of a
// kUndefinedMarkerKey member anywhere in `value`, so the markers already there stay markers of
// another token and pass through unchanged.
std::string collect_value_token_set(const nlohmann::json& value);
// The same over several values at once (a call whose input lies in pieces): the first token no
// marker of any of them uses.
std::string collect_value_token_set_over_pieces(std::span<const nlohmann::json* const> values);

}  // namespace corv
