// A 4,000,000-pixel source (16,000,000 bytes) uploaded through the dispatcher as 245 base64 chunks
// and as 16 raw bodies, beside memcpy of the same bytes into a fresh buffer reserved as begin
// reserves its own (new pages from the system, asked for in huge pages), into warm pages and into
// freshly mapped 4 KiB pages. Counters: large_allocs is the number of
// allocations of 4 MB or more per upload (the buffer reserved at begin: 1 for the first upload,
// then 0, each taking the block the upload before it left), buffer_moves counts uploads whose
// buffer address changed after begin (0).
// The Smart Repair upload of a 2,000 x 2,000 artwork (500,000 mask bytes and its 16,000,000 pixel
// bytes) is the host's share of what the page sends: 253 base64 pieces of 65,536 bytes, each call's
// text as the page writes it (an identity record beside the piece), against 17 raw pieces of
// 1,048,576 bytes; session begin and release included, the page's texts made before the clock runs.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>

#include <malloc.h>
#include <sys/mman.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/base64.hpp"
#include "common/field_storage.hpp"
#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "common/json.hpp"
#include "jobs/source_uploads.hpp"
#include "shell/managed_states.hpp"

namespace {

std::atomic<long> g_large_allocations{0};
constexpr std::size_t kLargeAllocation = 4'000'000;

}  // namespace

// The replacement pair below uses malloc/free on both sides; the compiler cannot see that once it
// inlines them into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (size >= kLargeAllocation) g_large_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corv;

constexpr std::uint64_t kWidth = 2000;
constexpr std::uint64_t kHeight = 2000;
constexpr std::size_t kBytes = kWidth * kHeight * 4;
constexpr std::uint64_t kJob = 7;

const std::vector<std::uint8_t>& source_pixels() {
    static const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> p(kBytes);
        std::uint32_t x = 12345;
        for (auto& b : p) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return p;
    }();
    return pixels;
}

struct Host {
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::unique_ptr<CommandDispatcher> dispatcher;
    Host() {
        register_startup_states(*states);
        dispatcher = std::make_unique<CommandDispatcher>(build_command_table().value(), states,
                                                         DispatcherOptions{1, 1, {}});
    }
    // native_source_upload_begin through the dispatcher; returns where the buffer was reserved.
    const std::uint8_t* begin() {
        CommandCall call;
        call.name = "native_source_upload_begin";
        call.body = R"({"request":{"schema":1,"jobId":7,"preparation":"source70y-v1","width":2000,"height":2000,)"
                    R"("rgba":[],"physical":{"width":254,"height":254,"diameter":2.8,"holeExtra":0.2,"gap":0.6,)"
                    R"("density":100,"spaceX":0,"spaceY":0},"settings":{"threshold":220,"brightness":0,)"
                    R"("contrast":0,"white":245,"ignoreWhite":true,"invert":false,"minFeature":1,"detail":65},)"
                    R"("mode":"fill","trace":false}})";
        long failures = 0;
        send(std::move(call), failures);
        if (failures != 0) std::abort();
        auto& uploads = *states->get<SourceUploads>();
        auto g = uploads.mutex.lock();
        return uploads.uploads.at(kJob).bytes.data();
    }
    // Received byte count and whether the buffer stayed where begin put it; then aborts the upload.
    std::pair<std::size_t, bool> finish_and_abort(const std::uint8_t* begun_at) {
        std::pair<std::size_t, bool> seen{0, false};
        {
            auto& uploads = *states->get<SourceUploads>();
            auto g = uploads.mutex.lock();
            const auto& upload = uploads.uploads.at(kJob);
            seen = {upload.bytes.size(), upload.bytes.data() == begun_at &&
                                             std::memcmp(upload.bytes.data(), source_pixels().data(), kBytes) == 0};
        }
        abort_listed_upload(*states->get<FilledJobs>(), *states->get<SourceUploads>(), kJob).value();
        return seen;
    }
    void send(CommandCall call, long& failures) {
        dispatcher->call(std::move(call), [&failures](CommandAnswer a) {
            if (!a.ok) ++failures;
        });
    }
};

std::vector<CommandCall> base64_calls() {
    std::vector<CommandCall> calls;
    const auto& pixels = source_pixels();
    for (std::size_t offset = 0; offset < kBytes; offset += 65'536) {
        const std::size_t n = std::min<std::size_t>(65'536, kBytes - offset);
        CommandCall call;
        call.name = "native_source_upload_chunk";
        call.body = "{\"jobId\":" + std::to_string(kJob) + ",\"offset\":" + std::to_string(offset) + ",\"chunk\":\"" +
                    encode_base64(std::span(pixels.data() + offset, n)) + "\"}";
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<CommandCall> raw_calls() {
    std::vector<CommandCall> calls;
    const auto& pixels = source_pixels();
    for (std::size_t offset = 0; offset < kBytes; offset += 1'048'576) {
        const std::size_t n = std::min<std::size_t>(1'048'576, kBytes - offset);
        CommandCall call;
        call.name = "native_source_upload_binary";
        call.raw_body = true;
        call.body.assign(reinterpret_cast<const char*>(pixels.data() + offset), n);
        call.headers = {{"x-qms-source-job", std::to_string(kJob)}, {"x-qms-source-offset", std::to_string(offset)}};
        calls.push_back(std::move(call));
    }
    return calls;
}

void run_upload(benchmark::State& state, std::vector<CommandCall> (*make_calls)()) {
    Host host;
    const std::vector<CommandCall> prepared = make_calls();
    long failures = 0;
    long moves = 0;
    long large = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CommandCall> calls = prepared;  // the page's texts, made before the clock runs
        state.ResumeTiming();
        const long before = g_large_allocations.load();
        const std::uint8_t* begun_at = host.begin();
        for (CommandCall& call : calls) host.send(std::move(call), failures);
        large += g_large_allocations.load() - before;
        state.PauseTiming();
        auto [received, stayed] = host.finish_and_abort(begun_at);
        if (received != kBytes) ++failures;
        if (!stayed) ++moves;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
    state.counters["calls"] = static_cast<double>(prepared.size());
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["buffer_moves"] = static_cast<double>(moves);
    state.counters["large_allocs"] = benchmark::Counter(static_cast<double>(large), benchmark::Counter::kAvgIterations);
}

// ---- Smart Repair ----------------------------------------------------------------------------

constexpr std::string_view kRepairIdentity =
    R"({"projectId":"private-smart-repair","sourceEpoch":0,"layoutRevision":0,"nonce":"5f0c7e43-0b1a-4c55-9a43-1d2e3f405162"})";
constexpr std::size_t kRepairMaskBytes = kWidth * kHeight / 8;

// The packed mask of an artwork that covers every other row.
const std::vector<std::uint8_t>& repair_mask() {
    static const std::vector<std::uint8_t> mask = [] {
        std::vector<std::uint8_t> m(kRepairMaskBytes);
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = (i / (kWidth / 8)) % 2 == 0 ? 0xFF : 0x00;
        return m;
    }();
    return mask;
}

// Each channel's pieces in order, as `piece(channel, offset, bytes)` makes their calls.
template <class Piece>
std::vector<CommandCall> repair_calls(std::size_t size, Piece piece) {
    std::vector<CommandCall> calls;
    const std::pair<const char*, const std::vector<std::uint8_t>*> channels[] = {{"mask", &repair_mask()},
                                                                               {"pixels", &source_pixels()}};
    for (const auto& [channel, bytes] : channels) {
        for (std::size_t offset = 0; offset < bytes->size(); offset += size) {
            const std::size_t n = std::min(size, bytes->size() - offset);
            calls.push_back(piece(channel, offset, std::span(bytes->data() + offset, n)));
        }
    }
    return calls;
}

std::vector<CommandCall> repair_base64_calls(std::uint64_t handle) {
    return repair_calls(65'536, [handle](const char* channel, std::size_t offset, std::span<const std::uint8_t> bytes) {
        CommandCall call;
        call.name = "native_smart_repair_chunk";
        call.body = "{\"handle\":" + std::to_string(handle) + ",\"identity\":" + std::string(kRepairIdentity) +
                    ",\"channel\":\"" + channel + "\",\"offset\":" + std::to_string(offset) + ",\"chunk\":\"" +
                    encode_base64(bytes) + "\"}";
        return call;
    });
}

std::vector<CommandCall> repair_raw_calls(std::uint64_t handle) {
    return repair_calls(1'048'576, [handle](const char* channel, std::size_t offset, std::span<const std::uint8_t> bytes) {
        CommandCall call;
        call.name = "native_smart_repair_binary";
        call.raw_body = true;
        call.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        call.headers = {{"x-qms-repair-handle", std::to_string(handle)},
                        {"x-qms-repair-offset", std::to_string(offset)},
                        {"x-qms-repair-channel", channel},
                        {"x-qms-repair-identity", std::string(kRepairIdentity)}};
        return call;
    });
}

// The answer of a call made on this thread; raw pieces answer from the blocking pool.
CommandAnswer answer_of(Host& host, CommandCall call) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    host.dispatcher->call(std::move(call), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get();
}

std::uint64_t begin_repair(Host& host) {
    CommandCall call;
    call.name = "native_smart_repair_begin";
    call.body = R"({"request":{"schema":1,"algorithm":"smart-repair70w-session-v1","identity":)" + std::string(kRepairIdentity) +
                R"(,"stones":[{"x":10,"y":10,"color":0}],"options":{"width":100,"height":100},"layers":[{"color":"#000000"}],)"
                R"("colorSettings":null,"image":{"width":2000,"height":2000,"pixels":true}}})";
    const CommandAnswer begun = answer_of(host, std::move(call));
    const auto reply = nlohmann::json::parse(begun.text, nullptr, false);
    if (!begun.ok || !reply.is_object() || !reply.contains("handle")) std::abort();
    return reply["handle"].get<std::uint64_t>();
}

// Every piece of one upload and then the release; the bytes the registry counted as uploaded.
void run_repair_upload(benchmark::State& state, std::vector<CommandCall> (*make_calls)(std::uint64_t)) {
    Host host;
    long failures = 0;
    std::size_t calls_made = 0;
    for (auto _ : state) {
        const std::uint64_t handle = begin_repair(host);
        state.PauseTiming();
        std::vector<CommandCall> calls = make_calls(handle);
        calls_made = calls.size();
        state.ResumeTiming();
        for (CommandCall& call : calls) {
            if (!answer_of(host, std::move(call)).ok) ++failures;
        }
        CommandCall release;
        release.name = "native_smart_repair_release";
        release.body = "{\"handle\":" + std::to_string(handle) + ",\"identity\":" + std::string(kRepairIdentity) + "}";
        if (!answer_of(host, std::move(release)).ok) ++failures;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kBytes + kRepairMaskBytes));
    state.counters["calls"] = static_cast<double>(calls_made);
    state.counters["failures"] = static_cast<double>(failures);
}

void BM_RepairUploadBase64Pieces(benchmark::State& state) { run_repair_upload(state, &repair_base64_calls); }
void BM_RepairUploadRawPieces(benchmark::State& state) { run_repair_upload(state, &repair_raw_calls); }

void BM_UploadBase64Chunks(benchmark::State& state) { run_upload(state, &base64_calls); }
void BM_UploadRawBodies(benchmark::State& state) { run_upload(state, &raw_calls); }

// The same with the allocator told to keep freed memory mapped, so that the page's texts (and the
// first upload's buffer) reuse pages already touched: what remains is the transport's own cost, comparable to the warm memcpy.
// Registered last: the setting stays for the rest of the process.
void keep_freed_pages() {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}
void BM_UploadBase64ChunksWarmPages(benchmark::State& state) {
    keep_freed_pages();
    run_upload(state, &base64_calls);
}
void BM_UploadRawBodiesWarmPages(benchmark::State& state) {
    keep_freed_pages();
    run_upload(state, &raw_calls);
}

// The bound: the same bytes copied once into a buffer of new pages, reserved per iteration as begin
// reserves the upload's and with the same huge-page advice. When an upload ends, the page's texts
// free more at the top of the heap than the heap keeps, and it hands them back to the system; the
// buffer of a first upload is new pages that the system clears on their first write (later uploads
// of the same length take the block the one before left, its pages still mapped). A lone vector
// reserved and freed here would take the pages the heap kept from the previous iteration and never
// pay that. Mapping and unmapping the buffer each iteration makes the bound pay what a first upload's
// begin pays.
// The buffer starts at a huge-page boundary, so that as much of it as can be is in huge pages (about
// 330 first writes of pages, where begin's buffer, placed by the heap, takes about 370).
void BM_MemcpyFreshBuffer(benchmark::State& state) {
    const auto& pixels = source_pixels();
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    for (auto _ : state) {
        void* mapped = mmap(nullptr, kBytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) std::abort();
        const auto at = (reinterpret_cast<std::uintptr_t>(mapped) + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
        auto* out = reinterpret_cast<std::uint8_t*>(at);
        advise_huge_pages(out, kBytes);
        std::memcpy(out, pixels.data(), kBytes);
        benchmark::DoNotOptimize(out);
        munmap(mapped, kBytes + kHuge);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

// The same copy into a buffer allocated per iteration on this thread, whose heap keeps the freed
// 16 MB mapped: after the first iteration its pages are the previous iteration's, already written.
void BM_MemcpyReusedHeapBuffer(benchmark::State& state) {
    const auto& pixels = source_pixels();
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        out.reserve(kBytes);
        out.insert(out.end(), pixels.begin(), pixels.end());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

void BM_MemcpyWarmBuffer(benchmark::State& state) {
    const auto& pixels = source_pixels();
    std::vector<std::uint8_t> out(kBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), pixels.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

// Copy into freshly mapped pages, each touched for the first time: the bound for an upload whose
// buffer the allocator maps anew (a first upload, or one after the allocator returned the memory).
void BM_MemcpyColdPages(benchmark::State& state) {
    const auto& pixels = source_pixels();
    for (auto _ : state) {
        void* out = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (out == MAP_FAILED) std::abort();
        std::memcpy(out, pixels.data(), kBytes);
        benchmark::DoNotOptimize(out);
        munmap(out, kBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_UploadBase64Chunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadRawBodies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairUploadBase64Pieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairUploadRawPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFreshBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyReusedHeapBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarmBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyColdPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadBase64ChunksWarmPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadRawBodiesWarmPages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
