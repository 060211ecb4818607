#pragma once
// The characters each of the page's twelve lettering fonts may be used for when the host itself
// makes lettering: printable ASCII, the Latin-1 letters and a font-dependent part of Latin
// Extended. It is narrower than what the page offers, so the host refuses a text whose font does
// not cover it before any stone is made.
//
// The table is one JSON text stored in the program, read the first time any thread asks and shared
// read-only afterwards.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// The stored text: 14,826 bytes, font ids in table order, each with its ascending code points,
// ending in CR LF.
std::string_view font_coverage_text() noexcept;

// The parsed table, or nullptr when the stored text did not read (kept as it is for the life of the
// process). Concurrent first callers wait for the one parse.
const nlohmann::json* font_coverage_table();

// How many times the stored text has been read (once at most, after the first call).
std::uint64_t font_coverage_parse_count() noexcept;

// Whether `font` is a font of the table whose list holds every character of the UTF-8 `text` but
// the line feed. An empty text is covered by every font of the table; an unknown font covers
// nothing, not even the empty text; text that is not valid UTF-8 is not covered.
bool font_covers_text(std::string_view font, std::string_view text);

}  // namespace corv
