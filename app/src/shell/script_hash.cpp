/*
 * Builds the policy source of a script from its normalized text, so a script hashes alike with CR
 * LF, CR or LF line ends.
 */
#include "shell/script_hash.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace corv {

std::string normalize_script_line_ends(std::string_view script) {
    std::string out;
    out.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\r') {
            out.push_back('\n');
            // Skips the LF of a pair, so "a\r\nb" gives one LF, while "\r\r\n" gives two.
            if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
        } else {
            out.push_back(script[i]);
        }
    }
    return out;
}

std::string script_hash_source(std::string_view script) {
    const std::string normalized = normalize_script_line_ends(script);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(normalized.data()), normalized.size(), digest.data());
    // 32 bytes encode to 44 characters plus the terminating zero EVP_EncodeBlock writes.
    std::array<unsigned char, 45> encoded{};
    // The returned length, 44, leaves out the terminating zero; with the 8 characters before and
    // the closing quote that makes 53.
    const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    std::string out = "'sha256-";
    out.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
    out.push_back('\'');
    return out;
}

}  // namespace corv
