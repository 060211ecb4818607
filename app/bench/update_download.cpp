// Preparing the largest installer an update may have: 128 MiB from the loopback TLS server through
// the preparation (one buffer, progress events, SHA-256 and the Ed25519 check), beside the anchor,
// a plain libcurl transfer of the same address into a discarding callback in the same run. The
// preparation's digest and the buffer's first page faults run on two helper threads of the client.
//   prepare_ms   one preparation (download, events, verification)
//   anchor_ms    the plain transfer
//   ratio        prepare_ms / anchor_ms (goal: at most 1.3)
//   peak_MB      resident growth of the process over the first preparation (goal: under 1.3 x 128 MiB)
//   events       progress events of one preparation (goal: at most 600)
//
//   update_download [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "plain_transfer.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"
#include "update_signing.hpp"
#include "updates/update_operations.hpp"

namespace {

namespace fs = std::filesystem;
using corv::testing::LoggedRequest;
using corv::testing::LoopbackHttpsServer;
using corv::testing::ResponseWriter;

constexpr std::string_view kPath = "/generator/corvenstead70u-1.0.18.bin";

struct CountingEvents final : corv::HostEventSink {
    std::atomic<int> count{0};
    void emit(std::string_view, std::string) override { ++count; }
};

// The installed program the preparation's safety check looks at: a per-user folder of the owner.
struct OwnProcess final : corv::ProcessControl {
    uid_t user = ::geteuid() == 0 ? 4242 : ::geteuid();
    uid_t effective_user() const override { return user; }
    std::expected<void, std::string> start_detached(const fs::path&) override { return {}; }
    void end_process() override {}
};

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void update_download(benchmark::State& state) {
    corv::testing::clear_proxy_variables();
    const fs::path root = fs::temp_directory_path() / ("corv-bench-update-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    const fs::path program = root / "bin" / "corvenstead70u";
    std::ofstream(program) << "installed";
    fs::permissions(root / "bin", fs::perms(0755));
    OwnProcess process;
    if (::geteuid() == 0) {
        (void)::chown((root / "bin").c_str(), process.user, 0);
        (void)::chown(program.c_str(), process.user, 0);
    }

    std::string installer(corv::kInstallerSizeLimit, '\0');
    for (std::size_t i = 0; i < installer.size(); i += 4096) installer[i] = static_cast<char>(i / 4096);
    const corv::UpdateKeyPair pair = corv::make_update_key_pair();
    LoopbackHttpsServer server;
    server.route(std::string(kPath), [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, installer); });

    corv::UpdateState updates;
    updates.channel = corv::make_update_channel("updates.test", "releases.test",
                                                corv::write_update_key_text(pair.public_key));
    updates.channel.net.ca_file = corv::testing::TestPki::get().ca_file().string();
    updates.channel.net.connect_to = {server.connect_to("updates.test")};
    updates.installed_program = program;
    corv::UpdateRecord record;
    record.version = "1.0.18";
    record.url = "https://updates.test" + std::string(kPath);
    record.signature = corv::sign_update_installer(pair, corv::native_platform_key(), "1.0.18", installer);

    const std::string ca_file = updates.channel.net.ca_file;
    const std::string connect_to = updates.channel.net.connect_to.front();
    auto anchor = [&] { return corv::bench::plain_transfer(record.url, ca_file, connect_to); };
    CountingEvents events;
    auto prepare = [&] {
        {
            auto slots = updates.slots_lock.lock();
            updates.prepared_update.reset();
            updates.selected_update = record;
        }
        events.count = 0;
        return corv::prepare_update(updates, "1.0.18", &events, process).has_value();
    };

    const long resident_before = resident_kb();
    const bool first = prepare();
    const double peak_mb = static_cast<double>(peak_kb() - resident_before) / 1024.0;  // an upper bound
    double prepare_total = 0;
    double anchor_total = 0;
    bool ok = first;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ok = anchor() && ok;
        anchor_total += ms_since(start);
        start = std::chrono::steady_clock::now();
        ok = prepare() && ok;
        prepare_total += ms_since(start);
    }
    if (!ok) state.SkipWithError("a transfer or preparation failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["prepare_ms"] = prepare_total / n;
    state.counters["anchor_ms"] = anchor_total / n;
    state.counters["ratio"] = prepare_total / anchor_total;
    state.counters["peak_MB"] = peak_mb;
    state.counters["events"] = events.count.load();
    fs::remove_all(root);
}

BENCHMARK(update_download)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
