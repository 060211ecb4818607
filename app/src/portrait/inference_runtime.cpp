#include "portrait/inference_runtime.hpp"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace corv {
namespace {

// Process-wide: once set they stay for the life of the process.
struct LoadedRuntime {
    std::mutex lock;
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    void* module = nullptr;
};

LoadedRuntime& loaded_runtime() noexcept {
    static LoadedRuntime runtime;
    return runtime;
}

constexpr char kLogIdentifier[] = "Corvenstead-private-MI02";

int refuse_runtime(void* module, char* message, std::size_t size, const char* text) noexcept {
    if (module != nullptr) ::dlclose(module);
    write_shim_message(message, size, text);
    return 0;
}

int load_locked(LoadedRuntime& runtime, const char* path, char* message, std::size_t size) noexcept {
    if (path == nullptr) return refuse_runtime(nullptr, message, size, "Cannot load pinned native runtime");
    // Loaded from its verified copy, the runtime has no folder of its own: it may need only the
    // system's libraries, which the package build checks.
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return refuse_runtime(nullptr, message, size, "Cannot load pinned native runtime");
    auto* entry = reinterpret_cast<OrtGetApiBaseFn>(::dlsym(module, "OrtGetApiBase"));
    if (entry == nullptr) return refuse_runtime(module, message, size, "Missing C API entry point");
    const OrtApiBase* base = entry();
    if (base == nullptr || base->GetVersionString == nullptr || base->GetApi == nullptr) {
        return refuse_runtime(module, message, size, "Wrong native runtime version");
    }
    const char* version = base->GetVersionString();
    // The terminator is compared too: "1.27.0" and nothing after it. strncmp stops at a shorter
    // text's end rather than reading past it.
    if (version == nullptr || std::strncmp(version, ort::kRuntimeVersion, sizeof ort::kRuntimeVersion) != 0) {
        return refuse_runtime(module, message, size, "Wrong native runtime version");
    }
    const OrtApi* api = base->GetApi(ort::kApiLevel);
    if (api == nullptr) return refuse_runtime(module, message, size, "Unsupported C API version");

    OrtEnv* env = nullptr;
    if (OrtStatus* status = ort::api_slot<OrtCreateEnvFn>(api, ort::kCreateEnv)(ORT_LOGGING_LEVEL_ERROR, kLogIdentifier, &env);
        status != nullptr) {
        write_shim_message(message, size, ort::api_slot<OrtGetErrorMessageFn>(api, ort::kGetErrorMessage)(status));
        ort::api_slot<OrtReleaseStatusFn>(api, ort::kReleaseStatus)(status);
        ::dlclose(module);
        return 0;
    }
    if (OrtStatus* status = ort::api_slot<OrtDisableTelemetryEventsFn>(api, ort::kDisableTelemetryEvents)(env);
        status != nullptr) {
        ort::api_slot<OrtReleaseStatusFn>(api, ort::kReleaseStatus)(status);
    }
    runtime.api = api;
    runtime.env = env;
    runtime.module = module;
    return 1;
}

}  // namespace

void write_shim_message(char* message, std::size_t message_size, const char* text) noexcept {
    if (message == nullptr || message_size == 0) return;
    const std::size_t length = text == nullptr ? 0 : std::min(std::strlen(text), message_size - 1);
    if (length > 0) std::memcpy(message, text, length);
    message[length] = '\0';
}

}  // namespace corv

extern "C" int ort_load_runtime(const char* runtime_path, char* message, std::size_t message_size,
                                const OrtApi** api_out, OrtEnv** env_out) noexcept {
    auto& runtime = corv::loaded_runtime();
    try {
        const std::lock_guard guard(runtime.lock);
        if (runtime.api == nullptr || runtime.env == nullptr) {
            if (corv::load_locked(runtime, runtime_path, message, message_size) == 0) return 0;
        }
        if (api_out != nullptr) *api_out = runtime.api;
        if (env_out != nullptr) *env_out = runtime.env;
        return 1;
    } catch (...) {
        // Only the lock can throw here; the shim reports rather than unwinding into C callers.
        corv::write_shim_message(message, message_size, "Cannot load pinned native runtime");
        return 0;
    }
}
