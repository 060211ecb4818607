// Model sessions made from package files, and the subject and semantic steps on them, against the
// stand-in runtime: the three files verified in order, the copies held and let go, the session
// locks, and the failures each step passes on. Each case runs in a forked child.

#include "portrait/model_session.hpp"
#include "portrait/semantic_planes.hpp"
#include "portrait/subject_matte.hpp"

#include "common/test_file_support.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/engine_package.hpp"
#include "portrait/fake_runtime_fixture.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace corv {
namespace {

namespace fs = std::filesystem;

constexpr char kProvidersText[] = "stand-in providers file\n";

// A package folder of the stand-in runtime, the providers file and one scripted model.
struct SessionPackage {
    // Members are initialised in declaration order, so scratch has to stand before folder, which
    // is built from its path.
    test::ScratchTestFolder scratch{"corv-model-session"};
    fs::path folder = scratch.path();
    std::string runtime;
    std::string model;
    ModelSessionPins pins;

    explicit SessionPackage(const std::string& script) {
        runtime = (folder / std::string(kInferenceRuntimeFileName)).string();
        fs::copy_file(CORV_FAKE_RUNTIME_OK, runtime, fs::copy_options::overwrite_existing);
        std::ofstream(folder / std::string(kProvidersSharedFileName), std::ios::binary) << kProvidersText;
        model = (folder / "model.onnx").string();
        std::ofstream(model, std::ios::binary) << script;
        // The pins are taken from the finished files, so the package opens as it stands until a
        // case spoils it. The providers text is written and hashed up to its terminating zero, so
        // both sides cover the same bytes.
        pins = {sha256_hex(test::read_file(runtime)), sha256_hex(std::string(kProvidersText)), sha256_hex(script)};
    }
    // A copy would carry the same paths, so spoiling one package would spoil the other.
    SessionPackage(const SessionPackage&) = delete;
    SessionPackage& operator=(const SessionPackage&) = delete;
};

// Turns a failed open into an exception with its text, so a step test never goes on without a
// session.
std::shared_ptr<ModelSession> open_or_throw(const SessionPackage& package, ModelKind kind) {
    auto session = open_model_session(package.runtime, package.model, package.pins, {kind, 0, true, false});
    if (!session) throw std::runtime_error(session.error());
    return *session;
}

// Poisons the session's run lock by letting an exception pass through the scope that holds it. The
// exception is swallowed here, so the lock's state is all that remains of it.
void poison(ModelSession& session) {
    try {
        auto guard = session.run_lock().lock();
        // The throw has to come while the guard is alive: its destruction during unwinding is what
        // marks the lock, and an ordinary return would merely unlock it.
        throw std::runtime_error("holder failed inside");
    } catch (const std::runtime_error&) {
    }
}

// One full frame, 640 x 640 pixels of three bytes, 1,228,800 bytes in all.
const std::vector<std::uint8_t> kWhiteFrame(640 * 640 * 3, 255);

TEST(ModelSession, FilesAreVerifiedInOrderAndHeldUntilTheLastReference) {
    struct Case {
        const char* name;
        // Runs once the files and pins agree and before the session is opened, so the one change
        // it makes decides the outcome.
        std::function<void(SessionPackage&)> spoil;
        std::string expected;
    };
    // An appended space changes the model's digest while its pin stays. The emptied runtime no
    // longer matches its pin either, yet the expected text is the one about size, so the size is
    // judged before the digest.
    const Case cases[] = {
        {"relative runtime", [](SessionPackage& p) { p.runtime = "onnxruntime.dll"; }, "Native asset path must be absolute"},
        {"providers missing", [](SessionPackage& p) { fs::remove(p.folder / std::string(kProvidersSharedFileName)); },
         "No such file or directory (os error 2)"},
        {"providers changed", [](SessionPackage& p) { p.pins.providers_shared_sha256 = p.pins.model_sha256; },
         "Pinned asset SHA-256 mismatch"},
        {"model changed", [](SessionPackage& p) { std::ofstream(p.model, std::ios::app) << " "; },
         "Pinned asset SHA-256 mismatch"},
        {"runtime empty", [](SessionPackage& p) { std::ofstream(p.runtime, std::ios::trunc); }, "Asset exceeds size bound"},
        {"not a model", [](SessionPackage& p) {
             std::ofstream(p.model, std::ios::trunc) << "garbage";
             // The pin follows the new content, so verification passes and the refusal has to come
             // from the runtime itself.
             p.pins.model_sha256 = sha256_hex(std::string("garbage"));
         },
         "fake: not a model"},
        {"sound", [](SessionPackage&) {}, "opened, copies 2, after 0, live none"},
    };
    for (const Case& c : cases) {
        const std::string out = test::run_in_child([&] {
            auto fake = test::load_fake_runtime();
            const int before = test::held_copies();
            SessionPackage package(test::kFakeSubjectModel);
            c.spoil(package);
            auto session = open_model_session(package.runtime, package.model, package.pins,
                                              {ModelKind::subject, 0, true, false});
            if (!session) {
                // The expected texts carry no suffix, so a copy or runtime object that outlives a
                // failed open makes the comparison fail.
                return session.error() + (test::held_copies() == before ? "" : " | copies left") +
                       (test::live_objects(*fake.record) == "none" ? "" : " | " + test::live_objects(*fake.record));
            }
            // Three files are verified, but only two copies are still held while the session is
            // open.
            const int held = test::held_copies() - before;
            // The arrow reaches the shared pointer inside the expected value, so this drops the
            // last reference and the copies and runtime objects must go with it.
            session->reset();
            return "opened, copies " + std::to_string(held) + ", after " + std::to_string(test::held_copies() - before) +
                   ", live " + test::live_objects(*fake.record);
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(ModelSession, SubjectStepOnASession) {
    struct Case {
        const char* name;
        const char* script;
        std::size_t frame_bytes;
        bool poisoned;
        int fail_call;  // the stand-in's status call that fails, 0 none
        std::string expected;
    };
    // 1,228,800 bytes is 640 x 640 x 3, and one byte less is refused. A mask of 409600 is 640 x
    // 640, every pixel counted as subject.
    const Case cases[] = {
        // Every logit 0: the matte is exactly one half everywhere, which counts as subject.
        {"logits zero", test::kFakeSubjectModel, 1'228'800, false, 0, "matte 0.5..0.5 mask 409600"},
        {"short frame", test::kFakeSubjectModel, 1'228'799, false, 0, "Only exact640x640 RGB8 framed input is validated"},
        {"poisoned", test::kFakeSubjectModel, 1'228'800, true, 0, "Subject session lock poisoned"},
        {"run fails", test::kFakeSubjectModel, 1'228'800, false, 4, "fake failure: Run"},
        {"nan logits", "1 1 input output 1 4 1 1 512 512 nan", 1'228'800, false, 0, "Nonfinite subject logits refused"},
    };
    for (const Case& c : cases) {
        const std::string out = test::run_in_child([&] {
            auto fake = test::load_fake_runtime();
            SessionPackage package(c.script);
            auto session = open_or_throw(package, ModelKind::subject);
            if (c.poisoned) poison(*session);
            // Opening the session makes status calls of its own. With the count set back to zero
            // here, fail_call 4 means the fourth call of the step, which is Run.
            fake.record->status_calls = 0;
            fake.record->fail_call = c.fail_call;
            const std::vector<std::uint8_t> frame(c.frame_bytes, 255);
            auto result = run_subject_matte(*session, test::built_cv_provider().alpha512_to640, frame);
            if (!result) return result.error();
            const auto [low, high] = std::ranges::minmax(result->matte);
            // to_string gives six decimals, such as 0.500000, and the first three characters leave
            // 0.5.
            return "matte " + std::to_string(low).substr(0, 3) + ".." + std::to_string(high).substr(0, 3) + " mask " +
                   std::to_string(std::ranges::count(result->subject_mask, 1));
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(ModelSession, SemanticStepOnASession) {
    const std::string out = test::run_in_child([] {
        auto fake = test::load_fake_runtime();
        SessionPackage package(test::kFakeSemanticModel);
        auto session = open_or_throw(package, ModelKind::semantic);
        const auto& provider = test::built_cv_provider();
        // Six equal logits: no class stands out, so the lowest is kept and nothing is confident.
        auto planes = run_semantic_planes(*session, provider.rgb256, provider.prob640, kWhiteFrame);
        // 409600 labels of 0 are all 640 x 640 pixels on the lowest class.
        std::string log = !planes ? planes.error()
                                  : "labels " + std::to_string(std::ranges::count(planes->labels, 0)) + " confident " +
                                        std::to_string(std::ranges::count(planes->confident, 1));
        // The same session has just run with the same frame, so the second refusal can come only
        // from the lock.
        poison(*session);
        auto refused = run_semantic_planes(*session, provider.rgb256, provider.prob640, kWhiteFrame);
        log += " | " + (refused ? std::string("ran") : refused.error());
        return log;
    });
    EXPECT_EQ(out, "labels 409600 confident 0 | Semantic session lock poisoned");
}

}  // namespace
}  // namespace corv
