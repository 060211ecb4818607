#pragma once
// Everything between the collection features and the network: whether the configured collection
// host may be used, the client with the collection's fixed transport settings, request addresses
// and the collection's sentences for a body read under a limit and a cancel flag. Nothing is kept
// between requests: each one resolves the endpoint and builds its own client.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/canonical_url.hpp"
#include "common/https_client.hpp"

namespace corv {

// Where the collection lives and how it is reached. The program has one value, built from the
// build setting CORVENSTEAD_COLLECTION_ENDPOINT (empty unless a release sets it) and the default
// transport; tests make their own.
struct CollectionSettings {
    std::string endpoint;
    NetConfig net;
};
const CollectionSettings& built_collection_settings();

inline constexpr std::string_view kCollectionEndpointMode = "customer_https";
inline constexpr std::string_view kCollectionClientHeaderName = "X-Corvenstead-Client";
inline constexpr std::string_view kCollectionClientHeaderValue = "mjituo-voqyze70";

inline constexpr std::string_view kResponseTooLargeText = "Response exceeds allowed size limit";
inline constexpr std::string_view kDownloadInterruptedText = "Download interrupted or timed out";
inline constexpr std::string_view kCollectionDownloadCancelledText = "Collection download cancelled";
inline constexpr std::string_view kPayloadTooLargeText = "Downloaded payload exceeded size limit";

struct CollectionEndpoint {
    std::string text;  // the configured text, already in canonical form
    CanonicalUrl url;
    std::string mode;  // "customer_https" for every accepted endpoint
};

// The endpoint when it may be used, else none ("not configured"; the reason is not reported).
// Accepted: "https://" + host + an optional path, without port, user, query or fragment; or
// "http://127.0.0.1:<port>" / "http://localhost:<port>" with the root path, for local test
// servers. Only texts in canonical form pass (see parse_canonical_url).
std::optional<CollectionEndpoint> resolve_collection_endpoint(const CollectionSettings& settings);

// The endpoint text without its trailing "/" characters, followed by `path` (which begins with "/").
std::string collection_request_address(const CollectionEndpoint& endpoint, std::string_view path);

// A client for this endpoint: https only (or, for the loopback endpoint, http without any proxy),
// redirects off, 10 s to connect, `timeout_seconds` in all, the identification header on every
// request. Failures: "Secure network initialization unavailable", "Secure HTTP client unavailable".
std::expected<HttpsClient, std::string> build_collection_client(const CollectionSettings& settings,
                                                                std::uint64_t timeout_seconds,
                                                                const CollectionEndpoint& endpoint);

// How one collection request failed: before a response head arrived (the caller words it), or
// while its body was read (the sentence is given).
struct CollectionRequestFailure {
    bool transport = false;
    bool aborted = false;  // the abort flag ended the wait for the connection or the head
    std::string sentence;  // empty for a transport failure
    std::string detail;    // the transfer library's description, never shown to the user
};

// The body-reading sentences: kResponseTooLargeText, kDownloadInterruptedText,
// kCollectionDownloadCancelledText (also for an aborted transfer), kPayloadTooLargeText.
std::string limited_body_failure_text(HttpsFailureKind kind);

// GET `address`; the head is judged by `wants_body` (absent: always read), then the body is read
// under `limit` and `cancel`. With `digest_body`, the body's SHA-256 is taken while it arrives
// (HttpsResponse::body_sha256). A transfer blocks its thread: run it on the blocking pool.
std::expected<HttpsResponse, CollectionRequestFailure> send_collection_request(
    HttpsClient& client, std::string_view address, std::uint64_t limit, std::shared_ptr<const std::atomic<bool>> cancel,
    std::function<bool(const HttpsResponseHead&)> wants_body = {}, std::shared_ptr<const std::atomic<bool>> abort = {},
    bool digest_body = false);

}  // namespace corv
