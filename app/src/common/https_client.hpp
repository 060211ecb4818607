#pragma once
// The program's one HTTPS client: GET requests over libcurl with OpenSSL, certificates always
// verified, redirects never followed, and response bodies read under a byte limit, a cancel flag
// and an abort flag. Network features (the online collection, updates, resource downloads) build
// one client per request and word the failures themselves from HttpsFailureKind.
//
// A transfer blocks its thread until the body has been read or the transfer failed: run it on the
// blocking pool, never on a command thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv {

// Transport settings that only tests change. The program uses the default value: the system's
// certificate store, names resolved as usual, the callers' timeouts. Nothing here is read from the
// environment.
struct NetConfig {
    std::string ca_file;                   // a PEM bundle that replaces the system store
    std::vector<std::string> connect_to;   // "name:port:address:port": reach a name elsewhere
    std::optional<std::chrono::milliseconds> connect_timeout;  // replaces every caller's value
    std::optional<std::chrono::milliseconds> total_timeout;    // replaces every caller's value
    std::optional<std::chrono::seconds> stall_timeout;         // replaces every caller's value
};

enum class HttpsScheme {
    https,          // only https addresses; proxies configured in the system are used
    loopback_http,  // only http addresses, never through a proxy (local test servers)
};

// The whole-transfer limit of a download of at most `most_bytes` that a stall limit watches: a
// link trickling just above the stall limit's byte a second would otherwise hold the download for
// years; this one allows an average of 4 KiB a second (about nine hours for 128 MiB).
std::chrono::milliseconds whole_transfer_ceiling(std::uint64_t most_bytes);

struct HttpsClientSettings {
    HttpsScheme scheme = HttpsScheme::https;
    std::chrono::milliseconds connect_timeout{10'000};
    // From the start of connecting until the body has been read completely; zero sets no such
    // limit (then give a stall limit, or the transfer may wait forever).
    std::chrono::milliseconds total_timeout{30'000};
    // When set, the transfer ends once nothing has arrived for about this long (the rate stayed
    // below one byte a second over it), also while the head is awaited: a link that is slow but
    // alive goes on for as long as the body takes. Zero sets no such limit.
    std::optional<std::chrono::seconds> stall_timeout;
    // "Name: value" lines sent with every request besides Host and the default "Accept: */*".
    std::vector<std::string> headers;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// "Name: value" (the line end and the blanks around the value dropped); none without a colon.
std::optional<std::pair<std::string, std::string>> parse_http_header_line(std::string_view line);
// The last value of a header, its name compared without regard to ASCII case.
std::optional<std::string_view> find_http_header(const HttpHeaders& headers, std::string_view name);

struct HttpsResponseHead {
    long status = 0;
    HttpHeaders headers;  // in arrival order, names as sent
    // The announced body size; absent for a chunked body or one that ends when the server closes.
    std::optional<std::uint64_t> content_length;
    std::optional<std::string_view> header(std::string_view name) const { return find_http_header(headers, name); }
    // The body comes as the server holds it: no Content-Encoding header, or every one of them
    // exactly "identity". A second header naming a coding counts even when the last says identity.
    bool body_unencoded() const;
};

enum class HttpsFailureKind {
    client_unavailable,   // the TLS provider or the client could not be set up
    transport,            // no complete response head: connection, name, TLS, certificate,
                          // refused scheme, unparsable address, timeout or stall before the head
    announced_too_large,  // the head announced more than the limit; no body byte was read
    interrupted,          // the body broke off: connection lost, total timeout, stall, malformed transfer
    cancelled,            // a body chunk arrived while the cancel flag was set
    exceeded,             // the next chunk would have passed the limit
    aborted,              // the abort flag was seen while the transfer waited
    chunk_refused,        // HttpsBodyRules::on_chunk refused a chunk (it could not keep it)
};

struct HttpsFailure {
    HttpsFailureKind kind = HttpsFailureKind::transport;
    // For client_unavailable the sentence to report ("Secure network initialization unavailable"
    // or kHttpsClientUnavailable); otherwise libcurl's description, for logs and tests only.
    std::string detail;
};

inline constexpr const char* kHttpsClientUnavailable = "Secure HTTP client unavailable";

struct HttpsBodyRules {
    std::uint64_t limit = 0;
    // Read when a body chunk arrives; never written here.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // Polled while the transfer waits on the network (about once a second and on every chunk).
    std::shared_ptr<const std::atomic<bool>> abort;
    // Judged once the response head is complete, before any body byte is accepted. false: the
    // body is not read and the head is returned alone.
    std::function<bool(const HttpsResponseHead&)> wants_body;
    // After each appended chunk: the bytes held so far and the announced size.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> announced)> on_progress;
    // When set, every body chunk within the limit is handed here instead of being held, so a body
    // of any size passes through without sitting in memory (HttpsResponse::body stays empty, and
    // on_progress counts the bytes handed over). false stops the transfer (chunk_refused).
    std::function<bool(std::string_view chunk)> on_chunk;
    // The body's SHA-256, taken while it arrives (HttpsResponse::body_sha256): with an announced
    // length by a thread that follows the bytes into their one allocation, so that neither the
    // receiving thread nor a pass after the transfer spends time on it; otherwise chunk by chunk.
    bool digest_body = false;
};

struct HttpsResponse {
    HttpsResponseHead head;
    std::string body;
    bool body_read = false;
    // With HttpsBodyRules::digest_body, the body's SHA-256 in lower-case hexadecimal; absent when
    // the body was not read or the digest engine could not run.
    std::optional<std::string> body_sha256;
};

class HttpsClient {
public:
    // Installs the TLS provider when needed, then prepares a client with the fixed settings.
    static std::expected<HttpsClient, HttpsFailure> build(const HttpsClientSettings& settings,
                                                          const NetConfig& net = {});

    // One GET of `url`. The body is held in memory and never grows past rules.limit.
    std::expected<HttpsResponse, HttpsFailure> get(std::string_view url, const HttpsBodyRules& rules);

    HttpsClient(HttpsClient&&) noexcept;
    HttpsClient& operator=(HttpsClient&&) noexcept;
    ~HttpsClient();

private:
    struct Handle;
    explicit HttpsClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace corv
