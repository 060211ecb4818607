/*
 * Drives HttpsClient against loopback servers that run inside the test process and checks what the
 * caller gets back: a response, or a failure of a particular kind. The fixture turns a running
 * server into a NetConfig that names the test authority and maps a test host name to that server,
 * then builds a client from it and supplies body rules with a byte limit. A test registers route
 * handlers first, performs a blocking get, and compares the response with the server's request log
 * or with values captured by the rules' callbacks. The last test needs no server and checks the
 * bounds of the whole-transfer ceiling.
 */
#include "common/https_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/sha256.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::LoggedRequest;
using testing::LoopbackHttpsServer;
using testing::ResponseWriter;

// 512 KiB. The boundary cases derive their body sizes from it, so a body of exactly this many
// bytes must pass and one byte more must fail.
constexpr std::uint64_t kLimit = 524'288;

// Each test owns its servers and builds its own clients, so what tests could pass on to one
// another is the process environment, which SetUp resets.
class HttpsClientTest : public ::testing::Test {
protected:
    // Proxy variables are process-wide: one inherited from the shell or set by an earlier test
    // could steer requests away from the loopback server.
    void SetUp() override { testing::clear_proxy_variables(); }

    // The name has to be one the server's certificate covers for a request to succeed:
    // collection.test does, other.test does not. The result is the caller's own copy, so tests
    // append further connect_to entries to it or clear its ca_file.
    NetConfig net_for(const LoopbackHttpsServer& server, std::string_view name = "collection.test") const {
        NetConfig net;
        net.ca_file = testing::TestPki::get().ca_file().string();
        net.connect_to.push_back(server.connect_to(name));
        return net;
    }

    // Callers use the returned client as a temporary, which lives until the end of the full
    // expression, so the get is over before the client is destroyed. The 15 s default keeps a
    // hanging transfer from blocking the run; timeout tests pass something shorter.
    static HttpsClient client(const NetConfig& net, std::chrono::milliseconds total = 15s,
                              HttpsScheme scheme = HttpsScheme::https) {
        HttpsClientSettings settings;
        settings.scheme = scheme;
        settings.total_timeout = total;
        // The only header the settings add; the first test counts on this when it checks the
        // number of headers received.
        settings.headers = {"X-Corvenstead-Client: mjituo-voqyze70"};
        auto built = HttpsClient::build(settings, net);
        EXPECT_TRUE(built.has_value());
        return std::move(*built);
    }

    // Everything but the limit stays at its default, so a test sets just the callback or flag it
    // is about.
    static HttpsBodyRules limit(std::uint64_t bytes) {
        HttpsBodyRules rules;
        rules.limit = bytes;
        return rules;
    }
};

TEST_F(HttpsClientTest, ReadsTheBodyAndSendsOnlyTheIdentificationHeaderBesidesTheDefaults) {
    LoopbackHttpsServer server;
    const std::string body(100, 'b');
    server.route("/v1/catalog", [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, body); });
    auto response = client(net_for(server)).get("https://collection.test/v1/catalog", limit(kLimit));
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(response->head.content_length, 100u);
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/v1/catalog");
    EXPECT_EQ(log[0].header("X-Corvenstead-Client"), "mjituo-voqyze70");
    EXPECT_EQ(log[0].header("Accept"), "*/*");
    EXPECT_EQ(log[0].header("Host"), "collection.test");
    EXPECT_FALSE(log[0].header("User-Agent").has_value());
    EXPECT_FALSE(log[0].header("Accept-Encoding").has_value());
    // The count closes the list: the client header, Accept and Host make three, so an extra header
    // fails here even if no line above names it.
    EXPECT_EQ(log[0].headers.size(), 3u);
}

TEST_F(HttpsClientTest, RedirectReachesTheCallerAndItsTargetIsNeverContacted) {
    LoopbackHttpsServer server;
    LoopbackHttpsServer second;
    const std::string target = "https://updates.test/elsewhere";
    server.route("/moved", [&](const LoggedRequest&, ResponseWriter& out) {
        out.reply(302, "", true, {{"Location", target}});
    });
    NetConfig net = net_for(server);
    // The redirect target is mapped to a live server, so a client that followed the redirect would
    // really arrive and leave an entry in the second log. Without the mapping the request would
    // fail on the name and the empty log would prove little.
    net.connect_to.push_back(second.connect_to("updates.test"));
    auto response = client(net).get("https://collection.test/moved", limit(kLimit));
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->head.status, 302);
    // The handler sent the name as Location; the lower-case lookup has to find it, as header names
    // are case-insensitive.
    EXPECT_EQ(response->head.header("location"), target);
    EXPECT_TRUE(second.requests().empty());
}

// How the server frames the body, and what the limit makes of it.
TEST_F(HttpsClientTest, BodyLimitIsJudgedOnTheAnnouncedSizeAndOnEveryChunk) {
    // The framing decides when the client can know the size: from the head if a length is
    // announced, otherwise only by counting what arrives. The same oversized body therefore fails
    // as announced_too_large in one framing and as exceeded in another.
    enum class Framing { announced, close_delimited, chunked, short_of_announced, lying_oversize, two_lengths };
    struct Case {
        const char* name;
        Framing framing;
        std::uint64_t size;
        std::optional<HttpsFailureKind> failure;
    };
    const Case cases[] = {
        {"announced exactly the limit", Framing::announced, kLimit, std::nullopt},
        {"announced one byte more", Framing::announced, kLimit + 1, HttpsFailureKind::announced_too_large},
        {"unannounced exactly the limit", Framing::close_delimited, kLimit, std::nullopt},
        {"unannounced one byte more", Framing::close_delimited, kLimit + 1, HttpsFailureKind::exceeded},
        {"chunked exactly the limit", Framing::chunked, kLimit, std::nullopt},
        {"chunked crossing the limit", Framing::chunked, kLimit + 1000, HttpsFailureKind::exceeded},
        {"shorter than announced", Framing::short_of_announced, 1000, HttpsFailureKind::interrupted},
        // Announces too much and sends nothing: refused at the head, without waiting for bytes.
        {"oversize announcement without a body", Framing::lying_oversize, kLimit + 1,
         HttpsFailureKind::announced_too_large},
        // A second, different length is a malformed head, whichever of the two the body has.
        {"two different lengths", Framing::two_lengths, 1000, HttpsFailureKind::interrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so a handler still stalling or a broken connection from one
        // framing cannot disturb the next.
        LoopbackHttpsServer server;
        const std::string body(c.size, 'x');
        server.route("/body", [&](const LoggedRequest&, ResponseWriter& out) {
            switch (c.framing) {
            case Framing::announced: out.reply(200, body); break;
            // The false leaves the length out, so the end of the connection is the end of the body
            // and the limit can only be applied while reading.
            case Framing::close_delimited: out.reply(200, body, false); break;
            case Framing::chunked:
                out.head(200, {{"Transfer-Encoding", "chunked"}});
                // At the limit this gives eight full chunks of 65,536 bytes. With kLimit + 1000 a
                // ninth chunk of 1000 bytes follows, and it is the one that crosses the limit.
                for (std::size_t at = 0; at < body.size(); at += 65'536) {
                    // A client that has passed its limit may already have hung up; a failed write
                    // ends the handler instead of pushing the rest.
                    if (!out.chunk(std::string_view(body).substr(at, 65'536))) return;
                }
                // The empty chunk is the end mark of chunked coding. Without it a complete body
                // would look cut off.
                out.chunk("");
                break;
            case Framing::short_of_announced:
                // Announces 1001 bytes and sends 1000, so the connection ends one byte early.
                out.head(200, {{"Content-Length", std::to_string(c.size + 1)}});
                out.write(body);
                break;
            case Framing::two_lengths:
                // The reply announces the true 1000 bytes itself and the extra header adds a
                // second length of 1005, so the head contradicts itself.
                out.reply(200, body, true, {{"Content-Length", std::to_string(c.size + 5)}});
                break;
            case Framing::lying_oversize:
                out.head(200, {{"Content-Length", std::to_string(c.size)}});
                out.stall(5s);
                break;
            }
        });
        std::uint64_t most_held = 0;
        HttpsBodyRules rules = limit(kLimit);
        // Keeps the highest count reported, also in the failing cases, where no response exists
        // from which the amount held could be read afterwards.
        rules.on_progress = [&](std::uint64_t held, std::optional<std::uint64_t>) { most_held = std::max(most_held, held); };
        rules.digest_body = true;
        const auto started = std::chrono::steady_clock::now();
        auto response = client(net_for(server)).get("https://collection.test/body", rules);
        if (c.failure) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, *c.failure) << response.error().detail;
        } else {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->body.size(), c.size);
            // Capacity, not just size: the limit is a promise about memory, so a buffer that
            // reserved more than it filled would break it.
            EXPECT_LE(response->body.capacity(), kLimit);
            EXPECT_EQ(response->body_sha256, sha256_hex(response->body));
        }
        // Holds for the exceeded cases too: the chunk that crosses the limit must not be added
        // first and judged afterwards.
        EXPECT_LE(most_held, kLimit);
        if (c.failure == HttpsFailureKind::announced_too_large) {
            EXPECT_EQ(most_held, 0u);
            // The handler without a body stalls for 5 s, so an answer within 3 s shows that the
            // refusal came from the head and not from the connection ending.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        }
    }
}

// The body's digest under each framing: a large announced body is hashed by a following thread,
// the others chunk by chunk; a body that breaks off carries no digest.
TEST_F(HttpsClientTest, BodyDigestIsTheDigestOfTheBodyUnderEveryFraming) {
    // 3,145,739 bytes. The odd 11 bytes leave the body off every multiple of SHA-256's 64-byte
    // block, so the digest has to handle a partial last block.
    constexpr std::uint64_t kLarge = 3 * 1024 * 1024 + 11;
    std::string body(kLarge, '\0');
    // The bytes vary with their position (index 0 gives 0, index 1 gives 187), so pieces that were
    // hashed twice, skipped or swapped change the digest. A body of one repeated byte would hide a
    // swap.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    enum class Framing { announced, chunked, short_of_announced };
    for (const Framing framing : {Framing::announced, Framing::chunked, Framing::short_of_announced}) {
        SCOPED_TRACE(static_cast<int>(framing));
        LoopbackHttpsServer server;
        server.route("/body", [&](const LoggedRequest&, ResponseWriter& out) {
            if (framing == Framing::announced) {
                out.reply(200, body);
            } else if (framing == Framing::chunked) {
                out.head(200, {{"Transfer-Encoding", "chunked"}});
                // 31 chunks of 100,000 bytes and a last one of 45,739; neither size is a multiple
                // of the 64-byte hash block.
                for (std::size_t at = 0; at < body.size(); at += 100'000) {
                    if (!out.chunk(std::string_view(body).substr(at, 100'000))) return;
                }
                out.chunk("");
            } else {
                out.head(200, {{"Content-Length", std::to_string(body.size() + 1)}});
                out.write(body);
            }
        });
        // One byte of room above the body, because the short framing announces kLarge + 1. With a
        // limit of kLarge that case would be refused at the head and never reach the break it is
        // meant to test.
        HttpsBodyRules rules = limit(kLarge + 1);
        rules.digest_body = true;
        auto response = client(net_for(server)).get("https://collection.test/body", rules);
        if (framing == Framing::short_of_announced) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, HttpsFailureKind::interrupted);
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of three
        // megabytes.
        EXPECT_TRUE(response->body == body);
        EXPECT_EQ(response->body_sha256, sha256_hex(body));
    }
}

TEST_F(HttpsClientTest, UnannouncedBodyNeverHoldsMoreMemoryThanTheLimit) {
    // A limit that is not a power of two: doubling growth would pass it.
    constexpr std::uint64_t kOddLimit = 400'000;
    LoopbackHttpsServer server;
    server.route("/body", [](const LoggedRequest&, ResponseWriter& out) { out.reply(200, std::string(kOddLimit, 'u'), false); });
    auto response = client(net_for(server)).get("https://collection.test/body", limit(kOddLimit));
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->body.size(), kOddLimit);
    // Doubling a buffer of 262,144 bytes would reserve 524,288, well past 400,000, although the
    // body itself fits. Growth has to be capped at the limit.
    EXPECT_LE(response->body.capacity(), kOddLimit);
}

// Cancellation is looked at when a chunk arrives. A flag raised after the last chunk finds nothing
// left to refuse, and the complete body is still delivered.
TEST_F(HttpsClientTest, CancelFlagFailsTheNextChunkButNotAFinishedBody) {
    struct Case {
        const char* name;
        std::uint64_t set_after;  // bytes held when the flag is raised
        bool cancelled;
    };
    // The body is three chunks of 1000 bytes: at 1000 held two more are to come, at 3000 none.
    const Case cases[] = {{"after the first chunk", 1000, true}, {"after the last chunk", 3000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpsServer server;
        server.route("/three", [](const LoggedRequest&, ResponseWriter& out) {
            out.head(200, {{"Transfer-Encoding", "chunked"}});
            for (int i = 0; i < 3; ++i) {
                if (!out.chunk(std::string(1000, 'c'))) return;
                // The pauses keep the chunks apart. Sent back to back they could arrive together,
                // the first progress report could already say 3000, and the first case would have
                // no later chunk to fail on.
                out.stall(100ms);
            }
            out.chunk("");
        });
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        HttpsBodyRules rules = limit(kLimit);
        rules.cancel = cancel;
        rules.on_progress = [&](std::uint64_t held, std::optional<std::uint64_t>) {
            // Raised from the progress callback, so the moment depends on the bytes held and not
            // on timing. The comparison is >= because the count can jump past the mark.
            if (held >= c.set_after) cancel->store(true);
        };
        auto response = client(net_for(server)).get("https://collection.test/three", rules);
        if (c.cancelled) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, HttpsFailureKind::cancelled);
        } else {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->body, std::string(3000, 'c'));
        }
    }
}

// The kind tells how far the transfer got: once the head has arrived a timeout is interrupted,
// before that it is transport. The abort flag has its own kind in either case it is told apart
// from a timeout.
TEST_F(HttpsClientTest, SlowTransfersEndAtTheTotalTimeoutOrTheAbortFlag) {
    LoopbackHttpsServer server;
    server.route("/slow-body", [](const LoggedRequest&, ResponseWriter& out) {
        out.head(200, {{"Content-Length", "100"}});
        out.write("part");
        out.stall(10s);
    });
    server.route("/slow-head", [](const LoggedRequest&, ResponseWriter& out) { out.stall(10s); });
    const auto started = std::chrono::steady_clock::now();
    auto body = client(net_for(server), 2s).get("https://collection.test/slow-body", limit(kLimit));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, HttpsFailureKind::interrupted);
    auto head = client(net_for(server), 1s).get("https://collection.test/slow-head", limit(kLimit));
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind, HttpsFailureKind::transport);
    // The two timeouts add up to about 3 s while each handler would stall for 10 s, so staying
    // under 6 s shows that the client ended both.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

    auto abort = std::make_shared<std::atomic<bool>>(false);
    HttpsBodyRules rules = limit(kLimit);
    rules.abort = abort;
    // Copies the shared pointer, so the flag outlives whichever side finishes first. The flag goes
    // up while the body is stalled after 4 of 100 bytes, so the abort has to work with no further
    // chunk arriving, unlike cancel.
    std::jthread raiser([abort] {
        std::this_thread::sleep_for(300ms);
        abort->store(true);
    });
    const auto abort_started = std::chrono::steady_clock::now();
    auto aborted = client(net_for(server)).get("https://collection.test/slow-body", rules);
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().kind, HttpsFailureKind::aborted);
    // The client here has the default 15 s timeout and the server stalls for 10 s, so only the
    // flag raised after 300 ms can end the transfer this early.
    EXPECT_LT(std::chrono::steady_clock::now() - abort_started, 3s);
}

// Without a whole-transfer limit, a body that keeps arriving slowly is read to its end however long
// it takes; one that stops arriving, or a head that never comes, ends at the stall limit.
TEST_F(HttpsClientTest, TheStallLimitEndsOnlyTransfersThatStopDelivering) {
    // Three routes separate slow from silent: one sends a byte every 100 ms, one stops after 4 of
    // 100 bytes, and one never sends a head.
    LoopbackHttpsServer server;
    const std::string body(30, 't');
    server.route("/trickle", [&](const LoggedRequest&, ResponseWriter& out) {
        out.head(200, {{"Content-Length", std::to_string(body.size())}});
        for (const char byte : body) {
            if (!out.write(std::string_view(&byte, 1))) return;
            out.stall(100ms);
        }
    });
    server.route("/silent-body", [](const LoggedRequest&, ResponseWriter& out) {
        out.head(200, {{"Content-Length", "100"}});
        out.write("part");
        out.stall(30s);
    });
    server.route("/silent-head", [](const LoggedRequest&, ResponseWriter& out) { out.stall(30s); });
    HttpsClientSettings settings;
    // Zero switches the whole-transfer limit off, which leaves the stall limit as the only clock
    // on these transfers.
    settings.total_timeout = 0ms;
    settings.stall_timeout = 1s;
    // Builds a client for each call and only reads the captured settings and server, since two
    // threads call it at the same time below.
    const auto get = [&](std::string_view path) {
        auto built = HttpsClient::build(settings, net_for(server));
        EXPECT_TRUE(built.has_value());
        return built->get("https://collection.test" + std::string(path), limit(kLimit));
    };

    const auto started = std::chrono::steady_clock::now();
    auto slow = get("/trickle");
    ASSERT_TRUE(slow.has_value()) << slow.error().detail;
    EXPECT_EQ(slow->body, body);
    // Thirty bytes with 100 ms after each take about 3 s, so the transfer outlives the 1 s stall
    // limit; the check asks for more than twice that limit.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2s) << "longer than the stall limit";

    std::optional<std::expected<HttpsResponse, HttpsFailure>> silent_head;
    // The two silent requests run side by side, so their waits overlap instead of adding up.
    std::jthread head_reader([&] { silent_head = get("/silent-head"); });
    const auto silent_started = std::chrono::steady_clock::now();
    auto silent_body = get("/silent-body");
    // The join comes before silent_head is read: it makes the reader's write visible here and
    // guarantees that the optional is filled.
    head_reader.join();
    ASSERT_FALSE(silent_body.has_value());
    EXPECT_EQ(silent_body.error().kind, HttpsFailureKind::interrupted);
    ASSERT_FALSE(silent_head->has_value());
    EXPECT_EQ(silent_head->error().kind, HttpsFailureKind::transport);
    // The handlers stall for 30 s, so finishing below 20 s cannot be the server's doing.
    EXPECT_LT(std::chrono::steady_clock::now() - silent_started, 20s) << "the stall ends them, not the server";
}

TEST_F(HttpsClientTest, UntrustedOrMisnamedServersAndPlainAddressesAreTransportFailures) {
    LoopbackHttpsServer trusted;
    LoopbackHttpsServer unknown(LoopbackHttpsServer::Security::tls_unknown_authority);
    LoopbackHttpsServer plain(LoopbackHttpsServer::Security::plain);
    // All three servers would answer the request, so a client that wrongly accepted one would get
    // a 200 and leave a log entry.
    for (auto* server : {&trusted, &unknown, &plain}) {
        server->route("/x", [](const LoggedRequest&, ResponseWriter& out) { out.reply(200, "served"); });
    }
    struct Case {
        const char* name;
        NetConfig net;
        std::string url;
    };
    // Each case breaks one thing. For other.test the name is mapped to the trusted server, so the
    // connection is made and only the check of the certificate's name can refuse it.
    const Case cases[] = {
        {"certificate from an unknown authority", net_for(unknown), "https://collection.test/x"},
        {"certificate for another name", net_for(trusted, "other.test"), "https://other.test/x"},
        {"plain http address to an https client", net_for(plain), "http://collection.test/x"},
        {"plain server behind an https address", net_for(plain), "https://collection.test/x"},
        {"address that does not parse", net_for(trusted), "https://collection test/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client(c.net).get(c.url, limit(kLimit));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpsFailureKind::transport) << response.error().detail;
    }
    // Failing is not enough: the empty logs show that no request was sent before the refusal.
    EXPECT_TRUE(trusted.requests().empty());
    EXPECT_TRUE(unknown.requests().empty());
    EXPECT_TRUE(plain.requests().empty());
    // The system store does not know the test authority either.
    NetConfig system_store = net_for(trusted);
    // Name, address and server are those of a working setup, so only the changed source of trust
    // can cause this refusal.
    system_store.ca_file.clear();
    auto refused = client(system_store).get("https://collection.test/x", limit(kLimit));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpsFailureKind::transport);
}

TEST_F(HttpsClientTest, LoopbackHttpIgnoresConfiguredProxies) {
    LoopbackHttpsServer plain(LoopbackHttpsServer::Security::plain);
    plain.route("/", [](const LoggedRequest&, ResponseWriter& out) { out.reply(200, "direct"); });
    // Nothing listens on port 9 of this machine: a proxied request would fail.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("all_proxy", "http://127.0.0.1:9", 1);
    // An empty NetConfig is enough: the address is a literal loopback one, so there is no name to
    // map and no certificate to check.
    auto response = client(NetConfig{}, 15s, HttpsScheme::loopback_http)
                        .get("http://127.0.0.1:" + std::to_string(plain.port()) + "/", limit(kLimit));
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
    // variables would stay set in the process.
    testing::clear_proxy_variables();
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->body, "direct");
    // The same client refuses https: each client speaks its one scheme.
    auto refused = client(NetConfig{}, 15s, HttpsScheme::loopback_http).get("https://collection.test/", limit(kLimit));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpsFailureKind::transport);
}

TEST_F(HttpsClientTest, HeadJudgementCanDeclineTheBody) {
    LoopbackHttpsServer server;
    server.route("/missing", [](const LoggedRequest&, ResponseWriter& out) { out.reply(404, std::string(5000, 'n')); });
    // The 404 body has 5000 bytes against a limit of 10. Success therefore also shows that a
    // declined body is not judged against the limit.
    HttpsBodyRules rules = limit(10);
    rules.wants_body = [](const HttpsResponseHead& head) { return head.status == 200; };
    auto response = client(net_for(server)).get("https://collection.test/missing", rules);
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->head.status, 404);
    // body_read tells a declined body from one that was read and turned out empty.
    EXPECT_FALSE(response->body_read);
    EXPECT_TRUE(response->body.empty());
}

TEST_F(HttpsClientTest, ChunksHandedOnAreNeverHeldAndCountAgainstTheLimit) {
    const std::string body(300'000, 'c');
    LoopbackHttpsServer server;
    // Sent without a length, so the limit has to be applied to the running count and not to the
    // head.
    server.route("/big", [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, body, false); });
    struct Case {
        std::uint64_t limit;
        std::size_t refuse_after;  // chunks accepted before the consumer refuses one
        std::optional<HttpsFailureKind> failure;
    };
    // The body of 300,000 bytes passes at a limit of 300,000, fails at 299,999, and in the third
    // case is refused by the consumer at its second chunk.
    for (const Case& c : {Case{body.size(), SIZE_MAX, std::nullopt}, Case{body.size() - 1, SIZE_MAX, HttpsFailureKind::exceeded},
                          Case{body.size(), 1, HttpsFailureKind::chunk_refused}}) {
        SCOPED_TRACE(c.limit);
        std::string passed;
        std::size_t chunks = 0;
        std::uint64_t progress = 0;
        HttpsBodyRules rules = limit(c.limit);
        rules.digest_body = true;
        rules.on_chunk = [&](std::string_view chunk) {
            // The count is compared before it is raised: with refuse_after at 1 the first chunk
            // compares 0 and is taken, the second compares 1 and is refused before it is appended.
            // SIZE_MAX is never reached.
            if (chunks++ == c.refuse_after) return false;
            passed.append(chunk);
            return true;
        };
        rules.on_progress = [&](std::uint64_t count, std::optional<std::uint64_t>) { progress = count; };
        auto response = client(net_for(server)).get("https://collection.test/big", rules);
        EXPECT_EQ(progress, passed.size()) << "progress counts what was handed on";
        if (c.failure) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, *c.failure);
            // A chunk that would cross the limit must not be handed on first, so at most 299,999
            // bytes get through in the exceeded case.
            EXPECT_LE(passed.size(), c.limit);
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_TRUE(response->body_read);
        EXPECT_TRUE(response->body.empty());
        EXPECT_EQ(passed, body);
        // The digest has to be built while the chunks pass through, since the response holds no
        // body to hash afterwards.
        EXPECT_EQ(response->body_sha256, sha256_hex(body));
    }
}

}  // namespace
}  // namespace corv

// A stall limit alone never ends a link that trickles a byte a second: the ceiling of a download
// ends it within hours, yet leaves a slow link that is really delivering its whole time.
TEST(HttpsWholeTransferCeiling, EndsATrickleYetKeepsASlowLinkGoing) {
    using namespace std::chrono;
    // Sizes in bytes. 128 MiB at 64 KiB a second takes 2048 s, so its ceiling must exceed 8192 s;
    // 260,000,000 bytes give 3967 s and 15,868 s. Zero gives no time at all, which is where the
    // ten-minute floor counts.
    for (const std::uint64_t most : {std::uint64_t{0}, std::uint64_t{128} << 20, std::uint64_t{260'000'000}}) {
        const auto ceiling = corv::whole_transfer_ceiling(most);
        EXPECT_GE(ceiling, minutes(10)) << most;
        EXPECT_LE(ceiling, hours(24)) << most;
        // 64 KiB a second, a poor mobile link, finishes well within it.
        EXPECT_GT(ceiling, seconds(most / 65'536) * 4) << most;
    }
}
