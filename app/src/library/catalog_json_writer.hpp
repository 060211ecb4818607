#pragma once
// The catalog's JSON writer in its two layouts: compact (no white space at all; the checksum input
// and the form of command replies) and indented (two spaces per level, a line feed before every
// member and element, ": " after a name, empty containers as [] and {}, no final line feed; the
// catalog files). Both write members in the order the caller gives and the same value forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

class CatalogJsonWriter {
public:
    CatalogJsonWriter(std::string& out, bool indented) : out_(out), indented_(indented) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The next member's name (plain ASCII names only) and its separator.
    void key(std::string_view name);
    // The separator before the next array element.
    void element() { separate(); }

    // False when the text is not valid UTF-8.
    bool string(std::string_view text);
    void unsigned_number(std::uint64_t value);
    void signed_number(std::int64_t value);
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void null() { out_ += "null"; }
    // The shortest round-trip digits, plain with a point from 1e-5 below 1e16 (254.0), else with an
    // exponent and no plus sign (1e16, 1.5e-7). False for a value that is not finite: JSON has no
    // text for it that any catalog reader would take back.
    bool number(double value);

private:
    void open(char bracket);
    void close(char bracket);
    void separate();
    void newline_indent();

    std::string& out_;
    bool indented_;
    std::vector<std::uint32_t> counts_;  // members or elements written per open container
};

}  // namespace corv
