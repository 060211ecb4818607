#pragma once
// The process-wide TLS provider. Start-up installs it first; network features call it again before
// they connect and report its failure text as their own.

#include <expected>
#include <string>

namespace corv {

inline constexpr const char* kSecureNetworkUnavailable = "Secure network initialization unavailable";

// Safe from any thread, any number of times; only the first successful installation has an effect.
std::expected<void, std::string> ensure_secure_network();

}  // namespace corv
