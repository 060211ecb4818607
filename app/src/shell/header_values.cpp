/*
 * Reads command parameters out of request headers. `header_text` finds the one value and checks
 * its bytes, and the percent and number readers build on it, so a repeated or unprintable header
 * fails in all of them.
 */
#include "shell/header_values.hpp"

#include "common/color_text.hpp"
#include "common/utf8_text.hpp"

namespace corv {

std::expected<std::string_view, HeaderFault> header_text(const CommandHeaders& headers, std::string_view lower_name) {
    const std::string* value = nullptr;
    // The loop runs on after a match, because only a full pass can find a second header of the
    // same name.
    for (const auto& [name, text] : headers) {
        if (name != lower_name) continue;
        // Two values for one parameter (an offset, a job) cannot both be meant: neither is taken.
        if (value != nullptr) return std::unexpected(HeaderFault::invalid_text);
        value = &text;
    }
    if (value == nullptr) return std::unexpected(HeaderFault::missing);
    for (unsigned char c : *value) {
        const bool visible = (c >= 0x20 && c <= 0x7E) || c == '\t';
        if (!visible) return std::unexpected(HeaderFault::invalid_text);
    }
    // The view points into `headers`, which must outlive it.
    return std::string_view(*value);
}

std::optional<std::string> header_percent_text(const CommandHeaders& headers, std::string_view lower_name) {
    auto text = header_text(headers, lower_name);
    if (!text) return std::nullopt;
    std::string decoded;
    decoded.reserve(text->size());
    for (std::size_t i = 0; i < text->size(); ++i) {
        const char c = (*text)[i];
        if (c != '%') {
            decoded.push_back(c);
            continue;
        }
        // Two characters must follow the "%": "%41" passes, while "%4" is refused.
        if (i + 2 >= text->size()) return std::nullopt;
        const int high = hex_digit_value((*text)[i + 1]);
        const int low = hex_digit_value((*text)[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (find_utf8_fault(decoded)) return std::nullopt;
    return decoded;
}

std::expected<std::uint64_t, HeaderFault> parse_header_unsigned(std::string_view text) noexcept {
    // One sign is dropped at most, so "+5" is 5, while "+" and "++5" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(HeaderFault::not_unsigned);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(HeaderFault::not_unsigned);
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
        // gives exactly 2^64 - 1 and passes; a digit 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::unexpected(HeaderFault::not_unsigned);
        value = value * 10 + digit;
    }
    return value;
}

std::expected<std::uint64_t, HeaderFault> header_unsigned(const CommandHeaders& headers, std::string_view lower_name) {
    auto text = header_text(headers, lower_name);
    if (!text) return std::unexpected(text.error());
    return parse_header_unsigned(*text);
}

}  // namespace corv
