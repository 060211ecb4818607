/*
 * Declares the handles, function types and table positions through which the shim calls ONNX
 * Runtime without including the runtime's own header. A call takes a position from corv::ort and a
 * function type from the list of aliases, and api_slot joins them into a callable pointer. The
 * handles stay incomplete types, so this code can pass them around but never look inside. Most
 * functions return a status and give their result through a last pointer argument, while the
 * release functions return nothing.
 */
#pragma once
// The part of the inference runtime's C interface that the portrait shim calls, written from the
// runtime's published C API reference. The runtime hands out one table of function pointers; only
// the slots named here are ever read, each by its position in that table.

#include <cstddef>
#include <cstdint>

extern "C" {

struct OrtApi;  // the function table; read only through ort_api_slot
struct OrtEnv;
// Null means success. A non-null status carries an error text and has to be released by whoever
// received it.
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
// Memory handed out by an allocator goes back through the same allocator, as the input and output
// names do.
struct OrtAllocator;
struct OrtValue;
struct OrtRunOptions;
// Describes a tensor's element type and dimensions. It is an object of its own, released apart
// from the value it came from.
struct OrtTensorTypeAndShapeInfo;

// The entry point to the table. The order of the two members is part of the binary interface and
// must not change. GetApi returns null when the runtime does not support the requested version.
struct OrtApiBase {
    const OrtApi* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// These enums list only the values used here. Their numbers cross the binary interface, so they
// must equal the runtime's own, and the fixed int type keeps their size the same as in C.
enum OrtLoggingLevel : int { ORT_LOGGING_LEVEL_ERROR = 3 };
enum GraphOptimizationLevel : int { ORT_ENABLE_ALL = 99 };
enum ONNXTensorElementDataType : int { ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1 };
enum OrtAllocatorType : int { OrtArenaAllocator = 1 };
enum OrtMemType : int { OrtMemTypeDefault = 0 };

using OrtGetErrorMessageFn = const char* (*)(const OrtStatus* status);
using OrtCreateEnvFn = OrtStatus* (*)(OrtLoggingLevel level, const char* log_id, OrtEnv** out);
using OrtDisableTelemetryEventsFn = OrtStatus* (*)(const OrtEnv* env);
using OrtCreateSessionFn = OrtStatus* (*)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                          OrtSession** out);
using OrtCreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv* env, const void* model_data, std::size_t model_length,
                                                   const OrtSessionOptions* options, OrtSession** out);
using OrtRunFn = OrtStatus* (*)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                                const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                                std::size_t output_count, OrtValue** outputs);
using OrtCreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out);
using OrtSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions* options);  // the arena and pattern switches
using OrtSetGraphOptimizationLevelFn = OrtStatus* (*)(OrtSessionOptions* options, GraphOptimizationLevel level);
using OrtSetThreadCountFn = OrtStatus* (*)(OrtSessionOptions* options, int count);
using OrtSessionGetCountFn = OrtStatus* (*)(const OrtSession* session, std::size_t* out);
using OrtSessionGetNameFn = OrtStatus* (*)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                           char** out);
using OrtCreateRunOptionsFn = OrtStatus* (*)(OrtRunOptions** out);
using OrtCreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo* info, void* data, std::size_t data_bytes,
                                                 const std::int64_t* shape, std::size_t shape_length,
                                                 ONNXTensorElementDataType type, OrtValue** out);
using OrtGetTensorMutableDataFn = OrtStatus* (*)(OrtValue* value, void** out);
using OrtGetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);
using OrtGetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
using OrtGetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* values,
                                          std::size_t length);
using OrtGetTensorShapeElementCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
using OrtGetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
using OrtCreateCpuMemoryInfoFn = OrtStatus* (*)(OrtAllocatorType type, OrtMemType memory_type, OrtMemoryInfo** out);
using OrtAllocatorFreeFn = OrtStatus* (*)(OrtAllocator* allocator, void* pointer);
using OrtGetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator** out);
using OrtAddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions* options, const char* key, const char* value);
using OrtAddRunConfigEntryFn = OrtStatus* (*)(OrtRunOptions* options, const char* key, const char* value);
using OrtReleaseStatusFn = void (*)(OrtStatus* status);
using OrtReleaseMemoryInfoFn = void (*)(OrtMemoryInfo* info);
using OrtReleaseSessionFn = void (*)(OrtSession* session);
using OrtReleaseValueFn = void (*)(OrtValue* value);
using OrtReleaseRunOptionsFn = void (*)(OrtRunOptions* options);
using OrtReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo* info);
using OrtReleaseSessionOptionsFn = void (*)(OrtSessionOptions* options);

}  // extern "C"

namespace corv::ort {

// Positions in the published table.
inline constexpr std::size_t kGetErrorMessage = 2;
// Positions count from 0 in whole pointers, so on a 64-bit platform slot 3 lies 24 bytes into the
// table. A wrong number still builds but calls some other function.
inline constexpr std::size_t kCreateEnv = 3;
inline constexpr std::size_t kDisableTelemetryEvents = 6;
// The two ways to open a model differ in signature: the array form takes a length after the data,
// so their function types cannot be swapped.
inline constexpr std::size_t kCreateSession = 7;
inline constexpr std::size_t kCreateSessionFromArray = 8;
inline constexpr std::size_t kRun = 9;
inline constexpr std::size_t kCreateSessionOptions = 10;
// The enable and disable slots from here to 19 share one function type. Mixing them up would go
// unnoticed by the compiler and do the opposite of what was asked.
inline constexpr std::size_t kEnableMemPattern = 16;
inline constexpr std::size_t kDisableMemPattern = 17;
inline constexpr std::size_t kEnableCpuMemArena = 18;
inline constexpr std::size_t kDisableCpuMemArena = 19;
inline constexpr std::size_t kSetSessionGraphOptimizationLevel = 23;
// Shares its function type with the slot below: this one sets the threads inside one operator, the
// next the threads that run operators side by side.
inline constexpr std::size_t kSetIntraOpNumThreads = 24;
inline constexpr std::size_t kSetInterOpNumThreads = 25;
inline constexpr std::size_t kSessionGetInputCount = 30;
inline constexpr std::size_t kSessionGetOutputCount = 31;
// The returned string is allocated by the allocator passed in and has to be freed through
// kAllocatorFree.
inline constexpr std::size_t kSessionGetInputName = 36;
inline constexpr std::size_t kSessionGetOutputName = 37;
inline constexpr std::size_t kCreateRunOptions = 39;
// The tensor uses the given memory in place, so that memory has to stay valid as long as the value
// does.
inline constexpr std::size_t kCreateTensorWithDataAsOrtValue = 49;
inline constexpr std::size_t kGetTensorMutableData = 51;
// This slot and the next three positions named here read the info object that
// kGetTensorTypeAndShape creates, so that call comes first despite its higher number.
inline constexpr std::size_t kGetTensorElementType = 60;
inline constexpr std::size_t kGetDimensionsCount = 61;
// Fills an array of the caller's, whose length should come from kGetDimensionsCount or be checked
// against it.
inline constexpr std::size_t kGetDimensions = 62;
inline constexpr std::size_t kGetTensorShapeElementCount = 64;
inline constexpr std::size_t kGetTensorTypeAndShape = 65;
inline constexpr std::size_t kCreateCpuMemoryInfo = 69;
// Unlike the release functions below, this one returns a status, which must itself be released
// when non-null.
inline constexpr std::size_t kAllocatorFree = 76;
inline constexpr std::size_t kGetAllocatorWithDefaultOptions = 78;
// The release positions run from here to 100, but not without a gap: 98 is not used here, so the
// numbers cannot be derived by counting on.
inline constexpr std::size_t kReleaseStatus = 93;
inline constexpr std::size_t kReleaseMemoryInfo = 94;
inline constexpr std::size_t kReleaseSession = 95;
inline constexpr std::size_t kReleaseValue = 96;
inline constexpr std::size_t kReleaseRunOptions = 97;
inline constexpr std::size_t kReleaseTensorTypeAndShapeInfo = 99;
inline constexpr std::size_t kReleaseSessionOptions = 100;
inline constexpr std::size_t kAddSessionConfigEntry = 130;
// The highest position in use. A new constant above 165 means that kLastUsedSlot has to move with
// it.
inline constexpr std::size_t kAddRunConfigEntry = 165;
// The highest slot read here; a table is never indexed beyond it.
inline constexpr std::size_t kLastUsedSlot = kAddRunConfigEntry;

// The API level requested, and the only runtime version accepted.
inline constexpr std::uint32_t kApiLevel = 27;
// The middle number matches the API level above, 27, so the two change together.
inline constexpr char kRuntimeVersion[] = "1.27.0";

// Reads one entry of the table as a function of type Fn. The table must not be null and the slot
// must not exceed kLastUsedSlot, as nothing is checked here.
template <typename Fn>
Fn api_slot(const OrtApi* api, std::size_t slot) noexcept {
    // The table is laid out as consecutive function pointers of one size, so it can be indexed
    // like an array: api_slot<OrtRunFn>(api, kRun) takes entry 9, the tenth pointer.
    return reinterpret_cast<Fn const*>(api)[slot];
}

}  // namespace corv::ort
