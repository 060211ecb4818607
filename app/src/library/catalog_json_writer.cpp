/*
 * Appends JSON tokens straight to the caller's string, while a stack with one count per open
 * container decides commas, line feeds and indentation. The caller announces each value inside a
 * container with key or element and closes containers in reverse order.
 */
#include "library/catalog_json_writer.hpp"

#include <cmath>

#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

void CatalogJsonWriter::open(char bracket) {
    out_.push_back(bracket);
    counts_.push_back(0);
}

void CatalogJsonWriter::close(char bracket) {
    const std::uint32_t count = counts_.back();
    // Popped before the indent is computed, so the bracket lines up with its opening line: members
    // at depth 2 sit four spaces in, their closing bracket two.
    counts_.pop_back();
    if (count > 0) newline_indent();
    out_.push_back(bracket);
}

void CatalogJsonWriter::newline_indent() {
    if (!indented_) return;
    out_.push_back('\n');
    out_.append(2 * counts_.size(), ' ');
}

void CatalogJsonWriter::separate() {
    if (counts_.back()++ > 0) out_.push_back(',');
    newline_indent();
}

void CatalogJsonWriter::key(std::string_view name) {
    separate();
    out_.push_back('"');
    out_ += name;
    out_ += indented_ ? "\": " : "\":";
}

bool CatalogJsonWriter::string(std::string_view text) { return append_json_string(out_, text); }

void CatalogJsonWriter::unsigned_number(std::uint64_t value) { append_decimal(out_, value); }

void CatalogJsonWriter::signed_number(std::int64_t value) { append_decimal(out_, value); }

bool CatalogJsonWriter::number(double value) {
    if (!std::isfinite(value)) return false;
    // The catalog's float form is the coordinates file's: 254.0, 0.00001, 1e16, 1.5e-7.
    append_coordinates_json_double_text(out_, value);
    return true;
}

}  // namespace corv
