#pragma once
// The part of the inference runtime's C interface that the portrait shim calls, written from the
// runtime's published C API reference. The runtime hands out one table of function pointers; only
// the slots named here are ever read, each by its position in that table.

#include <cstddef>
#include <cstdint>

extern "C" {

struct OrtApi;  // the function table; read only through ort_api_slot
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

struct OrtApiBase {
    const OrtApi* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

enum OrtLoggingLevel : int { ORT_LOGGING_LEVEL_ERROR = 3 };

using OrtGetErrorMessageFn = const char* (*)(const OrtStatus* status);
using OrtCreateEnvFn = OrtStatus* (*)(OrtLoggingLevel level, const char* log_id, OrtEnv** out);
using OrtDisableTelemetryEventsFn = OrtStatus* (*)(const OrtEnv* env);
using OrtReleaseEnvFn = void (*)(OrtEnv* env);
using OrtReleaseStatusFn = void (*)(OrtStatus* status);

}  // extern "C"

namespace corv::ort {

// Positions in the published table.
inline constexpr std::size_t kGetErrorMessage = 2;
inline constexpr std::size_t kCreateEnv = 3;
inline constexpr std::size_t kDisableTelemetryEvents = 6;
inline constexpr std::size_t kReleaseEnv = 92;
inline constexpr std::size_t kReleaseStatus = 93;
// The highest slot read here; a table is never indexed beyond it.
inline constexpr std::size_t kLastUsedSlot = kReleaseStatus;

// The API level requested, and the only runtime version accepted.
inline constexpr std::uint32_t kApiLevel = 27;
inline constexpr char kRuntimeVersion[] = "1.27.0";

template <typename Fn>
Fn api_slot(const OrtApi* api, std::size_t slot) noexcept {
    return reinterpret_cast<Fn const*>(api)[slot];
}

}  // namespace corv::ort
