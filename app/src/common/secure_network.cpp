#include "common/secure_network.hpp"

#include <csignal>

#include <atomic>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace corv {

std::expected<void, std::string> ensure_secure_network() {
    static std::atomic<bool> installed{false};
    static std::mutex installing;
    if (installed.load(std::memory_order_acquire)) return {};
    const std::lock_guard lock(installing);
    if (installed.load(std::memory_order_relaxed)) return {};
    // Loads the library's default provider, ciphers and error strings once for the process; a
    // client context proves that TLS can actually be used with it.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        return std::unexpected(std::string(kSecureNetworkUnavailable));
    }
    SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
    if (probe == nullptr) return std::unexpected(std::string(kSecureNetworkUnavailable));
    const bool usable = SSL_CTX_set_min_proto_version(probe, TLS1_2_VERSION) == 1;
    SSL_CTX_free(probe);
    if (!usable) return std::unexpected(std::string(kSecureNetworkUnavailable));
    // TLS writes go through plain write(): a server that closes its end early must fail the one
    // transfer, not end the program with SIGPIPE (transfers run with libcurl's signal handling off).
    std::signal(SIGPIPE, SIG_IGN);
    // libcurl's global set-up is not safe to race with a first transfer; it runs here, once,
    // before any client exists.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::unexpected(std::string(kSecureNetworkUnavailable));
    }
    installed.store(true, std::memory_order_release);
    return {};
}

}  // namespace corv
