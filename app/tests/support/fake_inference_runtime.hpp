#pragma once
// What the stand-in inference runtime records and how a test scripts it. The test reaches the
// record through the stand-in's own export, found with dlsym on the loaded copy.
//
// A "model" for the stand-in is a line of text: input count, output count, input name, output
// name, output element type, dimension count, four dimensions and the value every output element
// takes, e.g. "1 1 input_29 Identity 1 4 1 256 256 6 0.25". Further values after it make a cycle
// the output repeats instead: element i takes value i modulo their count.

#include <cstddef>
#include <cstdint>

struct FakeRuntimeRecord {
    // Objects alive now, by kind; a released object counts down.
    int statuses;
    int session_options;
    int sessions;
    int memory_infos;
    int run_options;
    int values;
    int shape_infos;
    int names;
    // Every status-returning call counts; the one whose count equals `fail_call` (from 1) fails
    // with the message "fake failure: <call>". 0 never fails.
    int status_calls;
    int fail_call;
    char failed_call[64];
    // What the last session's options were given: -1 when never set.
    int optimisation_level;
    int intra_threads;
    int inter_threads;
    int cpu_arena;    // 1 enabled, 0 disabled
    int mem_pattern;  // 1 enabled, 0 disabled
    char session_config[4][2][64];
    int session_config_count;
    // The last run: whether it had run options, their one entry, its input shape and whether the
    // input tensor wrapped (the caller's floats, not a copy).
    int runs;
    int runs_with_options;
    char run_config[2][64];
    std::int64_t input_shape[4];
    std::size_t input_bytes;
    const void* input_data;
    // Sessions made in all, and a latch: while `hold_runs` is non-zero every run waits inside Run,
    // and `runs_entered` counts the runs that reached it. Both are read and written atomically.
    int sessions_created;
    int hold_runs;
    int runs_entered;
};

using FakeRuntimeRecordFn = FakeRuntimeRecord* (*)();
inline constexpr char kFakeRuntimeRecordExport[] = "fake_runtime_record";
// Counted up by each stand-in as it is unloaded.
inline constexpr char kFakeRuntimeUnloadsVariable[] = "CORV_FAKE_RUNTIME_UNLOADS";
