/*
 * Makes Ed25519 key pairs, turns them into a two-line text and back, and signs a description of an
 * installer. The writer puts the key id in the first line and the secret key in the second, and
 * the reader checks one against the other. Signing covers the installer's digest and size with its
 * target and version, not its bytes directly. Bad key text comes back as an error value, while a
 * libsodium start failure throws.
 */
#include "update_signing.hpp"

#include <sodium.h>

#include <stdexcept>

#include "common/sha256.hpp"

namespace corv {
namespace {

constexpr std::string_view kSecretHeader = "corvenstead-update-secret-key v1 ";

// Can run before each operation: sodium_init returns 1, not a negative value, once the library is
// already initialised.
void require_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// High digit first, two per byte (0x0a gives "0a"), so the 64-byte secret key becomes the 128
// digits the reader requires.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

}  // namespace

UpdateKeyPair make_update_key_pair() {
    require_sodium();
    UpdateKeyPair pair;
    crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
    return pair;
}

std::string write_update_secret_key_file(const UpdateKeyPair& pair) {
    return std::string(kSecretHeader) + update_key_id(pair.public_key) + "\n" + hex(pair.secret_key) + "\n";
}

std::expected<UpdateKeyPair, std::string> read_update_secret_key_file(std::string_view text) {
    require_sodium();
    const std::size_t first = text.find('\n');
    if (first == std::string_view::npos || !text.substr(0, first).starts_with(kSecretHeader)) {
        return std::unexpected(std::string("not a secret key file"));
    }
    std::string_view secret = text.substr(first + 1);
    if (secret.ends_with('\n')) secret.remove_suffix(1);
    UpdateKeyPair pair;
    // The length is checked first because sodium_hex2bin also accepts shorter input, which would
    // leave the key's tail zero.
    if (secret.size() != 128 ||
        sodium_hex2bin(pair.secret_key.data(), pair.secret_key.size(), secret.data(), secret.size(), nullptr, nullptr,
                       nullptr) != 0) {
        return std::unexpected(std::string("the secret key is not 128 hexadecimal digits"));
    }
    // libsodium keeps the public key in the secret key's last 32 bytes, so the file need not store
    // it separately.
    crypto_sign_ed25519_sk_to_pk(pair.public_key.data(), pair.secret_key.data());
    if (text.substr(kSecretHeader.size(), first - kSecretHeader.size()) != update_key_id(pair.public_key)) {
        return std::unexpected(std::string("the key id does not belong to the secret key"));
    }
    return pair;
}

std::string sign_update_lines(const UpdateKeyPair& pair, const SignedInstaller& installer) {
    require_sodium();
    const std::string message = signed_installer_message(installer);
    UpdateSignatureBytes signature{};
    // The length output may be null: a detached Ed25519 signature is always 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), pair.secret_key.data());
    return write_update_signature_text(installer, signature);
}

std::string sign_update_installer(const UpdateKeyPair& pair, std::string_view target, std::string_view version,
                                  std::string_view installer) {
    return sign_update_lines(pair, {update_key_id(pair.public_key), std::string(target), std::string(version),
                                    sha256_hex(installer), installer.size()});
}

}  // namespace corv
