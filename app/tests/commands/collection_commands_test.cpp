#include "commands/collection_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "collection/collection_cache.hpp"
#include "collection/collection_test_items.hpp"
#include "commands/command_registry.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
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

class CollectionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_proxy_variables();
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("corv-collection-commands-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "library");
        states_ = std::make_shared<StateRegistry>();
        register_startup_states(*states_);
        library_ = std::make_shared<DesignLibrary>();
        library_->library = std::make_shared<LibraryHandle>();
        library_->library->root = dir_ / "library";
        library_->collection = std::make_shared<const CollectionSettings>(CollectionSettings{});
        states_->add(library_);
        dispatcher_ = std::make_unique<CommandDispatcher>(build_command_table().value(), states_,
                                                          DispatcherOptions{2, 3, {}});
    }
    void TearDown() override {
        dispatcher_.reset();
        fs::remove_all(dir_);
    }

    void use_server(const LoopbackHttpsServer& server) {
        CollectionSettings settings{"https://collection.test", {}};
        settings.net.ca_file = testing::TestPki::get().ca_file().string();
        settings.net.connect_to.push_back(server.connect_to("collection.test"));
        library_->collection = std::make_shared<const CollectionSettings>(std::move(settings));
    }

    // Puts the item into the cache as a finished download leaves it.
    void cache(const CollectionItem& item, char fill) {
        const fs::path root = library_->library->root;
        const fs::path path = *collection_asset_path(root, item.id, item.artwork.sha256);
        fs::create_directories(path.parent_path());
        const std::string bytes = testing::sample_artwork(fill);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(record_cached_collection_item(*library_->cache_locks, root, item).has_value());
    }

    // The reply value, or "failed: " and the failure text.
    json command(std::string name, const json& args) {
        const CommandAnswer answer = testing::call_and_wait(*dispatcher_, testing::json_call(std::move(name), args.dump()));
        if (!answer.ok) return json("failed: " + answer.text);
        return read_json(answer.text).value_or(json("unreadable"));
    }
    std::string reply_text(std::string name, const json& args) {
        return testing::call_and_wait(*dispatcher_, testing::json_call(std::move(name), args.dump())).text;
    }

    fs::path dir_;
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
    EXPECT_TRUE(item.contains("qualification") && item["qualification"].is_null());
    EXPECT_TRUE(item.contains("cachedAt") && item["cachedAt"].is_null());
    EXPECT_EQ(item["origin"], "collection_cache");
    EXPECT_EQ(item["id"], "plain");
}

TEST_F(CollectionCommandsTest, CacheRemovalAnswersWhetherADesignWasRemoved) {
    const CollectionItem a = sample_item("a");
    cache(a, 'a');
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "unknown"}}), false);
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "a"}}), true);
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "a"}}), false);
    EXPECT_EQ(command("collection_cache_remove_v1", {{"itemId", "../a"}}), "failed: Invalid collection item ID");
    EXPECT_FALSE(fs::exists(*collection_asset_path(library_->library->root, a.id, a.artwork.sha256)));
}

TEST_F(CollectionCommandsTest, CancelStopsOnlyARunningJob) {
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 0}}), false);
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 7}}), false);
    CollectionDownloadJob job{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
    library_->downloads->running.emplace(7, job);
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 7}}), true);
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", 7}}), true);
    EXPECT_TRUE(job.cancel->load());
    EXPECT_TRUE(job.abort->load());
    EXPECT_EQ(library_->downloads->running.size(), 1u);  // the download command removes it
    EXPECT_EQ(command("collection_cancel_v1", {{"jobId", -1}}).get<std::string>().rfind("failed: invalid args `jobId`", 0), 0u);
}

}  // namespace
}  // namespace corv
