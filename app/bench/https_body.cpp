// A 20 MiB body from the loopback HTTPS server read through the collection's bounded body read
// (limit 20,971,520 bytes), beside a plain libcurl transfer of the same address into a callback
// that discards every byte: the anchor, measured in the same run. Reports for both MB/s, the
// ratio of their times (time_ratio = body_ms / anchor_ms; the goal is at least 0.8 of the
// anchor's throughput, so at most 1.25) and the body buffer's peak size against the limit.
//
//   https_body [--benchmark_min_time=...]

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "collection/collection_endpoint.hpp"
#include "plain_transfer.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"

namespace {

constexpr std::uint64_t kBody = 20 * 1024 * 1024;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void https_body(benchmark::State& state) {
    corv::testing::clear_proxy_variables();
    corv::testing::LoopbackHttpsServer server;
    const std::string body(kBody, 'z');
    server.route("/v1/designs/big/artwork", [&](const corv::testing::LoggedRequest&, corv::testing::ResponseWriter& out) {
        if (!out.head(200, {{"Content-Length", std::to_string(body.size())}})) return;
        for (std::size_t at = 0; at < body.size(); at += 256 * 1024) {
            if (!out.write(std::string_view(body).substr(at, 256 * 1024))) return;
        }
    });
    corv::CollectionSettings settings{"https://collection.test", {}};
    settings.net.ca_file = corv::testing::TestPki::get().ca_file().string();
    settings.net.connect_to.push_back(server.connect_to("collection.test"));
    const auto endpoint = corv::resolve_collection_endpoint(settings);
    const std::string address = corv::collection_request_address(*endpoint, "/v1/designs/big/artwork");

    double body_ms = 0;
    double anchor_ms = 0;
    std::uint64_t peak_capacity = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!corv::bench::plain_transfer(address, settings.net.ca_file, settings.net.connect_to[0])) {
            state.SkipWithError("anchor transfer failed");
            break;
        }
        anchor_ms += ms_since(start);

        start = std::chrono::steady_clock::now();
        auto client = corv::build_collection_client(settings, 30, *endpoint);
        if (!client) {
            state.SkipWithError(client.error().c_str());
            break;
        }
        auto response = corv::send_collection_request(*client, address, kBody, std::make_shared<std::atomic<bool>>(false));
        body_ms += ms_since(start);
        if (!response || response->body.size() != kBody) {
            state.SkipWithError("bounded read failed");
            break;
        }
        peak_capacity = std::max<std::uint64_t>(peak_capacity, response->body.capacity());
    }
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(kBody) / 1e6;
    state.counters["body_MBps"] = mb / (body_ms / n / 1000.0);
    state.counters["anchor_MBps"] = mb / (anchor_ms / n / 1000.0);
    state.counters["time_ratio"] = body_ms / anchor_ms;
    state.counters["buffer_peak_MiB"] = static_cast<double>(peak_capacity) / (1024.0 * 1024.0);
    state.counters["buffer_within_limit"] = peak_capacity <= kBody ? 1 : 0;
}

BENCHMARK(https_body)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
