#pragma once
// Sessions of the inference runtime behind a plain C interface: one model per session with fixed
// options, one run on a tensor of fixed size and shape, and the release of everything a session or
// a run created. Results are a success flag and a message in the caller's buffer (at most
// `message_size` bytes, terminated; nothing for size 0). Nothing here throws.

#include "portrait/ort_c_abi.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// One model session; zero-filled when created, every member released by ort_destroy_session.
struct OrtShimSession {
    const OrtApi* api;
    OrtEnv* env;
    OrtSession* session;
    OrtSessionOptions* options;
    OrtMemoryInfo* memory_info;  // CPU, arena allocator, default memory type: wraps the caller's input
    OrtAllocator* allocator;     // the runtime's default allocator, which owns the two names
    char* input_name;
    char* output_name;
    std::int32_t semantic;  // non-zero: the six-class model, else the subject matte model
};

// `ort_create_session` with a model path and no model bytes.
OrtShimSession* ort_open_session(const char* runtime_path, const char* model_path, int semantic, int intra_threads,
                                 int arena, int spinning, char* message, std::size_t message_size) noexcept;

// Loads the runtime (first load only) and opens the model from `model_path`, or from the bytes when
// the path is null. Thread counts below 1 become 6 for the subject model and 4 for the semantic one.
OrtShimSession* ort_create_session(const char* runtime_path, const char* model_path, const void* model_bytes,
                                   std::size_t model_length, int semantic, int intra_threads, int arena, int spinning,
                                   char* message, std::size_t message_size) noexcept;

// Subject model: 786,432 inputs [1, 3, 512, 512] and 262,144 outputs [1, 1, 512, 512]. Semantic model:
// 196,608 inputs [1, 256, 256, 3] and 393,216 outputs [1, 256, 256, 6]. Returns 1 on success.
int ort_run_bounded(OrtShimSession* session, const float* input, std::size_t input_count, float* output,
                    std::size_t output_count, char* message, std::size_t message_size) noexcept;

// Releases the session (null is ignored); the runtime and its environment stay loaded.
void ort_destroy_session(OrtShimSession* session) noexcept;

}  // extern "C"
