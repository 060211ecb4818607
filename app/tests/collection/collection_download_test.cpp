/*
 * Drives fetch_collection_asset through download, checking, storing and later cache hits, using a
 * loopback HTTPS server and a scratch folder. The fixture's offer step registers the designs'
 * files with the server and lists them as offered, and fetch then requests one file with the
 * fixture's current settings. Artwork goes through the cache index, while thumbnails and previews
 * leave it alone. The tests prove their points from three sides: the returned bytes or error
 * sentence, the server's request log, and what is left on disk. Failure cases expect no cached
 * file, whichever check refused the request.
 */
#include "collection/collection_download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "artwork/image_fixtures.hpp"
#include "collection_test_items.hpp"
#include "common/test_file_support.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::LoggedRequest;
using testing::LoopbackHttpsServer;
using testing::ResponseWriter;

// Copies byte for byte, zero bytes included, so PNG data survives the change of type.
std::string as_text(const test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using Design = testing::SampleDesign;
Design design(const std::string& id, std::uint8_t seed) { return testing::sample_design(id, seed); }

class CollectionDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_proxy_variables();
        // The settings describe server_, which as a member already exists when SetUp runs.
        settings_ = testing::settings_for(server_);
    }

    // The host's catalog offers these designs, and the server serves their files.
    void offer(const std::vector<Design>& designs) {
        std::vector<CollectionItem> items;
        for (const Design& d : designs) {
            items.push_back(d.item);
            testing::serve_design(server_, d);
        }
        // Offered only once the routes are in place. Being on this list is what allows a download
        // that the cache cannot answer.
        offered_.replace(items);
    }

    std::expected<std::string, std::string> fetch(const CollectionItem& item, std::string_view kind = "artwork",
                                                  CancelFlag cancel = nullptr, CancelFlag abort = nullptr) {
        // Without a caller's flag, the call gets one that is never raised. A missing abort flag is
        // passed on as null.
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        // The context is put together on each call, so a test that changes settings_ affects its
        // next fetch.
        return fetch_collection_asset({settings_, root_, locks_, offered_}, item, kind, cancel, abort);
    }

    fs::path asset_path(const CollectionItem& item) const {
        // Dereferenced unchecked: only for items whose id and digest are valid.
        return *collection_asset_path(root_, item.id, item.artwork.sha256);
    }
    fs::path index_path() const { return root_ / "collection_cache" / "collection_cache_index.v1.json"; }
    bool cache_has_files() const {
        const fs::path folder = root_ / "collection_cache";
        // Iterating over a missing folder would throw, and a refused first request may leave none.
        if (!fs::exists(folder)) return false;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // Lock files do not count as stored content, so a failed request may leave one behind
            // and still pass.
            if (entry.is_regular_file() && entry.path().extension() != ".lock") return true;
        }
        return false;
    }

    LoopbackHttpsServer server_;
    CollectionSettings settings_;
    test::ScratchTestFolder folder_{"corv-dl"};
    // Needs folder_ built first, so the two must keep this order.
    const fs::path root_ = folder_.path();
    CollectionCacheLocks locks_;
    OfferedCollectionItems offered_;
};

TEST_F(CollectionDownloadTest, ArtworkIsStoredRecordedAndThenServedFromTheCache) {
    const Design d = design("petal-rosette", 3);
    offer({d});
    const auto first = fetch(d.item);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, d.artwork);
    EXPECT_EQ(test::read_file(asset_path(d.item)), d.artwork);
    auto cached = *read_collection_cache_index(root_);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(cached[0].cached_artwork);
    // Taken before the second fetch, which rewrites the index with a newer time.
    const std::int64_t stamp = *cached[0].cached_at;
    const auto log = server_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/v1/designs/petal-rosette/artwork");
    EXPECT_EQ(log[0].header("X-Corvenstead-Client"), "mjituo-voqyze70");

    // Verified copy: no request, cachedAt refreshed.
    std::this_thread::sleep_for(3ms);
    const auto again = fetch(d.item);
    ASSERT_TRUE(again.has_value()) << again.error();
    // Still one request in total, so the second answer came from the disk.
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_GT(*(*read_collection_cache_index(root_))[0].cached_at, stamp);

    // Altered on disk: downloaded again and stored over it.
    std::ofstream(asset_path(d.item), std::ios::binary | std::ios::trunc) << "altered";
    const auto replaced = fetch(d.item);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(test::read_file(asset_path(d.item)), d.artwork);

    // After a restart while offline, the design recorded earlier is still served.
    OfferedCollectionItems empty;
    const auto offline = fetch_collection_asset({CollectionSettings{}, root_, locks_, empty}, d.item, "artwork",
                                                std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(offline.has_value()) << offline.error();
    EXPECT_EQ(*offline, d.artwork);
}

TEST_F(CollectionDownloadTest, ThumbnailsAndPreviewsNeverTouchTheIndex) {
    Design d = design("glyph", 9);
    offer({d});
    const auto thumbnail = fetch(d.item, "thumbnail");
    ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
    EXPECT_EQ(test::read_file(*collection_thumbnail_path(root_, d.item.id, d.item.thumbnail.sha256)), d.thumbnail);
    const auto preview = fetch(d.item, "preview");
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(*preview, d.preview);
    // The index file was never created, not merely left without records.
    EXPECT_FALSE(fs::exists(index_path()));

    // Without an endpoint: the cached thumbnail is served, an uncached file is not.
    settings_.endpoint.clear();
    EXPECT_TRUE(fetch(d.item, "thumbnail").has_value());
    EXPECT_EQ(fetch(d.item, "artwork").error(),
              "Online collection endpoint is not configured and this item is not cached locally.");
}

// Thumbnails of designs never downloaded pile up in the cache; when they reach its bounds the next
// download still goes through, making room from them.
TEST_F(CollectionDownloadTest, ACacheFullOfThumbnailsOfUncachedDesignsStillTakesADownload) {
    const Design gone = design("gone", 4);
    const Design fresh = design("fresh", 5);
    offer({gone, fresh});
    ASSERT_TRUE(fetch(gone.item).has_value());
    ASSERT_TRUE(fetch(gone.item, "thumbnail").has_value());
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    // These names match no design in the index, which makes the 4,100 files the ones that can be
    // given up.
    for (int i = 0; i < 4'100; ++i) std::ofstream(thumbs / ("seen-" + std::to_string(i) + ".png")) << "t";
    // Leaves a record in the index with no artwork behind it.
    fs::remove(asset_path(gone.item));
    const auto got = fetch(fresh.item);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(test::read_file(asset_path(fresh.item)), fresh.artwork);
    const auto cached = *read_collection_cache_index(root_);
    // One record remains: the download also dropped "gone", whose artwork had been removed.
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].id, "fresh");
    // Thumbnails can be stored again too, so the cache is not stuck at its bounds.
    EXPECT_TRUE(fetch(fresh.item, "thumbnail").has_value());
}

TEST_F(CollectionDownloadTest, RequestsRefusedBeforeAnyFileOrNetworkAccess) {
    const Design d = design("offered", 1);
    offer({d});
    // Each variant copies the offered design and spoils one thing, so the sentence returned
    // belongs to that change.
    CollectionItem no_preview = d.item;
    no_preview.qualification.reset();
    CollectionItem big_thumbnail = d.item;
    big_thumbnail.thumbnail.bytes = 3'000'000;
    CollectionItem other_digest = d.item;
    other_digest.artwork.sha256 = std::string(64, 'e');
    CollectionItem unknown = design("never-offered", 2).item;
    CollectionItem bad_id = d.item;
    // Used as a path part, this id would climb out of its folder.
    bad_id.id = "../x";
    struct Case {
        const char* name;
        CollectionItem item;
        const char* kind;
        const char* sentence;
    };
    // The bad id and the oversized thumbnail get their own sentences, not the one about the
    // current catalog, so the form of a request is judged before the list of offered designs is
    // consulted.
    const Case cases[] = {
        {"bad id", bad_id, "artwork", "Invalid collection asset request"},
        {"kind full", d.item, "full", "Invalid collection asset request"},
        {"preview without qualification", no_preview, "preview", "Verified preview unavailable"},
        {"thumbnail of 3,000,000 bytes", big_thumbnail, "thumbnail", "Catalog asset metadata is invalid"},
        {"never offered", unknown, "artwork", "Collection design is not in the current catalog. Refresh the collection and try again."},
        {"other artwork digest", other_digest, "artwork", "Collection design is not in the current catalog. Refresh the collection and try again."},
    };
    for (const Case& c : cases) {
        const auto result = fetch(c.item, c.kind);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.sentence) << c.name;
    }
    // Checked after the whole loop, so it covers all the cases at once.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(cache_has_files());

    // The page's title is not trusted: the index carries the host's.
    CollectionItem retitled = d.item;
    retitled.title = "Page title";
    // A different title does not stop the match with the offered design; it is simply not used for
    // the record.
    ASSERT_TRUE(fetch(retitled).has_value());
    EXPECT_EQ((*read_collection_cache_index(root_))[0].title, d.item.title);
}

TEST_F(CollectionDownloadTest, ServerRepliesAndBodiesThatFailTheChecksStoreNothing) {
    const Design d = design("checked", 5);
    offer({d});
    std::string flipped = d.artwork;
    // Flips one bit behind the header fields. Length and dimensions stay right, so only the digest
    // can catch it.
    flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
    std::string wide = d.artwork;
    // A PNG has 8 signature bytes, then 4 for the chunk length and 4 for its type, so the width
    // fills bytes 16 to 19, highest first. Byte 19 is the lowest one, and 40 becomes 41.
    wide[19] = static_cast<char>(41);  // IHDR width 41 for a declared 40
    struct Case {
        const char* name;
        int status;
        std::string content_type;
        std::string body;
        const char* sentence;  // null: accepted
    };
    // The accepted row must stay last. It stores the artwork, after which later rows would be
    // served from the cache and the check for an empty cache would fail. The wide file also has
    // the wrong digest but is reported for its dimensions, so those are compared before the hash.
    const Case cases[] = {
        {"404", 404, "image/png", d.artwork, "Collection download failed (HTTP 404)."},
        {"500", 500, "image/png", d.artwork, "Collection download failed (HTTP 500)."},
        {"429", 429, "image/png", d.artwork, "Too many requests. Please wait briefly and retry."},
        {"jpeg", 200, "image/jpeg", d.artwork, "Collection asset returned an unsupported content type (PNG required)."},
        {"png2", 200, "image/png2", d.artwork, "Collection asset returned an unsupported content type (PNG required)."},
        {"no type", 200, "", d.artwork, "Collection asset returned an unsupported content type (PNG required)."},
        {"one byte short", 200, "image/png", d.artwork.substr(0, d.artwork.size() - 1),
         "Downloaded asset byte length does not match approved catalog."},
        {"wider header", 200, "image/png", wide, "Downloaded PNG dimensions do not match approved catalog."},
        {"flipped byte", 200, "image/png", flipped,
         "Downloaded asset failed SHA-256 hash verification (tampered or corrupt)."},
        {"upper-case type with a parameter", 200, "IMAGE/PNG; x=y", d.artwork, nullptr},
    };
    for (const Case& c : cases) {
        LoopbackHttpsServer server;
        server.route("/v1/designs/checked/artwork", [&](const LoggedRequest&, ResponseWriter& out) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
            out.reply(c.status, c.body, true, headers);
        });
        // Sends the next fetch to this round's server. It has to be set each time, because the
        // previous server is gone by then.
        settings_.net.connect_to = {server.connect_to("collection.test")};
        const auto result = fetch(d.item);
        if (!c.sentence) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.sentence) << c.name;
        EXPECT_FALSE(cache_has_files()) << c.name;
    }
}

TEST_F(CollectionDownloadTest, TheDecoderIsTheLastCheck) {
    // An animated PNG, and a 12,000,000-byte file, each matching length, sides and digest.
    Design animated = design("animated", 4);
    const test::Bytes still(animated.artwork.begin(), animated.artwork.end());
    const auto chunks = test::png_chunks(still);
    test::Bytes moving = test::png_signature();
    for (const auto& chunk : chunks) {
        // Copies a whole chunk: 12 is the 4-byte length, 4-byte type and 4-byte checksum around
        // the data. For the 13 data bytes of IHDR that makes 25.
        moving.insert(moving.end(), still.begin() + chunk.offset, still.begin() + chunk.offset + chunk.length + 12);
        // The acTL chunk marks a PNG as animated and has to stand before the image data, so it
        // goes in right after the header.
        if (chunk.type == "IHDR") {
            const test::Bytes actl = test::png_chunk("acTL", test::Bytes(8, 0));
            moving.insert(moving.end(), actl.begin(), actl.end());
        }
    }
    animated.artwork = as_text(moving);
    // Length and digest are worked out again from the changed bytes. With the old values the file
    // would fail an earlier check and never reach the decoder.
    animated.item.artwork = testing::meta_of(animated.artwork, 40, 30);
    Design huge = design("huge", 6);
    // Large enough for the decoder to refuse, but below the 20,971,521 bytes at which the catalog
    // tests see artwork metadata rejected.
    huge.artwork = testing::png_bytes(40, 30, 12'000'000);
    huge.item.artwork = testing::meta_of(huge.artwork, 40, 30);
    // Must follow the edits above, since the offered items have to carry the new digests.
    offer({animated, huge});
    EXPECT_EQ(fetch(animated.item).error(), "Choose static artwork before native import");
    EXPECT_EQ(fetch(huge.item).error(), "Original artwork exceeds the supported saved-project size");
    // Both files had passed the length, size and digest checks, so nothing is stored until the
    // decoder has agreed as well.
    EXPECT_FALSE(cache_has_files());
}

TEST_F(CollectionDownloadTest, CancelAndAbortEndTheTransfer) {
    const Design d = design("slow", 8);
    offer({d});
    // Takes the place of the route that offer() set up for this design.
    server_.route("/v1/designs/slow/artwork", [&](const LoggedRequest&, ResponseWriter& out) {
        out.head(200, {{"Content-Type", "image/png"}, {"Transfer-Encoding", "chunked"}});
        // One byte every 25 ms: the body is still arriving when the flag is raised.
        for (std::size_t at = 0; at < d.artwork.size() && out.chunk(d.artwork.substr(at, 1)); ++at) out.stall(25ms);
        // An empty chunk ends a chunked body. At 25 ms a byte even 60 bytes would take 1.5 s, far
        // beyond the 200 ms after which the flag is raised.
        out.chunk("");
    });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own share of the flag, and a jthread joins when it goes out of scope,
    // so the test cannot end before it does.
    std::jthread raiser([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel->store(true);
    });
    EXPECT_EQ(fetch(d.item, "artwork", cancel).error(), "Collection download cancelled");
    EXPECT_FALSE(cache_has_files());

    // This time not even a head arrives, so the flag has to end a wait during which no data comes
    // in.
    server_.route("/v1/designs/slow/artwork", [](const LoggedRequest&, ResponseWriter& out) { out.stall(10s); });
    auto abort = std::make_shared<std::atomic<bool>>(false);
    std::jthread aborter([abort] {
        std::this_thread::sleep_for(200ms);
        abort->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    // Raising abort gives a different sentence from raising cancel, so the two flags must not be
    // swapped.
    EXPECT_EQ(fetch(d.item, "artwork", nullptr, abort).error(), "Collection download cancelled or stopped");
    // Five seconds lies well above the 200 ms delay and well below the 10 s stall, so passing
    // means the flag ended the wait and not the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace corv
