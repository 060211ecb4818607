// The result cache key and its path comparison.

#include "portrait/engine_cache_key.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

// Settles when two cache keys count as the same entry: equal digest, equal subject kind, and paths
// that match component by component. The first test hands pairs of strings straight to
// paths_equal. The second changes one part of a base key per copy, so a wrong match points at that
// part. Mismatches are asked for in both orders, since the answer must not depend on which key
// comes first.
TEST(EngineCacheKey, PathsCompareByComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"a//b", "a/b", true},
        {"a/./b", "a/b", true},
        {"/opt/pkg/model.onnx", "/opt//pkg/./model.onnx", true},
        {"/opt/pkg/", "/opt/pkg", true},
        {"", "", true},
        {"a\\b", "a/b", false},
        {"/a/b", "a/b", false},
        {"./a", "a", false},
        {"a/b", "a/B", false},
        {"a/../b", "b", false},
        {"C:/x", "c:/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " | " << c.b;
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " | " << c.a;
    }
}

TEST(EngineCacheKey, KeysNeedEqualDigestKindAndPaths) {
    const EngineCacheKey base{std::string(64, 'a'), SubjectKind::People, "/p/subject.onnx", "/p/face.task",
                              "/p/semantic.onnx"};
    EngineCacheKey spelled = base;
    spelled.face_task_path = "/p//face.task";
    spelled.semantic_model_path = "/p/./semantic.onnx";
    EXPECT_TRUE(engine_key_equals(base, spelled));

    EngineCacheKey digest = base;
    // Only the end of the digest changes here and below, so comparing a prefix or the shorter
    // length would wrongly match.
    digest.frame_digest.back() = 'b';
    EngineCacheKey shorter = base;
    shorter.frame_digest.pop_back();
    EngineCacheKey kind = base;
    kind.kind = SubjectKind::Other;
    EngineCacheKey path = base;
    path.subject_model_path = "/p/subject2.onnx";
    for (const EngineCacheKey* other : {&digest, &shorter, &kind, &path}) {
        EXPECT_FALSE(engine_key_equals(base, *other));
        EXPECT_FALSE(engine_key_equals(*other, base));
    }
}

}  // namespace
}  // namespace corv
