#pragma once
// The test package folder the build fills (CORV_INFERENCE_PACKAGE_DIR): the inference runtime that
// ./setup fetched and checked, under the package's file name; the providers file's fixed text;
// and the small models generated at build time. Sessions on it load the real runtime, which stays
// for the process: tests open them only in forked children.

#include "portrait/model_session.hpp"

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corv::test {

inline constexpr char kTestRuntimeSha256[] = "d8aff4aa8abee8fb2abb2f2f2459ffc94461e781e41b9f7c072829dd0d470221";
inline constexpr char kTestProvidersSharedText[] = "ONNX Runtime 1.27.0 CPU build for Linux x86-64; no shared providers.\n";

inline std::string test_package_file(std::string_view name) {
    return std::string(CORV_INFERENCE_PACKAGE_DIR) + "/" + std::string(name);
}

inline std::string test_package_bytes(std::string_view name) {
    return read_file(test_package_file(name));
}

// A session of one generated model on the real runtime, every file verified against its digest.
inline std::expected<std::shared_ptr<ModelSession>, std::string> open_test_model(std::string_view model,
                                                                                 ModelKind kind) {
    const ModelSessionPins pins{kTestRuntimeSha256, sha256_hex(std::string(kTestProvidersSharedText)),
                                sha256_hex(test_package_bytes(model))};
    return open_model_session(test_package_file(kInferenceRuntimeFileName), test_package_file(model), pins,
                              {kind, 2, true, false});
}

}  // namespace corv::test
