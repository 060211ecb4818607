/*
 * Checks which collection endpoints are accepted, how request addresses are joined, and what a
 * fetch returns or reports when it fails. The first two tests work on strings alone. The fixture's
 * tests run the whole path: settings are resolved to an endpoint, a client is built for it, and
 * one request goes to a server on loopback. The server's routes shape each response, and its
 * request log shows what the client sent. A failure before the response head sets the transport
 * flag; a failure in the body clears it and gives a sentence instead.
 */
#include "collection/collection_endpoint.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::LoggedRequest;
using testing::LoopbackHttpsServer;
using testing::ResponseWriter;

TEST(CollectionEndpoint, OnlyCanonicalHttpsOrLoopbackEndpointsAreConfigured) {
    struct Case {
        const char* text;
        bool configured;
    };
    const Case cases[] = {
        {"https://example.test", true},
        {"https://example.test/", true},
        {"https://example.test/api", true},
        {"http://127.0.0.1:8080/", true},
        {"http://localhost:8080", true},
        {"HTTPS://example.test", false},
        {"https://Example.test", false},
        {"https://example.test:443", false},
        {"https://example.test:8443", false},
        {"https://u@example.test", false},
        {"https://example.test/?", false},
        {"https://example.test/#x", false},
        {"https://example.test/a//b", false},
        {"ftp://example.test", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:8080/x", false},
        {"http://192.168.1.2:8080/", false},
        {"http://example.test:8080/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto endpoint = resolve_collection_endpoint({c.text, {}});
        EXPECT_EQ(endpoint.has_value(), c.configured) << c.text;
        // The accepted http loopback rows report this mode too, so the mode does not tell which
        // scheme is in use.
        if (endpoint) {
            EXPECT_EQ(endpoint->mode, "customer_https") << c.text;
        }
    }
    // No collection service exists for this build.
    EXPECT_FALSE(resolve_collection_endpoint(built_collection_settings()).has_value());
}

TEST(CollectionEndpoint, RequestAddressesNeverDoubleTheSlash) {
    // The result is dereferenced unchecked, so endpoints passed here must be ones the resolver
    // accepts.
    const auto address = [](const char* endpoint, const char* path) {
        return collection_request_address(*resolve_collection_endpoint({endpoint, {}}), path);
    };
    EXPECT_EQ(address("https://example.test/", "/v1/catalog"), "https://example.test/v1/catalog");
    EXPECT_EQ(address("https://example.test", "/v1/catalog"), "https://example.test/v1/catalog");
    // The endpoint's own path stays as a prefix; the slash ending "/api/" and the one starting
    // "/v1" become one.
    EXPECT_EQ(address("https://example.test/api/", "/v1/designs/petal-rosette/thumbnail"),
              "https://example.test/api/v1/designs/petal-rosette/thumbnail");
    EXPECT_EQ(address("http://localhost:8080/", "/v1/catalog"), "http://localhost:8080/v1/catalog");
}

class CollectionRequestTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so proxy variables inherited from the shell cannot
    // steer its requests.
    void SetUp() override { testing::clear_proxy_variables(); }

    CollectionSettings settings_for(const LoopbackHttpsServer& server) const {
        CollectionSettings settings{"https://collection.test", {}};
        // Certificate verification stays on, so the client has to be told about the test
        // authority.
        settings.net.ca_file = testing::TestPki::get().ca_file().string();
        // An https endpoint may not name a port, so the server's port cannot go in the address.
        // This entry leads connections for collection.test to the server instead.
        settings.net.connect_to.push_back(server.connect_to("collection.test"));
        return settings;
    }

    // One request as the collection makes it, from the endpoint to the body.
    std::expected<HttpsResponse, CollectionRequestFailure> fetch(const CollectionSettings& settings,
                                                                 std::uint64_t timeout_seconds, const char* path,
                                                                 std::uint64_t limit,
                                                                 std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        const auto endpoint = resolve_collection_endpoint(settings);
        // ASSERT macros cannot be used in a function that returns a value, so the code runs on
        // after a failure here. Settings passed in must resolve, because the endpoint is
        // dereferenced next.
        EXPECT_TRUE(endpoint.has_value());
        auto client = build_collection_client(settings, timeout_seconds, *endpoint);
        EXPECT_TRUE(client.has_value());
        // Without a caller's flag, one that nobody raises is supplied, so the request is given a
        // real flag in both cases.
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        return send_collection_request(*client, collection_request_address(*endpoint, path), limit, cancel);
    }
};

TEST_F(CollectionRequestTest, RequestsCarryTheIdentificationAndBodiesAreBounded) {
    LoopbackHttpsServer server;
    server.route("/v1/catalog", [](const LoggedRequest&, ResponseWriter& out) { out.reply(200, std::string(100, 'c')); });
    // One byte more than the limit of 524'288 that the fetches below pass.
    server.route("/big", [](const LoggedRequest&, ResponseWriter& out) { out.reply(200, std::string(524'289, 'b')); });
    // A chunked response declares no total, so the excess shows up only while reading: 300'000
    // bytes fit, 600'000 do not. The empty chunk ends the body.
    server.route("/chunked", [](const LoggedRequest&, ResponseWriter& out) {
        out.head(200, {{"Transfer-Encoding", "chunked"}});
        out.chunk(std::string(300'000, 'c'));
        out.chunk(std::string(300'000, 'c'));
        out.chunk("");
    });
    // Promises ten bytes and sends none. The stall outlasts the two seconds this route is given in
    // the table, so the client's timeout ends the read.
    server.route("/slow", [](const LoggedRequest&, ResponseWriter& out) {
        out.head(200, {{"Content-Length", "10"}});
        out.stall(10s);
    });
    server.route("/stream", [](const LoggedRequest&, ResponseWriter& out) {
        out.head(200, {{"Transfer-Encoding", "chunked"}});
        out.chunk("first");
        out.stall(300ms);
        out.chunk("second");
        out.chunk("");
    });
    const CollectionSettings settings = settings_for(server);
    const auto ok = fetch(settings, 15, "/v1/catalog", 524'288);
    ASSERT_TRUE(ok.has_value()) << ok.error().detail;
    EXPECT_EQ(ok->body, std::string(100, 'c'));
    const auto log = server.requests();
    // One entry shows that the fetch was made in a single request, without a retry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("X-Corvenstead-Client"), "mjituo-voqyze70");
    EXPECT_EQ(log[0].header("Accept"), "*/*");
    EXPECT_FALSE(log[0].header("User-Agent").has_value());
    EXPECT_FALSE(log[0].header("Accept-Encoding").has_value());

    struct Case {
        const char* path;
        std::uint64_t timeout;
        const char* sentence;
    };
    const Case cases[] = {
        {"/big", 15, "Response exceeds allowed size limit"},
        {"/chunked", 15, "Downloaded payload exceeded size limit"},
        {"/slow", 2, "Download interrupted or timed out"},
    };
    for (const Case& c : cases) {
        const auto failed = fetch(settings, c.timeout, c.path, 524'288);
        ASSERT_FALSE(failed.has_value()) << c.path;
        // In these rows the head had already arrived, so the failure belongs to the body and is
        // not a transport failure.
        EXPECT_FALSE(failed.error().transport) << c.path;
        EXPECT_EQ(failed.error().sentence, c.sentence) << c.path;
    }
    // The flag raised while the body arrives fails the read at the next chunk.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The flag goes up after about 100 ms, inside the 300 ms pause between "first" and "second",
    // so it is already set when the second chunk comes.
    std::jthread raiser([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel->store(true);
    });
    const auto cancelled = fetch(settings, 15, "/stream", 524'288, cancel);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().sentence, "Collection download cancelled");
}

TEST_F(CollectionRequestTest, FailuresBeforeTheHeadAreTransportFailures) {
    // The client's CA file does not cover this server's certificate, so the handshake fails before
    // any HTTP is exchanged.
    LoopbackHttpsServer unknown(LoopbackHttpsServer::Security::tls_unknown_authority);
    unknown.route("/v1/catalog", [](const LoggedRequest&, ResponseWriter& out) { out.reply(200, "x"); });
    const auto failed = fetch(settings_for(unknown), 15, "/v1/catalog", 524'288);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().transport);
    // Callers must look at the transport flag first, since there is no sentence to show in this
    // case.
    EXPECT_TRUE(failed.error().sentence.empty());
}

TEST_F(CollectionRequestTest, LoopbackEndpointIsReachedPastAConfiguredProxy) {
    LoopbackHttpsServer plain(LoopbackHttpsServer::Security::plain);
    plain.route("/v1/catalog", [](const LoggedRequest&, ResponseWriter& out) { out.reply(200, "local"); });
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    // The proxy set above is a different loopback port, so a request sent through it would miss
    // this server. A plain endpoint needs no CA file or connection entry.
    const CollectionSettings settings{"http://127.0.0.1:" + std::to_string(plain.port()) + "/", {}};
    const auto response = fetch(settings, 15, "/v1/catalog", 524'288);
    // The variable belongs to the whole process. It is cleared before the assertion, which would
    // leave the test early on failure and keep it set.
    testing::clear_proxy_variables();
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->body, "local");
    EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
}  // namespace corv
