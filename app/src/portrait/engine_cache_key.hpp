#pragma once
// The key of the engine's result cache and its equality.

#include <string>
#include <string_view>

#include "portrait/request_kinds.hpp"

namespace corv {

// Frame digest (64 lower-case hexadecimal digits), subject kind and the three model paths (the face
// task and semantic model paths are empty for Other).
struct EngineCacheKey {
    std::string frame_digest;
    SubjectKind kind = SubjectKind::People;
    std::string subject_model_path;
    std::string face_task_path;
    std::string semantic_model_path;
};

// Two spellings of one path: equal byte for byte, or component by component where only "/"
// separates, repeated separators and "." components inside the path do not count, and a trailing
// separator does not count. A leading "/" (the root) and a leading "." do count. "\" is an
// ordinary file-name byte.
bool paths_equal(std::string_view a, std::string_view b);

// Digests equal in length and bytes, equal kinds, and the three paths pairwise equal.
bool engine_key_equals(const EngineCacheKey& a, const EngineCacheKey& b);

}  // namespace corv
