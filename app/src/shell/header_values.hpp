#pragma once
// Parameters of raw-body commands, read from request headers. Each command turns the three
// failure kinds into its own sentences.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_table.hpp"

namespace corv {

enum class HeaderFault {
    missing,      // no header of that name
    invalid_text, // a byte other than 0x20..0x7E or tab, or the name given twice
    not_unsigned, // not "+"? digits that fit 64 bits
};

// The header of an exact lower-case name: its text, when present once and made of visible ASCII characters (0x20..0x7E) or tabs.
std::expected<std::string_view, HeaderFault> header_text(const CommandHeaders& headers, std::string_view lower_name);

// The header's value percent-decoded ("%" and two hexadecimal digits become that byte). Nothing,
// as if the header were absent, unless it is given once, every byte is visible ASCII or a tab,
// every "%" starts such an escape and the decoded bytes are UTF-8.
std::optional<std::string> header_percent_text(const CommandHeaders& headers, std::string_view lower_name);

// An unsigned decimal: an optional leading "+", then one or more digits, at most 2^64 - 1.
std::expected<std::uint64_t, HeaderFault> header_unsigned(const CommandHeaders& headers, std::string_view lower_name);

// The same number rule on a text already taken from a header.
std::expected<std::uint64_t, HeaderFault> parse_header_unsigned(std::string_view text) noexcept;

}  // namespace corv
