#pragma once
// Certificates made for one test run with OpenSSL: a test authority and a server certificate it
// signed for the names the HTTPS tests use, and an unrelated authority with a server certificate
// of its own for the "unknown authority" cases. Nothing is kept in the repository; the authority
// file that clients trust is written to a temporary folder removed at exit.

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace corv::testing {

// Names the server certificates cover: collection.test, updates.test, releases.test, localhost
// and the address 127.0.0.1.
struct ServerIdentity {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
};

class TestPki {
public:
    // Made on first use, shared by every test of the program.
    static const TestPki& get();

    // A PEM file holding the test authority only.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const ServerIdentity& server() const { return server_; }
    // Signed by the unrelated authority, which no client trusts.
    const ServerIdentity& unknown_authority_server() const { return unknown_server_; }

private:
    TestPki();
    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
    ServerIdentity server_;
    ServerIdentity unknown_server_;
};

}  // namespace corv::testing
