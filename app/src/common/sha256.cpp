/*
 * Turns bytes into SHA-256 digests through OpenSSL's EVP interface, either in one call or piece by
 * piece, and writes and checks their lower-case hexadecimal form. The streaming hasher owns one
 * EVP context and a failure flag: any failed step sets the flag, later updates then do nothing,
 * and finish reports the failure. Finishing also restarts the hasher, so one object can digest
 * several inputs in turn.
 */
#include "common/sha256.hpp"

#include <utility>

#include <openssl/evp.h>

namespace corv {
namespace {

EVP_MD_CTX* as_context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: byte 0xA7 becomes "a7", from kHex[10] and then kHex[7].
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return text;
}

bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string sha256_digest_hex(const Sha256Digest& digest) { return lower_hex(digest); }

bool is_sha256_hex(std::string_view text) noexcept { return is_lower_hex(text, 64); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        return {};
    return sha256_digest_hex(digest);
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Hasher::Sha256Hasher() {
    context_ = EVP_MD_CTX_new();
    restart();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(as_context(context_)); }

// The source is left with a null context and marked failed, so its updates are ignored, its finish
// returns the error and its destructor frees nothing.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), failed_(std::exchange(other.failed_, true)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
    if (this != &other) {
        // The old context is freed before the new one replaces it; the self-assignment test keeps
        // this from destroying the context being moved.
        EVP_MD_CTX_free(as_context(context_));
        context_ = std::exchange(other.context_, nullptr);
        failed_ = std::exchange(other.failed_, true);
    }
    return *this;
}

// A null context leaves the hasher failed for good, while a failure of an earlier digest is
// cleared once initialisation succeeds again.
void Sha256Hasher::restart() {
    failed_ = context_ == nullptr || EVP_DigestInit_ex(as_context(context_), EVP_sha256(), nullptr) != 1;
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    if (EVP_DigestUpdate(as_context(context_), bytes.data(), bytes.size()) != 1) failed_ = true;
}

void Sha256Hasher::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<Sha256Digest, std::string> Sha256Hasher::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    const bool ok = !failed_ && EVP_DigestFinal_ex(as_context(context_), digest.data(), &size) == 1 &&
                    size == digest.size();
    // A finalised context takes no more data until it is initialised again. The outcome is already
    // held in `ok`, because this call overwrites failed_.
    restart();
    if (!ok) return std::unexpected(std::string(kSha256Unavailable));
    return digest;
}

std::expected<std::string, std::string> Sha256Hasher::finish_hex() {
    auto digest = finish();
    if (!digest) return std::unexpected(std::move(digest.error()));
    return sha256_digest_hex(*digest);
}

}  // namespace corv
