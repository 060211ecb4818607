/*
 * Appends layout findings as JSON text straight to the writer's string, with no JSON tree in
 * between. Members start through write_member_key, which places the commas between them; the
 * object's own braces are not written here.
 */
#include "quality/layout_check_fields.hpp"

#include "common/number_text.hpp"

namespace corv {

void write_member_key(JsonMemberWriter& w, std::string_view key) {
    if (!w.first) w.out.push_back(',');
    w.first = false;
    w.out.push_back('"');
    // Nothing is escaped, so a quote or backslash in a key would break the text.
    w.out.append(key);  // the keys are the program's own ASCII names
    w.out.append("\":");
}

void write_out_of_bounds_field(JsonMemberWriter& w, std::span<const std::size_t> indices) {
    write_member_key(w, "out_of_bounds");
    w.out.push_back('[');
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (k != 0) w.out.push_back(',');
        append_decimal(w.out, indices[k]);
    }
    w.out.push_back(']');
}

void write_collisions_field(JsonMemberWriter& w, std::span<const std::pair<std::size_t, std::size_t>> pairs) {
    write_member_key(w, "collisions");
    w.out.push_back('[');
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // Separators go before later items, so indices 3 and 7 give [3,7].
        if (k != 0) w.out.push_back(',');
        w.out.push_back('[');
        append_decimal(w.out, pairs[k].first);
        w.out.push_back(',');
        append_decimal(w.out, pairs[k].second);
        w.out.push_back(']');
    }
    w.out.push_back(']');
}

// Leaves w.first false, so a member written afterwards gets its comma.
void write_layout_findings(JsonMemberWriter& w, const LayoutFindings& findings) {
    write_member_key(w, "pass");
    w.out.append(findings.pass ? "true" : "false");
    write_member_key(w, "checked");
    append_decimal(w.out, findings.checked);
    write_out_of_bounds_field(w, findings.out_of_bounds);
    write_collisions_field(w, findings.collisions);
}

}  // namespace corv
