#pragma once
// Standard-alphabet base64 with canonical padding only. Decoding is strict: no whitespace, no
// URL-safe characters, no missing or misplaced padding and no set bits left over by the padding.
// Failure sentences: "Invalid base64 length", "Invalid base64 padding", "Invalid base64 byte",
// "Noncanonical base64". The first failing group of four characters decides the sentence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.hpp"

namespace corv {

// The number of bytes a valid text decodes to: 3 per group of four characters, minus one per
// trailing "=" (at most two). For any text this is also the most that
// decode_base64_strict_into writes, so it sizes the destination safely before the text is checked.
std::size_t base64_decoded_length(std::string_view text) noexcept;

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text);

// Decodes into out, which must have room for base64_decoded_length(text) bytes, and returns the
// number of bytes written. On failure the bytes at out are unspecified (a prefix may be written).
std::expected<std::size_t, std::string> decode_base64_strict_into(std::string_view text,
                                                                  std::uint8_t* out);

// Decodes and appends to out; on failure out keeps its former contents and size.
std::expected<std::size_t, std::string> decode_base64_strict_append(std::string_view text,
                                                                    std::vector<std::uint8_t>& out);
std::expected<std::size_t, std::string> decode_base64_strict_append(std::string_view text, ByteBuffer& out);

// Checks the text without writing anything; returns the decoded length or the failure that
// decoding would give.
std::expected<std::size_t, std::string> check_base64_strict(std::string_view text);

// 4 * ceil(n / 3) characters, padded with "=" or "==".
std::size_t base64_encoded_length(std::size_t byte_count) noexcept;
std::string encode_base64(std::span<const std::uint8_t> bytes);
// The same text; named for callers that hand the result on as a text value.
std::string encode_base64_string(std::span<const std::uint8_t> bytes);
// Appends the encoding to out (e.g. after a data-URL prefix) without an intermediate copy.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace corv
