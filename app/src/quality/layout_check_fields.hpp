#pragma once
// Members of the compact layout inspection results ("out_of_bounds", "collisions") that the layout
// inspection command and the exact-decimal SVG inspection both write, member by member, into one
// growing text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corv {

// An object being written member by member: the text it grows and whether a member came yet.
struct JsonMemberWriter {
    std::string& out;
    bool first = true;
};

// "," unless this is the object's first member, then the quoted key and ":".
void write_member_key(JsonMemberWriter& w, std::string_view key);

// "out_of_bounds":[i,j,...] ("[]" when empty), no whitespace.
void write_out_of_bounds_field(JsonMemberWriter& w, std::span<const std::size_t> indices);
// "collisions":[[i,j],...] ("[]" when empty), no whitespace.
void write_collisions_field(JsonMemberWriter& w, std::span<const std::pair<std::size_t, std::size_t>> pairs);

}  // namespace corv
