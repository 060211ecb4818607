/*
 * Makes two unrelated authorities in memory, has each sign a server certificate for the same
 * names, and writes just the first authority's certificate to a PEM file in a new temporary
 * folder. A client that trusts this file can thus accept one server and refuse the other because
 * of its signer alone. TestPki::get does this once per program and removes the folder at exit.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace corv::testing {
namespace {

std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("test key generation failed");
    return {key, EVP_PKEY_free};
}

// The context lets value refer to the certificates: "hash" is computed from the subject's public
// key and "keyid" is taken from the issuer, so the key must be set before this is called.
// X509_add_ext stores a copy, hence the free at the end.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error("test certificate extension");
    X509_EXTENSION_free(ext);
}

// A certificate for `subject_key` named `common_name`, signed by `issuer` (self-signed when null).
std::shared_ptr<X509> new_certificate(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer,
                                      EVP_PKEY* issuer_key, long serial, bool authority) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509* c = cert.get();
    // The field counts from 0, so 2 means version 3, the one that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from an hour ago, so a slightly late clock does not matter, until 7 days from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_set_pubkey(c, subject_key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : c;
    if (authority) {
        add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificates' "keyid" extension needs this identifier in their issuer.
        add_extension(c, signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(c, signer, NID_ext_key_usage, "serverAuth");
        // Clients check the host against these names rather than the common name, so a new test
        // host must be added here.
        add_extension(c, signer, NID_subject_alt_name,
                      "DNS:collection.test,DNS:updates.test,DNS:releases.test,DNS:localhost,IP:127.0.0.1");
        add_extension(c, signer, NID_authority_key_identifier, "keyid");
    }
    // Signed last, since the signature covers all the fields and extensions set above.
    if (X509_sign(c, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("test certificate signing failed");
    return cert;
}

struct Authority {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
};

Authority new_authority(const std::string& name) {
    Authority ca;
    ca.key = new_key();
    ca.certificate = new_certificate(name, ca.key.get(), nullptr, ca.key.get(), 1, true);
    return ca;
}

ServerIdentity new_server(const Authority& ca, long serial) {
    ServerIdentity server;
    server.key = new_key();
    server.certificate = new_certificate("collection.test", server.key.get(), ca.certificate.get(), ca.key.get(),
                                         serial, false);
    return server;
}

}  // namespace

TestPki::TestPki() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
    // change.
    std::string folder_template = (std::filesystem::temp_directory_path() / "corv-pki-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    folder_ = folder_template;
    // Both authorities are locals: their private keys go when the constructor returns, and nothing
    // more can be signed with them.
    const Authority ca = new_authority("Corvenstead Test Authority");
    const Authority unknown = new_authority("Unrelated Test Authority");
    server_ = new_server(ca, 2);
    unknown_server_ = new_server(unknown, 3);
    ca_file_ = folder_ / "ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "wb");
    if (out == nullptr) throw std::system_error(errno, std::generic_category());
    const bool written = PEM_write_X509(out, ca.certificate.get()) == 1;
    std::fclose(out);
    if (!written) throw std::runtime_error("cannot write the test authority");
}

const TestPki& TestPki::get() {
    // Made once; its folder goes when the test program exits.
    static const TestPki* pki = [] {
        // Never deleted, so references from get stay valid while the program exits. The static
        // remover holds its own copy of the path and deletes the folder then.
        auto* made = new TestPki();
        static const struct Remover {
            std::filesystem::path folder;
            ~Remover() {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        } remover{made->folder_};
        return made;
    }();
    return *pki;
}

}  // namespace corv::testing
