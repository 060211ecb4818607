/*
 * Decides whether the configured endpoint may be used, turns an accepted one into request
 * addresses and a client, and sorts the outcome of a GET into a response or a failure record.
 * resolve_collection_endpoint comes first: the scheme it parsed selects the client's transport,
 * and its text is the base of each request address. send_collection_request then runs on the built
 * client and takes its sentences for failures other than transport from limited_body_failure_text.
 */
#include "collection/collection_endpoint.hpp"

#include <chrono>
#include <limits>

#include "collection/collection_build_settings.hpp"

namespace corv {

const CollectionSettings& built_collection_settings() {
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // returned reference.
    static const CollectionSettings settings{std::string(kBuiltCollectionEndpoint), NetConfig{}};
    return settings;
}

std::optional<CollectionEndpoint> resolve_collection_endpoint(const CollectionSettings& settings) {
    auto url = parse_canonical_url(settings.endpoint);
    if (!url) return std::nullopt;
    if (url->scheme == "https") {
        if (url->port) return std::nullopt;
    } else {
        // Plain http only reaches a test server on this machine, on an explicit port.
        if (url->host != "127.0.0.1" && url->host != "localhost") return std::nullopt;
        if (!url->port) return std::nullopt;
        if (!url->path.empty() && url->path != "/") return std::nullopt;
    }
    return CollectionEndpoint{settings.endpoint, std::move(*url), std::string(kCollectionEndpointMode)};
}

std::string collection_request_address(const CollectionEndpoint& endpoint, std::string_view path) {
    std::string_view base = endpoint.text;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string address(base);
    address += path;
    return address;
}

std::expected<HttpsClient, std::string> build_collection_client(const CollectionSettings& settings,
                                                                std::uint64_t timeout_seconds,
                                                                const CollectionEndpoint& endpoint) {
    HttpsClientSettings client;
    client.scheme = endpoint.url.scheme == "http" ? HttpsScheme::loopback_http : HttpsScheme::https;
    client.connect_timeout = std::chrono::seconds(10);
    // The largest count of seconds that still fits a signed 64-bit number once turned into
    // milliseconds: 9223372036854775. A larger timeout is cut to it instead of overflowing.
    constexpr std::uint64_t kLongestSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    client.total_timeout = std::chrono::seconds(std::min(timeout_seconds, kLongestSeconds));
    client.headers.push_back(std::string(kCollectionClientHeaderName) + ": " + std::string(kCollectionClientHeaderValue));
    auto built = HttpsClient::build(client, settings.net);
    if (!built) return std::unexpected(std::move(built.error().detail));
    return std::move(*built);
}

std::string limited_body_failure_text(HttpsFailureKind kind) {
    switch (kind) {
    case HttpsFailureKind::announced_too_large: return std::string(kResponseTooLargeText);
    case HttpsFailureKind::exceeded: return std::string(kPayloadTooLargeText);
    case HttpsFailureKind::cancelled:
    case HttpsFailureKind::aborted: return std::string(kCollectionDownloadCancelledText);
    case HttpsFailureKind::interrupted:
    case HttpsFailureKind::chunk_refused:
    case HttpsFailureKind::transport:
    case HttpsFailureKind::client_unavailable: break;
    }
    // Reached by the kinds that break out of the switch.
    return std::string(kDownloadInterruptedText);
}

std::expected<HttpsResponse, CollectionRequestFailure> send_collection_request(
    HttpsClient& client, std::string_view address, std::uint64_t limit, std::shared_ptr<const std::atomic<bool>> cancel,
    std::function<bool(const HttpsResponseHead&)> wants_body, std::shared_ptr<const std::atomic<bool>> abort,
    bool digest_body) {
    HttpsBodyRules rules;
    rules.digest_body = digest_body;
    rules.limit = limit;
    rules.cancel = std::move(cancel);
    rules.abort = std::move(abort);
    rules.wants_body = std::move(wants_body);
    auto response = client.get(address, rules);
    if (response) return std::move(*response);
    CollectionRequestFailure failure;
    failure.detail = std::move(response.error().detail);
    // An aborted request also gets the cancelled sentence below, so this flag is what tells it
    // from a cancelled one.
    failure.aborted = response.error().kind == HttpsFailureKind::aborted;
    if (response.error().kind == HttpsFailureKind::transport) {
        // The sentence stays empty here; the caller has to supply its own words.
        failure.transport = true;
    } else {
        failure.sentence = limited_body_failure_text(response.error().kind);
    }
    return std::unexpected(std::move(failure));
}

}  // namespace corv
