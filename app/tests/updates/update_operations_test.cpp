/*
 * Drives check, prepare, cancel and restart end to end against a loopback HTTPS server, with a
 * program folder on disk and a process control that records starts and ends. A check fills the
 * selected slot of the shared UpdateState, a preparation downloads and verifies that release and
 * moves it to the prepared slot, and a restart installs the prepared bytes. Tests change the
 * server's replies or the folder between these steps, then compare error codes, slots, events and
 * files. The order matters: a preparation without a check and a restart without a preparation are
 * refused.
 */
#include "updates/update_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"
#include "update_test_support.hpp"

namespace corv {
namespace {

using testing::LoggedRequest;
using testing::LoopbackHttpsServer;
using testing::ResponseWriter;

// Both paths lie under /generator/. An installer address on the same host but under /other/ is
// refused by the check as unapproved-artifact.
constexpr std::string_view kManifestPath = "/generator/latest.json";
constexpr std::string_view kInstallerPath = "/generator/corvenstead70u-1.0.18.bin";
constexpr std::string_view kInstalledVersion = "1.0.17";

// Keeps the payloads as parsed JSON in the order they were emitted. The mutex is needed because
// the cancel test polls the statuses from a second thread while a preparation is still emitting.
struct RecordingEvents final : HostEventSink {
    mutable std::mutex mutex;
    std::vector<nlohmann::json> payloads;
    void emit(std::string_view event, std::string payload_json) override {
        EXPECT_EQ(event, "corvenstead-update-progress41");
        std::lock_guard lock(mutex);
        payloads.push_back(nlohmann::json::parse(payload_json));
    }
    std::vector<std::string> statuses() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& p : payloads) out.push_back(p["status"]);
        return out;
    }
    // Gives a null value when nothing was emitted. Looking up a key in that temporary yields null
    // again, so a test that expects a status fails normally instead of reading an empty vector.
    nlohmann::json last() const {
        std::lock_guard lock(mutex);
        return payloads.empty() ? nlohmann::json() : payloads.back();
    }
    void clear() {
        std::lock_guard lock(mutex);
        payloads.clear();
    }
};

// The update service on the loopback server: a manifest and an installer the test sets, and a
// state whose channel reaches it as updates.test.
class UpdateService : public InstallFolder {
public:
    LoopbackHttpsServer server;
    UpdateState state;
    RecordingEvents events;
    // release_manifest signs these bytes, while the server sends the copy that was handed to
    // serve_installer. A test that changes them has to call serve_installer and offer again, or
    // the signature and the download no longer belong together.
    std::string installer = test::read_file(CORV_INSTALLER_PASSES);
    // Guards the two reply functions below, which the test replaces while the server may be
    // answering a request.
    std::mutex mutex;
    std::function<void(ResponseWriter&)> manifest_reply;
    std::function<void(ResponseWriter&)> installer_reply;

    void SetUp() override {
        // The base goes first because the lines below copy its channel and program into the state.
        // From then on a test that wants another key or time limit has to change state.channel, as
        // the copy does not follow the fixture's channel.
        InstallFolder::SetUp();
        // A proxy set in the environment could send the requests somewhere other than the loopback
        // server.
        testing::clear_proxy_variables();
        state.channel = channel;
        state.channel.net.ca_file = testing::TestPki::get().ca_file().string();
        state.channel.net.connect_to = {server.connect_to("updates.test")};
        state.installed_program = program;
        server.route(std::string(kManifestPath), [this](const LoggedRequest&, ResponseWriter& out) {
            std::function<void(ResponseWriter&)> reply;
            {
                std::lock_guard lock(mutex);
                reply = manifest_reply;
            }
            if (reply) reply(out);
        });
        server.route(std::string(kInstallerPath), [this](const LoggedRequest&, ResponseWriter& out) {
            // The reply is copied under the lock but run after the lock is released. One of the
            // replies stalls for 30 seconds, and holding the mutex that long would block the test
            // when it sets the next reply.
            std::function<void(ResponseWriter&)> reply;
            {
                std::lock_guard lock(mutex);
                reply = installer_reply;
            }
            if (reply) reply(out);
        });
        offer(release_manifest());
        serve_installer(installer);
    }

    // The signature covers the platform key, the version and the installer bytes. A manifest for
    // another version is thus signed anew and stays valid, and the tests of bad signatures replace
    // the field afterwards.
    nlohmann::json release_manifest(std::string version = "1.0.18") const {
        return {{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2025-03-01T09:05:07.25+01:00"},
                {"platforms",
                 {{std::string(native_platform_key()),
                   {{"url", "https://updates.test" + std::string(kInstallerPath)},
                    {"signature", sign_update_installer(run_key_pair(), native_platform_key(), version, installer)}}}}}};
    }
    void offer(const nlohmann::json& manifest) { set_manifest(200, manifest.dump()); }
    void set_manifest(int status, std::string body, bool announce = true) {
        std::lock_guard lock(mutex);
        manifest_reply = [status, body = std::move(body), announce](ResponseWriter& out) {
            out.reply(status, body, announce);
        };
    }
    void serve_installer(std::string bytes, std::vector<std::pair<std::string, std::string>> headers = {},
                         int status = 200) {
        std::lock_guard lock(mutex);
        installer_reply = [status, bytes = std::move(bytes), headers = std::move(headers)](ResponseWriter& out) {
            out.reply(status, bytes, true, headers);
        };
    }
    void set_installer_reply(std::function<void(ResponseWriter&)> reply) {
        std::lock_guard lock(mutex);
        installer_reply = std::move(reply);
    }

    // Parsing sorts the keys by name, so a test of the status's own key order has to compare the
    // text of check_for_update directly.
    std::expected<nlohmann::json, UpdateFailure> check() {
        auto status = check_for_update(state, kInstalledVersion);
        if (!status) return std::unexpected(status.error());
        return nlohmann::json::parse(*status);
    }
    // Blocks until the download and the verification are over, which is why a cancel has to come
    // from another thread.
    std::expected<void, UpdateFailure> prepare(std::string_view version = "1.0.18") {
        return prepare_update(state, version, &events, process);
    }
    std::expected<void, UpdateFailure> restart() {
        return restart_into_update(state, kInstalledVersion, &events, process);
    }
    // The fixture never clears the server's log, so a test that has already made requests compares
    // with a count taken earlier instead of with zero.
    std::size_t requests_for(std::string_view path) const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.target == path ? 1 : 0;
        return count;
    }
    // Takes slots_lock itself, so the tests close the scope of their own guard before they call
    // it.
    bool slots_empty() {
        auto guard = state.slots_lock.lock();
        return !state.selected_update && !state.prepared_update && !state.install_retry_available;
    }
};

TEST_F(UpdateService, CheckRepliesTheStatusOfTheNewestApprovedRelease) {
    auto found = check();
    ASSERT_TRUE(found) << found.error().code;
    EXPECT_EQ(found->dump(),
              R"({"available":true,"configured":true,"currentVersion":"1.0.17","latestVersion":"1.0.18","notes":"Fixes","publishedAt":"2025-03-01 9:05:07.25 +01:00:00"})");
    EXPECT_EQ(*check_for_update(state, kInstalledVersion),
              R"({"configured":true,"currentVersion":"1.0.17","available":true,"latestVersion":"1.0.18","notes":"Fixes","publishedAt":"2025-03-01 9:05:07.25 +01:00:00"})")
        << "the keys in the status's own order";

    set_manifest(204, "");
    auto none = check();
    ASSERT_TRUE(none);
    EXPECT_EQ(*check_for_update(state, kInstalledVersion),
              R"({"configured":true,"currentVersion":"1.0.17","available":false,"latestVersion":null,"notes":null,"publishedAt":null})");
    // The first check had selected 1.0.18. A reply without a release must also drop that
    // selection, or it could still be prepared.
    EXPECT_TRUE(slots_empty());

    // An optional field that the manifest leaves out still appears in the status, as null.
    nlohmann::json bare = release_manifest();
    bare.erase("notes");
    bare["pub_date"] = "2025-01-02T03:04:05Z";
    offer(bare);
    auto whole_seconds = check();
    ASSERT_TRUE(whole_seconds);
    EXPECT_EQ((*whole_seconds)["publishedAt"], "2025-01-02 3:04:05.0 +00:00:00");
    EXPECT_TRUE((*whole_seconds)["notes"].is_null());
    bare.erase("pub_date");
    offer(bare);
    EXPECT_TRUE((*check())["publishedAt"].is_null());

    // By version precedence the build text is ignored, so 1.0.17+build.5 equals the installed
    // release, while 1.0.18-beta.1 lies below 1.0.18 but above 1.0.17 and is offered.
    for (const auto& [version, available] : {std::pair{"1.0.17", false}, {"1.0.16", false}, {"1.0.17+build.5", false},
                                             {"1.0.18-beta.1", true}}) {
        offer(release_manifest(version));
        auto status = check();
        ASSERT_TRUE(status) << version;
        EXPECT_EQ((*status)["available"], available) << version;
        if (!available) {
            EXPECT_TRUE((*status)["latestVersion"].is_null()) << version;
        }
        // The slot has to agree with the reply: a release reported as not available must not stay
        // selected for a preparation.
        auto guard = state.slots_lock.lock();
        EXPECT_EQ(state.selected_update.has_value(), available) << version;
    }
}

TEST_F(UpdateService, CheckFailuresNameTheirClass) {
    // The host, version and signature stay as they were and only the path changes, so this gets a
    // code of its own and not the general update-unavailable.
    nlohmann::json outside = release_manifest();
    outside["platforms"][std::string(native_platform_key())]["url"] = "https://updates.test/other/corvenstead70u.bin";
    offer(outside);
    auto unapproved = check();
    ASSERT_FALSE(unapproved);
    EXPECT_EQ(unapproved.error().code, "unapproved-artifact");
    EXPECT_TRUE(slots_empty());

    // The entry itself is unchanged and just filed under another platform's key, so the lookup of
    // the native key is what fails.
    nlohmann::json no_entry = release_manifest();
    no_entry["platforms"] = {{"linux-riscv64", no_entry["platforms"][std::string(native_platform_key())]}};
    // The 500 carries a complete manifest and the v1.0.18 one is signed for exactly that text, so
    // the status and the form of the version are what refuse them.
    const std::pair<int, std::string> unavailable[] = {
        {200, no_entry.dump()},
        {200, "not json"},
        {302, ""},
        {500, release_manifest().dump()},
        {200, release_manifest("v1.0.18").dump()},
        {200, std::string(1'048'577, ' ')},
    };
    for (const auto& [status, body] : unavailable) {
        set_manifest(status, body);
        auto refused = check();
        ASSERT_FALSE(refused) << status << " " << body.substr(0, 60);
        EXPECT_EQ(refused.error().code, "update-unavailable") << status << " " << body.substr(0, 60);
        EXPECT_EQ(refused.error().message,
                  "The Corvenstead update operation could not be completed. Your installed application remains "
                  "available.");
    }

    // This replaces the whole channel, including the route to the loopback server made in SetUp,
    // so it has to stay the last step of the test.
    state.channel = make_update_channel("", "", "");
    auto unconfigured = check();
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().code, "customer-update-unconfigured");
    EXPECT_EQ(unconfigured.error().message,
              "The customer update channel has not been approved or configured for this build.");
}

TEST_F(UpdateService, PreparationDownloadsVerifiesAndKeepsTheBytes) {
    // Large enough for several progress steps.
    installer = test::read_file(CORV_INSTALLER_PASSES) + std::string(700 * 1024, '\0');
    serve_installer(installer);
    offer(release_manifest());
    ASSERT_TRUE(check());
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().code;
    // Read without the mutex, which is possible because the preparation has returned and no other
    // thread emits here.
    const auto& payloads = events.payloads;
    // Five are the opening event, at least two progress events, verifying and restart-needed.
    ASSERT_GE(payloads.size(), 5u);
    EXPECT_EQ(payloads.front(), nlohmann::json::parse(R"({"status":"downloading","receivedBytes":0,"totalBytes":)" +
                                                      std::to_string(installer.size()) +
                                                      R"(,"message":"Downloading the approved Corvenstead installer."})"));
    std::uint64_t previous = 0;
    // Skips the first payload and the last two. With five payloads it visits indexes 1 and 2 and
    // leaves 3 and 4 to the checks below.
    for (std::size_t i = 1; i + 2 < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i]["status"], "downloading");
        const std::uint64_t received = payloads[i]["receivedBytes"];
        // Progress is reported once at least kProgressEventStep more bytes have arrived. The last
        // step may be shorter, because the end of the body is reported whatever remains.
        EXPECT_TRUE(received - previous >= kProgressEventStep || received == installer.size()) << received;
        previous = received;
    }
    EXPECT_EQ(previous, installer.size()) << "the end of the body is reported";
    EXPECT_EQ(payloads[payloads.size() - 2],
              nlohmann::json::parse(R"({"status":"verifying","receivedBytes":)" + std::to_string(installer.size()) +
                                    R"(,"totalBytes":)" + std::to_string(installer.size()) +
                                    R"(,"message":"Verifying the update signature and signed version."})"));
    EXPECT_EQ(payloads.back()["status"], "restart-needed");
    EXPECT_TRUE(payloads.back()["totalBytes"].is_null());
    {
        auto guard = state.slots_lock.lock();
        ASSERT_TRUE(state.prepared_update);
        EXPECT_EQ(state.prepared_update->bytes, installer);
        EXPECT_FALSE(state.selected_update);
    }
    // The selection was moved to the prepared slot, not copied, so a second preparation finds
    // nothing selected and asks for a check.
    auto again = prepare();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "check-required");
}

TEST_F(UpdateService, TheNamedVersionMustBeTheSelectedOneByteForByte) {
    // Nothing is trimmed or normalised: a space, a leading v or an empty text each count as
    // another version. A refusal also uses up the selection, so each round begins with its own
    // check.
    for (const char* version : {" 1.0.18", "v1.0.18", "1.0.18 ", "", "1.0.19"}) {
        ASSERT_TRUE(check());
        auto refused = prepare(version);
        ASSERT_FALSE(refused) << version;
        EXPECT_EQ(refused.error().code, "stale-selection");
        EXPECT_EQ(refused.error().message, "The selected update changed. Check again before preparing it.");
        EXPECT_TRUE(slots_empty()) << "the selection is used up";
    }
    EXPECT_EQ(requests_for(kInstallerPath), 0u);
}

// A release the check offers must be one the page can prepare: a version text longer than a
// preparation may name would offer an update that fails with "stale-selection" after every check.
TEST_F(UpdateService, EveryOfferedVersionCanBePrepared) {
    // The text 1.0.18+ has 7 characters and 57 more make 64, the longest version that can be
    // prepared. The 65 characters tried further down are refused by the check already, before
    // anything is selected.
    const std::string longest = "1.0.18+" + std::string(57, 'b');
    ASSERT_EQ(longest.size(), 64u);
    offer(release_manifest(longest));
    auto offered = check();
    ASSERT_TRUE(offered) << offered.error().code;
    EXPECT_EQ((*offered)["latestVersion"], longest);
    auto prepared = prepare(longest);
    EXPECT_TRUE(prepared) << prepared.error().code;

    offer(release_manifest(longest + "b"));
    auto refused = check();
    ASSERT_FALSE(refused) << "a version no preparation can name is offered";
    EXPECT_EQ(refused.error().code, "update-unavailable");
    EXPECT_TRUE(slots_empty());

    // Only an offer is refused: a manifest announcing the installed release under a long build
    // text offers no update, as for any version not above the installed one.
    offer(release_manifest(std::string(kInstalledVersion) + "+" + std::string(64, 'b')));
    auto none = check();
    ASSERT_TRUE(none) << none.error().code;
    EXPECT_EQ((*none)["available"], false);
    EXPECT_TRUE(slots_empty());
}

TEST_F(UpdateService, DownloadRepliesOtherThanTheWholeFileFail) {
    struct Case {
        const char* name;
        std::function<void(ResponseWriter&)> reply;
        const char* code;
    };
    const std::string bytes = installer;
    // The first four replies carry the complete, correctly signed bytes. What refuses them is the
    // status or a header, not the content.
    const Case cases[] = {
        {"206", [&](ResponseWriter& out) { out.reply(206, bytes); }, "download-failed"},
        {"Content-Range",
         [&](ResponseWriter& out) { out.reply(200, bytes, true, {{"Content-Range", "bytes 0-9/10"}}); },
         "download-failed"},
        {"gzip", [&](ResponseWriter& out) { out.reply(200, bytes, true, {{"Content-Encoding", "gzip"}}); },
         "download-failed"},
        {"gzip before identity",
         [&](ResponseWriter& out) {
             // The same header comes twice, in different letter case. The later identity must not
             // hide the gzip before it.
             out.reply(200, bytes, true, {{"Content-Encoding", "gzip"}, {"content-encoding", "identity"}});
         },
         "download-failed"},
        {"empty", [](ResponseWriter& out) { out.reply(200, ""); }, "download-failed"},
        {"closed early",
         [&](ResponseWriter& out) {
             // The full length is announced but the reply ends after half of it, so the client can
             // tell from the length alone that bytes are missing.
             out.head(200, {{"Content-Length", std::to_string(bytes.size())}});
             out.write(std::string_view(bytes).substr(0, bytes.size() / 2));
         },
         "download-failed"},
        // The body ends with the connection: the cut is seen only against the length the
        // release was signed for, and is a broken download, not a bad release.
        {"closed early without a length",
         [&](ResponseWriter& out) { out.reply(200, std::string_view(bytes).substr(0, bytes.size() / 2), false); },
         "download-failed"},
        {"302", [](ResponseWriter& out) { out.reply(302, "", true, {{"Location", "https://updates.test/x.bin"}}); },
         "download-failed"},
        {"announced above the limit",
         [](ResponseWriter& out) {
             // 128 MiB is 134,217,728 bytes, and this announces one more. Just 1,024 bytes follow,
             // so the refusal has to come from the announced length, and it comes before the first
             // progress event.
             out.head(200, {{"Content-Length", "134217729"}});
             out.write(std::string(1024, 'x'));
         },
         "package-too-large"},
        {"crossing the limit without a length",
         [](ResponseWriter& out) {
             out.head(200, {{"Transfer-Encoding", "chunked"}});
             const std::string piece(1 << 20, 'x');
             // Counting from 0 to 128 makes 129 pieces of 1 MiB, one more than 128 MiB. No length
             // was announced, so the received bytes have to be counted to notice it. The loop
             // stops early once a piece can no longer be sent.
             for (int i = 0; i <= 128; ++i) {
                 if (!out.chunk(piece)) return;
             }
             out.chunk("");
         },
         "package-too-large"},
    };
    for (const Case& c : cases) {
        events.clear();
        set_installer_reply(c.reply);
        // Each failure empties the slots, so each case needs a fresh check before it can prepare.
        ASSERT_TRUE(check()) << c.name;
        auto refused = prepare();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().code, c.code) << c.name;
        EXPECT_TRUE(slots_empty()) << c.name;
        // A failed download ends before the verifying step, so no other status may appear.
        for (const std::string& status : events.statuses()) EXPECT_EQ(status, "downloading") << c.name;
        if (std::string_view(c.name) == "announced above the limit") {
            EXPECT_TRUE(events.statuses().empty());
        }
    }
}

// A link slower than any whole-download limit would allow still prepares the installer; a download
// that stops delivering ends by itself; the user's cancel stops a running one, prepares nothing,
// keeps the release selected for another try and leaves the installed program alone.
TEST_F(UpdateService, SlowDownloadsFinishStalledOnesFailAndCancelKeepsTheSelection) {
    using namespace std::chrono_literals;
    // The limit applies to silence, not to the whole download: pauses of 100 ms stay well below
    // one second however many there are.
    state.channel.download_stall_timeout = 1s;
    const std::string bytes = installer;
    const std::string installed = test::read_file(program);
    // The bytes are captured by value because the returned reply outlives this call and is run
    // later by the server.
    const auto trickle = [bytes](std::size_t pieces) {
        return [bytes, pieces](ResponseWriter& out) {
            out.head(200, {{"Content-Length", std::to_string(bytes.size())}});
            // Adding 1 keeps the step above zero and the number of writes within pieces. For
            // 30,000 bytes and 30 pieces the step is 1,001, which gives 30 writes and, at 100 ms
            // each, about three seconds.
            const std::size_t step = bytes.size() / pieces + 1;
            for (std::size_t at = 0; at < bytes.size(); at += step) {
                if (!out.write(std::string_view(bytes).substr(at, step))) return;
                out.stall(100ms);
            }
        };
    };

    set_installer_reply(trickle(30));
    ASSERT_TRUE(check());
    const auto slow_started = std::chrono::steady_clock::now();
    auto slow = prepare();
    ASSERT_TRUE(slow) << slow.error().code;
    EXPECT_GT(std::chrono::steady_clock::now() - slow_started, 2s) << "longer than the stall limit";
    {
        auto guard = state.slots_lock.lock();
        ASSERT_TRUE(state.prepared_update);
        EXPECT_EQ(state.prepared_update->bytes, bytes);
    }

    // Sends half the body and then stays silent with the connection open, so neither a close nor
    // an error tells the client that no more will come.
    set_installer_reply([bytes](ResponseWriter& out) {
        out.head(200, {{"Content-Length", std::to_string(bytes.size())}});
        out.write(std::string_view(bytes).substr(0, bytes.size() / 2));
        out.stall(30s);
    });
    ASSERT_TRUE(check());
    const auto stall_started = std::chrono::steady_clock::now();
    auto stalled = prepare();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code, "download-failed");
    // The bound lies between the stall limit of one second and the server's 30 seconds of silence.
    // A slow machine still passes, while waiting for the server to finish would not.
    EXPECT_LT(std::chrono::steady_clock::now() - stall_started, 20s) << "the stall ends it, not the server";
    EXPECT_TRUE(slots_empty());

    // A cancel with nothing running is a success that holds false, not an error. Further down,
    // true means that a running download was stopped.
    const auto idle = cancel_update_download(state);
    EXPECT_TRUE(idle.has_value() && !*idle) << "nothing runs";
    // With 300 pieces the download would take around 30 seconds if left alone, which gives the
    // cancel time to arrive while it runs.
    set_installer_reply(trickle(300));
    ASSERT_TRUE(check());
    // Has to happen before the thread starts. The thread waits for the first event, and one left
    // over from the downloads above would make it cancel before this preparation is running.
    events.clear();
    std::optional<std::expected<bool, UpdateFailure>> cancelled;
    // The stop token is the way out if the preparation fails without emitting anything. Without it
    // the loop would never end, and the join below would wait forever.
    std::jthread canceller([&](std::stop_token stop) {
        while (!stop.stop_requested() && events.statuses().empty()) std::this_thread::sleep_for(10ms);
        cancelled = cancel_update_download(state);
    });
    const auto cancel_started = std::chrono::steady_clock::now();
    auto stopped = prepare();
    // Assigning an empty jthread asks the old one to stop and joins it. After that, cancelled is
    // complete and can be read without a lock.
    canceller = {};
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "download-cancelled");
    EXPECT_EQ(stopped.error().message, "The download was cancelled. Your installed application has not been changed.");
    EXPECT_LT(std::chrono::steady_clock::now() - cancel_started, 20s);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->has_value() && **cancelled);
    for (const std::string& status : events.statuses()) EXPECT_EQ(status, "downloading") << "no event of its own";
    {
        auto guard = state.slots_lock.lock();
        EXPECT_FALSE(state.prepared_update);
        ASSERT_TRUE(state.selected_update);
        EXPECT_EQ(state.selected_update->version, "1.0.18");
        // The abort belongs to the download that has just ended and must not be left in the state
        // for a later cancel to find.
        EXPECT_FALSE(state.download_abort);
    }
    EXPECT_EQ(test::read_file(program), installed);
    EXPECT_EQ(staged_names(), 0u);

    // The kept selection prepares without a new check.
    serve_installer(bytes);
    const std::size_t manifests = requests_for(kManifestPath);
    auto again = prepare();
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_EQ(requests_for(kManifestPath), manifests);
}

TEST_F(UpdateService, BadlySignedInstallersAreNeverPrepared) {
    // Flipping a bit keeps the length, so the body is not taken for a cut download and gets as far
    // as the signature check.
    std::string flipped = installer;
    flipped[flipped.size() / 2] ^= 0x20;
    // Made with the right key over the right bytes, so a check of the bytes alone would accept it.
    // The signed version differs from the one in the manifest, and below it is the signed target
    // that differs.
    nlohmann::json other_version = release_manifest();
    other_version["platforms"][std::string(native_platform_key())]["signature"] =
        sign_update_installer(run_key_pair(), native_platform_key(), "1.0.19", installer);
    nlohmann::json other_target = release_manifest();
    other_target["platforms"][std::string(native_platform_key())]["signature"] =
        sign_update_installer(run_key_pair(), "linux-other", "1.0.18", installer);
    const std::pair<const char*, std::pair<nlohmann::json, std::string>> cases[] = {
        {"one byte flipped", {release_manifest(), flipped}},
        {"signed for 1.0.19", {other_version, installer}},
        {"another target", {other_target, installer}},
    };
    for (const auto& [name, served] : cases) {
        events.clear();
        offer(served.first);
        serve_installer(served.second);
        // The check succeeds in all three cases because it does not fetch the installer. A bad
        // signature shows once the bytes are there, in the preparation.
        ASSERT_TRUE(check()) << name;
        auto refused = prepare();
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().code, "signature-invalid") << name;
        EXPECT_EQ(events.last()["status"], "signature-invalid") << name;
        EXPECT_EQ(events.last()["message"], "Signature verification failed; installation blocked.") << name;
        EXPECT_TRUE(slots_empty()) << name;
    }

    // A body that ends with the connection is judged like any other once it is not shorter than
    // the signed installer.
    offer(release_manifest());
    const std::string longer = installer + "x";
    set_installer_reply([longer](ResponseWriter& out) { out.reply(200, longer, false); });
    ASSERT_TRUE(check());
    auto refused = prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "signature-invalid");
    // The counterpart to the longer body: a missing length is no reason to refuse, and exactly the
    // signed bytes are accepted without one.
    const std::string whole = installer;
    set_installer_reply([whole](ResponseWriter& out) { out.reply(200, whole, false); });
    ASSERT_TRUE(check());
    auto prepared = prepare();
    EXPECT_TRUE(prepared) << prepared.error().code;
}

TEST_F(UpdateService, TheLargestInstallerIsAccepted) {
    // Padded with zeros to exactly kInstallerSizeLimit bytes, since the limit itself is still
    // allowed and one byte more is not.
    installer = test::read_file(CORV_INSTALLER_PASSES);
    installer.resize(kInstallerSizeLimit, '\0');
    serve_installer(installer);
    offer(release_manifest());
    ASSERT_TRUE(check());
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().code;
    // Reporting in steps keeps the number of events bounded even for the largest body, where an
    // event for each received piece could flood the page.
    EXPECT_LE(events.payloads.size(), 600u);
}

TEST_F(UpdateService, RestartInstallsThePreparedProgramWithoutAskingTheServiceAgain) {
    const std::string old_bytes = test::read_file(program);
    ASSERT_TRUE(check());
    ASSERT_TRUE(prepare());
    // Counted after the preparation, so an equal count later shows that a first restart trusts the
    // prepared slot. A retry after a failed install does read the manifest again.
    const std::size_t manifest_requests = requests_for(kManifestPath);
    auto restarted = restart();
    ASSERT_TRUE(restarted) << restarted.error().code;
    EXPECT_EQ(requests_for(kManifestPath), manifest_requests);
    EXPECT_EQ(test::read_file(program), installer);
    EXPECT_EQ(test::read_file(previous()), old_bytes);
    EXPECT_EQ(process.started, std::vector<std::filesystem::path>{program});
    EXPECT_EQ(process.ends, 1);
    EXPECT_EQ(events.last()["status"], "installing");
}

// A program killed while an install checked the new program left it staged in the program's
// folder; the next preparation removes it before downloading again.
TEST_F(UpdateService, APreparationRemovesTheProgramAKilledInstallLeftStaged) {
    // Staged programs are recognised by a mark in an extended attribute, so on a file system
    // without them there is nothing to tell a leftover by.
    if (!folder_keeps_marks()) GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
    StoppedInstall killed = install_stopped_in_self_check(program);
    kill_install(killed);
    ASSERT_FALSE(killed.staged.empty());
    ASSERT_TRUE(check());
    ASSERT_TRUE(prepare());
    // Compared before the restart, because an install clears such leftovers too and would hide
    // whether the preparation had done it.
    EXPECT_EQ(folder_names(), std::set<std::string>{"corvenstead70u"});
    ASSERT_TRUE(restart());
    EXPECT_EQ(folder_names(), (std::set<std::string>{"corvenstead70u", "corvenstead70u.previous"}));
}

TEST_F(UpdateService, RestartNeedsAPreparedInstaller) {
    // A restart never downloads by itself. The code is the same whether the slots are empty, a
    // release is merely selected or a newer check has thrown the prepared bytes away.
    auto from_empty = restart();
    ASSERT_FALSE(from_empty);
    EXPECT_EQ(from_empty.error().code, "verified-update-required");
    ASSERT_TRUE(check());
    auto from_selected = restart();
    ASSERT_FALSE(from_selected);
    EXPECT_EQ(from_selected.error().code, "verified-update-required");
    ASSERT_TRUE(prepare());
    ASSERT_TRUE(check()) << "a check discards the prepared installer";
    auto after_check = restart();
    ASSERT_FALSE(after_check);
    EXPECT_EQ(after_check.error().code, "verified-update-required");
}

TEST_F(UpdateService, UnsafeInstallPlacesAreRefusedAndTouchNothing) {
    const std::string old_bytes = test::read_file(program);
    ASSERT_TRUE(check());
    ASSERT_TRUE(prepare());
    // Done after the preparation, which would refuse such a folder itself. The folder can change
    // between the two steps, so the restart has to look at it again.
    std::filesystem::permissions(folder, std::filesystem::perms(0775));
    auto refused = restart();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "installer_failure");
    EXPECT_EQ(test::read_file(program), old_bytes);
    EXPECT_EQ(folder_names(), std::set<std::string>{"corvenstead70u"});
    EXPECT_TRUE(process.started.empty());
    auto guard = state.slots_lock.lock();
    // The place was refused, not the bytes, so they are kept and the user can try again without
    // another download once the folder is put right.
    EXPECT_TRUE(state.prepared_update && state.install_retry_available) << "Retry";
}

// The places this user may not replace, each made from a fresh per-user installation.
struct RefusedTarget {
    const char* name;
    // A plain function pointer rather than std::function, so that the table can be constexpr. The
    // lambdas must therefore capture nothing.
    void (*make)(InstallFolder&);
};
constexpr RefusedTarget kRefusedTargets[] = {
    {"running as root", [](InstallFolder& f) { f.process.user = 0; }},
    {"program of another user", [](InstallFolder& f) { f.give_program_to_another_user(); }},
    {"shared folder", [](InstallFolder& f) { std::filesystem::permissions(f.folder, std::filesystem::perms(0775)); }},
};

TEST_F(UpdateService, APreparationForAPlaceThisUserMayNotReplaceDownloadsNothing) {
    for (const RefusedTarget& target : kRefusedTargets) {
        reset_folder();
        events.clear();
        ASSERT_TRUE(check()) << target.name;
        // Made after the check, so that a release is selected and the refusal can come from the
        // place alone.
        target.make(*this);
        auto refused = prepare();
        ASSERT_FALSE(refused) << target.name;
        // At a restart the same shared folder gives installer_failure and keeps the bytes for a
        // retry. Here nothing has been downloaded yet, so there is nothing to retry with.
        EXPECT_EQ(refused.error().code, "update-unavailable") << target.name << ": an error, not an interrupted install";
        EXPECT_EQ(refused.error().message,
                  "This installation cannot be updated by the current user: updates go only into a program folder "
                  "that is yours alone, and never as root. Update it the way it was installed, or start Corvenstead "
                  "as the user who owns it. Your installed application remains available.")
            << target.name;
        EXPECT_TRUE(slots_empty()) << target.name << ": the selection is used up";
        EXPECT_TRUE(events.statuses().empty()) << target.name;
    }
    EXPECT_EQ(requests_for(kInstallerPath), 0u);
}

// The selection is answered first, whatever the install place: the page learns that it must check
// (again), and the selection is gone afterwards.
TEST_F(UpdateService, APreparationAnswersForTheSelectionBeforeTheInstallPlace) {
    struct Case {
        const char* name;
        bool checked;
        const char* version;
        const char* url;  // replaces the selected address when set
        const char* code;
        const char* message;
    };
    constexpr const char* kCheckFirst = "Check for an approved update first.";
    constexpr const char* kChanged = "The selected update changed. Check again before preparing it.";
    // Each case is combined with a place that would be refused as well. Getting the selection's
    // code and message, and not update-unavailable, shows which of the two was judged first.
    const Case cases[] = {
        {"nothing selected", false, "1.0.18", nullptr, "check-required", kCheckFirst},
        {"another version", true, "1.0.19", nullptr, "stale-selection", kChanged},
        {"no version", true, "", nullptr, "stale-selection", kChanged},
        {"address outside the channel", true, "1.0.18", "https://updates.test/other/corvenstead70u-1.0.18.bin",
         "stale-selection", kChanged},
    };
    for (const RefusedTarget& target : kRefusedTargets) {
        for (const Case& c : cases) {
            const std::string name = std::string(target.name) + ", " + c.name;
            reset_folder();
            // The case without a check relies on empty slots, which each round expects to leave
            // behind at its end.
            if (c.checked) {
                ASSERT_TRUE(check()) << name;
            }
            if (c.url != nullptr) {
                // The address is written straight into the slot because a check would refuse it
                // and select nothing. The block releases the lock before the preparation runs.
                auto guard = state.slots_lock.lock();
                ASSERT_TRUE(state.selected_update) << name;
                state.selected_update->url = c.url;
            }
            target.make(*this);
            auto refused = prepare(c.version);
            ASSERT_FALSE(refused) << name;
            EXPECT_EQ(refused.error().code, c.code) << name;
            EXPECT_EQ(refused.error().message, c.message) << name;
            EXPECT_TRUE(slots_empty()) << name;
        }
    }
    EXPECT_EQ(requests_for(kInstallerPath), 0u);
}

TEST_F(UpdateService, AFailedInstallationKeepsTheBytesForAGuardedRetry) {
    const std::string old_bytes = test::read_file(program);
    ASSERT_TRUE(check());
    ASSERT_TRUE(prepare());
    // The start comes after the swap, so at this point the new program is already in place. The
    // comparison with old_bytes below shows that it was taken out again.
    process.start_fails = true;
    auto failed = restart();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "installer_failure");
    EXPECT_EQ(failed.error().message,
              "The installation did not complete normally. Check the installed version, follow the recovery guidance "
              "and keep your projects and data before trying again.");
    EXPECT_EQ(events.last()["status"], "install-retry-available");
    EXPECT_EQ(test::read_file(program), old_bytes);

    // The service is down: the bytes stay.
    set_manifest(500, "");
    // After a failed install a restart first reads the manifest again, to learn whether the kept
    // bytes are still the offered release. Without an answer it neither installs nor discards
    // them.
    auto offline = restart();
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().code, "retry-check-unavailable");
    {
        auto guard = state.slots_lock.lock();
        EXPECT_TRUE(state.prepared_update && state.install_retry_available);
    }

    // The same release again: installed from the kept bytes, no new download.
    offer(release_manifest());
    process.start_fails = false;
    // When the tests run as root, the program is given back to the owner the install expects,
    // since a program of another user is refused.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(program.c_str(), test_program_owner(), 0), 0);
    }
    const std::size_t downloads = requests_for(kInstallerPath);
    auto retried = restart();
    ASSERT_TRUE(retried) << retried.error().code;
    EXPECT_EQ(requests_for(kInstallerPath), downloads);
    EXPECT_EQ(test::read_file(program), installer);
    // One end over all three restarts: the failed and the offline one must leave the running
    // application open.
    EXPECT_EQ(process.ends, 1);
}

TEST_F(UpdateService, ARetryOfAChangedReleaseDiscardsTheBytes) {
    // Still under /generator/ and correctly signed, so a check would offer it. It is stale because
    // it differs from the kept release, not because it is bad.
    nlohmann::json other_url = release_manifest();
    other_url["platforms"][std::string(native_platform_key())]["url"] =
        "https://updates.test/generator/corvenstead70u-1.0.18b.bin";
    // A well-formed signature for the same version and address but over other bytes, which makes
    // it another release although nothing else in the manifest changed.
    nlohmann::json other_signature = release_manifest();
    other_signature["platforms"][std::string(native_platform_key())]["signature"] =
        sign_update_installer(run_key_pair(), native_platform_key(), "1.0.18", installer + "x");
    // The long version has 71 characters (7 for 1.0.19+ and 64 more), above the 64 that can be
    // prepared. A check answers update-unavailable to such an offer, but a retry has to treat it
    // as a changed release and drop the bytes.
    const std::pair<const char*, nlohmann::json> changes[] = {
        {"version", release_manifest("1.0.19")},
        {"version too long to prepare", release_manifest("1.0.19+" + std::string(64, 'b'))},
        {"url", other_url},
        {"signature", other_signature}};
    for (const auto& [name, manifest] : changes) {
        offer(release_manifest());
        ASSERT_TRUE(check()) << name;
        ASSERT_TRUE(prepare()) << name;
        // The install has to fail once first, because a first restart does not read the manifest
        // and would not notice the change.
        process.start_fails = true;
        ASSERT_FALSE(restart()) << name;
        offer(manifest);
        auto stale = restart();
        ASSERT_FALSE(stale) << name;
        EXPECT_EQ(stale.error().code, "stale-selection") << name;
        EXPECT_EQ(stale.error().message,
                  "The approved update changed. The cached package was discarded; check for updates again.");
        EXPECT_TRUE(slots_empty()) << name;
    }
}

TEST_F(UpdateService, KeptBytesThatNoLongerVerifyAreDiscarded) {
    ASSERT_TRUE(check());
    ASSERT_TRUE(prepare());
    // The bytes were verified with the old key during the preparation. Changing the key now shows
    // that the restart verifies them again before it installs.
    state.channel.public_key_text = write_update_key_text(make_update_key_pair().public_key);
    auto rejected = restart();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().code, "signature-invalid");
    EXPECT_EQ(events.last()["message"], "Signed installer rejected; the download was discarded.");
    // Unlike a failed start, a bad signature leaves nothing worth retrying, so the prepared bytes
    // go and no retry is offered.
    EXPECT_TRUE(slots_empty());
    EXPECT_TRUE(process.started.empty());
}

}  // namespace
}  // namespace corv
