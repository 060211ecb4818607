#include "portrait/engine_cache_key.hpp"

#include <vector>

namespace corv {
namespace {

// The components of a path: the root as "/" when it has one, a leading "." when it starts with one,
// then every name that is not empty and not ".".
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back("/");
    } else if (path == "." || path.starts_with("./")) {
        out.push_back(".");
    }
    while (i < path.size()) {
        const std::size_t end = path.find('/', i);
        const std::string_view name = path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (!name.empty() && name != ".") out.push_back(name);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return out;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return path_components(a) == path_components(b);
}

bool engine_key_equals(const EngineCacheKey& a, const EngineCacheKey& b) {
    if (a.frame_digest != b.frame_digest || a.kind != b.kind) return false;
    return paths_equal(a.subject_model_path, b.subject_model_path) && paths_equal(a.face_task_path, b.face_task_path) &&
           paths_equal(a.semantic_model_path, b.semantic_model_path);
}

}  // namespace corv
