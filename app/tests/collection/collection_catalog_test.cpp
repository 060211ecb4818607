/*
 * Runs fetch_collection_catalog against a loopback HTTPS server and a scratch cache folder, and
 * checks the whole result: flags, status code, notice text and items. A test first fills the cache
 * if it needs one, then serves one catalog body and reads back what the fetch made of it. Three
 * layers are told apart by their outcome: no usable connection gives status 0 and the cached
 * designs, a refused reply or document gives an error status, and an accepted document gives 200
 * with its entries marked from the cache index. Served documents start from valid sample items
 * with a change applied, so an outcome can be traced to that change.
 */
#include "collection/collection_catalog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "collection/collection_cache.hpp"
#include "collection_test_items.hpp"
#include "common/test_file_support.hpp"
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

// Leads the notice when the body was received but its content was refused; the reason follows
// directly. Refusals made on status, content type or announced length have their own sentences
// without this prefix.
const char* const kRejected = "Catalog failed integrity validation: ";

json catalog_of(const std::vector<CollectionItem>& items) { return testing::catalog_document(items); }

class CollectionCatalogTest : public ::testing::Test {
protected:
    // A proxy set in the developer's environment could otherwise draw requests away from the
    // loopback server.
    void SetUp() override { testing::clear_proxy_variables(); }

    static CollectionSettings settings_for(const LoopbackHttpsServer& server) { return testing::settings_for(server); }

    // Serves `body` as the catalog with the given Content-Type (none when empty) and fetches it.
    CollectionCatalogResult fetch_served(int status, std::string body, std::string content_type = "application/json") {
        // The server lives for this one call, so a test may fetch repeatedly with different
        // replies while root_, and with it the cache, carries over between calls.
        LoopbackHttpsServer server;
        // Captured by copy, so the handler holds its own status, body and content type while it
        // answers.
        server.route("/v1/catalog", [=](const LoggedRequest&, ResponseWriter& out) {
            std::vector<std::pair<std::string, std::string>> headers;
            // An empty string leaves the header out altogether, which is a different case from
            // sending a header with a blank value.
            if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
            out.reply(status, body, true, headers);
        });
        return fetch_collection_catalog(settings_for(server), root_);
    }

    // Puts the item into the cache as a finished download leaves it.
    void cache(const CollectionItem& item, char fill) {
        // The result is dereferenced unchecked, so the item needs an id and digest that yield a
        // path.
        const fs::path path = *collection_asset_path(root_, item.id, item.artwork.sha256);
        fs::create_directories(path.parent_path());
        // Callers give sample_item the same letter as fill, which keeps the stored bytes and the
        // item's recorded artwork in step.
        const std::string bytes = testing::sample_artwork(fill);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the item is recorded below.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed ASSERT leaves only this helper, not the calling test, which would go on with an
        // incomplete cache.
        ASSERT_TRUE(record_cached_collection_item(locks_, root_, item).has_value());
    }

    test::ScratchTestFolder folder_{"corv-cat"};
    // Initialised from folder_, so it must stay declared after it: members are built in
    // declaration order.
    const fs::path root_ = folder_.path();
    CollectionCacheLocks locks_;
};

TEST_F(CollectionCatalogTest, OfflineOutcomesCarryTheCachedDesigns) {
    // Cached as b, then a, so that index order differs from alphabetical order and the check on
    // items[0] can tell them apart.
    cache(sample_item("b", 'b'), 'b');
    cache(sample_item("a", 'a'), 'a');

    // An empty endpoint is what makes the build count as unconfigured; the cached designs are
    // still returned.
    const auto unconfigured = fetch_collection_catalog({"", {}}, root_);
    EXPECT_FALSE(unconfigured.configured);
    EXPECT_FALSE(unconfigured.online);
    EXPECT_EQ(unconfigured.status_code, 0);
    EXPECT_EQ(unconfigured.endpoint_mode, "unconfigured");
    EXPECT_EQ(unconfigured.notice,
              "Online Corvenstead Collection endpoint is not configured for this build. Your personal library and "
              "any previously cached designs remain available offline.");
    ASSERT_EQ(unconfigured.items.size(), 2u);
    EXPECT_EQ(unconfigured.items[0].id, "b");  // index order
    EXPECT_EQ(unconfigured.cached_count, 2u);

    // A port nothing listens on.
    CollectionSettings closed;
    {
        LoopbackHttpsServer gone;
        // The settings have to be taken while the server exists. It is destroyed at the closing
        // brace, and the copy then points at a port that has been given up.
        closed = settings_for(gone);
    }
    const auto unreachable = fetch_collection_catalog(closed, root_);
    EXPECT_TRUE(unreachable.configured);
    EXPECT_FALSE(unreachable.online);
    // Zero stands for no HTTP status received. It is shared with the unconfigured case, so
    // configured and endpoint_mode are what tell the two apart.
    EXPECT_EQ(unreachable.status_code, 0);
    EXPECT_EQ(unreachable.endpoint_mode, "customer_https");
    EXPECT_EQ(unreachable.notice,
              "Unable to reach the Corvenstead Collection service (offline or timeout). Showing locally cached items "
              "only.");
    EXPECT_EQ(unreachable.items.size(), 2u);
}

TEST_F(CollectionCatalogTest, StatusAndContentTypeOutcomes) {
    // The same valid body is used in every case, so only the status or the content type can decide
    // the outcome.
    const std::string good = catalog_of({sample_item("a")}).dump();
    struct Case {
        int status;
        const char* content_type;
        // What the result reports, which may differ from the status served: a 200 with an
        // unsuitable content type is reported as 502.
        std::uint16_t code;
        const char* notice;
    };
    // The 302 row is sent as text/html yet gets the status sentence, so the status is judged
    // before the type. The last two rows show that letter case, a parameter and surrounding spaces
    // do not matter, while the row ending in a control character is refused, not trimmed.
    const Case cases[] = {
        {429, "application/json", 429, "Collection service rate limit reached. Wait briefly and retry."},
        {404, "application/json", 404, "Collection service returned status 404. Personal files remain available offline."},
        {302, "text/html", 302, "Collection service returned status 302. Personal files remain available offline."},
        {200, "text/json", 502, "Collection catalog returned an unexpected content type."},
        {200, "", 502, "Collection catalog returned an unexpected content type."},
        {200, "application/json\x01", 502, "Collection catalog returned an unexpected content type."},
        {200, "Application/JSON; charset=utf-8", 200, "Connected (customer_https) \u00b7 1 approved design available."},
        {200, " application/json ", 200, "Connected (customer_https) \u00b7 1 approved design available."},
    };
    for (const Case& c : cases) {
        const auto result = fetch_served(c.status, good, c.content_type);
        EXPECT_EQ(result.status_code, c.code) << c.status << " " << c.content_type;
        EXPECT_EQ(result.notice, c.notice) << c.status << " " << c.content_type;
        EXPECT_EQ(result.online, c.code == 200);
        // Still true when the service refuses: configured speaks of the settings, online of the
        // outcome.
        EXPECT_TRUE(result.configured);
    }
}

TEST_F(CollectionCatalogTest, RedirectTargetIsNeverContacted) {
    LoopbackHttpsServer server;
    server.route("/v1/catalog", [](const LoggedRequest&, ResponseWriter& out) {
        out.reply(302, "", true, {{"Location", "https://collection.test/elsewhere"}});
    });
    const auto result = fetch_collection_catalog(settings_for(server), root_);
    EXPECT_EQ(result.status_code, 302);
    // One logged request is the proof, since following the Location header would have taken a
    // second one.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CollectionCatalogTest, BodiesAndDocumentsAreRejectedAsAWhole) {
    // Builds a fresh two-item document on each call, so one case's change cannot leak into the
    // next.
    const auto with = [](const std::function<void(json&)>& change) {
        json document = catalog_of({sample_item("a"), sample_item("b", 'b')});
        change(document);
        return document.dump();
    };
    // Edits the raw JSON of the second entry, for values a CollectionItem cannot be used to
    // express, such as a number in place of the entry's text. The first entry stays valid, which
    // shows that one bad entry sinks the whole catalog.
    const auto entry = [&](const std::function<void(json&)>& change) {
        return with([&](json& d) { change(d["items"][1]); });
    };
    // Changes the typed item before it is written out, for entries that read correctly but break a
    // rule. These end in "invalid or unsafe entry", while entries that cannot be read at all end
    // in "Invalid catalog entry".
    const auto item = [&](const std::function<void(CollectionItem&)>& change) {
        CollectionItem changed = sample_item("b", 'b');
        change(changed);
        return catalog_of({sample_item("a"), changed}).dump();
    };
    std::vector<CollectionItem> thousand;
    for (int i = 0; i < 1001; ++i) {
        CollectionItem made = sample_item("d" + std::to_string(i));
        // Dropping the qualification shortens each entry and helps keep 1,001 of them within the
        // byte limit, so that the count is what gets refused.
        made.qualification.reset();
        thousand.push_back(made);
    }
    json many = catalog_of(thousand);
    const std::string too_many = many.dump();
    // Taking one entry off 1,001 leaves exactly 1,000, the largest count accepted here.
    many["items"].erase(many["items"].size() - 1);
    const std::string enough = many.dump();
    // Guards the test itself: a text over the limit could be refused for its size and never reach
    // the count check.
    ASSERT_LE(too_many.size(), kCollectionCatalogLimit);

    struct Case {
        const char* name;
        std::string body;
        const char* reason;  // null: accepted
    };
    // Many rows sit on a boundary: a 100-byte title passes and 101 fails, and 2,097,153 is 2 x
    // 1,024 x 1,024 plus one. Thumbnail and artwork have separate limits, as 3,000,000 bytes is
    // refused for the first and accepted for the second. Schema 1.0 fails although it equals 1 in
    // value, so the number must be written as an integer. An empty body is reported with the size
    // sentence.
    const Case cases[] = {
        {"empty body", "", "Catalog response exceeds size limit"},
        {"not json", "{\"schema\":1,", "Malformed catalog JSON"},
        {"schema 2", with([](json& d) { d["schema"] = 2; }), "Unsupported catalog schema"},
        {"schema 1.0", with([](json& d) { d["schema"] = 1.0; }), "Unsupported catalog schema"},
        {"schema text", with([](json& d) { d["schema"] = "1"; }), "Unsupported catalog schema"},
        {"no schema", with([](json& d) { d.erase("schema"); }), "Unsupported catalog schema"},
        {"array", "[]", "Unsupported catalog schema"},
        {"no items", with([](json& d) { d.erase("items"); }), "Invalid catalog items array"},
        {"items object", with([](json& d) { d["items"] = json::object(); }), "Invalid catalog items array"},
        {"1,001 entries", too_many, "Invalid catalog items array"},
        {"1,000 entries", enough, nullptr},
        {"repeated id", item([](CollectionItem& i) { i.id = "a"; }), "Catalog contains invalid or unsafe entry"},
        {"upper-case id", item([](CollectionItem& i) { i.id = "B"; }), "Catalog contains invalid or unsafe entry"},
        {"65-byte id", item([](CollectionItem& i) { i.id = std::string(65, 'b'); }), "Catalog contains invalid or unsafe entry"},
        {"101-byte title", item([](CollectionItem& i) { i.title = std::string(101, 't'); }), "Catalog contains invalid or unsafe entry"},
        {"100-byte title", item([](CollectionItem& i) { i.title = std::string(100, 't'); }), nullptr},
        {"empty category", item([](CollectionItem& i) { i.category.clear(); }), "Catalog contains invalid or unsafe entry"},
        {"501-byte rights", item([](CollectionItem& i) { i.rights = std::string(501, 'r'); }), "Catalog contains invalid or unsafe entry"},
        {"version 0", item([](CollectionItem& i) { i.version = 0; }), "Catalog contains invalid or unsafe entry"},
        {"access Included", item([](CollectionItem& i) { i.access = "Included"; }), "Catalog contains invalid or unsafe entry"},
        {"access premium", item([](CollectionItem& i) { i.access = "premium"; }), nullptr},
        {"upper-case digest", item([](CollectionItem& i) { i.artwork.sha256[0] = 'A'; }), "Catalog contains invalid or unsafe entry"},
        {"thumbnail 2,097,153 bytes", item([](CollectionItem& i) { i.thumbnail.bytes = 2'097'153; }), "Catalog contains invalid or unsafe entry"},
        {"thumbnail 3,000,000 bytes", item([](CollectionItem& i) { i.thumbnail.bytes = 3'000'000; }), "Catalog contains invalid or unsafe entry"},
        {"artwork 3,000,000 bytes", item([](CollectionItem& i) { i.artwork.bytes = 3'000'000; }), nullptr},
        {"artwork 20,971,521 bytes", item([](CollectionItem& i) { i.artwork.bytes = 20'971'521; }), "Catalog contains invalid or unsafe entry"},
        {"artwork 23 bytes", item([](CollectionItem& i) { i.artwork.bytes = 23; }), "Catalog contains invalid or unsafe entry"},
        {"artwork 10,000 x 10,000", item([](CollectionItem& i) { i.artwork.width = i.artwork.height = 10'000; }), "Catalog contains invalid or unsafe entry"},
        {"artwork 20,001 wide", item([](CollectionItem& i) { i.artwork.width = 20'001; i.artwork.height.reset(); }), "Catalog contains invalid or unsafe entry"},
        {"version -1", entry([](json& e) { e["version"] = -1; }), "Invalid catalog entry"},
        {"version 2.5", entry([](json& e) { e["version"] = 2.5; }), "Invalid catalog entry"},
        {"cachedArtwork null", entry([](json& e) { e["cachedArtwork"] = nullptr; }), "Invalid catalog entry"},
        {"entry a number", with([](json& d) { d["items"][1] = 7; }), "Invalid catalog entry"},
    };
    for (const Case& c : cases) {
        const auto result = fetch_served(200, c.body);
        if (!c.reason) {
            EXPECT_TRUE(result.online) << c.name << ": " << result.notice;
            continue;
        }
        EXPECT_FALSE(result.online) << c.name;
        // The server answered 200; the 502 is the fetch's own verdict on the content.
        EXPECT_EQ(result.status_code, 502) << c.name;
        EXPECT_EQ(result.notice, std::string(kRejected) + c.reason) << c.name;
        // Entry "a" is valid in many of these documents and still is not returned, so there is no
        // partial result.
        EXPECT_TRUE(result.items.empty()) << c.name;
    }

    // A head announcing one byte past the limit is refused before any body byte.
    LoopbackHttpsServer server;
    server.route("/v1/catalog", [](const LoggedRequest&, ResponseWriter& out) {
        // Only a head is sent. 512 x 1,024 is 524,288, and the announced length is one more.
        out.head(200, {{"Content-Type", "application/json"}, {"Content-Length", "524289"}});
    });
    const auto announced = fetch_collection_catalog(settings_for(server), root_);
    EXPECT_EQ(announced.status_code, 502);
    // No integrity prefix here, because the refusal comes before there is a document to check.
    EXPECT_EQ(announced.notice, "Response exceeds allowed size limit");
}

TEST_F(CollectionCatalogTest, NoticeCountsTheDesigns) {
    std::vector<CollectionItem> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(sample_item("d" + std::to_string(i)));
    struct Case {
        std::vector<CollectionItem> items;
        const char* notice;
    };
    // Only a count of one takes the singular; zero takes the plural and still counts as a
    // successful connection.
    const Case cases[] = {
        {twelve, "Connected (customer_https) \u00b7 12 approved designs available."},
        {{sample_item("a")}, "Connected (customer_https) \u00b7 1 approved design available."},
        {{}, "Connected (customer_https) \u00b7 0 approved designs available."},
    };
    for (const Case& c : cases) {
        const auto result = fetch_served(200, catalog_of(c.items).dump());
        EXPECT_TRUE(result.online);
        EXPECT_EQ(result.status_code, 200);
        EXPECT_EQ(result.notice, c.notice);
        EXPECT_EQ(result.items.size(), c.items.size());
    }
}

TEST_F(CollectionCatalogTest, EntriesArePreparedAndMarkedFromTheCache) {
    // Cached: "same" with the catalog's artwork, "older" with another artwork, "same" listed
    // twice (the later entry is the one compared).
    CollectionItem older_cached = sample_item("older", 'o');
    cache(sample_item("same", 's'), 's');
    cache(older_cached, 'o');

    CollectionItem same = sample_item("same", 's');
    // Same id as the cached design but another fill letter, so the catalog's artwork is not the
    // one on disk.
    CollectionItem older = sample_item("older", 'n');
    CollectionItem string_q = sample_item("string-q", 'q');
    CollectionItem ss8 = sample_item("ss8", '8');
    ss8.qualification->stone_size = "SS8";
    // This entry claims to be cached and names its own origin. The checks below expect these local
    // facts to come from the host, not from the served document.
    CollectionItem claims = sample_item("claims", 'c');
    claims.cached_artwork = true;
    claims.cached_at = 5;
    claims.origin = "elsewhere";
    json document = catalog_of({same, older, string_q, ss8, claims});
    // Positions follow the list above: 2 is string-q, 3 is ss8. A qualification of the wrong type
    // costs the entry its qualification, not its place in the catalog.
    document["items"][2]["qualification"] = "recommended";
    document["items"][3]["qualification"].erase("preview");  // read leniently: none
    const auto result = fetch_served(200, document.dump());
    ASSERT_TRUE(result.online) << result.notice;
    ASSERT_EQ(result.items.size(), 5u);
    // Counts the designs in the cache, so "older" is included although its entry is not marked as
    // cached below.
    EXPECT_EQ(result.cached_count, 2u);
    const auto cached = *read_collection_cache_index(root_);

    EXPECT_TRUE(result.items[0].cached_artwork);
    // Index 0 is "same" in both lists: it was cached first and is also first in the catalog.
    EXPECT_EQ(result.items[0].cached_at, cached[0].cached_at);
    EXPECT_TRUE(result.items[0].qualification.has_value());
    EXPECT_FALSE(result.items[1].cached_artwork);
    EXPECT_FALSE(result.items[1].cached_at.has_value());
    EXPECT_FALSE(result.items[2].qualification.has_value());
    EXPECT_FALSE(result.items[3].qualification.has_value());
    EXPECT_FALSE(result.items[4].cached_artwork);
    EXPECT_FALSE(result.items[4].cached_at.has_value());
    for (const CollectionItem& item : result.items) EXPECT_EQ(item.origin, "collection_cache") << item.id;

    // A qualification that reads but fails verification is dropped too.
    json unverified = catalog_of({ss8});
    // Here the qualification is complete except for the changed stone size, unlike above where the
    // preview was missing. The entry itself must be accepted for items[0] to exist.
    EXPECT_FALSE(fetch_served(200, unverified.dump()).items[0].qualification.has_value());
}

TEST_F(CollectionCatalogTest, RepeatedCachedIdsCountOnceAndAnUnreadableIndexIsEmpty) {
    const fs::path index = root_ / "collection_cache" / "collection_cache_index.v1.json";
    CollectionItem first = sample_item("a", 'a');
    cache(first, 'a');
    auto twice = *read_collection_cache_index(root_);
    twice.push_back(twice[0]);
    twice[1].title = "Later";
    // Writes the index directly, bypassing the recording function, to get two records with one id.
    // The temporary stream closes with the statement, so the fetch reads a finished file.
    std::ofstream(index, std::ios::trunc) << *collection_cache_index_text(twice);
    auto offline = fetch_collection_catalog({"", {}}, root_);
    // Both records are listed in index order, but the count goes by distinct id and gives 1.
    ASSERT_EQ(offline.items.size(), 2u);
    EXPECT_EQ(offline.cached_count, 1u);
    EXPECT_EQ(offline.items[1].title, "Later");

    // The artwork file is still on disk, yet without a readable index the design is not reported,
    // and the fetch does not fail.
    std::ofstream(index, std::ios::trunc) << "{not an index";
    offline = fetch_collection_catalog({"", {}}, root_);
    EXPECT_TRUE(offline.items.empty());
    EXPECT_EQ(offline.cached_count, 0u);
}

}  // namespace
}  // namespace corv
