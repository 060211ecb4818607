#pragma once
// The stand-in inference runtime loaded from a verified copy, its record, and sessions opened on
// its scripted models. Only for forked children: the first load stays for the process.

#include "portrait/inference_runtime.hpp"
#include "portrait/inference_session.hpp"
#include "portrait/pinned_file.hpp"

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "support/fake_inference_runtime.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace corv::test {

// Scripts of the stand-in's models (support/fake_inference_runtime.hpp): every logit 0.
inline constexpr char kFakeSubjectModel[] = "1 1 input output 1 4 1 1 512 512 0";
inline constexpr char kFakeSemanticModel[] = "1 1 input_29 Identity 1 4 1 256 256 6 0";

struct LoadedFakeRuntime {
    PinnedFile copy;
    std::string path;  // the copy's loader path
    FakeRuntimeRecord* record = nullptr;
};

inline LoadedFakeRuntime load_fake_runtime() {
    auto pinned = verify_pinned_file(CORV_FAKE_RUNTIME_OK, sha256_hex(read_file(CORV_FAKE_RUNTIME_OK)), 100'000'000);
    if (!pinned) throw std::runtime_error(pinned.error());
    LoadedFakeRuntime loaded{std::move(*pinned), {}, nullptr};
    loaded.path = loaded.copy.loader_path();
    char message[256] = {};
    if (ort_load_runtime(loaded.path.c_str(), message, sizeof message, nullptr, nullptr) != 1) {
        throw std::runtime_error(message);
    }
    // The loader hands back the module it already holds for the same name.
    void* module = ::dlopen(loaded.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) throw std::runtime_error("stand-in runtime not loaded");
    auto record = reinterpret_cast<FakeRuntimeRecordFn>(::dlsym(module, kFakeRuntimeRecordExport));
    if (record == nullptr) throw std::runtime_error("stand-in runtime without its record");
    loaded.record = record();
    return loaded;
}

// The kinds of the stand-in's objects that are still alive, or "none".
inline std::string live_objects(const FakeRuntimeRecord& r) {
    std::string out;
    const auto add = [&out](const char* name, int count) {
        if (count != 0) out += std::string(out.empty() ? "" : " ") + name + "=" + std::to_string(count);
    };
    add("statuses", r.statuses);
    add("options", r.session_options);
    add("sessions", r.sessions);
    add("memory", r.memory_infos);
    add("run_options", r.run_options);
    add("values", r.values);
    add("shapes", r.shape_infos);
    add("names", r.names);
    return out.empty() ? "none" : out;
}

}  // namespace corv::test
