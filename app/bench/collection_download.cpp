// One design's artwork, a PNG of random pixels just under the artwork import bound (about
// 11,990,000 bytes), fetched from the loopback HTTPS server into an empty collection cache through
// fetch_collection_asset, beside the anchor measured in the same run: a plain libcurl transfer of
// the same address into a discarding callback plus import_image_source_g147 of the same bytes.
// Reports the whole fetch, its parts measured one by one (transfer, byte checks, decoder step,
// store, index record), the anchor, and fetch_ratio = fetch_ms / anchor_ms (goal: at most 1.3).
//
//   collection_download [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>

#include "artwork/image_fixtures.hpp"
#include "artwork/image_source_import.hpp"
#include "collection/collection_cache.hpp"
#include "collection/collection_catalog.hpp"
#include "collection/collection_download.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "plain_transfer.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

namespace {

namespace fs = std::filesystem;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each pixel takes one 32-bit draw, split into four channel bytes, alpha included. Such noise
// hardly compresses, so the file's size follows from the dimensions: 1730 x 1728 x 4 is 11,957,760
// bytes before row filters and framing. The fixed seed keeps the picture the same between runs.
std::string random_png(std::uint32_t width, std::uint32_t height) {
    std::mt19937 random(42);
    const corv::test::Bytes rgba = corv::test::make_rgba(width, height, [&](std::uint32_t, std::uint32_t) {
        const std::uint32_t v = random();
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    });
    const corv::test::Bytes png = corv::test::encode_rgba_png(width, height, rgba);
    return std::string(png.begin(), png.end());
}

void collection_download(benchmark::State& state) {
    // libcurl takes proxies from the environment, so this comes before the first transfer to keep
    // the requests on the loopback.
    corv::testing::clear_proxy_variables();
    const std::string artwork = random_png(1730, 1728);
    if (artwork.size() > 11'999'900) {
        state.SkipWithError("artwork past the import bound");
        return;
    }
    corv::CollectionItem item;
    item.id = "random-pixels";
    item.title = "Random pixels";
    item.category = "Bench";
    item.version = 1;
    item.rights = "Bench";
    item.access = "included";
    // Digest and length come from the generated bytes themselves, because the checks further down
    // compare the received body with both.
    item.artwork = {corv::sha256_hex(artwork), artwork.size(), 1730, 1728};
    item.thumbnail = {std::string(64, 'a'), 100, std::nullopt, std::nullopt};

    corv::testing::LoopbackHttpsServer server;
    // The handler holds the artwork by reference; the string is declared before the server and so
    // outlives it.
    server.route("/v1/designs/random-pixels/artwork",
                 [&](const corv::testing::LoggedRequest&, corv::testing::ResponseWriter& out) {
                     out.reply(200, artwork, true, {{"Content-Type", "image/png"}});
                 });
    corv::CollectionSettings settings{"https://collection.test", {}};
    // The test authority's file lets the server's certificate verify, and the connect-to entry
    // sends the made-up host name to the loopback port while the address keeps that name. The
    // anchor is given the same two values, so both sides take the same route.
    settings.net.ca_file = corv::testing::TestPki::get().ca_file().string();
    settings.net.connect_to.push_back(server.connect_to("collection.test"));
    const auto endpoint = corv::resolve_collection_endpoint(settings);
    const std::string address = corv::collection_request_address(*endpoint, "/v1/designs/random-pixels/artwork");
    corv::OfferedCollectionItems offered;
    offered.replace({item});
    corv::CollectionCacheLocks locks;
    // The process id keeps runs at the same time apart, which matters because this directory is
    // deleted recursively in every round.
    const fs::path root = fs::temp_directory_path() / ("corv-bench-collection-" + std::to_string(::getpid()));
    const auto cancel = std::make_shared<std::atomic<bool>>(false);

    // Sums over all rounds, divided by the iteration count at the end. The library's own time per
    // iteration covers the anchor, the fetch, the parts and the clearing of the cache together, so
    // read these counters instead.
    double fetch_ms = 0, transfer_ms = 0, checks_ms = 0, decoder_ms = 0, store_ms = 0, record_ms = 0, anchor_ms = 0;
    for (auto _ : state) {
        // The anchor: the bytes over plain libcurl, then the decoder.
        auto start = std::chrono::steady_clock::now();
        if (!corv::bench::plain_transfer(address, settings.net.ca_file, settings.net.connect_to[0])) {
            state.SkipWithError("anchor transfer failed");
            break;
        }
        // The anchor's transfer discards what it receives, so the decoder reads the original bytes
        // from memory. The decoder step further down uses this same span.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(artwork.data()), artwork.size());
        if (!corv::import_image_source_g147(bytes, cancel)) {
            state.SkipWithError("anchor decode failed");
            break;
        }
        anchor_ms += ms_since(start);

        // The whole fetch into an empty cache.
        fs::remove_all(root);
        // The cache is emptied and made anew before the clock restarts, so that disk work is not
        // charged to the fetch.
        fs::create_directories(root);
        start = std::chrono::steady_clock::now();
        const auto fetched = corv::fetch_collection_asset({settings, root, locks, offered}, item, "artwork", cancel);
        fetch_ms += ms_since(start);
        if (!fetched || fetched->size() != artwork.size()) {
            state.SkipWithError(fetched ? "short artwork" : fetched.error().c_str());
            break;
        }

        // Its parts, one by one.
        fs::remove_all(root);
        // The fetch above has just filled the cache; emptying it again lets the store and record
        // steps start from the same state as the fetch did.
        fs::create_directories(root);
        start = std::chrono::steady_clock::now();
        // Building the client is counted as transfer time, as is the connection it has to open.
        auto client = corv::build_collection_client(settings, 30, *endpoint);
        auto response = corv::send_collection_request(*client, address, corv::kCollectionArtworkLimit, cancel);
        transfer_ms += ms_since(start);
        if (!response) {
            state.SkipWithError("transfer failed");
            break;
        }
        start = std::chrono::steady_clock::now();
        // The length is compared first, so the later tests only see a body of the full size. A PNG
        // begins with one non-letter byte and then the letters PNG, hence offset 1. When both
        // pass, hashing the whole body makes up nearly all of this step's time.
        const bool sound = response->body.size() == item.artwork.bytes &&
                           response->body.compare(1, 3, "PNG") == 0 &&
                           corv::sha256_hex(response->body) == item.artwork.sha256;
        checks_ms += ms_since(start);
        start = std::chrono::steady_clock::now();
        const bool decoded = corv::import_image_source_g147(bytes, cancel).has_value();
        decoder_ms += ms_since(start);
        // Worked out before the clock restarts, so the store figure covers the store call alone.
        const fs::path path = *corv::collection_asset_path(root, item.id, item.artwork.sha256);
        start = std::chrono::steady_clock::now();
        const bool stored = corv::store_collection_asset(locks, root, path, response->body).has_value();
        store_ms += ms_since(start);
        start = std::chrono::steady_clock::now();
        const bool recorded = corv::record_cached_collection_item(locks, root, item).has_value();
        record_ms += ms_since(start);
        // The outcomes are tested together only after the last clock reading, so no error handling
        // falls inside a measured part.
        if (!sound || !decoded || !stored || !recorded) {
            state.SkipWithError("a part failed");
            break;
        }
    }
    // Reached after a break as well, so a failed round leaves no cache directory behind.
    fs::remove_all(root);
    const double n = static_cast<double>(state.iterations());
    state.counters["artwork_bytes"] = static_cast<double>(artwork.size());
    state.counters["fetch_ms"] = fetch_ms / n;
    state.counters["transfer_ms"] = transfer_ms / n;
    state.counters["checks_ms"] = checks_ms / n;
    state.counters["decoder_ms"] = decoder_ms / n;
    state.counters["store_ms"] = store_ms / n;
    state.counters["record_ms"] = record_ms / n;
    state.counters["anchor_ms"] = anchor_ms / n;
    // Taken from the sums, since the iteration count cancels out: 390 ms against 300 ms over three
    // rounds gives 1.3, the same as 130 against 100.
    state.counters["fetch_ratio"] = fetch_ms / anchor_ms;
}

BENCHMARK(collection_download)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
