/*
 * Turns verified files into a shared model session and maps the C interface's flags and message
 * buffers to std::expected. Opening goes through three steps: the files are verified, the session
 * is created from the verified copies, and the copies the session must outlive it with are moved
 * in beside it. A run passes straight through to the C function, and locking is left to the
 * caller.
 */
#include "portrait/model_session.hpp"

#include "portrait/cv_operations.hpp"

#include <array>

namespace corv {
namespace {

constexpr std::size_t kSessionFailureBufferSize = 2'048;

// The providers file's path: the runtime's path with its file name replaced.
std::string providers_shared_path(std::string_view runtime_path) {
    // For "lib/onnxruntime.dll" the slash is at 3, so the first four characters, "lib/", are kept.
    // Without a slash the prefix is empty and the bare file name is the result.
    const std::size_t slash = runtime_path.rfind('/');
    return std::string(runtime_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) +
           std::string(kProvidersSharedFileName);
}

}  // namespace

// The null path selects the bytes. An empty span therefore fails with the shim's text for a
// missing model.
std::expected<BoundedSession, std::string> create_bounded_session(const std::string& runtime_path,
                                                                  std::span<const std::uint8_t> model_bytes,
                                                                  const BoundedSessionSettings& settings) {
    // Zero-filled, so it reads as an empty string until something is written.
    std::array<char, kSessionFailureBufferSize> failure{};
    OrtShimSession* session =
        ort_create_session(runtime_path.c_str(), nullptr, model_bytes.data(), model_bytes.size(),
                           settings.kind == ModelKind::semantic ? 1 : 0, settings.threads, settings.arena ? 1 : 0,
                           settings.spinning ? 1 : 0, failure.data(), failure.size());
    if (session == nullptr) return std::unexpected(native_error_text(failure));
    return BoundedSession(session);
}

// Sizes are checked by ort_run_bounded, so a wrong span comes back as an error before the model
// runs.
std::expected<void, std::string> run_bounded_session(OrtShimSession* session, std::span<const float> input,
                                                     std::span<float> output) {
    std::array<char, kSessionFailureBufferSize> failure{};
    if (ort_run_bounded(session, input.data(), input.size(), output.data(), output.size(), failure.data(),
                        failure.size()) != 1) {
        return std::unexpected(native_error_text(failure));
    }
    return {};
}

ModelSession::ModelSession(ModelKind kind, BoundedSession session, PinnedFile runtime,
                           PinnedFile providers_shared) noexcept
    : kind_(kind),
      session_(std::move(session)),
      runtime_(std::move(runtime)),
      providers_shared_(std::move(providers_shared)) {}

// The order is written out because members left to themselves are destroyed in reverse order of
// declaration, which would let go of both files before the session.
ModelSession::~ModelSession() {
    session_.reset();
    runtime_.close();
    providers_shared_.close();
}

std::expected<std::shared_ptr<ModelSession>, std::string> open_model_session(std::string_view runtime_path,
                                                                             std::string_view model_path,
                                                                             const ModelSessionPins& pins,
                                                                             const BoundedSessionSettings& settings) {
    auto runtime = verify_pinned_file(runtime_path, pins.runtime_sha256, kInferenceRuntimeBound);
    if (!runtime) return std::unexpected(runtime.error());
    auto providers = verify_pinned_file(providers_shared_path(runtime_path), pins.providers_shared_sha256,
                                        kProvidersSharedBound);
    if (!providers) return std::unexpected(providers.error());
    // The size bound follows the kind: 20,000,000 for the semantic model and 200,000,000 for the
    // subject one.
    auto model = verify_pinned_bytes(model_path, pins.model_sha256,
                                     settings.kind == ModelKind::semantic ? kSemanticModelBound : kSubjectModelBound);
    if (!model) return std::unexpected(model.error());

    // Comes before the session is created, since that step may load the runtime from
    // loader_path().
    if (auto claimed = claim_loader_name(*runtime); !claimed) return std::unexpected(claimed.error());
    auto session = create_bounded_session(runtime->loader_path(), model->bytes(), settings);
    if (!session) return std::unexpected(session.error());
    // Only the runtime and providers copies move into the session; the model's copy ends with this
    // function.
    return std::make_shared<ModelSession>(settings.kind, std::move(*session), std::move(*runtime),
                                          std::move(*providers));
}

}  // namespace corv
