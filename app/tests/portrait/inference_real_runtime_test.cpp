// The inference shim, the subject step and the semantic step on the real runtime that ./setup
// fetched, with the small models generated at build time: the runtime's version and API levels,
// the slot positions of our own header (every declared slot is called here), the numerics of the
// two model kinds and the refusals of malformed models. The runtime stays loaded once loaded, so
// every case runs in a forked child.

#include "portrait/inference_runtime.hpp"
#include "portrait/inference_session.hpp"
#include "portrait/model_session.hpp"
#include "portrait/semantic_planes.hpp"
#include "portrait/subject_matte.hpp"

#include "common/splitmix64.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/real_inference_package.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

namespace corv {
namespace {

// Checks the inference shim with small models whose right answers can be worked out by hand, from
// raw frame bytes to mattes and class labels. Each test body builds one text inside a child and
// the parent compares it whole, so an error returned early shows up in the mismatch. The loader
// and slot tests go through load_real_runtime and talk to the runtime's own table, while the model
// tests open a session and pass frames or float buffers through it. Frames are 640 by 640 with
// three bytes a pixel, 1,228,800 bytes in all.
constexpr std::size_t kRealFrameBytes = 640 * 640 * 3;

// The same seed gives the same frame on every run, so a numeric mismatch can be reproduced. Each
// byte is the top eight bits of one 64-bit draw.
std::vector<std::uint8_t> seeded_frame(std::uint64_t seed) {
    std::vector<std::uint8_t> frame(kRealFrameBytes);
    SplitMix64 random(seed);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random.next() >> 56);
    return frame;
}

// Loads the runtime from its verified copy; the copy, or the failure.
std::expected<PinnedFile, std::string> load_real_runtime(const OrtApi** api, OrtEnv** env) {
    // The digest is checked before anything is loaded, and the loader is then given the path of
    // the checked copy, not the path of the package file.
    auto copy = verify_pinned_file(test::test_package_file(kInferenceRuntimeFileName), test::kTestRuntimeSha256,
                                   kInferenceRuntimeBound);
    if (!copy) return copy;
    char message[256] = {};
    // Only a return of 1 counts as loaded. The message is copied into a string before the local
    // buffer goes out of scope.
    if (ort_load_runtime(copy->loader_path().c_str(), message, sizeof message, api, env) != 1) {
        return std::unexpected(std::string(message));
    }
    // The caller gets the copy itself because it needs loader_path() again, to find the loaded
    // module or to open a session on the same runtime.
    return copy;
}

TEST(RealInferenceRuntime, LoadsFromItsVerifiedCopyAtLevel27Only) {
    const std::string out = test::run_in_child([] {
        const OrtApi* api = nullptr;
        OrtEnv* env = nullptr;
        auto copy = load_real_runtime(&api, &env);
        if (!copy) return copy.error();
        // RTLD_NOLOAD makes dlopen return a handle only if the library is already in the process.
        // A null module therefore means the shim did not load this very copy, and no second load
        // can hide that.
        void* module = ::dlopen(copy->loader_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto entry = module != nullptr ? reinterpret_cast<OrtGetApiBaseFn>(::dlsym(module, "OrtGetApiBase")) : nullptr;
        if (entry == nullptr) return std::string("no entry point");
        const OrtApiBase* base = entry();
        // A shim asking for a later level than the pinned build offers would be refused here.
        return std::string(base->GetVersionString()) + (base->GetApi(27) == api ? " level27" : " other27") +
               (base->GetApi(28) == nullptr ? " no28" : " has28") + (env != nullptr ? " env" : " noenv");
    });
    EXPECT_EQ(out, "1.27.0 level27 no28 env");
}

// The slots whose failures the shim ignores cannot show a wrong position through the shim: they
// are called directly, where a refusal names what it refused.
TEST(RealInferenceRuntime, IgnoredSlotsAnswerAtTheirPositions) {
    const std::string out = test::run_in_child([] {
        const OrtApi* api = nullptr;
        OrtEnv* env = nullptr;
        auto copy = load_real_runtime(&api, &env);
        if (!copy) return copy.error();
        std::string log;
        // A null status is success. A failing one owns its message text, so the text is copied out
        // before the status is released; swapping the two calls would read freed memory.
        const auto status_text = [&](OrtStatus* status) {
            if (status == nullptr) return std::string("ok");
            std::string text = ort::api_slot<OrtGetErrorMessageFn>(api, ort::kGetErrorMessage)(status);
            ort::api_slot<OrtReleaseStatusFn>(api, ort::kReleaseStatus)(status);
            return text.empty() ? std::string("empty") : std::string("refused");
        };
        // Each call appends a label and its answer, so the expected line at the end also fixes
        // which slot gave which answer.
        log += "telemetry " + status_text(ort::api_slot<OrtDisableTelemetryEventsFn>(api, ort::kDisableTelemetryEvents)(env));
        OrtRunOptions* run = nullptr;
        log += " run-options " + status_text(ort::api_slot<OrtCreateRunOptionsFn>(api, ort::kCreateRunOptions)(&run));
        const auto add_run = ort::api_slot<OrtAddRunConfigEntryFn>(api, ort::kAddRunConfigEntry);
        log += " entry " + status_text(add_run(run, "memory.enable_memory_arena_shrinkage", "cpu:0"));
        // The empty key is there to be refused. An "ok" alone could come from some other slot that
        // happens to return null, while the pair of one accepted and one refused entry ties the
        // position to a function that looks at its key.
        log += " empty-key " + status_text(add_run(run, "", "x"));
        ort::api_slot<OrtReleaseRunOptionsFn>(api, ort::kReleaseRunOptions)(run);
        OrtSessionOptions* options = nullptr;
        log += " options " +
               status_text(ort::api_slot<OrtCreateSessionOptionsFn>(api, ort::kCreateSessionOptions)(&options));
        const auto add_session = ort::api_slot<OrtAddSessionConfigEntryFn>(api, ort::kAddSessionConfigEntry);
        log += " denormal " + status_text(add_session(options, "session.set_denormal_as_zero", "1"));
        // The same pair of accepted and refused entries as for the run options, here for the
        // session slot, which sits at a different position.
        log += " empty-key " + status_text(add_session(options, "", "x"));
        ort::api_slot<OrtReleaseSessionOptionsFn>(api, ort::kReleaseSessionOptions)(options);
        return log;
    });
    EXPECT_EQ(out, "telemetry ok run-options ok entry ok empty-key refused options ok denormal ok empty-key refused");
}

// Runs the model twice on one frame: first through the bounded session, to check the raw logits
// against the formula, then through the whole subject step, to check that it ends in the same
// matte as finishing those logits by hand.
TEST(RealInferenceRuntime, SubjectModelFollowsItsConvolution) {
    const std::string out = test::run_in_child([] {
        auto session = test::open_test_model("subject_conv.onnx", ModelKind::subject);
        if (!session) return session.error();
        const auto frame = seeded_frame(126);
        const auto input = subject_model_input(frame);
        std::vector<float> logits(kSubjectOutputLength);
        if (auto ran = run_bounded_session((*session)->bounded(), *input, logits); !ran) return ran.error();
        // The model: 0.5 R - 0.25 G + 0.125 B + 0.1 over the normalised planes.
        const std::size_t plane = kSubjectOutputLength;
        // Counts the pixels outside tolerance instead of stopping at the first, so the text tells
        // a single stray value from a wrong plane order.
        std::size_t off = 0;
        for (std::size_t p = 0; p < plane; ++p) {
            // The input is planar: all red values, then all green, then all blue. Red, green and
            // blue of pixel p are thus one plane length apart, at p, plane + p and 2 * plane + p.
            const double r = (*input)[p];
            const double g = (*input)[plane + p];
            const double b = (*input)[2 * plane + p];
            const double expected = 0.5 * r - 0.25 * g + 0.125 * b + 0.1;
            // The tolerance follows the size of the terms, not of their sum, because the terms can
            // cancel. With r = 1, g = 2 and b = -0.8 the sum is 0.5 - 0.5 - 0.1 + 0.1 = 0, but the
            // scale is 1.2, so an error up to 1.2e-6 still passes.
            const double scale = 0.5 * std::abs(r) + 0.25 * std::abs(g) + 0.125 * std::abs(b) + 0.1;
            if (std::abs(logits[p] - expected) > 1e-6 * scale) ++off;
        }
        // The whole step gives the matte and mask of those logits.
        const auto& provider = test::built_cv_provider();
        auto matte = run_subject_matte(**session, provider.alpha512_to640, frame);
        if (!matte) return matte.error();
        auto expected = finish_subject_matte(provider.alpha512_to640, logits);
        float worst = 0.0F;
        // Keeps the largest difference over the whole matte; one bad pixel is enough to turn the
        // result into "matte differs".
        for (std::size_t i = 0; i < matte->matte.size(); ++i) worst = std::max(worst, std::abs(matte->matte[i] - expected->matte[i]));
        std::size_t mask_off = 0;
        for (std::size_t i = 0; i < matte->matte.size(); ++i) {
            // The threshold is inclusive: a matte value of exactly 0.5 belongs to the subject and
            // must give mask 1.
            if (matte->subject_mask[i] != (matte->matte[i] >= 0.5F ? 1 : 0)) ++mask_off;
        }
        return "off " + std::to_string(off) + (worst <= 1e-6F ? " matte same" : " matte differs") + " mask off " +
               std::to_string(mask_off);
    });
    EXPECT_EQ(out, "off 0 matte same mask off 0");
}

TEST(RealInferenceRuntime, NonfiniteLogitsAreRefusedAndTheSessionStaysUsable) {
    const std::string out = test::run_in_child([] {
        auto session = test::open_test_model("subject_sqrt.onnx", ModelKind::subject);
        if (!session) return session.error();
        const auto& provider = test::built_cv_provider();
        // One black pixel pulls the red of its resampled neighbourhood below the channel mean,
        // where the model's square root is NaN.
        std::vector<std::uint8_t> frame(kRealFrameBytes, 255);
        frame[0] = frame[1] = frame[2] = 0;
        // The refused frame goes first and the white one second on the same session. In the other
        // order the test would say nothing about the state a refusal leaves behind.
        auto dark = run_subject_matte(**session, provider.alpha512_to640, frame);
        const std::vector<std::uint8_t> white(kRealFrameBytes, 255);
        auto bright = run_subject_matte(**session, provider.alpha512_to640, white);
        return (dark ? std::string("dark ran") : dark.error()) + " | " + (bright ? std::string("white ran") : bright.error());
    });
    EXPECT_EQ(out, "Nonfinite subject logits refused | white ran");
}

TEST(RealInferenceRuntime, SemanticModelLabelsARedFrame) {
    const std::string out = test::run_in_child([] {
        auto session = test::open_test_model("semantic.onnx", ModelKind::semantic);
        if (!session) return session.error();
        std::vector<std::uint8_t> red(kRealFrameBytes, 0);
        // The frame is interleaved, so every third byte from index 0 is a red value; green and
        // blue stay 0.
        for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 255;
        const auto& provider = test::built_cv_provider();
        auto planes = run_semantic_planes(**session, provider.rgb256, provider.prob640, red);
        if (!planes) return planes.error();
        // One label and one confidence flag are expected per frame pixel, and 640 * 640 = 409,600,
        // so both counts must cover the whole frame.
        return "class1 " + std::to_string(std::ranges::count(planes->labels, 1)) + " confident " +
               std::to_string(std::ranges::count(planes->confident, 1));
    });
    EXPECT_EQ(out, "class1 409600 confident 409600");
}

// The runtime opens a model from its path too (the engine hands it verified bytes instead); this
// session is made without the arena, so the two switches that turn it and the memory pattern off
// are called at their positions as well.
TEST(RealInferenceRuntime, OpensAModelFromItsPath) {
    const std::string out = test::run_in_child([] {
        const OrtApi* api = nullptr;
        OrtEnv* env = nullptr;
        auto copy = load_real_runtime(&api, &env);
        if (!copy) return copy.error();
        char message[2048] = {};
        // The four numbers are semantic 1, threads 1, arena 0 and spinning 0.
        OrtShimSession* session = ort_open_session(copy->loader_path().c_str(),
                                                   test::test_package_file("semantic.onnx").c_str(), 1, 1, 0, 0, message,
                                                   sizeof message);
        if (session == nullptr) return std::string(message);
        // Red leads class 1 by 20 in the model's logits.
        std::vector<float> input(kSemanticInputLength, 0.0F);
        // The semantic input holds its channels last, unlike the subject planes, so red is every
        // third float. The logits are laid out the same way: indexes 0 and 1 are classes 0 and 1
        // of the first pixel.
        for (std::size_t i = 0; i < input.size(); i += 3) input[i] = 1.0F;
        std::vector<float> logits(kSemanticOutputLength);
        const int ran = ort_run_bounded(session, input.data(), input.size(), logits.data(), logits.size(), message,
                                        sizeof message);
        // The session is destroyed before the result is looked at, so the failing path releases it
        // too. The message is in the local buffer and outlives the session.
        ort_destroy_session(session);
        if (ran != 1) return std::string(message);
        return std::string("ran, class 1 ") + std::to_string(logits[1]) + ", class 0 " + std::to_string(logits[0]);
    });
    EXPECT_EQ(out, "ran, class 1 20.000000, class 0 0.000000");
}

TEST(RealInferenceRuntime, MalformedModelsAndBuffersAreRefused) {
    // An expected text that starts with "run: " belongs to a model that opens and is refused only
    // when it runs; the others must already fail to open.
    struct Case {
        const char* model;
        ModelKind kind;
        const char* expected;
    };
    const Case cases[] = {
        {"semantic_named_xy.onnx", ModelKind::semantic, "Unexpected semantic IO names"},
        {"two_inputs.onnx", ModelKind::subject, "Unexpected model IO count"},
        {"no_output.onnx", ModelKind::subject, "Unexpected model IO count"},
        {"semantic_five.onnx", ModelKind::semantic, "run: Unexpected output tensor"},
        {"subject_flat.onnx", ModelKind::subject, "run: Unexpected output tensor"},
        {"subject_channels_last.onnx", ModelKind::subject, "run: Unexpected output shape"},
    };
    const std::string out = test::run_in_child([&] {
        std::string log;
        for (const Case& c : cases) {
            auto session = test::open_test_model(c.model, c.kind);
            std::string line;
            if (!session) {
                line = session.error();
            } else {
                const bool semantic = c.kind == ModelKind::semantic;
                // The buffers have the right lengths for the kind, so that a refusal here comes
                // from the model's output and not from the length check.
                std::vector<float> input(semantic ? kSemanticInputLength : kSubjectInputLength, 0.25F);
                std::vector<float> output(semantic ? kSemanticOutputLength : kSubjectOutputLength);
                auto ran = run_bounded_session((*session)->bounded(), input, output);
                line = "run: " + (ran ? std::string("ok") : ran.error());
            }
            // A mismatch carries its expected text along, so the log names the failing model even
            // though all cases share one child and one comparison.
            log += std::string(c.model) + " " + line + (line == c.expected ? "" : " (expected " + std::string(c.expected) + ")") + "\n";
        }
        // Bytes that are no model: the runtime's own message.
        const std::string bytes = "not a model at all";
        // Only the presence of a message is checked, since its wording belongs to the runtime. An
        // empty message gives "silent" and fails the comparison.
        auto garbage = create_bounded_session(test::test_package_file(kInferenceRuntimeFileName),
                                              {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                              {ModelKind::subject, 1, true, false});
        log += std::string("garbage ") + (garbage ? "opened" : garbage.error().empty() ? "silent" : "refused") + "\n";
        auto session = test::open_test_model("subject_conv.onnx", ModelKind::subject);
        if (!session) return log + session.error();
        std::vector<float> input(kSubjectInputLength);
        std::vector<float> output(kSubjectOutputLength);
        // One float short of the 786,432 that the subject model takes. The session is a good one,
        // so the length is the only thing left to refuse.
        auto short_input = run_bounded_session((*session)->bounded(), std::span<const float>(input).first(786'431), output);
        auto no_output = run_bounded_session((*session)->bounded(), input, std::span<float>());
        log += short_input ? "short ran" : short_input.error();
        log += " | ";
        log += no_output ? "no output ran" : no_output.error();
        return log;
    });
    std::string expected;
    // The parent builds the expected log from the same table and in the same order as the child,
    // so a new case needs only a new row.
    for (const Case& c : cases) expected += std::string(c.model) + " " + c.expected + "\n";
    expected += "garbage refused\nInvalid bounded tensor length | Invalid bounded tensor length";
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace corv
