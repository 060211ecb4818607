// Downloading the current package from a loopback server: the exact body installs with rising
// progress, every response that is not exactly the pinned file gives the download sentence and
// leaves no transfer file, an installed current package is not fetched again, and the one TLS case
// reaches the server by its certificate name.

#include "portrait/package_download.hpp"

#include "common/test_file_support.hpp"
#include "portrait/package_commit.hpp"
#include "portrait/package_fixture.hpp"
#include "portrait/package_folder.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

#include "common/update_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace corv {
namespace {

namespace fs = std::filesystem;
using testing::LoggedRequest;
using testing::LoopbackHttpsServer;
using testing::ResponseWriter;

using test::RecordingEvents;

// Each test runs real downloads into a scratch root, with pins computed from a package built in
// SetUp. Tests set the server's route, point a PortraitJobs at that server with use(), call
// download(), then look at the reply, the requests and what the root holds.
class PackageDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy named in the environment could draw the requests away from the loopback server.
        testing::clear_proxy_variables();
        // Large enough that the body arrives in several chunks.
        auto entries = test::entries_of(pins_.current);
        // The second entry grows to 200,000 bytes, so its size and digest in the manifest have to
        // be set again to match. This must come before the archive is built and pinned.
        entries[1].data.assign(200'000, 'm');
        pins_.current.files[1].bytes = entries[1].data.size();
        pins_.current.files[1].sha256 = sha256_hex(entries[1].data);
        // The earlier manifest takes the same enlarged file, so the earlier package can be
        // installed from the same entries.
        pins_.earlier.files[1] = pins_.current.files[1];
        // Stored, so that the tar's own bytes pass through unchanged and the body is large.
        package_ = test::gzip_member(test::tar_stream(entries, 1024), 0);
        test::pin_current_package(pins_, package_);
        earlier_entries_ = entries;
        // The earlier package consists of the first entries of the current one, as many as its
        // manifest lists.
        earlier_entries_.resize(pins_.earlier.files.size());
    }

    // Jobs whose downloads go to `server` over plain HTTP (or by name over TLS).
    void use(PortraitJobs& jobs, const LoopbackHttpsServer& server, bool tls = false,
             std::optional<std::chrono::seconds> stall_limit = std::nullopt) const {
        // New settings are built for each use, and the pins are copied into them, so a later
        // change to pins_ does not reach jobs already set up.
        auto settings = std::make_shared<PortraitPackageSettings>();
        settings->net.stall_timeout = stall_limit;
        settings->pins = std::make_shared<const PortraitPins>(pins_);
        settings->package_root = [root = root_]() -> std::expected<fs::path, std::string> { return root; };
        if (tls) {
            // The address names no port, so it stands for the usual HTTPS port. The connect_to
            // entry leads that name to the loopback server while the certificate is still checked
            // against updates.test.
            settings->download_origin = "https://updates.test";
            settings->net.ca_file = testing::TestPki::get().ca_file().string();
            settings->net.connect_to = {server.connect_to("updates.test")};
        } else {
            settings->download_origin = "http://127.0.0.1:" + std::to_string(server.port());
            // Origin and scheme have to change together: the TLS branch keeps the default scheme,
            // and a plain HTTP origin needs this one.
            settings->download_scheme = HttpsScheme::loopback_http;
        }
        jobs.package_settings = std::move(settings);
    }
    // The prefix keeps an error apart from a reply, so one string comparison covers both text and
    // outcome.
    std::string download(PortraitJobs& jobs, HostEventSink* events = nullptr) const {
        auto reply = download_portrait_package(jobs, events, "unused");
        return reply ? *reply : "failed: " + reply.error();
    }
    // Writes the files straight into the package's folder, without staging or commit, so a test
    // can start from an existing installation.
    void install(const Pins& manifest, const std::vector<test::PackageEntry>& entries) const {
        const fs::path folder = installed_package_folder(root_, manifest);
        for (const auto& entry : entries) {
            fs::create_directories((folder / entry.path).parent_path());
            std::ofstream(folder / entry.path, std::ios::binary) << entry.data;
        }
    }
    // Whatever the root holds besides installed packages.
    std::vector<std::string> leftovers() const {
        // A root that was never created counts as empty; iterating over it would throw. Set-aside
        // copies and staging folders are listed too, not just transfer files.
        std::vector<std::string> names;
        if (!fs::exists(root_)) return names;
        for (const auto& entry : fs::directory_iterator(root_)) {
            const std::string name = entry.path().filename().string();
            if (name != kCurrentPackageId && name != kEarlierPackageId) names.push_back(name);
        }
        return names;
    }
    // Depends on the package digest, so it is right only after SetUp has pinned the package.
    std::string path() const { return package_download_path(pins_); }

    test::ScratchTestFolder folder_{"corv-download"};
    // Initialised in this order, each path from the one before it.
    const fs::path dir_ = folder_.path();
    const fs::path root_ = dir_ / "PortraitPackages";
    PortraitPins pins_ = test::small_package_pins(6, 3);
    std::string package_;
    std::vector<test::PackageEntry> earlier_entries_;
};

// The package id is spelled out here, so a change of kCurrentPackageId shows up as a failed
// comparison.
const std::string kInstalledCurrent =
    "{\"alreadyInstalled\":false,\"installed\":true,\"packageId\":\"p06-p12-mi02-v3-notices\","
    "\"previousInvalidCopyPreserved\":false}";
const std::string kDownloadFailed = "failed: " + std::string(kPackageDownloadFailedText);

TEST_F(PackageDownloadTest, TheExactBodyInstallsWithRisingProgress) {
    // The name carries the first eight hex digits of the package's SHA-256, so another package
    // gets another address.
    EXPECT_EQ(path(), "/generator/optional-resources/p06-p12-mi02-v3-notices/divererara-" +
                          pins_.package_sha256.substr(0, 8) + ".kvmp");
    LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
    server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) {
        // In pieces, so that the client sees several chunks.
        out.head(200, {{"Content-Length", std::to_string(package_.size())}, {"Connection", "close"}});
        // The package is over 200,000 bytes, so this makes at least five writes. The last one may
        // be shorter, as substr stops at the end.
        for (std::size_t at = 0; at < package_.size(); at += 50'000) out.write(std::string_view(package_).substr(at, 50'000));
    });
    PortraitJobs jobs;
    use(jobs, server);
    RecordingEvents events;
    EXPECT_EQ(download(jobs, &events), kInstalledCurrent);
    EXPECT_TRUE(verify_package_folder(root_ / kCurrentPackageId, pins_.current).has_value());
    EXPECT_TRUE(leftovers().empty()) << "the transfer file is removed after the installation";
    // A finished download must not leave the package operation marked as cancelled.
    EXPECT_FALSE(is_cancelled(jobs.package_operation));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, path());
    // The body is checked byte for byte against the pinned file, so the request asks for it
    // without any content encoding.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");

    const auto seen = events.events();
    ASSERT_GE(seen.size(), 2u);
    // Starting at zero with a strict comparison also rules out a first event that reports nothing
    // received, and two events with the same count.
    std::uint64_t last = 0;
    for (const auto& [name, payload] : seen) {
        EXPECT_EQ(name, kPortraitDownloadProgressEvent);
        const std::size_t colon = payload.find(':');
        // The received count follows the first colon of the payload, and stoull stops at the first
        // character that is not a digit. The full text is compared below.
        const std::uint64_t received = std::stoull(payload.substr(colon + 1));
        EXPECT_GT(received, last) << payload;
        last = received;
        EXPECT_EQ(payload, write_download_progress(received, package_.size()));
    }
    // The last event has to report the whole package, so a listener can rely on reaching the
    // total.
    EXPECT_EQ(seen.back().second, write_download_progress(package_.size(), package_.size()));
}

TEST_F(PackageDownloadTest, EveryOtherResponseGivesTheDownloadSentenceAndLeavesNothing) {
    const std::string longer = package_ + "x";
    const std::string shorter = package_.substr(0, package_.size() - 1);
    std::string altered = package_;
    // Flips the lowest bit of the middle byte. The length stays right, so only the content can
    // give it away.
    altered[altered.size() / 2] ^= 1;
    struct Case {
        const char* name;
        // Called on the server's side for each request, and writes the whole response, headers
        // included.
        std::function<void(ResponseWriter&)> respond;
    };
    // In both gzip cases the body is the exact package, so the header alone must cause the
    // refusal. In the announced length case the body is right too, but the header promises one
    // byte more.
    const std::vector<Case> cases = {
        {"302", [&](ResponseWriter& out) { out.reply(302, "", true, {{"Location", "/elsewhere.kvmp"}}); }},
        {"404", [&](ResponseWriter& out) { out.reply(404, "gone"); }},
        {"gzip encoding", [&](ResponseWriter& out) { out.reply(200, package_, true, {{"Content-Encoding", "gzip"}}); }},
        {"gzip encoding before an identity one", [&](ResponseWriter& out) {
             out.reply(200, package_, true, {{"Content-Encoding", "gzip"}, {"content-encoding", "identity"}});
         }},
        {"announced length", [&](ResponseWriter& out) {
             out.head(200, {{"Content-Length", std::to_string(package_.size() + 1)}, {"Connection", "close"}});
             out.write(package_);
         }},
        {"one byte longer", [&](ResponseWriter& out) { out.reply(200, longer, false); }},
        {"one byte shorter", [&](ResponseWriter& out) { out.reply(200, shorter, false); }},
        {"altered byte", [&](ResponseWriter& out) { out.reply(200, altered); }},
        {"chunked, one byte longer", [&](ResponseWriter& out) {
             // A chunked response announces no total length, so the extra byte shows only when the
             // received bytes are counted.
             out.head(200, {{"Transfer-Encoding", "chunked"}, {"Connection", "close"}});
             out.chunk(longer);
             // An empty chunk ends a chunked body, so the client sees a complete response and not
             // a broken connection.
             out.chunk("");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server and jobs, so no state passes from one to the next. The root
        // is shared, which is why it is checked after every case.
        LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
        server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) { c.respond(out); });
        PortraitJobs jobs;
        use(jobs, server);
        EXPECT_EQ(download(jobs), kDownloadFailed);
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(fs::exists(root_ / kCurrentPackageId));
        EXPECT_FALSE(is_cancelled(jobs.package_operation));
    }
    {
        // An identity encoding is no encoding.
        LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
        // The counterpart to the refusals above: a Content-Encoding header is accepted as long as
        // it names identity.
        server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) {
            out.reply(200, package_, true, {{"Content-Encoding", "identity"}});
        });
        PortraitJobs jobs;
        use(jobs, server);
        EXPECT_EQ(download(jobs), kInstalledCurrent);
    }
}

TEST_F(PackageDownloadTest, TheByteOverThePinnedLengthEndsTheTransferAtOnce) {
    LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
    server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) {
        // Without a Content-Length the body ends only when the connection closes, so the client
        // cannot tell from the headers that it is too long.
        out.head(200, {{"Connection", "close"}});
        out.write(package_ + "x");
        // A client still waiting for the end of the body would wait this long.
        out.stall(std::chrono::seconds(60));
    });
    PortraitJobs jobs;
    use(jobs, server);
    RecordingEvents events;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(download(jobs, &events), kDownloadFailed);
    // The bound lies below the server's 60 seconds, so passing it shows that the client ended the
    // transfer and did not wait for the close.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    for (const auto& [name, payload] : events.events()) {
        // The extra byte must not appear in the progress either: no event may go beyond the pinned
        // length.
        EXPECT_LE(std::stoull(payload.substr(payload.find(':') + 1)), package_.size()) << payload;
    }
    EXPECT_TRUE(leftovers().empty());
}

// A link far slower than the package's size over any whole-transfer limit still installs it; a
// transfer that stops delivering ends by itself; the user's cancel stops a running one. Either of the
// last two leaves no partial file and the installed earlier package as it was.
TEST_F(PackageDownloadTest, SlowLinksFinishStalledOrCancelledTransfersLeaveNothing) {
    using namespace std::chrono_literals;
    // Short enough to keep the test quick, yet ten times the 100 ms pause between the pieces of
    // the slow transfer.
    constexpr auto kStallLimit = 1s;
    const fs::path earlier_file = installed_package_folder(root_, pins_.earlier) / earlier_entries_[0].path;
    // One download over an installed earlier package, with a server and jobs of its own. It
    // returns the reply and checks on the way that cancelling works while the transfer runs and
    // finds nothing afterwards.
    const auto run = [&](const std::function<void(ResponseWriter&)>& respond, bool cancel_once_receiving) {
        LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
        server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) { respond(out); });
        PortraitJobs jobs;
        use(jobs, server, false, kStallLimit);
        install(pins_.earlier, earlier_entries_);
        RecordingEvents events;
        // Three layers: whether the canceller got as far as calling, whether the call succeeded,
        // and whether it found a download to cancel.
        std::optional<std::expected<bool, std::string>> cancelled;
        // Declared after the jobs, the events and the result it uses, so it is joined before any
        // of them is destroyed.
        std::jthread canceller;
        if (cancel_once_receiving) {
            // Waits for the first progress event, so the cancel arrives while the body is being
            // received and not before the download has begun.
            canceller = std::jthread([&](std::stop_token stop) {
                while (!stop.stop_requested() && events.events().empty()) std::this_thread::sleep_for(10ms);
                cancelled = cancel_portrait_package_download(jobs);
            });
        }
        const std::string reply = download(jobs, &events);
        // Assigning an empty thread asks the old one to stop and joins it. The loop therefore ends
        // even if no event ever came, and the result can be read below without a race.
        canceller = {};
        if (cancel_once_receiving) {
            EXPECT_TRUE(cancelled && cancelled->has_value() && **cancelled);
        }
        // Cancelling with nothing running answers false, and the check that follows makes sure it
        // leaves no mark on the operation.
        const auto idle = cancel_portrait_package_download(jobs);
        EXPECT_TRUE(idle.has_value() && !*idle) << "nothing to cancel once the download has ended";
        EXPECT_FALSE(is_cancelled(jobs.package_operation));
        return reply;
    };
    const auto trickle = [&](ResponseWriter& out, std::size_t pieces) {
        out.head(200, {{"Content-Length", std::to_string(package_.size())}, {"Connection", "close"}});
        // Rounded up so that the pieces cover the whole package: 201,000 bytes in 30 pieces gives
        // steps of 6,701, and 30 of them reach 201,030.
        const std::size_t step = package_.size() / pieces + 1;
        for (std::size_t at = 0; at < pieces * step && at < package_.size(); at += step) {
            // A write that fails means the client has left, so the server stops here and does not
            // work through the remaining pauses.
            if (!out.write(std::string_view(package_).substr(at, step))) return;
            out.stall(100ms);
        }
    };

    {
        SCOPED_TRACE("three times the stall limit, a byte every 100 ms");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run([&](ResponseWriter& out) { trickle(out, 30); }, false), kInstalledCurrent);
        // Thirty pauses of 100 ms take about three seconds. Passing two seconds without a failure
        // shows that the limit applies to silence and not to the whole transfer.
        EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * kStallLimit);
        EXPECT_TRUE(verify_package_folder(root_ / kCurrentPackageId, pins_.current).has_value());
        EXPECT_TRUE(leftovers().empty());
        // The current package has to go, or the next run would find it installed and fetch
        // nothing.
        fs::remove_all(root_);
    }
    const auto half_then_silence = [&](ResponseWriter& out) {
        out.head(200, {{"Content-Length", std::to_string(package_.size())}, {"Connection", "close"}});
        out.write(std::string_view(package_).substr(0, package_.size() / 2));
        // Far longer than the one-second stall limit, and longer than the 20 seconds allowed
        // below.
        out.stall(30s);
    };
    {
        SCOPED_TRACE("half, then silence");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(half_then_silence, false), kDownloadFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the stall ends it, not the server";
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(fs::exists(root_ / kCurrentPackageId));
        // The earlier package must still hold its own bytes after the failed transfer.
        EXPECT_EQ(test::read_file(earlier_file), earlier_entries_[0].data);
        fs::remove_all(root_);
    }
    {
        SCOPED_TRACE("cancelled while receiving");
        const auto started = std::chrono::steady_clock::now();
        // Three hundred pieces at 100 ms would take about 30 seconds, so ending within 20 shows
        // that the cancel stopped the transfer.
        EXPECT_EQ(run([&](ResponseWriter& out) { trickle(out, 300); }, true),
                  "failed: " + std::string(kPackageDownloadCancelledText));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(fs::exists(root_ / kCurrentPackageId));
        EXPECT_EQ(test::read_file(earlier_file), earlier_entries_[0].data);
    }
}

// The steps build on one another: each starts from what the one before left in the root, and the
// request count runs on through all of them.
TEST_F(PackageDownloadTest, WhatIsInstalledDecidesWhetherToFetch) {
    LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
    server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, package_); });
    PortraitJobs jobs;
    use(jobs, server);

    // The earlier package installed: the download runs and the current one is installed beside it.
    install(pins_.earlier, earlier_entries_);
    EXPECT_EQ(download(jobs), kInstalledCurrent);
    EXPECT_EQ(server.requests().size(), 1u);

    // The current package installed and valid: no request at all.
    EXPECT_EQ(download(jobs), "{\"alreadyInstalled\":true,\"installed\":true}");
    // Still one request, the one from the first download, so the installed package was verified
    // without asking the server.
    EXPECT_EQ(server.requests().size(), 1u);

    // A damaged current package is fetched again; the damaged copy is set aside.
    std::ofstream(root_ / kCurrentPackageId / "NOTICES" / "extra.txt") << "x";
    // One file outside the manifest makes the installed package invalid, so the reply is that of a
    // new installation with the old copy preserved.
    EXPECT_EQ(download(jobs), "{\"alreadyInstalled\":false,\"installed\":true,\"packageId\":\"p06-p12-mi02-v3-notices\","
                              "\"previousInvalidCopyPreserved\":true}");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PackageDownloadTest, OverTlsByTheHostsName) {
    LoopbackHttpsServer server(LoopbackHttpsServer::Security::tls);
    server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, package_); });
    PortraitJobs jobs;
    // The third argument selects the origin by name, so the certificate is checked against
    // updates.test and the test authority.
    use(jobs, server, true);
    EXPECT_EQ(download(jobs), kInstalledCurrent);

    // A server whose certificate no authority vouches for gets no further than the handshake.
    fs::remove_all(root_);
    // The root was emptied first; with the package still installed, the download would succeed
    // without connecting at all.
    LoopbackHttpsServer stranger(LoopbackHttpsServer::Security::tls_unknown_authority);
    stranger.route(path(), [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, package_); });
    PortraitJobs strange;
    // The client trusts the same test authority as before, so the server's certificate is the only
    // thing that differs.
    use(strange, stranger, true);
    EXPECT_EQ(download(strange), kDownloadFailed);
    EXPECT_TRUE(leftovers().empty());
}

// Three refusals in turn: a portrait job running, another package operation under way, and no
// package root. They share one server, whose request list must still be empty at the end.
TEST_F(PackageDownloadTest, RefusedBeforeAnyRequest) {
    LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
    server.route(path(), [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, package_); });
    PortraitJobs jobs;
    use(jobs, server);
    {
        // The inner scope releases the lock before the download starts, since the download has to
        // look at the same jobs.
        auto guard = jobs.mutex.lock();
        ASSERT_TRUE(guard);
        jobs.running = RunningPortraitJob{7, make_cancel_flag()};
    }
    EXPECT_EQ(download(jobs), "failed: " + std::string(kPortraitOperationBusyText));
    {
        auto guard = jobs.mutex.lock();
        // Clears the made-up job, so the next refusal can come only from the other operation.
        jobs.running.reset();
    }
    {
        // Held until the end of this scope. Once it is released, the download below gets past the
        // busy check and fails on the package root instead.
        auto other = begin_package_operation(jobs);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(download(jobs), "failed: " + std::string(kPortraitOperationBusyText));
    }
    // Copies the settings and changes only the root, so the server and the pins stay as they were
    // and a request would still reach the server.
    auto settings = std::make_shared<PortraitPackageSettings>(*jobs.package_settings);
    settings->package_root = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string(kResourceLocationUnavailableText));
    };
    jobs.package_settings = settings;
    EXPECT_EQ(download(jobs), "failed: " + std::string(kResourceLocationUnavailableText));
    // Covers all three refusals at once, as the server was never contacted.
    EXPECT_TRUE(server.requests().empty());

    // The program's own origin: the build's update host, and no download at all without one.
    if (built_update_host().empty()) {
        // Runs only in a build without an update host. No download origin is set here, so the
        // download must fail with the usual sentence and leave nothing behind.
        PortraitJobs unset;
        auto own = std::make_shared<PortraitPackageSettings>();
        own->pins = std::make_shared<const PortraitPins>(pins_);
        own->package_root = [root = root_]() -> std::expected<fs::path, std::string> { return root; };
        unset.package_settings = own;
        EXPECT_EQ(download(unset), kDownloadFailed);
        EXPECT_TRUE(leftovers().empty());
    }
}

}  // namespace
}  // namespace corv
