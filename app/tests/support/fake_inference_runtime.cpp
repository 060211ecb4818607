// A stand-in for the inference runtime library, built from our own header in several variants:
// the version it reports, whether it offers the requested API level, whether it exports its entry
// point at all and whether that entry point answers are fixed when it is built. It fills every
// slot the shim reads, counts the objects it hands out, fails the status-returning call a test
// names and records what it was told (support/fake_inference_runtime.hpp).

#include "portrait/ort_c_abi.h"
#include "support/fake_inference_runtime.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers the inference API with small heap objects cast to its opaque handle types, which the
// matching release functions cast back, delete and count down in one shared record. Control enters
// through OrtGetApiBase, whose base leads by get_api to a table of function pointers indexed by
// slot. Creating a session parses a line of text into a FakeSession, run() builds a FakeValue from
// that script, and the shape and data calls read the value. Most calls go through scripted()
// before doing their work, so a chosen failure leaves no half-made object behind.
// fake_runtime_record hands out the same record, for setting the failing call or the latch and for
// reading the counts.
FakeRuntimeRecord record = [] {
    FakeRuntimeRecord r{};
    // Zero is a real setting for these fields (arena or pattern disabled), so -1 marks one that
    // has not been set.
    r.optimisation_level = r.intra_threads = r.inter_threads = r.cpu_arena = r.mem_pattern = -1;
    return r;
}();

struct FakeStatus {
    std::string message;
};

// The model script: what a session reports and what its runs produce.
struct FakeSession {
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::string input_name;
    std::string output_name;
    int type = 0;
    // How many of the four dims count. The script text carries four numbers whatever the rank.
    std::size_t rank = 0;
    std::array<std::int64_t, 4> dims{};
    float fill = 0.0F;
    // Empty when the script gives a single value; otherwise it holds fill as its first element,
    // followed by the further values.
    std::vector<float> cycle;
};

struct FakeValue {
    int type = 1;
    std::vector<std::int64_t> dims;
    // Points into owned for a run's output, or at the caller's buffer for a tensor from
    // create_tensor, where owned stays empty.
    float* data = nullptr;
    std::vector<float> owned;
};

struct FakeShape {
    int type = 1;
    std::vector<std::int64_t> dims;
};

int environments_alive = 0;
// An opaque non-null handle: the address identifies the environment and is not read through.
OrtEnv* const kFakeEnv = reinterpret_cast<OrtEnv*>(&environments_alive);
int default_allocator = 0;
int options_marker = 0;

// Turns an opaque handle back into the fake type behind it, dropping const on the way. Nothing
// checks the type, so T must be what the creating function allocated.
template <typename T>
T* as(const void* p) {
    return static_cast<T*>(const_cast<void*>(p));
}

// The status belongs to the receiver, who gives it back through release_status. Refusals call this
// directly, so they raise statuses without being the failure the test named.
OrtStatus* make_status(std::string message) {
    ++record.statuses;
    return reinterpret_cast<OrtStatus*>(new FakeStatus{std::move(message)});
}

// Counts the call and fails it when it is the one the test named.
OrtStatus* scripted(const char* call) {
    // Counted before the comparison, so the first call is number 1 and a fail_call of 0 matches
    // none. With fail_call at 3 the third call fails and the fourth goes through again.
    ++record.status_calls;
    if (record.status_calls != record.fail_call) return nullptr;
    std::snprintf(record.failed_call, sizeof record.failed_call, "%s", call);
    return make_status(std::string("fake failure: ") + call);
}

// The 64 is the size of the record's text fields; longer text is cut to 63 characters and still
// terminated.
void copy_text(char* out, const char* text) { std::snprintf(out, 64, "%s", text); }

// The text lives inside the status, so it has to be read or copied before release_status.
const char* get_error_message(const OrtStatus* status) { return reinterpret_cast<const FakeStatus*>(status)->message.c_str(); }
void release_status(OrtStatus* status) {
    --record.statuses;
    delete reinterpret_cast<FakeStatus*>(status);
}

// Neither this call nor disable_telemetry goes through scripted(), so they do not shift the
// numbering that fail_call relies on.
OrtStatus* create_env(OrtLoggingLevel level, const char* log_id, OrtEnv** out) {
    if (level != ORT_LOGGING_LEVEL_ERROR || log_id == nullptr) return make_status("fake: unexpected environment request");
    ++environments_alive;
    *out = kFakeEnv;
    return nullptr;
}
OrtStatus* disable_telemetry(const OrtEnv*) { return nullptr; }

OrtStatus* create_session_options(OrtSessionOptions** out) {
    // The scripted check comes first, so a failed creation changes no object count and leaves the
    // out pointer untouched.
    if (OrtStatus* s = scripted("CreateSessionOptions")) return s;
    ++record.session_options;
    // New options start an empty list of entries, so the record shows those added since the latest
    // creation.
    record.session_config_count = 0;
    *out = reinterpret_cast<OrtSessionOptions*>(new int(options_marker));
    return nullptr;
}
void release_session_options(OrtSessionOptions* options) {
    --record.session_options;
    delete reinterpret_cast<int*>(options);
}
OrtStatus* set_optimisation(OrtSessionOptions*, GraphOptimizationLevel level) {
    // A scripted failure returns before the setting is noted, so the record keeps the value from
    // the last call that succeeded.
    if (OrtStatus* s = scripted("SetSessionGraphOptimizationLevel")) return s;
    record.optimisation_level = level;
    return nullptr;
}
OrtStatus* set_intra(OrtSessionOptions*, int count) {
    if (OrtStatus* s = scripted("SetIntraOpNumThreads")) return s;
    record.intra_threads = count;
    return nullptr;
}
OrtStatus* set_inter(OrtSessionOptions*, int count) {
    if (OrtStatus* s = scripted("SetInterOpNumThreads")) return s;
    record.inter_threads = count;
    return nullptr;
}
OrtStatus* enable_arena(OrtSessionOptions*) {
    if (OrtStatus* s = scripted("EnableCpuMemArena")) return s;
    // Enabling and disabling write the same field, so the later of the two calls is the one a test
    // sees.
    record.cpu_arena = 1;
    return nullptr;
}
OrtStatus* disable_arena(OrtSessionOptions*) {
    if (OrtStatus* s = scripted("DisableCpuMemArena")) return s;
    record.cpu_arena = 0;
    return nullptr;
}
OrtStatus* enable_pattern(OrtSessionOptions*) {
    if (OrtStatus* s = scripted("EnableMemPattern")) return s;
    record.mem_pattern = 1;
    return nullptr;
}
OrtStatus* disable_pattern(OrtSessionOptions*) {
    if (OrtStatus* s = scripted("DisableMemPattern")) return s;
    record.mem_pattern = 0;
    return nullptr;
}
OrtStatus* add_session_config(OrtSessionOptions*, const char* key, const char* value) {
    if (OrtStatus* s = scripted("AddSessionConfigEntry")) return s;
    // The record has room for four entries; further ones still succeed but are not noted.
    if (record.session_config_count < 4) {
        copy_text(record.session_config[record.session_config_count][0], key);
        copy_text(record.session_config[record.session_config_count][1], value);
        ++record.session_config_count;
    }
    return nullptr;
}

// Parses the model line for both ways of creating a session. The eleven leading fields are
// required: "1 1 input_29 Identity 1 4 1 256 256 6 0.25" fills them all, while a line that stops
// earlier or has a word where a number belongs is refused.
OrtStatus* open_script(const std::string& script, OrtSession** out) {
    auto* session = new FakeSession;
    // sscanf cannot write into a std::string, so names pass through buffers that the %63s width
    // keeps within bounds, terminator included.
    char input[64] = {};
    char output[64] = {};
    // %lld needs long long, which may be a different type from std::int64_t, hence the copy into
    // dims afterwards.
    long long d[4] = {};
    int used = 0;
    // %n is not included in the returned count, so 11 means that every field was read. The offset
    // in used is written just in that case, which is why the rest of the text is looked at after
    // the check.
    const int got = std::sscanf(script.c_str(), "%zu %zu %63s %63s %d %zu %lld %lld %lld %lld %f%n", &session->inputs,
                                &session->outputs, input, output, &session->type, &session->rank, &d[0], &d[1], &d[2],
                                &d[3], &session->fill, &used);
    if (got == 11) {
        const char* rest = script.c_str() + used;
        for (char* end = nullptr;; rest = end) {
            const float value = std::strtof(rest, &end);
            // strtof leaves end at its starting point when it finds no number, so the loop stops
            // at the end of the text or at the first thing that is not a number.
            if (end == rest) break;
            // The first further value pulls fill in ahead of it, so "0.25 0.5 0.75" at the end of
            // a line gives the cycle 0.25, 0.5, 0.75.
            if (session->cycle.empty()) session->cycle.push_back(session->fill);
            session->cycle.push_back(value);
        }
    }
    if (got != 11) {
        // The session is not yet counted or handed out here, so it is deleted directly and not
        // through release_session.
        delete session;
        return make_status("fake: not a model");
    }
    session->input_name = input;
    session->output_name = output;
    for (std::size_t i = 0; i < 4; ++i) session->dims[i] = d[i];
    // The count of living sessions drops again on release; sessions_created keeps growing, which
    // shows a session that was made and released in between.
    ++record.sessions;
    ++record.sessions_created;
    *out = reinterpret_cast<OrtSession*>(session);
    return nullptr;
}
OrtStatus* create_session(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession** out) {
    if (OrtStatus* s = scripted("CreateSession")) return s;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return make_status("fake: no such model");
    char text[256] = {};
    // Reads at most 255 bytes, so a model file's script has to fit in that.
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    return open_script(std::string(text, got), out);
}
OrtStatus* create_session_from_array(const OrtEnv*, const void* data, std::size_t length, const OrtSessionOptions*,
                                     OrtSession** out) {
    if (OrtStatus* s = scripted("CreateSessionFromArray")) return s;
    // The bytes need no terminator: the string takes the given length and supplies its own for the
    // parser.
    return open_script(std::string(static_cast<const char*>(data), length), out);
}
void release_session(OrtSession* session) {
    --record.sessions;
    delete reinterpret_cast<FakeSession*>(session);
}
OrtStatus* input_count(const OrtSession* session, std::size_t* out) {
    if (OrtStatus* s = scripted("SessionGetInputCount")) return s;
    *out = as<FakeSession>(session)->inputs;
    return nullptr;
}
OrtStatus* output_count(const OrtSession* session, std::size_t* out) {
    if (OrtStatus* s = scripted("SessionGetOutputCount")) return s;
    *out = as<FakeSession>(session)->outputs;
    return nullptr;
}
OrtStatus* default_allocator_of(OrtAllocator** out) {
    if (OrtStatus* s = scripted("GetAllocatorWithDefaultOptions")) return s;
    *out = reinterpret_cast<OrtAllocator*>(&default_allocator);
    return nullptr;
}
// The copy comes from strdup and must go back through allocator_free, which uses free and lowers
// the same count.
OrtStatus* name_of(const std::string& name, char** out) {
    ++record.names;
    *out = strdup(name.c_str());
    return nullptr;
}
// The index is ignored, so a session that reports several inputs gives the same name for each.
OrtStatus* input_name(const OrtSession* session, std::size_t, OrtAllocator*, char** out) {
    if (OrtStatus* s = scripted("SessionGetInputName")) return s;
    return name_of(as<FakeSession>(session)->input_name, out);
}
OrtStatus* output_name(const OrtSession* session, std::size_t, OrtAllocator*, char** out) {
    if (OrtStatus* s = scripted("SessionGetOutputName")) return s;
    return name_of(as<FakeSession>(session)->output_name, out);
}
OrtStatus* allocator_free(OrtAllocator* allocator, void* p) {
    // The allocator's address is its identity. A name returned with another allocator is refused,
    // neither freed nor counted down.
    if (allocator != reinterpret_cast<OrtAllocator*>(&default_allocator)) return make_status("fake: foreign allocator");
    --record.names;
    std::free(p);
    return nullptr;
}
OrtStatus* create_memory_info(OrtAllocatorType type, OrtMemType memory, OrtMemoryInfo** out) {
    if (OrtStatus* s = scripted("CreateCpuMemoryInfo")) return s;
    // This refusal comes after scripted(), so the call has already been counted.
    if (type != OrtArenaAllocator || memory != OrtMemTypeDefault) return make_status("fake: unexpected memory info");
    ++record.memory_infos;
    *out = reinterpret_cast<OrtMemoryInfo*>(new int(0));
    return nullptr;
}
void release_memory_info(OrtMemoryInfo* info) {
    --record.memory_infos;
    delete reinterpret_cast<int*>(info);
}

OrtStatus* create_run_options(OrtRunOptions** out) {
    if (OrtStatus* s = scripted("CreateRunOptions")) return s;
    ++record.run_options;
    // Empties the key and value left by earlier run options, so a test does not mistake them for
    // the new ones.
    record.run_config[0][0] = record.run_config[1][0] = '\0';
    *out = reinterpret_cast<OrtRunOptions*>(new int(0));
    return nullptr;
}
OrtStatus* add_run_config(OrtRunOptions*, const char* key, const char* value) {
    if (OrtStatus* s = scripted("AddRunConfigEntry")) return s;
    // There is room for one entry, so a later one replaces it.
    copy_text(record.run_config[0], key);
    copy_text(record.run_config[1], value);
    return nullptr;
}
void release_run_options(OrtRunOptions* options) {
    --record.run_options;
    delete reinterpret_cast<int*>(options);
}

// Wraps the caller's memory without copying it, so that memory must outlive the value. The address
// is recorded too, letting a test compare it with its own buffer.
OrtStatus* create_tensor(const OrtMemoryInfo*, void* data, std::size_t bytes, const std::int64_t* shape,
                         std::size_t rank, ONNXTensorElementDataType type, OrtValue** out) {
    if (OrtStatus* s = scripted("CreateTensorWithDataAsOrtValue")) return s;
    auto* value = new FakeValue;
    value->type = type;
    value->dims.assign(shape, shape + rank);
    value->data = static_cast<float*>(data);
    record.input_bytes = bytes;
    record.input_data = data;
    // Missing dimensions are recorded as 0: a shape of 1 by 6 becomes 1, 6, 0, 0. Beyond four, the
    // rest are left out of the record but kept in the value.
    for (std::size_t i = 0; i < 4; ++i) record.input_shape[i] = i < rank ? shape[i] : 0;
    ++record.values;
    *out = reinterpret_cast<OrtValue*>(value);
    return nullptr;
}
void release_value(OrtValue* value) {
    --record.values;
    // Frees an output's own floats with the value; memory wrapped by create_tensor stays with the
    // caller.
    delete reinterpret_cast<FakeValue*>(value);
}
// Checks the request against the session's script, waits while the latch is held, then makes an
// output of the scripted type and shape. The input's contents play no part in the result.
OrtStatus* run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
               const OrtValue* const*, std::size_t inputs, const char* const* output_names, std::size_t outputs,
               OrtValue** out) {
    if (OrtStatus* s = scripted("Run")) return s;
    const auto* script = as<FakeSession>(session);
    // The counts are tested first, so the name arrays are read just when there is exactly one of
    // each.
    if (inputs != 1 || outputs != 1 || script->input_name != input_names[0] || script->output_name != output_names[0]) {
        return make_status("fake: unexpected run request");
    }
    // Raised before the wait, so a test on another thread can see that a run is inside and then
    // clear hold_runs. Scripted failures and refused requests do not get this far.
    __atomic_add_fetch(&record.runs_entered, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&record.hold_runs, __ATOMIC_SEQ_CST) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted after the latch opens, so a held run shows in runs_entered but not yet here.
    ++record.runs;
    if (options != nullptr) ++record.runs_with_options;
    auto* value = new FakeValue;
    value->type = script->type;
    // Takes the leading dimensions: rank 2 with 1 256 256 6 gives 1 by 256. A script's rank must
    // therefore stay at four or below.
    value->dims.assign(script->dims.begin(), script->dims.begin() + static_cast<std::ptrdiff_t>(script->rank));
    // Starting from 1 gives a rank of 0 a single element, while a dimension of 0 gives none. The
    // shape 1, 256, 256, 6 makes 393216.
    std::size_t count = 1;
    for (const std::int64_t d : value->dims) count *= static_cast<std::size_t>(d);
    value->owned.assign(count, script->fill);
    // An empty cycle ends the loop before the modulo could divide by zero, and the fill stands.
    // With a cycle of 0.25, 0.5 the elements run 0.25, 0.5, 0.25 and so on.
    for (std::size_t i = 0; i < count && !script->cycle.empty(); ++i) value->owned[i] = script->cycle[i % script->cycle.size()];
    // Taken once owned has its final size, since resizing could move the floats and leave this
    // pointer behind.
    value->data = value->owned.data();
    ++record.values;
    out[0] = reinterpret_cast<OrtValue*>(value);
    return nullptr;
}
// The type and dimensions are copied, so the shape information stays usable after the value is
// released and needs its own release.
OrtStatus* type_and_shape(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) {
    if (OrtStatus* s = scripted("GetTensorTypeAndShape")) return s;
    ++record.shape_infos;
    *out = reinterpret_cast<OrtTensorTypeAndShapeInfo*>(new FakeShape{as<FakeValue>(value)->type, as<FakeValue>(value)->dims});
    return nullptr;
}
void release_shape(OrtTensorTypeAndShapeInfo* info) {
    --record.shape_infos;
    delete reinterpret_cast<FakeShape*>(info);
}
OrtStatus* element_type(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out) {
    if (OrtStatus* s = scripted("GetTensorElementType")) return s;
    *out = static_cast<ONNXTensorElementDataType>(as<FakeShape>(info)->type);
    return nullptr;
}
OrtStatus* dimensions_count(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) {
    if (OrtStatus* s = scripted("GetDimensionsCount")) return s;
    *out = as<FakeShape>(info)->dims.size();
    return nullptr;
}
OrtStatus* element_count(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) {
    if (OrtStatus* s = scripted("GetTensorShapeElementCount")) return s;
    // The same product that run() sizes its output by, so this count matches the number of floats
    // behind an output.
    std::size_t count = 1;
    for (const std::int64_t d : as<FakeShape>(info)->dims) count *= static_cast<std::size_t>(d);
    *out = count;
    return nullptr;
}
OrtStatus* dimensions(const OrtTensorTypeAndShapeInfo* info, std::int64_t* values, std::size_t length) {
    if (OrtStatus* s = scripted("GetDimensions")) return s;
    const auto& dims = as<FakeShape>(info)->dims;
    // Copies up to the shorter of the two lengths; places beyond the shape's rank keep what the
    // caller had there.
    for (std::size_t i = 0; i < length && i < dims.size(); ++i) values[i] = dims[i];
    return nullptr;
}
// Gives a pointer into the value, not a copy: an output's floats end with release_value, while a
// wrapped input yields the caller's own buffer.
OrtStatus* mutable_data(OrtValue* value, void** out) {
    if (OrtStatus* s = scripted("GetTensorMutableData")) return s;
    *out = reinterpret_cast<FakeValue*>(value)->data;
    return nullptr;
}

// Drops the function's signature so that different functions fit one array. The caller must
// convert a slot back to the exact signature before calling it, as the compiler can no longer
// check the match.
template <typename Fn>
void* slot(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

std::array<void*, corv::ort::kLastUsedSlot + 1> make_table() {
    namespace ort = corv::ort;
    // Value-initialised, so a slot that is not filled below is null. A call newly used through the
    // table needs its line here, and the index constant alone decides where it lands.
    std::array<void*, ort::kLastUsedSlot + 1> table{};
    table[ort::kGetErrorMessage] = slot(&get_error_message);
    table[ort::kCreateEnv] = slot(&create_env);
    table[ort::kDisableTelemetryEvents] = slot(&disable_telemetry);
    table[ort::kCreateSession] = slot(&create_session);
    table[ort::kCreateSessionFromArray] = slot(&create_session_from_array);
    table[ort::kRun] = slot(&run);
    table[ort::kCreateSessionOptions] = slot(&create_session_options);
    table[ort::kEnableMemPattern] = slot(&enable_pattern);
    table[ort::kDisableMemPattern] = slot(&disable_pattern);
    table[ort::kEnableCpuMemArena] = slot(&enable_arena);
    table[ort::kDisableCpuMemArena] = slot(&disable_arena);
    table[ort::kSetSessionGraphOptimizationLevel] = slot(&set_optimisation);
    table[ort::kSetIntraOpNumThreads] = slot(&set_intra);
    table[ort::kSetInterOpNumThreads] = slot(&set_inter);
    table[ort::kSessionGetInputCount] = slot(&input_count);
    table[ort::kSessionGetOutputCount] = slot(&output_count);
    table[ort::kSessionGetInputName] = slot(&input_name);
    table[ort::kSessionGetOutputName] = slot(&output_name);
    table[ort::kCreateRunOptions] = slot(&create_run_options);
    table[ort::kCreateTensorWithDataAsOrtValue] = slot(&create_tensor);
    table[ort::kGetTensorMutableData] = slot(&mutable_data);
    table[ort::kGetTensorElementType] = slot(&element_type);
    table[ort::kGetDimensionsCount] = slot(&dimensions_count);
    table[ort::kGetDimensions] = slot(&dimensions);
    table[ort::kGetTensorShapeElementCount] = slot(&element_count);
    table[ort::kGetTensorTypeAndShape] = slot(&type_and_shape);
    table[ort::kCreateCpuMemoryInfo] = slot(&create_memory_info);
    table[ort::kAllocatorFree] = slot(&allocator_free);
    table[ort::kGetAllocatorWithDefaultOptions] = slot(&default_allocator_of);
    table[ort::kReleaseStatus] = slot(&release_status);
    table[ort::kReleaseMemoryInfo] = slot(&release_memory_info);
    table[ort::kReleaseSession] = slot(&release_session);
    table[ort::kReleaseValue] = slot(&release_value);
    table[ort::kReleaseRunOptions] = slot(&release_run_options);
    table[ort::kReleaseTensorTypeAndShapeInfo] = slot(&release_shape);
    table[ort::kReleaseSessionOptions] = slot(&release_session_options);
    table[ort::kAddSessionConfigEntry] = slot(&add_session_config);
    table[ort::kAddRunConfigEntry] = slot(&add_run_config);
    return table;
}

// Has static storage because get_api hands out its address, which stays valid until the library is
// unloaded.
const std::array<void*, corv::ort::kLastUsedSlot + 1> kTable = make_table();

const OrtApi* get_api(std::uint32_t level) {
#ifdef FAKE_ORT_NO_API
    (void)level;
    return nullptr;
#else
    // Another level gets null, the API's way of saying that it is not offered. The cast works
    // because the table is laid out as a plain run of pointers, one for each slot.
    return level == corv::ort::kApiLevel ? reinterpret_cast<const OrtApi*>(kTable.data()) : nullptr;
#endif
}

// FAKE_ORT_VERSION has to be supplied by the build as a string literal.
const char* version_string() { return FAKE_ORT_VERSION; }

const OrtApiBase kBase{&get_api, &version_string};

}  // namespace

// Each unloading of a stand-in counts up the process's environment variable, which outlives the
// library: a refused runtime must be unloaded again.
__attribute__((destructor)) static void count_unloading() {
    const char* before = std::getenv(kFakeRuntimeUnloadsVariable);
    // snprintf rather than std::to_string, whose digit table would be a unique symbol that keeps
    // the library from ever unloading.
    char after[16];
    // An unset variable counts as 0, so the first unloading writes "1". The old text is converted
    // before setenv replaces it.
    std::snprintf(after, sizeof after, "%d", (before != nullptr ? std::atoi(before) : 0) + 1);
    ::setenv(kFakeRuntimeUnloadsVariable, after, 1);
}

#ifndef FAKE_ORT_NO_ENTRY
// C linkage keeps the name unmangled for dlsym, and the visibility attribute exports it even when
// the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() {
#ifdef FAKE_ORT_NO_BASE
    // The entry point is found but answers null, a different case from leaving the symbol out
    // altogether.
    return nullptr;
#else
    return &kBase;
#endif
}
#endif

// Sits outside the variant switches, so a test can reach the record even when the runtime's own
// entry point is missing. The name must match kFakeRuntimeRecordExport, and the pointer is good
// while this copy stays loaded.
extern "C" __attribute__((visibility("default"))) FakeRuntimeRecord* fake_runtime_record() { return &record; }
