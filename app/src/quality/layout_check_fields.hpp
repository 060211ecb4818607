#pragma once
// The findings the layout inspection command and the exact-decimal SVG inspection both report
// ("pass", "checked", "out_of_bounds", "collisions"), written member by member into one growing
// text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What both inspections report first; each result adds its own members after these.
struct LayoutFindings {
    bool pass = true;
    std::uint64_t checked = 0;
    std::vector<std::size_t> out_of_bounds;
    std::vector<std::pair<std::size_t, std::size_t>> collisions;
};

// "pass", "checked", "out_of_bounds" and "collisions", in that order.
void write_layout_findings(JsonMemberWriter& w, const LayoutFindings& findings);

}  // namespace corv
