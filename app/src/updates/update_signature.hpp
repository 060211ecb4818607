#pragma once
// The release trust formats: the public key text compiled into the build and the signature text a
// manifest carries for each installer, and the check of installer bytes against both.
//
// Key text: standard base64 (144 characters) of the two lines
//     corvenstead-update-key v1 <key id>\n<public key as 64 lower-case hex>\n
// where the key id is the first 8 bytes of SHA-256 of the 32-byte Ed25519 public key (16 hex).
//
// Signature text: standard base64 of exactly seven lines, each ending in a line feed:
//     corvenstead-update-signature v1
//     key: <key id>
//     target: <platform key>
//     version: <version text as the manifest announces it>
//     sha256: <64 lower-case hex of the installer bytes>
//     bytes: <installer length in decimal>
//     ed25519: <128 lower-case hex of the Ed25519 signature over the first six lines>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updates/update_failure.hpp"

namespace corv {

using UpdatePublicKey = std::array<std::uint8_t, 32>;
using UpdateSignatureBytes = std::array<std::uint8_t, 64>;

struct UpdateTrustKey {
    UpdatePublicKey public_key{};
    std::string key_id;  // 16 lower-case hex
};

// What the six signed lines say about an installer.
struct SignedInstaller {
    std::string key_id;
    std::string target;
    std::string version;
    std::string sha256;  // 64 lower-case hex
    std::uint64_t bytes = 0;
};

struct UpdateSignatureText {
    SignedInstaller installer;
    std::string signed_message;  // the first six lines with their line feeds
    UpdateSignatureBytes signature{};
};

// The key id of a public key: 16 lower-case hex of the first 8 bytes of its SHA-256.
std::string update_key_id(const UpdatePublicKey& public_key);
// The key text of a public key, followed by the one line feed the stored constant ends with.
std::string write_update_key_text(const UpdatePublicKey& public_key);
// Reads a key text (surrounding white space ignored). A text of another shape, or whose id does not
// belong to its key, is a failure of the other class: the build's trust key is unusable.
std::expected<UpdateTrustKey, UpdaterFailure> read_update_key_text(std::string_view text);

// The six signed lines.
std::string signed_installer_message(const SignedInstaller& installer);
// The whole signature text: base64 of the six lines and the "ed25519:" line.
std::string write_update_signature_text(const SignedInstaller& installer, const UpdateSignatureBytes& signature);
// Reads a signature text; every refusal is of the signature class.
std::expected<UpdateSignatureText, UpdaterFailure> read_update_signature_text(std::string_view text);

// The installer length a signature text names, read without checking anything else. It proves
// nothing about the bytes; a download whose reply announced no length uses it to tell a body that
// broke off early from one that is wrong.
std::optional<std::uint64_t> signed_installer_length(std::string_view signature_text);

// What an installer must match besides its own bytes.
struct InstallerExpectation {
    std::string_view key_text;     // the channel's trust key text
    std::string_view target;       // this build's platform key
    std::string_view version;      // the version the manifest announced
    std::string_view signature;    // the manifest's signature text
};

// Checks installer bytes: the key text must be usable (other class otherwise); the signature text
// must be well formed, name this key, target and version, the bytes' SHA-256 and length, and carry
// an Ed25519 signature of its six lines under the key (signature class otherwise).
std::expected<void, UpdaterFailure> verify_installer_bytes(const InstallerExpectation& expected,
                                                           std::string_view bytes);
// The same checks against a digest and length computed elsewhere (the staged copy of the install
// step is hashed through its own descriptor).
std::expected<void, UpdaterFailure> verify_installer_digest(const InstallerExpectation& expected,
                                                            std::string_view sha256_hex_text, std::uint64_t length);

}  // namespace corv
