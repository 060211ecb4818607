/*
 * Opens an ONNX model through the runtime's function table, runs it on one float tensor, and gives
 * back what was created, all behind plain C functions. Creation starts from a zeroed record and
 * stores each runtime object there as soon as it exists, so a failure at any step can hand the
 * half-filled record to ort_destroy_session. The runtime table and environment come first, then
 * the options, then the model, since each step uses what the one before it stored. A run leaves
 * the record as it is and keeps its own objects in RunObjects, which releases them when the call
 * ends.
 */
#include "portrait/inference_session.hpp"

#include "portrait/inference_runtime.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace corv {
namespace {

// Each count is the product of the matching shape below: 3 * 512 * 512 = 786,432 in and 1 * 512 *
// 512 = 262,144 out. A change to a shape needs the same change here, because the counts guard the
// buffers and the shapes guard the tensors.
constexpr std::size_t kSubjectInputCount = 786'432;
constexpr std::size_t kSubjectOutputCount = 262'144;
// Likewise 256 * 256 * 3 = 196,608 in and 256 * 256 * 6 = 393,216 out.
constexpr std::size_t kSemanticInputCount = 196'608;
constexpr std::size_t kSemanticOutputCount = 393'216;
// Channels come first here, so the three 512 x 512 planes lie one after another in the buffer.
constexpr std::array<std::int64_t, 4> kSubjectInputShape{1, 3, 512, 512};
constexpr std::array<std::int64_t, 4> kSubjectOutputShape{1, 1, 512, 512};
// Channels come last here, so the three values of one pixel lie side by side. A buffer laid out
// for the subject model cannot be reused for this one.
constexpr std::array<std::int64_t, 4> kSemanticInputShape{1, 256, 256, 3};
constexpr std::array<std::int64_t, 4> kSemanticOutputShape{1, 256, 256, 6};

// Turns the runtime's statuses into the caller's message: a failure writes its text and releases
// the status.
class StatusSink {
public:
    // Holds the table and the buffer by pointer only; both have to outlive the sink.
    StatusSink(const OrtApi* api, char* message, std::size_t size) noexcept : api_(api), message_(message), size_(size) {}

    // Slot says where the function pointer lies and Fn how it is called. The compiler cannot check
    // that the two belong together, so a wrong pair builds and then calls a function with the
    // wrong signature. Both are named at the call, while Args is deduced.
    template <std::size_t Slot, typename Fn, typename... Args>
    bool call(Args... args) const noexcept {
        return passed(ort::api_slot<Fn>(api_, Slot)(args...));
    }
    // For the calls whose failure changes nothing: the status is released unread.
    template <std::size_t Slot, typename Fn, typename... Args>
    void call_ignored(Args... args) const noexcept {
        // A non-null status belongs to the caller even when nobody reads it, so it is released
        // here too.
        if (OrtStatus* status = ort::api_slot<Fn>(api_, Slot)(args...); status != nullptr) release(status);
    }
    // Reports a failure found by this code rather than by the runtime. It returns false so that a
    // check can end with `return sink.refuse(...)`.
    bool refuse(const char* text) const noexcept {
        write_shim_message(message_, size_, text);
        return false;
    }

private:
    bool passed(OrtStatus* status) const noexcept {
        // The runtime reports success as a null status, so there is nothing to release.
        if (status == nullptr) return true;
        // The text belongs to the status, so it has to be written out before the release.
        write_shim_message(message_, size_, ort::api_slot<OrtGetErrorMessageFn>(api_, ort::kGetErrorMessage)(status));
        release(status);
        return false;
    }
    void release(OrtStatus* status) const noexcept {
        ort::api_slot<OrtReleaseStatusFn>(api_, ort::kReleaseStatus)(status);
    }

    const OrtApi* api_;
    char* message_;
    std::size_t size_;
};

// Creates the session options and sets them one by one. On false the record may already hold the
// options, and the caller gives them back through ort_destroy_session.
bool configure_options(const StatusSink& sink, OrtShimSession& record, int intra_threads, bool arena,
                       bool spinning) noexcept {
    // A request of 2 stays 2; a request of 0 or -3 becomes 4 for the semantic model and 6 for the
    // subject one.
    const int threads = intra_threads >= 1 ? intra_threads : (record.semantic != 0 ? 4 : 6);
    OrtSessionOptions* options = nullptr;
    if (!sink.call<ort::kCreateSessionOptions, OrtCreateSessionOptionsFn>(&options)) return false;
    // Stored before the setters run, so a setter that fails does not leak the options.
    record.options = options;
    // The chain stops at the first failure, which keeps that call's text in the message. Spinning
    // lets idle worker threads busy-wait for work, trading processor time for a quicker start of
    // the next step.
    if (!sink.call<ort::kSetSessionGraphOptimizationLevel, OrtSetGraphOptimizationLevelFn>(options, ORT_ENABLE_ALL) ||
        !sink.call<ort::kSetIntraOpNumThreads, OrtSetThreadCountFn>(options, threads) ||
        !sink.call<ort::kSetInterOpNumThreads, OrtSetThreadCountFn>(options, 1) ||
        !sink.call<ort::kAddSessionConfigEntry, OrtAddSessionConfigEntryFn>(
            options, "session.intra_op.allow_spinning", spinning ? "1" : "0")) {
        return false;
    }
    // Memory patterns plan allocations ahead for the arena, so the two are switched together. This
    // branch returns at once, so the denormal entry below is set only with the arena on.
    if (!arena) {
        return sink.call<ort::kDisableCpuMemArena, OrtSessionOptionsFn>(options) &&
               sink.call<ort::kDisableMemPattern, OrtSessionOptionsFn>(options);
    }
    if (!sink.call<ort::kEnableCpuMemArena, OrtSessionOptionsFn>(options) ||
        !sink.call<ort::kEnableMemPattern, OrtSessionOptionsFn>(options)) {
        return false;
    }
    // Treating denormal floats as zero avoids slow arithmetic on tiny values. A runtime that
    // refuses the entry still gives a usable session, so its status is dropped and the message
    // stays untouched.
    sink.call_ignored<ort::kAddSessionConfigEntry, OrtAddSessionConfigEntryFn>(options, "session.set_denormal_as_zero",
                                                                               "1");
    return true;
}

// Creates the session from the path or the bytes, then checks it and reads what a run needs. A
// path wins when both are given. Needs the record's environment and options to be set.
bool open_model(const StatusSink& sink, OrtShimSession& record, const char* model_path, const void* model_bytes,
                std::size_t model_length) noexcept {
    OrtSession* session = nullptr;
    bool opened = false;
    if (model_path != nullptr) {
        opened = sink.call<ort::kCreateSession, OrtCreateSessionFn>(record.env, model_path, record.options, &session);
    } else if (model_bytes != nullptr && model_length > 0) {
        opened = sink.call<ort::kCreateSessionFromArray, OrtCreateSessionFromArrayFn>(
            record.env, model_bytes, model_length, record.options, &session);
    } else {
        return sink.refuse("No model to open");
    }
    if (!opened) return false;
    // Stored before the checks below, so a model that is turned down is still released with the
    // record.
    record.session = session;

    std::size_t inputs = 0;
    std::size_t outputs = 0;
    if (!sink.call<ort::kSessionGetInputCount, OrtSessionGetCountFn>(session, &inputs) ||
        !sink.call<ort::kSessionGetOutputCount, OrtSessionGetCountFn>(session, &outputs)) {
        return false;
    }
    // A run feeds exactly one input and fetches only output 0. A model with one input and three
    // outputs passes; one with two inputs is refused.
    if (inputs != 1 || outputs < 1) return sink.refuse("Unexpected model IO count");

    OrtAllocator* allocator = nullptr;
    if (!sink.call<ort::kGetAllocatorWithDefaultOptions, OrtGetAllocatorWithDefaultOptionsFn>(&allocator)) return false;
    record.allocator = allocator;
    // The allocator makes both strings, and they go straight into the record: if the second call
    // fails, the first name is still freed through the same allocator.
    if (!sink.call<ort::kSessionGetInputName, OrtSessionGetNameFn>(session, std::size_t{0}, allocator,
                                                                  &record.input_name) ||
        !sink.call<ort::kSessionGetOutputName, OrtSessionGetNameFn>(session, std::size_t{0}, allocator,
                                                                   &record.output_name)) {
        return false;
    }
    // The semantic model's names are checked here, so a wrong model never reaches its first run.
    if (record.semantic != 0 && (record.input_name == nullptr || record.output_name == nullptr ||
                                 std::strcmp(record.input_name, "input_29") != 0 ||
                                 std::strcmp(record.output_name, "Identity") != 0)) {
        return sink.refuse("Unexpected semantic IO names");
    }
    // Describes plain CPU memory, so that each run can wrap the caller's floats in a tensor.
    OrtMemoryInfo* memory = nullptr;
    if (!sink.call<ort::kCreateCpuMemoryInfo, OrtCreateCpuMemoryInfoFn>(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
        return false;
    }
    record.memory_info = memory;
    return true;
}

// The objects of one run, released on every path.
struct RunObjects {
    // Has to be set before any other member, since the destructor releases through it.
    const OrtApi* api = nullptr;
    OrtRunOptions* options = nullptr;
    OrtTensorTypeAndShapeInfo* shape = nullptr;
    OrtValue* output = nullptr;
    OrtValue* input = nullptr;

    // Null members are skipped, so a run that stopped early releases just what it had made.
    // Releasing the input tensor leaves the caller's floats alone, as the tensor does not own
    // them.
    ~RunObjects() {
        if (options != nullptr) ort::api_slot<OrtReleaseRunOptionsFn>(api, ort::kReleaseRunOptions)(options);
        if (shape != nullptr) {
            ort::api_slot<OrtReleaseTensorTypeAndShapeInfoFn>(api, ort::kReleaseTensorTypeAndShapeInfo)(shape);
        }
        if (output != nullptr) ort::api_slot<OrtReleaseValueFn>(api, ort::kReleaseValue)(output);
        if (input != nullptr) ort::api_slot<OrtReleaseValueFn>(api, ort::kReleaseValue)(input);
    }
};

// Wraps the input, runs the model, and checks the result's type, rank, element count and exact
// shape before copying it. The copy is the last step, so a failed run leaves the caller's output
// as it was. The counts must already match the model, which ort_run_bounded ensures.
bool run_checked(const StatusSink& sink, RunObjects& objects, OrtShimSession& session, const float* input,
                 std::size_t input_count, float* output, std::size_t output_count) noexcept {
    const bool semantic = session.semantic != 0;
    // Only the subject model asks the arena to give memory back after the run; the semantic model
    // runs with null options.
    if (!semantic) {
        // Without run options the run still goes on; only the message tells.
        if (sink.call<ort::kCreateRunOptions, OrtCreateRunOptionsFn>(&objects.options)) {
            sink.call_ignored<ort::kAddRunConfigEntry, OrtAddRunConfigEntryFn>(
                objects.options, "memory.enable_memory_arena_shrinkage", "cpu:0");
        }
    }
    const auto& input_shape = semantic ? kSemanticInputShape : kSubjectInputShape;
    const auto& output_shape = semantic ? kSemanticOutputShape : kSubjectOutputShape;
    // The tensor wraps the caller's floats without copying them; the runtime only reads them.
    if (!sink.call<ort::kCreateTensorWithDataAsOrtValue, OrtCreateTensorWithDataFn>(
            session.memory_info, static_cast<void*>(const_cast<float*>(input)), input_count * sizeof(float),
            input_shape.data(), input_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &objects.input)) {
        return false;
    }
    const char* input_names[] = {session.input_name};
    const char* output_names[] = {session.output_name};
    const OrtValue* inputs[] = {objects.input};
    // The output starts null, which makes the runtime allocate it. The shape is asked for only
    // once the run has succeeded, because the chain stops at the first failure.
    if (!sink.call<ort::kRun, OrtRunFn>(session.session, static_cast<const OrtRunOptions*>(objects.options),
                                        static_cast<const char* const*>(input_names),
                                        static_cast<const OrtValue* const*>(inputs), std::size_t{1},
                                        static_cast<const char* const*>(output_names), std::size_t{1},
                                        &objects.output) ||
        !sink.call<ort::kGetTensorTypeAndShape, OrtGetTensorTypeAndShapeFn>(
            static_cast<const OrtValue*>(objects.output), &objects.shape)) {
        return false;
    }
    const auto* shape = static_cast<const OrtTensorTypeAndShapeInfo*>(objects.shape);
    ONNXTensorElementDataType type{};
    std::size_t dimensions = 0;
    std::size_t elements = 0;
    if (!sink.call<ort::kGetTensorElementType, OrtGetTensorElementTypeFn>(shape, &type) ||
        !sink.call<ort::kGetDimensionsCount, OrtGetDimensionsCountFn>(shape, &dimensions) ||
        !sink.call<ort::kGetTensorShapeElementCount, OrtGetTensorShapeElementCountFn>(shape, &elements)) {
        return false;
    }
    // The rank is checked before the dimensions are read, since the array below has room for four.
    // A [1, 512, 512] result has the subject model's 262,144 elements but is refused for its three
    // dimensions.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || dimensions != 4 || elements != output_count) {
        return sink.refuse("Unexpected output tensor");
    }
    std::array<std::int64_t, 4> got{};
    if (!sink.call<ort::kGetDimensions, OrtGetDimensionsFn>(shape, got.data(), got.size())) return false;
    // An equal element count does not prove the layout: [1, 6, 256, 256] also holds 393,216
    // values, but with the classes first.
    if (got != output_shape) return sink.refuse("Unexpected output shape");
    void* data = nullptr;
    // The pointer leads into the output tensor and dies with it, hence the copy. For the subject
    // model that is 262,144 * 4 = 1,048,576 bytes.
    if (!sink.call<ort::kGetTensorMutableData, OrtGetTensorMutableDataFn>(objects.output, &data)) return false;
    if (data == nullptr) return sink.refuse("Unexpected output tensor");
    std::memcpy(output, data, output_count * sizeof(float));
    return true;
}

}  // namespace
}  // namespace corv

extern "C" OrtShimSession* ort_open_session(const char* runtime_path, const char* model_path, int semantic,
                                            int intra_threads, int arena, int spinning, char* message,
                                            std::size_t message_size) noexcept {
    return ort_create_session(runtime_path, model_path, nullptr, 0, semantic, intra_threads, arena, spinning, message,
                              message_size);
}

// On success the caller owns the record and gives it to ort_destroy_session. On failure the result
// is null and whatever had been created is already released.
extern "C" OrtShimSession* ort_create_session(const char* runtime_path, const char* model_path,
                                              const void* model_bytes, std::size_t model_length, int semantic,
                                              int intra_threads, int arena, int spinning, char* message,
                                              std::size_t message_size) noexcept {
    // The zero fill matters: ort_destroy_session tells by null which members were never created.
    auto* record = static_cast<OrtShimSession*>(std::calloc(1, sizeof(OrtShimSession)));
    if (record == nullptr) {
        corv::write_shim_message(message, message_size, "Allocation failed");
        return nullptr;
    }
    record->semantic = semantic != 0 ? 1 : 0;
    // No session object exists yet at this point, so freeing the record alone is enough.
    if (ort_load_runtime(runtime_path, message, message_size, &record->api, &record->env) != 1) {
        std::free(record);
        return nullptr;
    }
    const corv::StatusSink sink(record->api, message, message_size);
    // The options have to be complete before the model is opened, because the session is created
    // with them.
    if (!corv::configure_options(sink, *record, intra_threads, arena != 0, spinning != 0) ||
        !corv::open_model(sink, *record, model_path, model_bytes, model_length)) {
        ort_destroy_session(record);
        return nullptr;
    }
    return record;
}

// Takes no lock. The return value alone decides success: a subject run whose run options could not
// be created still goes on, and may return 1 with text in the message.
extern "C" int ort_run_bounded(OrtShimSession* session, const float* input, std::size_t input_count, float* output,
                               std::size_t output_count, char* message, std::size_t message_size) noexcept {
    if (session == nullptr || input == nullptr || output == nullptr || session->api == nullptr) {
        corv::write_shim_message(message, message_size, "Invalid bounded tensor length");
        return 0;
    }
    const bool semantic = session->semantic != 0;
    const std::size_t want_input = semantic ? corv::kSemanticInputCount : corv::kSubjectInputCount;
    const std::size_t want_output = semantic ? corv::kSemanticOutputCount : corv::kSubjectOutputCount;
    // The counts must be equal, not merely large enough, since the input tensor spans input_count
    // floats and the copy fills output_count.
    if (input_count != want_input || output_count != want_output) {
        corv::write_shim_message(message, message_size, "Invalid bounded tensor length");
        return 0;
    }
    const corv::StatusSink sink(session->api, message, message_size);
    corv::RunObjects objects;
    objects.api = session->api;
    return corv::run_checked(sink, objects, *session, input, input_count, output, output_count) ? 1 : 0;
}

// Accepts a record filled to any stage. The environment is left alone, as it is not the session's
// to release.
extern "C" void ort_destroy_session(OrtShimSession* session) noexcept {
    if (session == nullptr) return;
    // Without the table no member can be released, so only the record itself is freed.
    if (const OrtApi* api = session->api; api != nullptr) {
        if (session->allocator != nullptr) {
            // A failure to free a name leaves nothing to do but drop its status.
            for (char* name : {session->input_name, session->output_name}) {
                if (name == nullptr) continue;
                // There is no message buffer here, so the slots are called directly instead of
                // through StatusSink.
                if (OrtStatus* status = corv::ort::api_slot<OrtAllocatorFreeFn>(api, corv::ort::kAllocatorFree)(
                        session->allocator, name);
                    status != nullptr) {
                    corv::ort::api_slot<OrtReleaseStatusFn>(api, corv::ort::kReleaseStatus)(status);
                }
            }
        }
        if (session->session != nullptr) {
            corv::ort::api_slot<OrtReleaseSessionFn>(api, corv::ort::kReleaseSession)(session->session);
        }
        if (session->memory_info != nullptr) {
            corv::ort::api_slot<OrtReleaseMemoryInfoFn>(api, corv::ort::kReleaseMemoryInfo)(session->memory_info);
        }
        if (session->options != nullptr) {
            corv::ort::api_slot<OrtReleaseSessionOptionsFn>(api, corv::ort::kReleaseSessionOptions)(session->options);
        }
    }
    // Pairs with the calloc in ort_create_session.
    std::free(session);
}
