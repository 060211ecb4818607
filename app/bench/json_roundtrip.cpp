// Reading and writing a large project document: 50,000 stones of 7 members each and a
// 16,000,000-character artwork data URL, beside memcpy of the same bytes (the bound) and the
// JSON library's own parse and dump (the baseline).
//
//   json_roundtrip            run the timings (Google Benchmark flags apply)
//   json_roundtrip --memory   print peak heap use of each parse divided by the text size
//
// Memory method: this program replaces the global operator new/delete and tracks the live heap
// bytes (malloc_usable_size of every block plus one 8-byte chunk header) and their high-water
// mark while one parse runs. The input text itself is allocated before the mark is reset, so
// the figure is the memory a parse adds on top of the text it reads.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/json_reader.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"

namespace {

// Counting is switched on only for the memory report, so the timings run at malloc's speed.
bool g_counting = false;
// Both counters are constant-initialized, so the replaced operators can run during static
// initialization, before main. The values matter only as differences, because bytes allocated
// while counting was off are not in g_live.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// Bookkeeping bytes in front of a block, which malloc_usable_size leaves out: a block with 24
// usable bytes is counted as 32.
constexpr long long kChunkHeader = 8;

void note_alloc(void* p) {
    if (p == nullptr || !g_counting) return;
    // fetch_add returns the total from before the addition, so the same amount is added again to
    // get the new total: with 1000 live and 24 usable bytes, now is 1032.
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)) + kChunkHeader,
                                           std::memory_order_relaxed) +
                          static_cast<long long>(malloc_usable_size(p)) + kChunkHeader;
    long long peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the current mark, so the loop ends as soon as the stored
    // mark is at least now. The mark therefore never moves down here.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void note_free(void* p) {
    if (p == nullptr || !g_counting) return;
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)) + kChunkHeader, std::memory_order_relaxed);
}

// Shared by the throwing forms of new. A zero-byte request becomes one byte because malloc(0) may
// return null, which the next check would take for exhausted memory.
void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    note_alloc(p);
    return p;
}

void* counted_aligned_alloc(std::size_t n, std::size_t align) {
    void* p = nullptr;
    // posix_memalign accepts only alignments that are multiples of the pointer size, so a smaller
    // one is raised: 4 becomes 8 on a 64-bit system. It reports failure through its return value,
    // and its blocks can be released with plain free.
    if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
    note_alloc(p);
    return p;
}

void counted_free(void* p) {
    // The size has to be read while the block is still allocated, so this comes before free.
    note_free(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, static_cast<std::size_t>(a)); }
// The nothrow forms bypass counted_alloc because they must report failure as null instead of
// throwing; note_alloc ignores a null pointer.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    note_alloc(p);
    return p;
}
// All delete forms end in the same free, since both malloc and posix_memalign blocks may go there.
// The size and alignment arguments are not needed: the count comes from the block itself, so
// additions and subtractions match.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

constexpr int kStones = 50'000;
constexpr std::size_t kArtworkChars = 16'000'000;

// Builds the document in memory from a fixed seed, so runs with the same standard library parse
// the same stones. Commas and brackets are written by hand, and each piece below relies on what
// the one before left open.
std::string make_project_text() {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> coord(0, 3'000'000);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text;
    // Reserves 23,004,096 bytes up front. A stone takes at most 107 characters with its comma, so
    // 140 per stone leaves room and the appends avoid regrowing a very large string.
    text.reserve(kArtworkChars + static_cast<std::size_t>(kStones) * 140 + 4096);
    text += R"({"format":"Corvenstead70Development","version":1,"project":{"name":"Benchmark","stones":[)";
    static const char* const kSizes[] = {"ss6", "ss10", "ss16", "ss20", "ss30"};
    static const char* const kRoles[] = {"fill", "outline", "accent"};
    char buf[256];
    for (int i = 0; i < kStones; ++i) {
        // Integer part and fraction come from separate draws: 1234567 / 10000 gives 123, and a
        // draw whose remainder is 57 prints as 0057. Stone 7 gets id s000007, size ss16, role
        // outline and locked true. The longest record fits buf, so n is the full length.
        const int n = std::snprintf(buf, sizeof buf,
                                    R"(%s{"x":%d.%04d,"y":%d.%04d,"color":"#%02x%02x%02x","id":"s%06d","size":"%s","role":"%s","locked":%s})",
                                    i == 0 ? "" : ",", coord(rng) / 10000, coord(rng) % 10000, coord(rng) / 10000,
                                    coord(rng) % 10000, byte(rng), byte(rng), byte(rng), i,
                                    kSizes[static_cast<std::size_t>(i) % 5], kRoles[static_cast<std::size_t>(i) % 3],
                                    i % 7 == 0 ? "true" : "false");
        text.append(buf, static_cast<std::size_t>(n));
    }
    text += R"(],"layers":[)";
    for (int i = 0; i < 8; ++i) {
        const int n = std::snprintf(buf, sizeof buf, R"(%s{"name":"Layer %d","hidden":%s,"color":"#%02x%02x%02x","opacity":0.75})",
                                    i == 0 ? "" : ",", i + 1, i % 2 ? "true" : "false", byte(rng), byte(rng), byte(rng));
        text.append(buf, static_cast<std::size_t>(n));
    }
    text += R"(],"options":{"gap":0.5,"minGap":0.25,"units":"mm","canvas":{"width":300.0,"height":400.0},"grid":false})";
    // The project object is still open here. The comma separates options from what the helper
    // appends, and the two braces after it close the project and the root.
    text += ',';
    corv::bench::append_artwork_data_url(text, kArtworkChars);
    text += "}}";
    return text;
}

// Built on the first call and kept until exit, so callers may hold the reference. The benchmarks
// call it ahead of their timed loops, which keeps generation out of the figures.
const std::string& project_text() {
    static const std::string text = make_project_text();
    return text;
}

// A value together with the member order read from the same text; the ordered encoder is given
// both.
struct Parsed {
    nlohmann::json value;
    corv::ProjectOrderTree order;
};

// Parsed once, on first use, for the benchmarks that only write. A failure aborts, since there
// would be nothing meaningful to encode.
const Parsed& parsed_project() {
    static const Parsed parsed = [] {
        Parsed p;
        if (!corv::read_json_with_order(project_text(), p.value, p.order)) std::abort();
        return p;
    }();
    return parsed;
}

// The library expects the total over the run and derives the rate itself: 10 iterations over
// 20,000,000 bytes are reported as 200,000,000.
void set_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
    const std::string& text = project_text();
    // Filling the destination here touches its pages before timing, so the loop measures copying
    // and not allocation or first-touch page faults.
    std::string copy(text.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as observed; otherwise it could drop the
        // repeated copies.
        benchmark::ClobberMemory();
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_ParseValueAndOrder(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        // Declared inside the loop so that each parse starts from empty objects. Their destruction
        // falls within the timed iteration too.
        nlohmann::json value;
        corv::ProjectOrderTree order;
        auto r = corv::read_json_with_order(text, value, order);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(value);
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_ParseValueAndOrder)->Unit(benchmark::kMillisecond);

void BM_ParseValue(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        auto r = corv::read_json(text);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_ParseOrderTreeOnly(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        auto r = corv::parse_project_order_tree(text);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_ParseOrderTreeOnly)->Unit(benchmark::kMillisecond);

void BM_EncodeOrdered(benchmark::State& state) {
    const Parsed& p = parsed_project();
    // Throughput here is based on the encoded output, whose size is known only after a successful
    // encode; it stays 0 if the first one fails.
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = corv::encode_ordered_project_json(p.value, &p.order);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            // Leaves before r->size(), which needs a result that holds a value.
            break;
        }
        bytes = r->size();
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, bytes);
}
BENCHMARK(BM_EncodeOrdered)->Unit(benchmark::kMillisecond);

void BM_BaselineParse(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        // No callback and no exceptions: with the last argument false, malformed text yields a
        // discarded value, which the next line checks for.
        auto v = nlohmann::json::parse(text, nullptr, false);
        if (v.is_discarded()) state.SkipWithError("baseline parse failed");
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_BaselineParse)->Unit(benchmark::kMillisecond);

void BM_BaselineDump(benchmark::State& state) {
    const Parsed& p = parsed_project();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = p.value.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, bytes);
}
BENCHMARK(BM_BaselineDump)->Unit(benchmark::kMillisecond);

// Baseline counterpart of BM_ParseAndEncode. Both give the rate over the input text, so their
// figures compare directly although each iteration also writes a document.
void BM_BaselineParseAndDump(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text, nullptr, false);
        std::string out = v.dump();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_BaselineParseAndDump)->Unit(benchmark::kMillisecond);

void BM_ParseAndEncode(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        nlohmann::json value;
        corv::ProjectOrderTree order;
        if (!corv::read_json_with_order(text, value, order)) state.SkipWithError("parse failed");
        auto out = corv::encode_ordered_project_json(value, &order);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_ParseAndEncode)->Unit(benchmark::kMillisecond);

long max_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is a lifetime peak that never falls, so a difference
    // shows only growth beyond the earlier peak.
    return usage.ru_maxrss * 1024L;
}

// Runs fn once and returns the high-water mark of live heap bytes it added.
template <class Fn>
long long peak_added(Fn&& fn) {
    const long long base = g_live.load();
    // Starting the mark at the current level makes the result at least 0. With 100 live bytes at
    // the start and a high point of 900 the result is 800, even if fn frees everything before
    // returning.
    g_peak.store(base);
    fn();
    return g_peak.load() - base;
}

int report_memory() {
    const std::string& text = project_text();
    // Blocks freed while counting must have been counted when allocated: the text is made
    // before counting starts and outlives the report.
    g_counting = true;
    const double size = static_cast<double>(text.size());
    std::printf("text: %zu bytes (%d stones, %zu-character artwork)\n", text.size(), kStones, kArtworkChars);
    std::printf("peak heap added by one parse, as a multiple of the text size:\n");

    long long kept = 0;
    // This parse is measured first: resident peaks do not drop, so an earlier parse could hide its
    // growth.
    const long rss_before = max_rss_bytes();
    const long long ours = peak_added([&] {
        const long long before = g_live.load();
        nlohmann::json value;
        corv::ProjectOrderTree order;
        if (!corv::read_json_with_order(text, value, order)) std::abort();
        // Read while value and order are still alive; after the lambda returns they are destroyed
        // and the held bytes would be gone.
        kept = g_live.load() - before;
    });
    const long rss_after = max_rss_bytes();
    std::printf("  read_json_with_order (value + order tree): peak %.2fx, held after the parse %.2fx\n", ours / size,
                kept / size);
    std::printf("    cross-check, growth of the process's peak resident size over that parse: %.2fx\n",
                static_cast<double>(rss_after - rss_before) / size);

    const long long value_only = peak_added([&] {
        auto r = corv::read_json(text);
        if (!r) std::abort();
    });
    std::printf("  read_json (value only):                    peak %.2fx\n", value_only / size);

    const long long tree_only = peak_added([&] {
        auto r = corv::parse_project_order_tree(text);
        if (!r) std::abort();
    });
    std::printf("  parse_project_order_tree (order only):     peak %.2fx\n", tree_only / size);

    const long long baseline = peak_added([&] {
        auto v = nlohmann::json::parse(text, nullptr, false);
        if (v.is_discarded()) std::abort();
    });
    std::printf("  baseline nlohmann::json::parse:            peak %.2fx\n", baseline / size);

    // Fetched outside peak_added, so the parsed document belongs to the base and only the
    // encoder's own allocations raise the figure.
    const Parsed& p = parsed_project();
    const long long encode = peak_added([&] {
        auto r = corv::encode_ordered_project_json(p.value, &p.order);
        if (!r) std::abort();
    });
    std::printf("  encode_ordered_project_json:               peak %.2fx\n", encode / size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // An exact match in any position selects the report, and the remaining arguments are then
        // ignored. The string_view makes this compare characters instead of pointers.
        if (std::string_view(argv[i]) == "--memory") return report_memory();
    }
    return corv::bench::run_benchmarks(argc, argv);
}
