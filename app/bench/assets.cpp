// Serving the embedded interface files from memory: every asset decompressed once per iteration,
// beside brotli's own decoder on the same streams into ready buffers (the bound). A synthetic
// script of 2 MB stands in for the full interface until its files join the table.

#include <benchmark/benchmark.h>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shell/asset_table.hpp"

namespace {

// Adds up the decompressed sizes the entries declare, which is what one full pass over the table
// produces. Both embedded benchmarks base their throughput on it, so their bytes per second can be
// compared directly.
std::size_t total_size(const corv::AssetTable& table) {
    std::size_t total = 0;
    for (const corv::AssetEntry& entry : table.entries) total += entry.size;
    return total;
}

// The body is created and destroyed inside the loop, so each timed pass includes obtaining and
// releasing the result as well as decoding it. The decoder bound below leaves that cost out.
void BM_ServeEveryEmbeddedAsset(benchmark::State& state) {
    const corv::AssetTable& table = corv::embedded_asset_table();
    for (auto _ : state) {
        for (const corv::AssetEntry& entry : table.entries) {
            auto body = corv::decompress_asset(entry);
            benchmark::DoNotOptimize(body);
        }
    }
    // The library expects the bytes of the whole run, not of one pass, hence the product with the
    // iteration count.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(table)));
    state.counters["assets"] = static_cast<double>(table.entries.size());
    state.counters["compressed_bytes"] = static_cast<double>(table.compressed_bytes());
}
BENCHMARK(BM_ServeEveryEmbeddedAsset);

void BM_BrotliBoundEmbedded(benchmark::State& state) {
    const corv::AssetTable& table = corv::embedded_asset_table();
    // One buffer per entry, in table order, so index i names the same asset in both. They are
    // filled before the loop to keep output allocation out of the timing.
    std::vector<std::vector<std::uint8_t>> buffers;
    for (const corv::AssetEntry& entry : table.entries) buffers.emplace_back(entry.size);
    for (auto _ : state) {
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            // The decoder reads this as the buffer's capacity and overwrites it with the bytes
            // written, so it has to be set again before each call.
            std::size_t size = buffers[i].size();
            BrotliDecoderDecompress(table.entries[i].compressed.size(), table.entries[i].compressed.data(), &size,
                                    buffers[i].data());
            benchmark::DoNotOptimize(buffers[i].data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(table)));
}
BENCHMARK(BM_BrotliBoundEmbedded);

// Script-like text: identifiers, strings and numbers drawn from a fixed seed.
struct Synthetic {
    std::string text;
    std::vector<std::uint8_t> stream;
    Synthetic() {
        // The engine's sequence for a given seed is set by the standard, so each run builds the
        // same text. Words are appended whole, so the text ends at or up to 36 characters past
        // 2,000,000.
        std::mt19937 random(7);
        const char* words[] = {"const ", "function ", "return ", "await ", "native", "Project", "stones", "layer",
                               "(", ")", "{", "}\n", ";\n", "=> ", "'Finish the current operation first.'", ".map(",
                               "session", "revision", " + ", " === ", "if (", "else ", "0.0001", "1048576"};
        while (text.size() < 2'000'000) text += words[random() % std::size(words)];
        // An upper bound on the stream's length, used as capacity. The encoder then replaces it
        // with the real length.
        std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
        stream.resize(size);
        BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, stream.data());
        // Cuts the unused tail; otherwise the ratio and the decoder's input would count bytes that
        // are not part of the stream.
        stream.resize(size);
    }
};

// Built on the first call and kept, so the slow compression at top quality runs once, ahead of the
// timed loops, and both synthetic benchmarks decode the same stream.
const Synthetic& synthetic() {
    static const Synthetic data;
    return data;
}

void BM_ServeSyntheticScript(benchmark::State& state) {
    const Synthetic& data = synthetic();
    const corv::AssetEntry entry{"/assets/synthetic.js", data.stream, data.text.size()};
    for (auto _ : state) {
        auto body = corv::decompress_asset(entry);
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.text.size()));
    // Text bytes per compressed byte: 4 would mean the stream is a quarter of the script.
    state.counters["ratio"] = static_cast<double>(data.text.size()) / static_cast<double>(data.stream.size());
}
BENCHMARK(BM_ServeSyntheticScript);

void BM_BrotliBoundSynthetic(benchmark::State& state) {
    const Synthetic& data = synthetic();
    std::vector<std::uint8_t> buffer(data.text.size());
    for (auto _ : state) {
        // Reset on each pass, because the decoder overwrites the capacity with the decoded length.
        std::size_t size = buffer.size();
        BrotliDecoderDecompress(data.stream.size(), data.stream.data(), &size, buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.text.size()));
}
BENCHMARK(BM_BrotliBoundSynthetic);

}  // namespace

BENCHMARK_MAIN();
