// Sessions and runs of the inference runtime shim against the stand-in runtime: the options each
// kind and flag gives, the checks on a model's inputs, outputs and run results, the message buffer,
// and that every object made so far is released whichever runtime call fails. Each test runs in a
// forked child, since the stand-in stays loaded once loaded.

#include "portrait/inference_session.hpp"

#include "common/test_file_support.hpp"
#include "portrait/fake_runtime_fixture.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace corv {
namespace {

struct Opened {
    OrtShimSession* session = nullptr;
    std::string message;
};

// The model goes in as bytes with a length. The defaults leave the thread count to the shim (0),
// turn the arena on and spinning off. On a refusal the session is null and the message says why.
Opened open_fake(const std::string& runtime, const std::string& model, int semantic, int threads = 0, int arena = 1,
                 int spinning = 0) {
    char message[2048] = {};
    Opened out;
    out.session = ort_create_session(runtime.c_str(), nullptr, model.data(), model.size(), semantic, threads, arena,
                                     spinning, message, sizeof message);
    out.message = message;
    return out;
}

// One run on buffers of the kind's sizes: "ok" or the message.
std::string run_once(OrtShimSession* session, bool semantic, std::vector<float>* output_out = nullptr) {
    // The lengths must match the kind exactly: 256 * 256 * 3 = 196,608 in and 256 * 256 * 6 =
    // 393,216 out for semantic, 3 * 512 * 512 = 786,432 in and 512 * 512 = 262,144 out for
    // subject.
    std::vector<float> input(semantic ? 196'608 : 786'432, 0.5F);
    std::vector<float> output(semantic ? 393'216 : 262'144, -1.0F);
    char message[2048] = {};
    const int ok = ort_run_bounded(session, input.data(), input.size(), output.data(), output.size(), message,
                                   sizeof message);
    if (output_out != nullptr) *output_out = output;
    // A run can succeed and still leave a message. That case is kept apart as "ok, <message>",
    // which the failing-call test relies on.
    return ok == 1 ? (message[0] != '\0' ? std::string("ok, ") + message : "ok") : std::string(message);
}

// Writes the session entries in the order they were added, as "key=value" parted by spaces, so the
// comparison covers their order and number as well as their values.
std::string config_text(const FakeRuntimeRecord& r) {
    std::string out;
    for (int i = 0; i < r.session_config_count; ++i) {
        out += std::string(i == 0 ? "" : " ") + r.session_config[i][0] + "=" + r.session_config[i][1];
    }
    return out;
}

TEST(InferenceSession, OptionsFollowTheKindAndFlags) {
    struct Case {
        int semantic;
        int threads;
        int arena;
        int spinning;
        std::string expected;
    };
    // A thread count of 0 or below falls back to the kind's own number, 6 for subject and 4 for
    // semantic, as the -3 row shows; 3 is taken as it is. The memory pattern and the denormal
    // entry follow the arena flag and not the kind: the semantic row with the arena on has both,
    // the subject row with it off has neither.
    const Case cases[] = {
        {0, 0, 1, 0,
         "opt 99 intra 6 inter 1 arena 1 pattern 1 | session.intra_op.allow_spinning=0 "
         "session.set_denormal_as_zero=1"},
        {1, 0, 0, 1, "opt 99 intra 4 inter 1 arena 0 pattern 0 | session.intra_op.allow_spinning=1"},
        {1, -3, 1, 1,
         "opt 99 intra 4 inter 1 arena 1 pattern 1 | session.intra_op.allow_spinning=1 "
         "session.set_denormal_as_zero=1"},
        {0, 3, 0, 0, "opt 99 intra 3 inter 1 arena 0 pattern 0 | session.intra_op.allow_spinning=0"},
    };
    for (const Case& c : cases) {
        const std::string out = test::run_in_child([&] {
            auto fake = test::load_fake_runtime();
            const Opened opened = open_fake(fake.path, c.semantic != 0 ? test::kFakeSemanticModel : test::kFakeSubjectModel,
                                            c.semantic, c.threads, c.arena, c.spinning);
            if (opened.session == nullptr) return "refused: " + opened.message;
            // The record is read while the session is open, and the leftovers only after it is
            // destroyed. "left" appears in the text only if something survived, so the expected
            // strings need not mention it.
            const FakeRuntimeRecord& r = *fake.record;
            std::string text = "opt " + std::to_string(r.optimisation_level) + " intra " + std::to_string(r.intra_threads) +
                               " inter " + std::to_string(r.inter_threads) + " arena " + std::to_string(r.cpu_arena) +
                               " pattern " + std::to_string(r.mem_pattern) + " | " + config_text(r);
            ort_destroy_session(opened.session);
            if (test::live_objects(r) != "none") text += " | left " + test::live_objects(r);
            return text;
        });
        EXPECT_EQ(out, c.expected) << c.semantic << " " << c.threads;
    }
}

TEST(InferenceSession, RunsFollowTheKind) {
    const std::string out = test::run_in_child([] {
        auto fake = test::load_fake_runtime();
        FakeRuntimeRecord& r = *fake.record;
        std::string log;
        Opened subject = open_fake(fake.path, test::kFakeSubjectModel, 0);
        std::vector<float> input(786'432, 0.25F);
        std::vector<float> output(262'144, -1.0F);
        char message[64] = {};
        const int ran = ort_run_bounded(subject.session, input.data(), input.size(), output.data(), output.size(),
                                        message, sizeof message);
        // The input pointer seen by the runtime must be the caller's own, which means the tensor
        // wraps the buffer without a copy. The byte count is checked too, since a count of floats
        // passed as bytes would be four times too small.
        log += "subject " + std::to_string(ran) + " options " + std::to_string(r.runs_with_options) + " " +
               r.run_config[0] + "=" + r.run_config[1] + " shape " + std::to_string(r.input_shape[0]) + "," +
               std::to_string(r.input_shape[1]) + "," + std::to_string(r.input_shape[2]) + "," +
               std::to_string(r.input_shape[3]) + (r.input_data == input.data() ? " wrapped" : " copied") +
               (r.input_bytes == input.size() * sizeof(float) ? "" : " wrong-bytes") +
               (output.front() == 0.0F && output.back() == 0.0F ? " filled" : " unfilled");
        Opened semantic = open_fake(fake.path, test::kFakeSemanticModel, 1);
        const std::string second = run_once(semantic.session, true);
        // The count of runs with options is still 1, left from the subject run, so the semantic
        // run went without run options. Dimensions 1 and 3 read 256 and 3 here, against 3 and 512
        // for the subject, which shows the channels moved to the end.
        log += " | semantic " + second + " options " + std::to_string(r.runs_with_options) + " shape " +
               std::to_string(r.input_shape[1]) + "," + std::to_string(r.input_shape[3]);
        // Both sessions are open here. Each holds its options, its session, its memory info and
        // two names, hence 2, 2, 2 and 4. Neither tensors nor run options are in the list, so the
        // finished runs gave theirs back.
        log += " | during " + test::live_objects(r);
        ort_destroy_session(subject.session);
        ort_destroy_session(semantic.session);
        // Destroying a null session must do nothing; other tests rely on this when they destroy
        // the result of a refused open.
        ort_destroy_session(nullptr);
        log += " | after " + test::live_objects(r);
        return log;
    });
    EXPECT_EQ(out,
              "subject 1 options 1 memory.enable_memory_arena_shrinkage=cpu:0 shape 1,3,512,512 wrapped filled"
              " | semantic ok options 1 shape 256,3 | during options=2 sessions=2 memory=2 names=4 | after none");
}

TEST(InferenceSession, ModelsAndResultsAreChecked) {
    struct Case {
        const char* model;
        int semantic;
        const char* expected;
    };
    // The rows fail at different depths. Five classes give 256 * 256 * 5 = 327,680 values in place
    // of 393,216 and fail as a tensor. A shape of 1, 512, 512, 1 has the right 262,144 values, so
    // only the comparison of the dimensions can refuse it. A second output is accepted, while a
    // second input or no output at all is not.
    const Case cases[] = {
        {"2 1 input output 1 4 1 1 512 512 0", 0, "Unexpected model IO count"},
        {"1 0 input output 1 4 1 1 512 512 0", 0, "Unexpected model IO count"},
        {"1 1 x y 1 4 1 256 256 6 0", 1, "Unexpected semantic IO names"},
        {"1 1 input_29 y 1 4 1 256 256 6 0", 1, "Unexpected semantic IO names"},
        {"not a model", 0, "fake: not a model"},
        {"1 1 input_29 Identity 1 4 1 256 256 5 0", 1, "run: Unexpected output tensor"},
        {"1 1 input output 1 2 512 512 0 0 0", 0, "run: Unexpected output tensor"},
        {"1 1 input output 10 4 1 1 512 512 0", 0, "run: Unexpected output tensor"},
        {"1 1 input output 1 4 1 512 512 1 0", 0, "run: Unexpected output shape"},
        {"1 1 input output 1 4 1 1 512 512 0", 0, "run: ok"},
        {"1 2 input_29 Identity 1 4 1 256 256 6 0", 1, "run: ok"},
    };
    for (const Case& c : cases) {
        const std::string out = test::run_in_child([&] {
            auto fake = test::load_fake_runtime();
            const Opened opened = open_fake(fake.path, c.model, c.semantic);
            // The "run: " prefix marks that opening succeeded, so a check that moves from the run
            // to the opening, or back, changes the text and fails the test.
            std::string text = opened.session == nullptr ? opened.message : "run: " + run_once(opened.session, c.semantic != 0);
            ort_destroy_session(opened.session);
            // Also covers the models refused while opening: whatever was made before the refusal
            // must be gone by now.
            if (test::live_objects(*fake.record) != "none") text += " | left " + test::live_objects(*fake.record);
            return text;
        });
        EXPECT_EQ(out, c.expected) << c.model;
    }
}

// ort_open_session hands the model's path to the runtime instead of its bytes; a path the runtime
// cannot open is its refusal, and leaves nothing behind.
TEST(InferenceSession, ModelsOpenFromTheirPath) {
    const test::ScratchTestFolder scratch("corv-session-model");
    const std::string model = (scratch.path() / "model.onnx").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child is forked and reads it.
    std::ofstream(model, std::ios::binary) << test::kFakeSemanticModel;
    const std::string out = test::run_in_child([&] {
        auto fake = test::load_fake_runtime();
        std::string log;
        // First a path that exists, then one that does not, in the same process, so the refusal
        // happens on a runtime that has already served a session.
        for (const std::string& path : {model, model + ".missing"}) {
            char message[128] = {};
            OrtShimSession* session = ort_open_session(fake.path.c_str(), path.c_str(), 1, 0, 1, 0, message, sizeof message);
            log += session == nullptr ? std::string(message) : "opened, run " + run_once(session, true);
            ort_destroy_session(session);
            log += " | " + test::live_objects(*fake.record) + "\n";
        }
        return log;
    });
    EXPECT_EQ(out, "opened, run ok | none\nfake: no such model | none\n");
}

TEST(InferenceSession, BadBuffersAndTheMessageBuffer) {
    const std::string out = test::run_in_child([] {
        auto fake = test::load_fake_runtime();
        Opened subject = open_fake(fake.path, test::kFakeSubjectModel, 0);
        std::vector<float> input(786'432);
        std::vector<float> output(262'144);
        std::string log;
        // Appends the flag and the message of each call; 0 with the same length message is
        // expected for the null pointers too.
        const auto attempt = [&](OrtShimSession* s, const float* in, std::size_t in_count, float* out_buffer,
                                 std::size_t out_count) {
            char message[64] = {};
            const int ok = ort_run_bounded(s, in, in_count, out_buffer, out_count, message, sizeof message);
            log += std::to_string(ok) + ":" + message + " ";
        };
        // One float short, then a null output with the right count, then an output too large at
        // the semantic size, then no session. The third shows that the length must be equal and
        // not merely sufficient.
        attempt(subject.session, input.data(), 786'431, output.data(), output.size());
        attempt(subject.session, input.data(), input.size(), nullptr, output.size());
        attempt(subject.session, input.data(), input.size(), output.data(), 393'216);
        attempt(nullptr, input.data(), input.size(), output.data(), output.size());
        // A buffer of size 0 is never written; the flag alone tells.
        char untouched[8] = "xxxxxxx";
        const int refused = ort_run_bounded(subject.session, input.data(), 1, output.data(), output.size(), untouched, 0);
        const int ran = ort_run_bounded(subject.session, input.data(), input.size(), output.data(), output.size(),
                                        untouched, 0);
        // 25 is the length of the model text without its terminator. The names x and y make the
        // opening fail, so there would be a message to write if the buffer had room.
        OrtShimSession* none = ort_create_session(fake.path.c_str(), nullptr, "1 1 x y 1 4 1 256 256 6 0", 25, 1, 0, 1,
                                                  0, untouched, 0);
        log += "| size0 " + std::to_string(refused) + std::to_string(ran) + (none == nullptr ? "n " : "s ") + untouched;
        // A truncated message keeps its terminator.
        char small[6] = {};
        OrtShimSession* named = ort_create_session(fake.path.c_str(), nullptr, "1 1 x y 1 4 1 256 256 6 0", 25, 1, 0, 1,
                                                   0, small, sizeof small);
        log += std::string(" | ") + small + (named == nullptr ? "" : " opened");
        ort_destroy_session(subject.session);
        log += " | " + test::live_objects(*fake.record);
        return log;
    });
    EXPECT_EQ(out,
              "0:Invalid bounded tensor length 0:Invalid bounded tensor length 0:Invalid bounded tensor length "
              "0:Invalid bounded tensor length | size0 01n xxxxxxx | Unexp | none");
}

// Fails the status-returning calls one after another: each failure's message reaches the caller
// (or, for the calls whose failure changes nothing, the operation still succeeds) and nothing the
// stand-in handed out stays alive.
TEST(InferenceSession, EveryFailingCallReleasesWhatItMade) {
    struct Case {
        int semantic;
        int arena;
        std::vector<std::string> expected;  // per failing call: "<call> <open> <run>"
    };
    // These lists are in the order in which the shim makes the calls, since the n-th line of the
    // log is for the n-th failing call. A call added to or moved within the shim must be matched
    // here.
    const std::vector<std::string> opening = {
        "CreateSessionOptions refused",      "SetSessionGraphOptimizationLevel refused",
        "SetIntraOpNumThreads refused",      "SetInterOpNumThreads refused",
        "AddSessionConfigEntry refused",
    };
    // A failure in any of these refuses the opening. The later ones come when the options and the
    // session already exist, so they also test that a half-built session is taken apart.
    const std::vector<std::string> model = {
        "CreateSessionFromArray refused", "SessionGetInputCount refused",  "SessionGetOutputCount refused",
        "GetAllocatorWithDefaultOptions refused", "SessionGetInputName refused", "SessionGetOutputName refused",
        "CreateCpuMemoryInfo refused",
    };
    // By now the session is open, so the failure is reported by the run instead. The session
    // itself must remain and be released by the caller's destroy.
    const std::vector<std::string> running = {
        "CreateTensorWithDataAsOrtValue opened refused", "Run opened refused",
        "GetTensorTypeAndShape opened refused",          "GetTensorElementType opened refused",
        "GetDimensionsCount opened refused",             "GetTensorShapeElementCount opened refused",
        "GetDimensions opened refused",                  "GetTensorMutableData opened refused",
    };
    const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        // The closing line stands for the attempt whose number lies beyond the last call, where
        // nothing fails and the run succeeds.
        all.emplace_back("- opened ran");
        return all;
    };
    // The subject row with the arena has 5 + 3 + 7 + 2 + 8 = 25 failing calls, the semantic row
    // without it 5 + 2 + 7 + 8 = 22. AddSessionConfigEntry appears twice in the first row: a
    // failure of the spinning entry refuses the opening, a failure of the denormal entry is
    // ignored. A failure to create run options lets the run succeed but leaves its message behind.
    const Case cases[] = {
        {0, 1,
         join({opening,
               {"EnableCpuMemArena refused", "EnableMemPattern refused", "AddSessionConfigEntry opened ran"},
               model,
               {"CreateRunOptions opened ran-with-message", "AddRunConfigEntry opened ran"},
               running})},
        {1, 0, join({opening, {"DisableCpuMemArena refused", "DisableMemPattern refused"}, model, running})},
    };
    for (const Case& c : cases) {
        const std::string out = test::run_in_child([&] {
            auto fake = test::load_fake_runtime();
            FakeRuntimeRecord& r = *fake.record;
            std::string log;
            for (int call = 1; call < 64; ++call) {
                // The counter starts again for each attempt, so the number to fail counts from the
                // first call of the opening and runs on into the run. The name of the failed call
                // is cleared as well, or the last attempt would show the name left from the one
                // before.
                r.status_calls = 0;
                r.fail_call = call;
                r.failed_call[0] = '\0';
                const Opened opened = open_fake(fake.path, c.semantic != 0 ? test::kFakeSemanticModel
                                                                           : test::kFakeSubjectModel,
                                                c.semantic, 0, c.arena);
                // If the failure struck while opening, its name is known here. An empty line means
                // it has yet to come, in the run, or not at all.
                std::string line = r.failed_call[0] != '\0' ? r.failed_call : "";
                std::string outcome;
                if (opened.session == nullptr) {
                    outcome = opened.message == "fake failure: " + line ? "refused" : "refused(" + opened.message + ")";
                } else {
                    const std::string ran = run_once(opened.session, c.semantic != 0);
                    // Filled in only if the opening left it empty, so that a failure ignored while
                    // opening keeps its name. "-" means that no call failed.
                    if (line.empty()) line = r.failed_call[0] != '\0' ? r.failed_call : "-";
                    if (ran == "ok") {
                        outcome = "opened ran";
                    } else if (ran == "ok, fake failure: " + line) {
                        outcome = "opened ran-with-message";
                    } else if (ran == "fake failure: " + line) {
                        outcome = "opened refused";
                    } else {
                        outcome = "opened (" + ran + ")";
                    }
                    ort_destroy_session(opened.session);
                }
                log += line + " " + outcome;
                if (test::live_objects(r) != "none") log += " left " + test::live_objects(r);
                log += "\n";
                // Ends the loop at the first attempt without a failure. The bound of 64 is only a
                // stop in case that attempt never comes.
                if (line == "-") break;
            }
            return log;
        });
        std::string expected;
        for (const std::string& line : c.expected) expected += line + "\n";
        EXPECT_EQ(out, expected) << "semantic " << c.semantic << " arena " << c.arena;
    }
}

}  // namespace
}  // namespace corv
