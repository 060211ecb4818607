/*
 * Drives the collection commands through a dispatcher built from the command table, with a scratch
 * folder as the library and a loopback HTTPS server where a catalog or artwork must be fetched.
 * The fixture registers a library state and keeps its own pointer to it, so a test can swap the
 * endpoint settings, plant a download job or write a cached file and then watch a command act on
 * it. Tests that download first fetch the catalog and require it to be online. Replies are
 * compared as parsed JSON, or as raw text where key order or exact bytes matter.
 */
#include "commands/collection_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "collection/collection_cache.hpp"
#include "collection/collection_test_items.hpp"
#include "commands/command_registry.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/test_file_support.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoggedRequest;
using testing::LoopbackHttpsServer;
using testing::ResponseWriter;
using testing::sample_item;
using namespace std::chrono_literals;

// GoogleTest makes a new fixture object for each test, so no cached file, planted job or endpoint
// carries over from one test to the next.
class CollectionCommandsTest : public ::testing::Test {
protected:
    // The library state is filled in before it joins the registry, and the dispatcher comes last,
    // so no command can meet a half-built state.
    void SetUp() override {
        testing::clear_proxy_variables();
        fs::create_directories(dir_ / "library");
        states_ = std::make_shared<StateRegistry>();
        register_startup_states(*states_);
        library_ = std::make_shared<DesignLibrary>();
        library_->library = std::make_shared<LibraryHandle>();
        library_->library->root = dir_ / "library";
        // Default settings name no endpoint: until use_server runs, the catalog command answers
        // with endpointMode "unconfigured".
        library_->collection = std::make_shared<const CollectionSettings>(CollectionSettings{});
        states_->add(library_);
        dispatcher_ = std::make_unique<CommandDispatcher>(build_command_table().value(), states_,
                                                          DispatcherOptions{2, 6, {}});
    }
    // Runs once the test body's locals, such as a loopback server, are gone, but before the
    // registry, library and scratch folder go, so the dispatcher is destroyed while the states it
    // uses still exist.
    void TearDown() override { dispatcher_.reset(); }

    // The settings object is const, so a new one replaces it. The pointer is swapped without a
    // lock; call this while no command is running.
    void use_server(const LoopbackHttpsServer& server) {
        library_->collection = std::make_shared<const CollectionSettings>(testing::settings_for(server));
    }

    // Puts the item into the cache as a finished download leaves it.
    void cache(const CollectionItem& item, char fill) {
        const fs::path root = library_->library->root;
        const fs::path path = *collection_asset_path(root, item.id, item.artwork.sha256);
        fs::create_directories(path.parent_path());
        const std::string bytes = testing::sample_artwork(fill);
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the record below is made.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed ASSERT returns from this helper and not from the test, which then goes on
        // without the cache record.
        ASSERT_TRUE(record_cached_collection_item(*library_->cache_locks, root, item).has_value());
    }

    // The reply value, or "failed: " and the failure text.
    json command(std::string name, const json& args) {
        // A failure comes back as a JSON string, so one EXPECT_EQ can check either outcome.
        // Looking up a key on such a string throws, which fails the test where an object was
        // expected.
        const CommandAnswer answer = testing::call_and_wait(*dispatcher_, testing::json_call(std::move(name), args.dump()));
        if (!answer.ok) return json("failed: " + answer.text);
        return read_json(answer.text).value_or(json("unreadable"));
    }
    // Gives the untouched reply text. Parsing into nlohmann::json sorts object keys, so a test of
    // key order has to compare this instead. A failure text arrives here without the "failed: "
    // prefix.
    std::string reply_text(std::string name, const json& args) {
        return testing::call_and_wait(*dispatcher_, testing::json_call(std::move(name), args.dump())).text;
    }

    // Declared first and so destroyed last; dir_ is initialised from it and must stay below it.
    test::ScratchTestFolder scratch_{"corv-collection-commands"};
    const fs::path dir_ = scratch_.path();
    std::shared_ptr<StateRegistry> states_;
    std::shared_ptr<DesignLibrary> library_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(CollectionCommandsTest, CatalogReplyAlwaysCarriesItsSevenKeysInOrder) {
    EXPECT_EQ(reply_text("collection_catalog_v1", json::object()),
              "{\"configured\":false,\"online\":false,\"statusCode\":0,\"notice\":\"Online Corvenstead Collection "
              "endpoint is not configured for this build. Your personal library and any previously cached designs "
              "remain available offline.\",\"endpointMode\":\"unconfigured\",\"items\":[],\"cachedCount\":0}");

    CollectionItem plain = sample_item("plain");
    plain.qualification.reset();
    LoopbackHttpsServer server;
    // The handler refers to plain by reference. plain is declared before the server, so it is
    // destroyed after it and outlives the route.
    server.route("/v1/catalog", [&](const LoggedRequest&, ResponseWriter& out) {
        json document{{"schema", 1}, {"items", json::array({testing::item_json(plain)})}};
        out.reply(200, document.dump(), true, {{"Content-Type", "application/json"}});
    });
    use_server(server);
    const json online = command("collection_catalog_v1", json::object());
    ASSERT_TRUE(online.is_object()) << online;
    EXPECT_EQ(online["online"], true);
    EXPECT_EQ(online["statusCode"], 200);
    EXPECT_EQ(online["notice"], "Connected (customer_https) \u00b7 1 approved design available.");
    ASSERT_EQ(online["items"].size(), 1u);
    const json& item = online["items"][0];
    // operator[] on a const json with an absent key is undefined behaviour, so contains is asked
    // first. Together the two checks tell a member that is null from one that is missing.
    EXPECT_TRUE(item.contains("qualification") && item["qualification"].is_null());
    EXPECT_TRUE(item.contains("cachedAt") && item["cachedAt"].is_null());
    EXPECT_EQ(item["origin"], "collection_cache");
    EXPECT_EQ(item["id"], "plain");
}

TEST_F(CollectionCommandsTest, CacheRemovalAnswersWhetherADesignWasRemoved) {
    const CollectionItem a = sample_item("a");
    cache(a, 'a');
    // A well-formed ID with nothing cached is a plain false, and so is a second removal of the
    // same design. An ID with a path in it, like "../a" below, is an error instead.
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "unknown"}}), false);
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "a"}}), true);
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "a"}}), false);
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "../a"}}), "failed: Invalid collection item ID");
    EXPECT_FALSE(fs::exists(*collection_asset_path(library_->library->root, a.id, a.artwork.sha256)));
}

TEST_F(CollectionCommandsTest, CancelStopsOnlyARunningJob) {
    // Zero is answered like any job that is not running, while the download command refuses it as
    // an invalid ID.
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 0}}), false);
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 7}}), false);
    CollectionDownloadJob job{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
    // The registry gets a copy of job, but the flags are shared pointers, so what the cancel
    // command sets is visible through the local job below.
    library_->downloads->running.emplace(7, job);
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 7}}), true);
    // Cancelling leaves the entry in place, so a repeated cancel still finds the job and answers
    // true.
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 7}}), true);
    EXPECT_TRUE(job.cancel->load());
    EXPECT_TRUE(job.abort->load());
    EXPECT_EQ(library_->downloads->running.size(), 1u);  // the download command removes it
    // A negative ID fails while the arguments are read, before any lookup. rfind(text, 0) == 0
    // tests for a prefix, so the rest of the message is free to vary.
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", -1}}).get<std::string>().rfind("failed: invalid args `jobId`", 0), 0u);
}

// Starts a call without waiting; the future holds its one answer.
std::future<CommandAnswer> start_call(CommandChannel& channel, std::string name, const json& args) {
    // Shared with the callback because this function returns before the answer arrives.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    channel.call(testing::json_call(std::move(name), args.dump()),
                 [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    return future;
}

// Turns either outcome into text, and a call still unanswered after 30 s into "no answer" rather
// than a hang. get() empties the future, so pass each future here once.
std::string failure_of(std::future<CommandAnswer>& answer) {
    if (answer.wait_for(30s) != std::future_status::ready) return "no answer";
    const CommandAnswer got = answer.get();
    return got.ok ? "ok: " + got.text : got.text;
}

TEST_F(CollectionCommandsTest, DownloadRepliesWithTheCachedArtwork) {
    const testing::SampleDesign d = testing::sample_design("petal-rosette", 3);
    LoopbackHttpsServer server;
    testing::serve_design(server, d);
    testing::serve_catalog(server, {d.item});
    use_server(server);
    ASSERT_TRUE(command("collection_catalog_v1", json::object())["online"].get<bool>());
    const std::string reply = reply_text("collection_download_v1", {{"item", testing::item_json(d.item)}, {"jobId", 12}});
    EXPECT_EQ(reply, "{\"bytes\":" + std::to_string(d.artwork.size()) +
                         ",\"id\":\"petal-rosette\",\"jobId\":12,\"origin\":\"collection_cache\",\"sha256\":\"" +
                         d.item.artwork.sha256 + "\"}");
    // Checked straight after the reply: the download has to leave the registry before its answer
    // is delivered.
    EXPECT_TRUE(library_->downloads->running.empty());

    // The thumbnail comes back as bytes.
    const CommandAnswer thumbnail = testing::call_and_wait(
        *dispatcher_, testing::json_call("collection_thumbnail_v1", json{{"item", testing::item_json(d.item)}}.dump()));
    // The answer holds raw image bytes and not JSON, so it is taken from the dispatcher directly
    // instead of through command().
    ASSERT_TRUE(thumbnail.ok) << thumbnail.text;
    EXPECT_EQ(thumbnail.text, d.thumbnail);
    EXPECT_EQ(command("collection_thumbnail_v1", {{"item", testing::item_json(d.item)}, {"qualifiedPreview", nullptr}}),
              command("collection_thumbnail_v1", {{"item", testing::item_json(d.item)}, {"qualifiedPreview", false}}));
}

TEST_F(CollectionCommandsTest, ItemArgumentsAreReadStrictlyBeforeAnyAccess) {
    const testing::SampleDesign d = testing::sample_design("petal-rosette", 3);
    LoopbackHttpsServer server;
    testing::serve_design(server, d);
    testing::serve_catalog(server, {d.item});
    use_server(server);
    json untitled = testing::item_json(d.item);
    untitled.erase("title");
    for (const char* name : {"collection_download_v1", "collection_thumbnail_v1"}) {
        const bool download = std::string_view(name) == "collection_download_v1";
        // Adds jobId for the download command alone. The ID 3 is acceptable there, so the item is
        // the one thing wrong with these calls.
        const auto args = [&](const json& item) {
            json made{{"item", item}};
            if (download) made["jobId"] = 3;
            return made;
        };
        const json missing = command(name, args(untitled));
        EXPECT_EQ(missing.get<std::string>().rfind(std::string("failed: invalid args `item` for command `") + name + "`: ", 0), 0u)
            << missing;
        // A json object cannot hold a key twice, so the second title is spliced into the dumped
        // text just before the real one: {"title":"twice","title":...}.
        std::string repeated = args(testing::item_json(d.item)).dump();
        repeated.insert(repeated.find("\"title\""), "\"title\":\"twice\",");
        const CommandAnswer twice = testing::call_and_wait(*dispatcher_, testing::json_call(name, repeated));
        EXPECT_FALSE(twice.ok);
        EXPECT_EQ(twice.text.rfind(std::string("invalid args `item` for command `") + name + "`: ", 0), 0u) << twice.text;
    }
    // This must stay ahead of the catalog call below, which itself puts a request in the server's
    // log.
    EXPECT_TRUE(server.requests().empty());

    // The optional keys may be left out.
    json bare = testing::item_json(d.item);
    for (const char* key : {"cachedArtwork", "cachedAt", "origin", "qualification"}) bare.erase(key);
    ASSERT_TRUE(command("collection_catalog_v1", json::object())["online"].get<bool>());
    EXPECT_TRUE(command("collection_download_v1", {{"item", bare}, {"jobId", 4}}).is_object());
    EXPECT_EQ(command("collection_download_v1", {{"item", bare}, {"jobId", 0}}), "failed: Invalid download job ID");
}

TEST_F(CollectionCommandsTest, AtMostFourDownloadsAndCancelledOnesFreeTheirSlot) {
    const testing::SampleDesign d = testing::sample_design("held", 4);
    LoopbackHttpsServer server;
    testing::serve_design(server, d);
    testing::serve_catalog(server, {d.item});
    use_server(server);
    ASSERT_TRUE(command("collection_catalog_v1", json::object())["online"].get<bool>());
    // The server holds every head back until released.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // Takes over the artwork path from serve_design. The handler owns copies of released and d:
    // released is declared after the server and is destroyed before it.
    server.route("/v1/designs/held/artwork", [released, d](const LoggedRequest&, ResponseWriter& out) {
        // At most 400 waits of 25 ms, about 10 s, so a test that stops early does not leave the
        // server stalling without end.
        for (int i = 0; i < 400 && !released->load(); ++i) out.stall(25ms);
        out.reply(200, d.artwork, true, {{"Content-Type", "image/png"}});
    });
    const json item = testing::item_json(d.item);
    std::vector<std::future<CommandAnswer>> running;
    // Job IDs start at 1 and the vector at 0, so running[0] is job 1.
    for (int job = 1; job <= 4; ++job) running.push_back(start_call(*dispatcher_, "collection_download_v1", {{"item", item}, {"jobId", job}}));
    // Downloads change the registry from other threads here, so the size is read under its lock.
    const auto registered = [&] {
        auto guard = library_->downloads->mutex.lock();
        return library_->downloads->running.size();
    };
    // The catalog's own request is in the log too: only the artwork heads held back count, so every
    // job is past its last check before the request when the first is cancelled.
    const auto held_back = [&] {
        std::size_t heads = 0;
        for (const LoggedRequest& request : server.requests()) heads += request.target == "/v1/designs/held/artwork";
        return heads;
    };
    // Gives up after about 4 s, well inside the 10 s for which the server holds the heads back;
    // the assertions below then report the counts.
    for (int i = 0; i < 400 && (registered() < 4 || held_back() < 4); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(registered(), 4u);
    ASSERT_EQ(held_back(), 4u);
    EXPECT_EQ(command("collection_download_v1", {{"item", item}, {"jobId", 5}}),
              "failed: Too many concurrent collection downloads");
    // Job 2 is already running, and its repeated ID gets the same sentence as a fifth job.
    EXPECT_EQ(command("collection_download_v1", {{"item", item}, {"jobId", 2}}),
              "failed: Too many concurrent collection downloads");

    // Cancelled while the head is held back: stopped; its slot is free once the call has ended.
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 1}}), true);
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 1}}), true);
    EXPECT_EQ(failure_of(running[0]), "Collection download cancelled or stopped");
    // Counted after the answer of job 1 has been received, since the cancel by itself does not
    // remove the entry.
    EXPECT_EQ(registered(), 3u);
    // Started while jobs 2 to 4 are still held back, so it can run only in the slot that job 1
    // gave up.
    auto fifth = start_call(*dispatcher_, "collection_download_v1", {{"item", item}, {"jobId", 5}});
    released->store(true);
    // Starts at 1 because the future of job 1 was already used up above.
    for (std::size_t i = 1; i < running.size(); ++i) EXPECT_EQ(failure_of(running[i]).rfind("ok: ", 0), 0u);
    EXPECT_EQ(failure_of(fifth).rfind("ok: ", 0), 0u);
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 5}}), false);
}

}  // namespace
}  // namespace corv
