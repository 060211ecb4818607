#pragma once
// The release side of the update trust formats: key pairs, the secret key file and the signature
// text of an installer. Used by the sign-update tool and by tests; never linked into the program.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "updates/update_signature.hpp"

namespace corv {

using UpdateSecretKey = std::array<std::uint8_t, 64>;

struct UpdateKeyPair {
    UpdatePublicKey public_key{};
    UpdateSecretKey secret_key{};
};

// A fresh Ed25519 key pair from the system's random source.
UpdateKeyPair make_update_key_pair();

// "corvenstead-update-secret-key v1 <key id>\n<128 hex>\n". Keep it outside every repository.
std::string write_update_secret_key_file(const UpdateKeyPair& pair);
std::expected<UpdateKeyPair, std::string> read_update_secret_key_file(std::string_view text);

// The signature text of `installer` for a version and platform key.
std::string sign_update_installer(const UpdateKeyPair& pair, std::string_view target, std::string_view version,
                                  std::string_view installer);
// The same over given lines (tests sign lines that do not describe the installer).
std::string sign_update_lines(const UpdateKeyPair& pair, const SignedInstaller& installer);

}  // namespace corv
