// Loading the inference runtime from a verified copy, against stand-in runtimes built with the
// tests. The first successful load stays for the life of the process, so each case runs in a
// forked child and reports back through a pipe.

#include "portrait/inference_runtime.hpp"
#include "portrait/pinned_file.hpp"

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "portrait/fake_runtime_fixture.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace corv {
namespace {

// Whether the process still maps any verified copy (a refused runtime must be unloaded again).
bool copy_mapped() {
    return test::read_file("/proc/self/maps").find("memfd:corvenstead-pinned") != std::string::npos;
}

// Verifies `path` against its own digest and loads the copy: "1", or "0:<message>", then "|mapped"
// when a copy stays mapped.
std::string load_verified(const std::string& path, std::size_t message_size = 2048) {
    auto pinned = verify_pinned_file(path, sha256_hex(test::read_file(path)), 100'000'000);
    if (!pinned) return "verify: " + pinned.error();
    std::string message(2048, '\x7f');
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    const int ok = ort_load_runtime(pinned->loader_path().c_str(), message.data(), message_size, &api, &env);
    std::string out = ok == 1 ? "1" : "0:";
    if (message_size == 0) {
        if (message[0] != '\x7f') out += "|written";
    } else if (ok != 1) {
        out += message.c_str();
    }
    if (ok == 1 && (api == nullptr || env == nullptr)) out += "|null";
    if (copy_mapped()) out += "|mapped";
    if (const char* unloads = std::getenv(kFakeRuntimeUnloadsVariable); unloads != nullptr) {
        out += std::string("|unloaded ") + unloads;
    }
    return out;
}

TEST(InferenceRuntime, RefusedRuntimesAreUnloaded) {
    const test::ScratchTestFolder scratch("corv-runtime");
    const std::string text_file = (scratch.path() / "not-a-library.txt").string();
    std::ofstream(text_file) << "not a library\n";
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {CORV_FAKE_RUNTIME_OK, "1|mapped"},
        {CORV_FAKE_RUNTIME_SHORT, "0:Wrong native runtime version|unloaded 1"},
        {CORV_FAKE_RUNTIME_PATCH, "0:Wrong native runtime version|unloaded 1"},
        {CORV_FAKE_RUNTIME_LATER, "0:Wrong native runtime version|unloaded 1"},
        {CORV_FAKE_RUNTIME_NOENTRY, "0:Missing C API entry point|unloaded 1"},
        {CORV_FAKE_RUNTIME_NOAPI, "0:Unsupported C API version|unloaded 1"},
        {CORV_FAKE_RUNTIME_NOBASE, "0:Wrong native runtime version|unloaded 1"},
        {text_file, "0:Cannot load pinned native runtime"},
    };
    for (const Case& c : cases) EXPECT_EQ(test::run_in_child([&] { return load_verified(c.path); }), c.expected) << c.path;
}

TEST(InferenceRuntime, MessageBufferIsBoundedAndOptional) {
    EXPECT_EQ(test::run_in_child([] { return load_verified(CORV_FAKE_RUNTIME_LATER, 6); }), "0:Wrong|unloaded 1");
    EXPECT_EQ(test::run_in_child([] { return load_verified(CORV_FAKE_RUNTIME_LATER, 0); }), "0:|unloaded 1");
    EXPECT_EQ(test::run_in_child([] { return load_verified(CORV_FAKE_RUNTIME_OK, 0); }), "1|mapped");
}

TEST(InferenceRuntime, FirstLoadStaysForTheProcess) {
    const std::string out = test::run_in_child([] {
        std::string log = load_verified(CORV_FAKE_RUNTIME_OK);
        char message[64] = {};
        const OrtApi* first = nullptr;
        const OrtApi* second = nullptr;
        OrtEnv* env = nullptr;
        ort_load_runtime("/nonexistent/other-runtime.so", message, sizeof message, &first, &env);
        // Another path, even one that names a refused build, is never looked at again.
        const int again = ort_load_runtime(CORV_FAKE_RUNTIME_LATER, message, sizeof message, &second, &env);
        log += again == 1 && first != nullptr && first == second ? " cached" : " reloaded";
        return log;
    });
    EXPECT_EQ(out, "1|mapped cached");
}

TEST(InferenceRuntime, TheVerifiedBuildRunsEvenIfTheFileIsReplaced) {
    const test::ScratchTestFolder scratch("corv-runtime");
    const std::string copy = (scratch.path() / "runtime.so").string();
    std::filesystem::copy_file(CORV_FAKE_RUNTIME_OK, copy, std::filesystem::copy_options::overwrite_existing);
    const std::string out = test::run_in_child([&] {
        auto pinned = verify_pinned_file(copy, sha256_hex(test::read_file(copy)), 100'000'000);
        if (!pinned) return "verify: " + pinned.error();
        // Another build, one the version check refuses, replaces the checked file before loading.
        std::filesystem::copy_file(CORV_FAKE_RUNTIME_LATER, copy, std::filesystem::copy_options::overwrite_existing);
        char message[128] = {};
        const OrtApi* api = nullptr;
        OrtEnv* env = nullptr;
        const int ok = ort_load_runtime(pinned->loader_path().c_str(), message, sizeof message, &api, &env);
        return ok == 1 ? std::string("loaded") : std::string(message);
    });
    EXPECT_EQ(out, "loaded");
}

}  // namespace
}  // namespace corv
