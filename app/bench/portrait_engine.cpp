// The portrait engine's set-up and reuse on the real inference runtime (the pinned 38 MB library from
// ./setup's cache) with the generated subject model and our CV provider, for an Other portrait (no
// landmarker ships with the program). A cold run happens once per process, so each is measured in
// a forked child, split into the verification of the four files it checks (hash and copy: sealed for
// the libraries, private memory for the model),
// loading the two libraries from their copies and creating the subject session; the whole cold run
// is measured in a second child. Then, in this process: a warm run on a frame that differs each
// time (every component pooled: the subject inference and its own work), and a cache hit on a
// repeated frame. Anchor of the same run: SHA-256 of the same four files, read as the check reads
// them; and for a model of the package's size (64 MiB), its check beside hashing it alone.
// Counters: ms per step.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "common/sha256.hpp"
#include "portrait/inference_runtime.hpp"
#include "portrait/portrait_engine.hpp"
#include "portrait/real_inference_package.hpp"

namespace {

using namespace corv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The package folder: our provider, the real runtime with its providers file, the generated subject
// and semantic models, and stand-in texts where the landmarker's files go (never loaded for Other).
struct BenchPackage {
    fs::path folder;
    PortraitRuntimeFiles files;
    PortraitEngineSetup setup;

    BenchPackage() {
        folder = fs::temp_directory_path() / ("corv-bench-engine-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        const auto copy = [this](const fs::path& from, const char* name) {
            fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
            return (folder / name).string();
        };
        files.cv_provider_path = copy(CORV_CV_PROVIDER_PATH, "mi02_cv_provider.dll");
        files.onnx_runtime_path = copy(test::test_package_file(kInferenceRuntimeFileName), "onnxruntime.dll");
        copy(test::test_package_file(kProvidersSharedFileName), "onnxruntime_providers_shared.dll");
        files.subject_model_path = copy(test::test_package_file("subject_conv.onnx"), "birefnet_lite_p12_512_fp32.onnx");
        files.semantic_model_path = copy(test::test_package_file("semantic.onnx"), "selfie_multiclass_exact_run40.onnx");
        std::ofstream(folder / "libmediapipe.dll") << "no landmarker\n";
        std::ofstream(folder / "face_landmarker_exact_run40.task") << "no task\n";
        files.media_pipe_path = (folder / "libmediapipe.dll").string();
        files.face_task_path = (folder / "face_landmarker_exact_run40.task").string();
        const auto pin = [](const std::string& path) { return sha256_hex(read_all(path)); };
        setup.digests = {pin(files.cv_provider_path), pin(files.onnx_runtime_path), pin(files.subject_model_path),
                         pin(files.media_pipe_path),  pin(files.face_task_path),    pin(files.semantic_model_path),
                         pin((folder / "onnxruntime_providers_shared.dll").string())};
    }
    ~BenchPackage() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // What a cold Other run checks, in its order: provider, runtime, providers file, subject model.
    std::array<std::pair<std::string, std::string>, 4> checked() const {
        return {{{files.cv_provider_path, setup.digests.cv_provider},
                 {files.onnx_runtime_path, setup.digests.onnx_runtime},
                 {(folder / "onnxruntime_providers_shared.dll").string(), setup.digests.providers_shared},
                 {files.subject_model_path, setup.digests.subject_model}}};
    }
};

const BenchPackage& package() {
    static const BenchPackage p;
    return p;
}

std::vector<std::uint8_t> bench_frame(std::uint64_t variant) {
    std::vector<std::uint8_t> frame(kEngineFrameBytes);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i * 13 + (i >> 9)) & 0xFF);
    std::memcpy(frame.data(), &variant, sizeof variant);
    return frame;
}

bool loaded_in_this_process = false;

void hash_file(benchmark::State& state, const std::string& path, const std::string& digest,
               std::vector<std::uint8_t>& block);

void BM_Sha256Anchor(benchmark::State& state) {
    const auto files = package().checked();
    std::vector<std::uint8_t> block(kPinnedReadBlock);
    for (auto _ : state) {
        for (const auto& [path, digest] : files) hash_file(state, path, digest, block);
    }
}

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// As the cold run checks them: the three library-side files into sealed copies, the model into a
// private one. The sealed copies are kept until the four checks are done and closed with the clock
// stopped: the engine keeps each one as long as the component loaded from it, which the pool keeps
// for the process, so a check never pays for its copy's release (freeing a sealed copy's pages costs
// the closing thread about a fifth of the check). That release is reported beside, as drop_cpu_ms.
void BM_Verification(benchmark::State& state) {
    const auto files = package().checked();
    std::vector<PinnedFile> copies;
    copies.reserve(files.size());
    double drop_cpu = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [path, digest] = files[i];
            if (i + 1 < files.size()) {
                auto copy = verify_pinned_file(path, digest, 200'000'000);
                if (!copy) state.SkipWithError(copy.error().c_str());
                else copies.push_back(std::move(*copy));
            } else {
                auto copy = verify_pinned_bytes(path, digest, 200'000'000);
                if (!copy) state.SkipWithError(copy.error().c_str());
                benchmark::DoNotOptimize(copy);
            }
        }
        state.PauseTiming();
        const double start = thread_cpu_ms();
        copies.clear();
        drop_cpu += thread_cpu_ms() - start;
        state.ResumeTiming();
    }
    state.counters["drop_cpu_ms"] = drop_cpu / static_cast<double>(state.iterations());
}

// A model of the package's size (the generated one is a few bytes): 64 MiB of pseudo-random bytes,
// checked into its private copy, against hashing it alone.
const std::pair<std::string, std::string>& large_model() {
    static const std::pair<std::string, std::string> model = [] {
        const fs::path path = package().folder / "large_model.onnx";
        std::vector<std::uint8_t> bytes(64U << 20);
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (auto& byte : bytes) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            byte = static_cast<std::uint8_t>(state >> 56);
        }
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return std::pair{path.string(), sha256_hex(bytes)};
    }();
    return model;
}

void hash_file(benchmark::State& state, const std::string& path, const std::string& digest,
               std::vector<std::uint8_t>& block) {
    std::ifstream in(path, std::ios::binary);
    Sha256Hasher hasher;
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) ||
           in.gcount() > 0) {
        hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (*hasher.finish_hex() != digest) state.SkipWithError("digest differs");
}

void BM_LargeModelAnchor(benchmark::State& state) {
    const auto& [path, digest] = large_model();
    std::vector<std::uint8_t> block(kPinnedReadBlock);
    for (auto _ : state) hash_file(state, path, digest, block);
}

void BM_LargeModelVerification(benchmark::State& state) {
    const auto& [path, digest] = large_model();
    for (auto _ : state) {
        auto copy = verify_pinned_bytes(path, digest, 200'000'000);
        if (!copy) state.SkipWithError(copy.error().c_str());
        benchmark::DoNotOptimize(copy);
    }
}

// One child per iteration: returns its measured figures through a pipe.
template <std::size_t N, typename Body>
std::array<double, N> in_child(Body body) {
    std::array<double, N> figures{};
    int fds[2];
    if (::pipe(fds) != 0) return figures;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::array<double, N> out = body();
        const ssize_t wrote = ::write(fds[1], out.data(), sizeof out);
        ::_exit(wrote == static_cast<ssize_t>(sizeof out) ? 0 : 1);
    }
    ::close(fds[1]);
    const ssize_t got = ::read(fds[0], figures.data(), sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) figures.fill(-1);
    return figures;
}

// The cold run's three parts, as the engine does them: verify, load from the copies, make the session.
void BM_ColdRunParts(benchmark::State& state) {
    if (loaded_in_this_process) {
        state.SkipWithError("the runtime is already loaded in this process: run the cold benchmarks first");
        return;
    }
    const BenchPackage& p = package();
    double verify = 0;
    double load = 0;
    double session = 0;
    for (auto _ : state) {
        const auto figures = in_child<3>([&p] {
            std::array<double, 3> out{-1, -1, -1};
            auto start = Clock::now();
            std::vector<PinnedFile> copies;
            const auto checked = p.checked();
            for (std::size_t i = 0; i + 1 < checked.size(); ++i) {
                auto copy = verify_pinned_file(checked[i].first, checked[i].second, 200'000'000);
                if (!copy) return out;
                copies.push_back(std::move(*copy));
            }
            auto model = verify_pinned_bytes(checked.back().first, checked.back().second, 200'000'000);
            if (!model) return out;
            out[0] = ms_since(start);
            start = Clock::now();
            void* provider = ::dlopen(copies[0].loader_path().c_str(), RTLD_NOW | RTLD_LOCAL);
            char message[256] = {};
            if (provider == nullptr ||
                ort_load_runtime(copies[1].loader_path().c_str(), message, sizeof message, nullptr, nullptr) != 1) {
                return out;
            }
            out[1] = ms_since(start);
            start = Clock::now();
            auto made = create_bounded_session(copies[1].loader_path(), model->bytes(),
                                               {ModelKind::subject, read_runtime_settings().intra_threads, true, false});
            if (!made) return out;
            out[2] = ms_since(start);
            return out;
        });
        if (figures[2] < 0) state.SkipWithError("the cold run's parts failed");
        verify += figures[0];
        load += figures[1];
        session += figures[2];
        state.SetIterationTime((figures[0] + figures[1] + figures[2]) / 1000.0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["verify_ms"] = verify / n;
    state.counters["dlopen_ms"] = load / n;
    state.counters["session_ms"] = session / n;
}

void BM_ColdRun(benchmark::State& state) {
    if (loaded_in_this_process) {
        state.SkipWithError("the runtime is already loaded in this process: run the cold benchmarks first");
        return;
    }
    const BenchPackage& p = package();
    const auto frame = bench_frame(0);
    for (auto _ : state) {
        const auto figures = in_child<1>([&] {
            const auto start = Clock::now();
            const auto result = run_portrait_engine(p.files, frame, SubjectKind::Other, [] { return false; }, p.setup);
            return std::array<double, 1>{result ? ms_since(start) : -1};
        });
        if (figures[0] < 0) state.SkipWithError("the cold run failed");
        state.SetIterationTime(figures[0] / 1000.0);
    }
}

void BM_WarmRun(benchmark::State& state) {
    const BenchPackage& p = package();
    loaded_in_this_process = true;
    std::uint64_t variant = 1;
    if (!run_portrait_engine(p.files, bench_frame(variant), SubjectKind::Other, {}, p.setup)) {
        state.SkipWithError("the first run failed");
        return;
    }
    auto frame = bench_frame(0);
    for (auto _ : state) {
        ++variant;
        state.PauseTiming();
        std::memcpy(frame.data(), &variant, sizeof variant);
        state.ResumeTiming();
        auto result = run_portrait_engine(p.files, frame, SubjectKind::Other, {}, p.setup);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}

void BM_CacheHit(benchmark::State& state) {
    const BenchPackage& p = package();
    loaded_in_this_process = true;
    const auto frame = bench_frame(~0ULL);
    if (!run_portrait_engine(p.files, frame, SubjectKind::Other, {}, p.setup)) {
        state.SkipWithError("the first run failed");
        return;
    }
    for (auto _ : state) {
        auto result = run_portrait_engine(p.files, frame, SubjectKind::Other, {}, p.setup);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}

}  // namespace

BENCHMARK(BM_Sha256Anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verification)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeModelAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeModelVerification)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdRunParts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ColdRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_WarmRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
