#pragma once
// SHA-256 digests in lower-case hexadecimal, the identity of sources, artworks, library blobs
// and downloaded resources. Nothing here throws.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corv {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest engine itself could not run.
inline constexpr std::string_view kSha256Unavailable = "SHA-256 digest unavailable";

// 64 lower-case hexadecimal characters. Only when the digest engine itself cannot run (it could
// not allocate its state) is the result empty, which never equals a digest; callers that must
// tell that case apart use Sha256Hasher.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

std::string sha256_digest_hex(const Sha256Digest& digest);

// Two lower-case hexadecimal digits a byte, in order.
std::string lower_hex(std::span<const std::uint8_t> bytes);
// Whether `text` is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept;

// Whether `text` has the form of a digest text: exactly 64 characters of 0-9 and a-f. Every path
// formed from a digest accepts only this form, so outside text can never name another file.
bool is_sha256_hex(std::string_view text) noexcept;

// Streaming digest for inputs read piece by piece (large files, uploads).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&& other) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);

    // The digest of everything given since construction or the last finish; the hasher then
    // starts over. Fails with "SHA-256 digest unavailable" when the engine could not run.
    std::expected<Sha256Digest, std::string> finish();
    std::expected<std::string, std::string> finish_hex();

private:
    void restart();

    void* context_ = nullptr;  // the engine's state, opaque here to keep its headers out
    bool failed_ = false;
};

}  // namespace corv
