// The portrait engine on a package of our CV provider, the stand-in runtime, scripted models and the
// stand-in landmarker: component loading and its refusals, the landmarker's options, the run's
// steps by kind, the pool's reuse, the result cache, the face worker, a broken pool and the release
// at exit. The pool and the runtime last for a process, so every case runs in a forked child.

#include "portrait/portrait_engine.hpp"

#include "portrait/engine_package.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace corv {
namespace {

using test::EnginePackage;
namespace fs = std::filesystem;

// Hands out a reference to the process-wide record, so a write through it scripts the landmarker's
// next call and a read sees its counters. Code in a child changes the child's own record; nothing
// written there comes back to the test process or reaches the next case.
FakeLandmarkerState& landmarker_state() { return corv_fake_landmarker_state; }

// Runs `body` in a child with the stand-in runtime loaded, the landmarker's record cleared and a
// package of sound files.
std::string in_engine_child(const std::function<std::string(EnginePackage&, FakeRuntimeRecord&)>& body) {
    // The body hands its findings back as text because the child has its own memory after the
    // fork: a failed expectation recorded there would be lost to the parent. `fake` and `package`
    // stay in scope until `body` has returned, so the record and the package's files are there for
    // the whole run.
    return test::run_in_child([&] {
        try {
            auto fake = test::load_fake_runtime();
            test::reset_fake_landmarker();
            EnginePackage package;
            return body(package, *fake.record);
        } catch (const std::exception& e) {
            // An exception becomes part of the returned text, so the parent's comparison fails
            // with the reason in view.
            return std::string("threw: ") + e.what();
        }
    });
}

// The seed stands for the frame's content: the same seed repeats a frame and can be answered from
// the result cache, while a new seed forces a real run. Cases that count model runs or sessions
// therefore give each run a seed of its own.
std::expected<PortraitEvidence, std::string> run_engine(const EnginePackage& package, std::uint8_t frame_seed,
                                                        SubjectKind kind = SubjectKind::People) {
    return run_portrait_engine(package.files, test::engine_frame(frame_seed), kind, test::kNeverCancelled,
                               package.setup);
}

// Boils a run down to one comparable text. Success keeps the face count alone; a failure gives the
// engine's error word for word, so the tests below pin the exact message.
std::string outcome(const std::expected<PortraitEvidence, std::string>& result) {
    return result ? "ok faces " + std::to_string(result->face_count) : result.error();
}

// The first three numbers count what is alive now and the last is a running total. An error text
// that was handed out and released therefore reads "errors 0 error frees 1", and one never handed
// out reads "errors 0 error frees 0".
std::string landmarker_counts() {
    const FakeLandmarkerState& s = landmarker_state();
    return "libraries " + std::to_string(s.libraries) + " landmarkers " + std::to_string(s.landmarkers) + " errors " +
           std::to_string(s.errors) + " error frees " + std::to_string(s.error_frees);
}

// Poisons the lock by letting an exception leave the scope that holds it. The guard has to be
// alive at the throw: it is then destroyed during unwinding, which is how the mutex learns that
// its holder failed. The exception is swallowed here, so the caller goes on with a poisoned lock.
void break_lock(PoisonableMutex& lock) {
    try {
        auto guard = lock.lock();
        throw std::runtime_error("holder failed inside");
    } catch (const std::runtime_error&) {
    }
}

// Every case damages a fresh package in its own child, runs one People frame and compares the
// error together with what is still loaded afterwards. The second half shows that a refusal at a
// late step lets go of what the earlier steps had opened.
TEST(PortraitEngine, ComponentsLoadFromTheirPinnedFilesOrAreRefused) {
    struct Case {
        const char* name;
        std::function<void(EnginePackage&)> spoil;
        std::string expected;
    };
    // The tail for refusals that leave no landmarker behind. It also fits a library that was
    // opened and then unloaded, as with the missing `MpErrorFree`, since `libraries` counts only
    // those still open.
    const std::string clean = " | libraries 0 landmarkers 0 errors 0 error frees 0";
    std::vector<Case> cases = {
        {"provider lacking its dilation",
         [](EnginePackage& p) {
             // `place` swaps the file and `repin` makes the digest match it again. Without the
             // second step the run would stop at the digest check and never reach the missing
             // function. One load and one unload show that the library was opened, found
             // incomplete and closed.
             p.place("mi02_cv_provider.dll", test::read_file(CORV_FAKE_PROVIDER_NODILATE));
             p.repin();
         },
         "Native CV ABI missing | provider loads 1 unloads 1"},
        {"text file as the provider",
         [](EnginePackage& p) {
             // With the digest matching, the refusal comes from the loader itself, so the
             // provider's load counter stays at 0 and there is nothing to unload.
             p.place("mi02_cv_provider.dll", "not a library\n");
             p.repin();
         },
         "Pinned native CV provider load refused | provider loads 0 unloads 0"},
        {"landmarker lacking MpErrorFree",
         [](EnginePackage& p) {
             p.place("libmediapipe.dll", test::read_file(CORV_FAKE_LANDMARKER_NOERRORFREE));
             p.repin();
         },
         "Missing MediaPipe ABI:MpErrorFree" + clean},
        {"create refused",
         [](EnginePackage&) {
             // A nonzero status with a text: the number and the text both end up in the message,
             // the text is released once, and the library opened for the attempt is closed again.
             landmarker_state().create_status = 3;
             landmarker_state().create_error = "bad model";
         },
         "Native MediaPipe refused (3): bad model | libraries 0 landmarkers 0 errors 0 error frees 1"},
        {"create without a landmarker", [](EnginePackage&) { landmarker_state().create_null = 1; },
         "MediaPipe returned null task" + clean},
        {"text file as the landmarker",
         [](EnginePackage& p) {
             p.place("libmediapipe.dll", "not a library\n");
             p.repin();
         },
         "Pinned MediaPipe library could not load" + clean},
        {"task over its bound",
         [](EnginePackage& p) {
             // The digest is made to match the oversized file, so the size is the one thing left
             // to refuse.
             p.place("face_landmarker_exact_run40.task", std::string(5'000'001, 't'));
             p.repin();
         },
         "Asset exceeds size bound" + clean},
        {"relative task path", [](EnginePackage& p) { p.files.face_task_path = "face_landmarker_exact_run40.task"; },
         "Native asset path must be absolute" + clean},
    };
    // Each of the seven files changed after it was pinned.
    for (const char* file : {"mi02_cv_provider.dll", "onnxruntime.dll", "onnxruntime_providers_shared.dll",
                             "birefnet_lite_p12_512_fp32.onnx", "libmediapipe.dll", "face_landmarker_exact_run40.task",
                             "selfie_multiclass_exact_run40.onnx"}) {
        // The face step runs beside a failing subject or semantic step, and its landmarker stays pooled.
        const std::string name(file);
        // What remains depends on how far the run got. A bad provider stops it before anything is
        // loaded, and a bad landmarker library or task leaves no landmarker. For the other four
        // files the face step succeeds, so one library and one landmarker are still counted. The
        // semantic model is among them because it is needed only once a face was found.
        const std::string tail = name == "mi02_cv_provider.dll" ? " | provider loads 0 unloads 0"
                                 : name == "libmediapipe.dll" || name == "face_landmarker_exact_run40.task"
                                     ? clean
                                     : " | libraries 1 landmarkers 1 errors 0 error frees 0";
        // Appends one byte without pinning again, so the file no longer matches its digest. The
        // lambda copies `file`, since it is stored in `cases` and runs after this loop has ended.
        cases.push_back({file, [file](EnginePackage& p) { std::ofstream(p.folder / file, std::ios::app) << "x"; },
                         "Pinned asset SHA-256 mismatch" + tail});
    }
    for (const Case& c : cases) {
        const std::string out = in_engine_child([&](EnginePackage& package, FakeRuntimeRecord&) {
            c.spoil(package);
            const auto result = run_engine(package, 1);
            // The expected text itself selects which counters are reported: a case that mentions
            // provider loads gets the provider's, the rest get the landmarker's. A new case must
            // use one of these two endings, or its text cannot match.
            const std::string tail = c.expected.find("provider loads") != std::string::npos
                                         ? " | provider loads " + std::to_string(corv_fake_provider_state.loads) +
                                               " unloads " + std::to_string(corv_fake_provider_state.unloads)
                                         : " | " + landmarker_counts();
            return outcome(result) + tail;
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// Compares the whole options structure as raw bytes, so a field the engine sets by mistake shows
// up even if this test does not name it.
TEST(PortraitEngine, LandmarkerIsCreatedWithTheFixedOptionsAndTheTaskBytes) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord&) {
        const auto result = run_engine(package, 1);
        if (!result) return result.error();
        const FakeLandmarkerState& s = landmarker_state();
        MpFaceLandmarkerOptions expected;
        // Clears padding as well as fields. `memcmp` below looks at padding too, and stray bytes
        // there would make equal options seem different.
        std::memset(&expected, 0, sizeof expected);
        expected.model_buffer = s.options.model_buffer;  // the engine's own copy of the bytes
        // The minus one leaves out the terminating zero of the test's byte array, which is not
        // part of the task file.
        expected.model_buffer_length = sizeof test::kFakeTaskBytes - 1;
        expected.model_path = nullptr;
        expected.base_options[0] = -1;
        expected.base_options[3] = 3;
        expected.running_mode = 1;
        expected.num_faces = 2;
        expected.min_face_detection_confidence = 0.5F;
        expected.min_face_presence_confidence = 0.5F;
        expected.min_tracking_confidence = 0.5F;
        std::string log = std::memcmp(&expected, &s.options, sizeof expected) == 0 ? "options as fixed" : "options differ";
        log += s.options.model_buffer != nullptr ? "" : ", no buffer";
        // The buffer's address was taken over from the recorded options above, so that comparison
        // says nothing about it. Its content is checked here instead, by length and bytes.
        log += std::string(reinterpret_cast<const char*>(s.model_bytes), s.model_length) == test::kFakeTaskBytes
                   ? ", task bytes"
                   : ", other bytes";
        log += ", image " + std::to_string(s.image_format) + " " + std::to_string(s.image_width) + "x" +
               std::to_string(s.image_height) + " " + std::to_string(s.image_bytes);
        return log;
    });
    // The last number is the frame's size: 640 x 640 pixels x 3 bytes = 1228800.
    EXPECT_EQ(out, "options as fixed, task bytes, image 1 640x640 1228800");
}

// The stand-in landmarker opened directly, with one landmarker made on it.
struct DirectLandmarker {
    // Stays open for as long as the child lives, because the function pointers in `entries` and
    // the landmarker in `instance` belong to this library.
    void* module = nullptr;
    FaceLandmarkerEntries entries;
    MpFaceLandmarker* instance = nullptr;

    DirectLandmarker() {
        // `RTLD_NOW` resolves the library's symbols here rather than at a first call in the middle
        // of a case, and `RTLD_LOCAL` keeps its names out of the lookup of other libraries.
        module = ::dlopen(CORV_FAKE_LANDMARKER_OK, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) throw std::runtime_error("stand-in landmarker does not load");
        // Takes the function type from the slot it fills, so each entry is cast to the signature
        // its member declares and no type has to be repeated in the calls below.
        const auto find = [this](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(module, name));
        };
        find(entries.create, "MpFaceLandmarkerCreate");
        find(entries.detect_image, "MpFaceLandmarkerDetectImage");
        find(entries.close, "MpFaceLandmarkerClose");
        find(entries.close_result, "MpFaceLandmarkerCloseResult");
        find(entries.image_create, "MpImageCreateFromUint8Data");
        find(entries.image_free, "MpImageFree");
        find(entries.error_free, "MpErrorFree");
        const MpFaceLandmarkerOptions options{};
        entries.create(&options, &instance, nullptr);
    }
};

// Runs the detection step without the engine around it: a single landmarker serves all cases, and
// a script changes how the library answers. Every line reports the result and then what was
// released, because the image, the result and the error text have to be let go on the failing
// paths too.
TEST(PortraitEngine, DetectionPacksUpToTwoFacesAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::function<void(FakeLandmarkerState&)> script;
        // 1'228'800 is a whole 640 x 640 RGB frame; the last case is one byte short and is refused
        // before an image is made.
        std::size_t frame_bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"no face", [](FakeLandmarkerState& s) { s.faces = 0; }, 1'228'800,
         "4 bytes, count 0 | errors 0 frees 0 image 1/0 result 1/0"},
        {"one face", [](FakeLandmarkerState&) {}, 1'228'800,
         "5744 bytes, count 1, landmark 477 as reported | errors 0 frees 0 image 1/0 result 1/0"},
        {"two faces", [](FakeLandmarkerState& s) { s.faces = 2; }, 1'228'800,
         "11484 bytes, count 2, landmark 477 as reported | errors 0 frees 0 image 1/0 result 1/0"},
        {"three faces", [](FakeLandmarkerState& s) { s.faces = 3; }, 1'228'800,
         "Unexpected native face count | errors 0 frees 0 image 1/0 result 1/0"},
        {"count without a face list", [](FakeLandmarkerState& s) { s.no_face_list = 1; }, 1'228'800,
         "Unexpected native face count | errors 0 frees 0 image 1/0 result 1/0"},
        {"477 landmarks", [](FakeLandmarkerState& s) { s.landmarks = 477; }, 1'228'800,
         "Expected478 native landmarks | errors 0 frees 0 image 1/0 result 1/0"},
        {"nan z", [](FakeLandmarkerState& s) { s.z = std::nanf(""); }, 1'228'800,
         "Nonfinite native landmark | errors 0 frees 0 image 1/0 result 1/0"},
        {"detection refused",
         [](FakeLandmarkerState& s) {
             // The library refuses after the image exists. The image is still freed, the result
             // still closed and the text released once, hence "frees 1 image 1/0 result 1/0".
             s.detect_status = 5;
             s.detect_error = "boom";
         },
         1'228'800, "Native MediaPipe refused (5): boom | errors 0 frees 1 image 1/0 result 1/0"},
        {"image refused",
         [](FakeLandmarkerState& s) {
             // The refusal comes one step earlier than in the case above: there is no image to
             // free and detection is never reached, so both pairs read 0/0.
             s.image_status = 7;
             s.image_error = "no image";
         },
         1'228'800, "Native MediaPipe refused (7): no image | errors 0 frees 1 image 0/0 result 0/0"},
        {"null image", [](FakeLandmarkerState& s) { s.image_null = 1; }, 1'228'800,
         "MediaPipe returned null image | errors 0 frees 0 image 0/0 result 0/0"},
        {"success with a text", [](FakeLandmarkerState& s) { s.detect_error = "just a note"; }, 1'228'800,
         "5744 bytes, count 1, landmark 477 as reported | errors 0 frees 1 image 1/0 result 1/0"},
        {"short frame", [](FakeLandmarkerState&) {}, 1'228'799,
         "Expected640 RGB8 face frame | errors 0 frees 0 image 0/0 result 0/0"},
    };
    const std::string out = test::run_in_child([&] {
        std::string log;
        // Cleared before the landmarker is made, so its creation runs unscripted. The loop clears
        // the record again for each case, which restarts the counters while the same landmarker
        // stays in use.
        test::reset_fake_landmarker();
        const DirectLandmarker direct;
        for (const Case& c : cases) {
            FakeLandmarkerState& s = landmarker_state();
            test::reset_fake_landmarker();
            c.script(s);
            const std::vector<std::uint8_t> frame(c.frame_bytes, 128);
            const auto detected = detect_face_landmarks(direct.entries, direct.instance, frame);
            std::string line;
            if (!detected) {
                line = detected.error();
            } else {
                // The packed bytes begin with a four-byte count. Its first byte is enough here, as
                // the platform is little-endian and the step accepts at most two faces.
                const std::uint32_t count = (*detected)[0];
                line = std::to_string(detected->size()) + " bytes, count " + std::to_string(count);
                if (count > 0) {
                    // The last landmark of the last face, copied unchanged.
                    const std::size_t at = 4 + 5'740 * (count - 1) + 4 + 12 * 477;
                    // A face takes 4 + 12 x 478 = 5740 bytes after the leading count. For one face
                    // the offset is 4 + 0 + 4 + 5724 = 5732, and the 12 bytes read end at 5744,
                    // the full size. For two it is 11472, ending at 11484. The bytes are copied
                    // out because the vector holds plain bytes, not floats.
                    float xyz[3];
                    std::memcpy(xyz, detected->data() + at, sizeof xyz);
                    // Exact equality is right for these floats: they are copied and never computed
                    // with, so a difference of even one bit means the wrong landmark or a changed
                    // value.
                    const bool same = xyz[0] == fake_landmark_x(count - 1, 477) &&
                                      xyz[1] == fake_landmark_y(count - 1, 477) && xyz[2] == s.z;
                    line += same ? ", landmark 477 as reported" : ", landmark 477 differs";
                }
            }
            // Read once the detection has returned. In "image 1/0" the first number counts the
            // frees and the second the images still alive, and the result pair works the same way.
            line += " | errors " + std::to_string(s.errors) + " frees " + std::to_string(s.error_frees) + " image " +
                    std::to_string(s.image_frees) + "/" + std::to_string(s.images) + " result " +
                    std::to_string(s.result_closes) + "/" + std::to_string(s.results);
            log += std::string(c.name) + ": " + line + "\n";
        }
        return log;
    });
    // Rebuilds the child's whole log from the table, so one comparison covers every case and a
    // mismatch shows the name of the case it belongs to.
    std::string expected;
    for (const Case& c : cases) expected += std::string(c.name) + ": " + c.expected + "\n";
    EXPECT_EQ(out, expected);
}

TEST(PortraitEngine, StatusTextsAreCopiedAndFreedWhateverTheStatus) {
    int frees = 0;
    // The release function is a plain function pointer, so the lambda may not capture. It reaches
    // the local count through this static pointer instead.
    static int* counter = nullptr;
    counter = &frees;
    // Uses `std::free` because the texts below come from `strdup`, which allocates with `malloc`.
    const MpErrorFreeFn free_text = [](char* text) -> std::int32_t {
        ++*counter;
        std::free(text);
        return 0;
    };
    // No text at all gives an empty ending after the colon, and the release function is not called
    // for it.
    EXPECT_EQ(check_mediapipe_status(2, nullptr, free_text).error(), "Native MediaPipe refused (2): ");
    // The byte 0xFF can never occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF
    // BD, so the message stays valid text.
    EXPECT_EQ(check_mediapipe_status(-4, ::strdup("bad \xff text"), free_text).error(),
              "Native MediaPipe refused (-4): bad \xEF\xBF\xBD text");
    // A text that comes with status 0 does not turn success into failure but still has to be
    // released. With the one above that makes two releases; the null text adds none.
    EXPECT_TRUE(check_mediapipe_status(0, ::strdup("fine"), free_text).has_value());
    EXPECT_EQ(frees, 2);
}

// Needs no child and no package: the size is checked first, so the empty file paths are never
// looked at. The query would answer "cancelled" if asked, which makes a wrong order visible in the
// error text as well as in the count.
TEST(PortraitEngine, ShortFrameIsRefusedBeforeTheQueryIsAsked) {
    int asked = 0;
    const std::vector<std::uint8_t> frame(1'228'799, 0);
    const auto result = run_portrait_engine({}, frame, SubjectKind::People, [&asked] {
        ++asked;
        return true;
    });
    EXPECT_EQ(result.error(), "Expected explicitly framed640 RGB input");
    EXPECT_EQ(asked, 0);
}

TEST(PortraitEngine, ThreadCountsFollowTheProcessorCount) {
    // The cases follow half the processor count, held between 2 and 8 for the subject model and
    // between 2 and 4 for the semantic one. One processor gives 0, raised to 2; 6 gives 3 for
    // both; 32 gives 16, lowered to 8 and 4. A count of 0 does not follow the rule and gives 4 and
    // 4.
    const std::pair<long, std::pair<int, int>> cases[] = {
        {0, {4, 4}}, {1, {2, 2}}, {4, {2, 2}}, {6, {3, 3}}, {16, {8, 4}}, {32, {8, 4}},
    };
    for (const auto& [processors, threads] : cases) {
        const RuntimeSettings settings = read_runtime_settings(processors);
        EXPECT_EQ(settings.intra_threads, threads.first) << processors;
        EXPECT_EQ(settings.semantic_threads, threads.second) << processors;
        EXPECT_TRUE(settings.arena);
        EXPECT_FALSE(settings.spinning);
    }
    // Without an argument the machine's own processor count decides, so the lower bound is all
    // that can be expected here.
    EXPECT_GE(read_runtime_settings().intra_threads, 2);
}

TEST(PortraitEngine, SessionsTakeTheirSettingsAndAreRemadeWhenTheyChange) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord& record) {
        package.setup.processors = 16;
        // An Other run makes the subject session and no semantic one, so the thread count recorded
        // last is the subject's: 16 / 2 = 8.
        std::string log = outcome(run_engine(package, 1, SubjectKind::Other));
        log += " | subject threads " + std::to_string(record.intra_threads);
        // A People run with a face reuses the subject session and adds the semantic one. The
        // record now shows that session's 4 threads, with two sessions created.
        log += " | " + outcome(run_engine(package, 2));
        log += " | semantic threads " + std::to_string(record.intra_threads) + " sessions " +
               std::to_string(record.sessions_created);
        package.setup.processors = 6;
        // Six processors ask for 3 subject threads where the pooled session has 8, so it is
        // replaced: three sessions created, two alive. The semantic session also has outdated
        // settings, but an Other run never asks for it and it stays in the pool.
        log += " | " + outcome(run_engine(package, 3, SubjectKind::Other));
        log += " | subject threads " + std::to_string(record.intra_threads) + " sessions " +
               std::to_string(record.sessions_created) + " live " + std::to_string(record.sessions);
        return log;
    });
    EXPECT_EQ(out,
              "ok faces 0 | subject threads 8 | ok faces 1 | semantic threads 4 sessions 2 | ok faces 0 | subject "
              "threads 3 sessions 3 live 2");
}

TEST(PortraitEngine, CancellationAtAnyCheckCommitsNothing) {
    // The query's five checks of a People run with a face; at the first, nothing is loaded yet.
    for (int cancel_at = 1; cancel_at <= 5; ++cancel_at) {
        const std::string out = in_engine_child([cancel_at](EnginePackage& package, FakeRuntimeRecord& record) {
            // Taken before the run, so the comparison below shows whether this run mapped a
            // library rather than whether one is mapped at all.
            const int mapped_before = test::mapped_copies();
            int asked = 0;
            // Answers true at exactly one question. If the engine went on asking after that,
            // `asked` would end above `cancel_at`, so the count in the expected text also proves
            // that the run stopped there.
            const auto result = run_portrait_engine(package.files, test::engine_frame(1), SubjectKind::People,
                                                    [&asked, cancel_at] { return ++asked == cancel_at; }, package.setup);
            std::string log = outcome(result) + " after " + std::to_string(asked);
            if (cancel_at == 1) log += test::mapped_copies() == mapped_before ? ", nothing loaded" : ", loaded";
            // The same frame is run again without cancelling. New model runs show that the
            // cancelled attempt left nothing in the result cache, even when it was stopped at the
            // last check.
            const int runs = record.runs;
            log += " | again: " + outcome(run_engine(package, 1));
            log += record.runs > runs ? " with inference" : " cached";
            return log;
        });
        EXPECT_EQ(out, "Portrait job cancelled; no result committed after " + std::to_string(cancel_at) +
                           (cancel_at == 1 ? ", nothing loaded" : "") + " | again: ok faces 1 with inference")
            << cancel_at;
    }
}

TEST(PortraitEngine, EvidenceByKind) {
    struct Case {
        const char* name;
        SubjectKind kind;
        std::uint32_t faces;
        std::string expected;
    };
    // A run that skips the face steps still returns full-sized evidence: landmarks are the four
    // count bytes holding 0, and the semantic buffer is two planes of zeros. Callers can read both
    // buffers without asking which steps ran.
    const Case cases[] = {
        {"other", SubjectKind::Other, 1, "applies 0 count 0 landmarks 4/0 semantic 0+0 | landmarker 0 sessions 1"},
        {"people without a face", SubjectKind::People, 0,
         "applies 1 count 0 landmarks 4/0 semantic 0+0 | landmarker 1 sessions 1"},
        {"people with a face", SubjectKind::People, 1,
         "applies 1 count 1 landmarks 5744/1 semantic 409600x2+409600x1 | landmarker 1 sessions 2"},
    };
    for (const Case& c : cases) {
        const std::string out = in_engine_child([&c](EnginePackage& package, FakeRuntimeRecord& record) {
            landmarker_state().faces = c.faces;
            const auto result = run_engine(package, 1, c.kind);
            if (!result) return result.error();
            const auto& semantic = *result->semantic;
            // Describes one 640 x 640 plane (409'600 bytes) that starts at `from`: "0" when empty,
            // "409600x2" when filled with the value 2, "mixed" otherwise.
            const auto plane_text = [&semantic](std::size_t from) {
                const std::uint8_t first = semantic[from];
                const bool uniform =
                    std::all_of(semantic.begin() + static_cast<std::ptrdiff_t>(from),
                                semantic.begin() + static_cast<std::ptrdiff_t>(from + 409'600),
                                [first](std::uint8_t v) { return v == first; });
                if (!uniform) return std::string("mixed");
                return first == 0 ? std::string("0") : "409600x" + std::to_string(first);
            };
            std::uint32_t count = 0;
            // Read from the packed bytes rather than from `face_count`, so the text shows that the
            // two agree.
            std::memcpy(&count, result->landmarks->data(), 4);
            // The semantic size is tested before `plane_text` is called. The second plane starts
            // at 409'600, and a shorter buffer would be read past its end.
            return "applies " + std::to_string(result->face_applies) + " count " + std::to_string(result->face_count) +
                   " landmarks " + std::to_string(result->landmarks->size()) + "/" + std::to_string(count) +
                   " semantic " + (semantic.size() == 819'200 ? plane_text(0) + "+" + plane_text(409'600) : "size") +
                   " | landmarker " + std::to_string(landmarker_state().creates) + " sessions " +
                   std::to_string(record.sessions_created) +
                   (result->matte->size() == 409'600 && result->subject_mask->size() == 409'600 ? "" : " | planes") +
                   (result->provider ? "" : " | no provider");
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// Threads of the child while a run is held inside the subject model's run and, for People, its
// worker inside the detection: the child's own, the run's, and the worker's.
int live_threads() {
    int count = 0;
    // Linux lists one directory per live thread here, so the count includes threads the engine
    // starts without telling anyone.
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) count += entry.is_directory() ? 1 : 0;
    return count;
}

TEST(PortraitEngine, OnlyPeopleStartAFaceWorker) {
    for (const auto& [kind, expected] : {std::pair{SubjectKind::Other, "threads 2 | ok faces 0"},
                                         std::pair{SubjectKind::People, "threads 3 | ok faces 1"}}) {
        const std::string out = in_engine_child([kind](EnginePackage& package, FakeRuntimeRecord& record) {
            // Both holds are set before the run starts; set later, a quick run could pass them and
            // its threads would be gone before they are counted. The fields are plain integers
            // touched from several threads, hence the atomic built-ins.
            __atomic_store_n(&record.hold_runs, 1, __ATOMIC_SEQ_CST);
            __atomic_store_n(&landmarker_state().hold_detections, 1, __ATOMIC_SEQ_CST);
            std::expected<PortraitEvidence, std::string> result = std::unexpected(std::string("not run"));
            std::thread run([&] { result = run_engine(package, 1, kind); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Waits until the threads are inside the held calls, because a worker that has not
            // started yet would not be counted. The deadline ends the wait if the run fails early,
            // and the test then reports a wrong count instead of hanging.
            while ((__atomic_load_n(&record.runs_entered, __ATOMIC_SEQ_CST) == 0 ||
                    (kind == SubjectKind::People &&
                     __atomic_load_n(&landmarker_state().detections_entered, __ATOMIC_SEQ_CST) == 0)) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const int threads = live_threads();
            // Both holds have to be lifted before the join, which would otherwise wait for a run
            // that cannot move on. `result` is read only after the join, since the other thread
            // writes it.
            __atomic_store_n(&landmarker_state().hold_detections, 0, __ATOMIC_SEQ_CST);
            __atomic_store_n(&record.hold_runs, 0, __ATOMIC_SEQ_CST);
            run.join();
            return "threads " + std::to_string(threads) + " | " + outcome(result);
        });
        EXPECT_EQ(out, expected);
    }
}

TEST(PortraitEngine, LaterRunsReuseEveryPooledComponent) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord& record) {
        std::string log = outcome(run_engine(package, 1));
        // Measured after the first run, when everything is in the pool; the second run must leave
        // both numbers as they are. Two frames through two models give four runs, while sessions
        // stay at two and the landmarker at one.
        const int mapped = test::mapped_copies();
        const int held = test::held_copies();
        log += " | " + outcome(run_engine(package, 2));
        log += " | sessions " + std::to_string(record.sessions_created) + " runs " + std::to_string(record.runs) +
               " landmarkers " + std::to_string(landmarker_state().creates) + " detections " +
               std::to_string(landmarker_state().detections);
        log += test::mapped_copies() == mapped && test::held_copies() == held ? " | nothing loaded again" : " | loaded";
        return log;
    });
    EXPECT_EQ(out, "ok faces 1 | ok faces 1 | sessions 2 runs 4 landmarkers 1 detections 2 | nothing loaded again");
}

TEST(PortraitEngine, ResultCacheAnswersRepeatedFrames) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord& record) {
        // Whether a run answered from the cache: no model run and no detection.
        const auto cached = [&](std::uint8_t seed, SubjectKind kind = SubjectKind::People) {
            // The counters are compared around the call, since a cached answer looks the same as a
            // computed one. Both must stand still for a hit.
            const int runs = record.runs;
            const int detections = landmarker_state().detections;
            const auto result = run_engine(package, seed, kind);
            if (!result) return result.error();
            return std::string(record.runs == runs && landmarker_state().detections == detections ? "hit" : "miss");
        };
        std::string log;
        const auto first = run_engine(package, 1);
        const auto second = run_engine(package, 1);
        // Compares the pointers, not the bytes: a cached answer shares the buffers of the first
        // run instead of copying them.
        log += first && second && first->matte == second->matte && first->subject_mask == second->subject_mask &&
                       first->landmarks == second->landmarks && first->semantic == second->semantic
                   ? "same buffers"
                   : "other buffers";
        // 1 is cached; 2, 3, 4 fill the cache; a hit on 1 puts it first, so 5 evicts 2.
        for (std::uint8_t seed : {2, 3, 4}) log += " " + cached(seed);
        // The cache holds four results, the most recently used first. After 1 to 4 it is 4, 3, 2,
        // 1, and this hit makes it 1, 4, 3, 2. Storing 5 then drops 2, which is why 1 is a hit and
        // 2 a miss in the next calls.
        log += " | 1 " + cached(1);
        log += ", 5 " + cached(5);
        log += ", 1 " + cached(1);
        log += ", 2 " + cached(2);
        // Now 2, 1, 5, 4 are held: 3 was the oldest.
        log += ", 3 " + cached(3);
        // Another spelling of the same path, and a path outside the key.
        const std::string semantic_spelling = package.files.semantic_model_path;
        package.files.semantic_model_path = (package.folder / "." / "selfie_multiclass_exact_run40.onnx").string();
        // The added "." names the same file, so the path must be brought to one form before it
        // becomes part of the key.
        log += " | respelled " + cached(1);
        package.files.semantic_model_path = semantic_spelling;
        package.files.cv_provider_path = package.place("provider_copy.dll", test::read_file(CORV_CV_PROVIDER_PATH));
        log += ", provider path " + cached(1);
        // The kind is part of the key because it decides which steps run: an Other result has no
        // faces and must not answer a People run on the same frame.
        log += " | other kind " + cached(1, SubjectKind::Other);
        const std::string subject_path = package.files.subject_model_path;
        package.files.subject_model_path = package.place("subject_copy.onnx", test::kFakeSubjectModel);
        // The copy passes the same pinned digest, so the path alone causes the miss. Each path is
        // restored before the next one is changed, which keeps every miss down to a single
        // difference.
        log += ", subject path " + cached(1);
        package.files.subject_model_path = subject_path;
        const std::string task_path = package.files.face_task_path;
        package.files.face_task_path = package.place("task_copy.task", test::kFakeTaskBytes);
        log += ", task path " + cached(1);
        package.files.face_task_path = task_path;
        const std::string semantic_path = package.files.semantic_model_path;
        package.files.semantic_model_path = package.place("semantic_copy.onnx", test::kFakeSemanticLabelTwo);
        log += ", semantic path " + cached(1);
        package.files.semantic_model_path = semantic_path;
        return log;
    });
    EXPECT_EQ(out,
              "same buffers miss miss miss | 1 hit, 5 miss, 1 hit, 2 miss, 3 miss | respelled hit, provider path hit | "
              "other kind miss, subject path miss, task path miss, semantic path miss");
}

TEST(PortraitEngine, FaceWorkerReportsItsOwnEndAndTheSubjectFirst) {
    const auto matte = [] { return SubjectMatteResult(SubjectMatte{}); };
    // The return type is spelled out because a body that only throws would otherwise deduce
    // `void`.
    const auto throws = []() -> FaceLandmarkResult { throw std::runtime_error("inside the face step"); };
    // The exception must be caught on the worker: one that leaves a thread's function ends the
    // whole process. It comes back as a text, and the subject's result is kept.
    const auto panicked = run_subject_with_face_worker(matte, throws);
    EXPECT_TRUE(panicked.subject.has_value());
    EXPECT_EQ(panicked.face.error(), "Face worker panicked");

    const auto subject_fails = [] { return SubjectMatteResult(std::unexpected(std::string("subject failed"))); };
    const auto face_fails = [] { return FaceLandmarkResult(std::unexpected(std::string("face failed"))); };
    // Both failures are returned side by side. Neither hides the other at this level; the choice
    // between them is made by the engine.
    const auto both = run_subject_with_face_worker(subject_fails, face_fails);
    EXPECT_EQ(both.subject.error(), "subject failed");
    EXPECT_EQ(both.face.error(), "face failed");

    // The face step runs on a thread of its own, beside the subject step.
    std::thread::id face_thread;
    const auto on_worker = [&face_thread] {
        face_thread = std::this_thread::get_id();
        return FaceLandmarkResult(std::vector<std::uint8_t>(4, 0));
    };
    // The returned value comes from the worker, so by now it has finished and `face_thread` can be
    // read.
    EXPECT_TRUE(run_subject_with_face_worker(matte, on_worker).face.has_value());
    EXPECT_NE(face_thread, std::this_thread::get_id());

    // A thread the system refuses: the subject step still runs, and the face step never does.
    bool face_ran = false;
    const auto records_run = [&face_ran] {
        face_ran = true;
        return FaceLandmarkResult(std::vector<std::uint8_t>(4, 0));
    };
    // Takes the place of the thread starter and throws what `std::thread` throws when the system
    // has no thread to give.
    const auto refused = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const auto not_started = run_subject_with_face_worker(matte, records_run, refused);
    EXPECT_TRUE(not_started.subject.has_value());
    EXPECT_EQ(not_started.face.error(), "Face worker could not start");
    EXPECT_FALSE(face_ran);

    // Through the engine: the subject's text is the run's.
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord&) {
        // Both steps are made to fail with different texts. The subject model no longer matches
        // its digest, while the landmarker file matches but is no library. Only the subject's
        // message may come out, and `creates` stays 0 because no landmarker could be made from
        // that file.
        std::ofstream(package.files.subject_model_path, std::ios::app) << " ";
        package.place("libmediapipe.dll", "not a library\n");
        package.setup.digests.media_pipe = sha256_hex(std::string("not a library\n"));
        const std::string text = outcome(run_engine(package, 1));
        return text + " | face step ran " + std::to_string(landmarker_state().creates);
    });
    EXPECT_EQ(out, "Pinned asset SHA-256 mismatch | face step ran 0");
}

TEST(PortraitEngine, BrokenLandmarkerLockHoldsUntilAnotherLandmarkerReplacesIt) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord&) {
        std::string log = outcome(run_engine(package, 1));
        // Asks with the same paths and setup as the run before, so it gets the pooled landmarker
        // and not a second one. That makes the lock broken below the one the next runs will take.
        auto landmarker = acquire_face_landmarker(package.files.media_pipe_path, package.files.face_task_path,
                                                  package.setup);
        if (!landmarker) return landmarker.error();
        break_lock((*landmarker)->detection_lock());
        // Gives up the test's own reference. Kept, it would hold the old landmarker alive after
        // its replacement, and the final count would be 2 of 2 instead of 1 of 2.
        landmarker->reset();
        // Two runs, to show that a refusal does not clear the lock. Other paths do: the copy has
        // the same bytes and passes the same digest, but its new path makes the pool build a fresh
        // landmarker and close the old one.
        log += " | " + outcome(run_engine(package, 2)) + " | " + outcome(run_engine(package, 3));
        package.files.media_pipe_path = package.place("landmarker_copy.dll", test::read_file(CORV_FAKE_LANDMARKER_OK));
        log += " | " + outcome(run_engine(package, 4));
        log += " | landmarkers " + std::to_string(landmarker_state().landmarkers) + " of " +
               std::to_string(landmarker_state().creates);
        return log;
    });
    EXPECT_EQ(out,
              "ok faces 1 | Face session lock poisoned | Face session lock poisoned | ok faces 1 | landmarkers 1 of 2");
}

TEST(PortraitEngine, BrokenPoolRefusesEveryRunButNotTheCacheOrTheRelease) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord&) {
        const auto evidence = run_engine(package, 1);
        std::string log = outcome(evidence);
        // Frame 1 is already cached at this point and is still refused below, so a cached result
        // does not get a run past a broken pool.
        break_lock(portrait_runtime_pool().lock);
        log += " | " + outcome(run_engine(package, 1)) + " | " + outcome(run_engine(package, 2, SubjectKind::Other));
        // Storing and releasing have no error to return; they must simply finish with the lock in
        // this state. The run after them shows that the release does not repair it.
        if (evidence) store_cached_evidence("digest", SubjectKind::People, package.files, *evidence);
        release_portrait_runtime();
        log += " | stored and released; " + outcome(run_engine(package, 3));
        return log;
    });
    EXPECT_EQ(out, "ok faces 1 | Runtime pool poisoned | Runtime pool poisoned | stored and released; Runtime pool "
                   "poisoned");
}

// Libraries and copies are given as differences from the counts taken before the first run, so
// whatever was already loaded drops out and 0 means back to the start. The other numbers are the
// records' own live counts.
std::string left_alive(const FakeRuntimeRecord& record, int mapped_base, int held_base) {
    const FakeLandmarkerState& s = landmarker_state();
    return "sessions " + std::to_string(record.sessions) + " landmarker libraries " + std::to_string(s.libraries) +
           " landmarkers " + std::to_string(s.landmarkers) + " images " + std::to_string(s.images) + " results " +
           std::to_string(s.results) + " errors " + std::to_string(s.errors) + " libraries mapped " +
           std::to_string(test::mapped_copies() - mapped_base) + " copies " +
           std::to_string(test::held_copies() - held_base);
}

TEST(PortraitEngine, ReleaseAtExitLetsGoOfEveryComponent) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord& record) {
        // The stand-in runtime's own copy stays loaded for the process: it is the base.
        const int mapped = test::mapped_copies();
        const int held = test::held_copies();
        auto evidence = run_engine(package, 1);
        std::string log = outcome(evidence) + " | " + left_alive(record, mapped, held);
        // Empties the pool, but the evidence shares ownership of the provider. One mapped library
        // and one copy therefore remain until the evidence goes too.
        release_portrait_runtime();
        // The evidence still holds its provider.
        log += " | released: " + left_alive(record, mapped, held);
        // Overwriting the result with an error destroys the evidence and with it the last
        // reference to the provider, which brings both differences to 0.
        evidence = std::unexpected(std::string("dropped"));
        log += " | dropped: " + left_alive(record, mapped, held);
        const RuntimePool& pool = portrait_runtime_pool();
        log += pool.cache.empty() && !pool.provider && !pool.subject.session && !pool.face && !pool.semantic.session
                   ? " | pool empty"
                   : " | pool holds";
        return log;
    });
    EXPECT_EQ(out,
              "ok faces 1 | sessions 2 landmarker libraries 1 landmarkers 1 images 0 results 0 errors 0 libraries mapped "
              "2 copies 6 | released: sessions 0 landmarker libraries 0 landmarkers 0 images 0 results 0 errors 0 "
              "libraries mapped 1 copies 1 | dropped: sessions 0 landmarker libraries 0 landmarkers 0 images 0 results 0 "
              "errors 0 libraries mapped 0 copies 0 | pool empty");
}

TEST(PortraitEngine, RunInProgressKeepsItsComponentsThroughTheRelease) {
    const std::string out = in_engine_child([](EnginePackage& package, FakeRuntimeRecord& record) {
        const int mapped = test::mapped_copies();
        const int held = test::held_copies();
        // Without a face the run never needs the semantic model, so the subject session is the
        // only session in the counts.
        landmarker_state().faces = 0;
        __atomic_store_n(&record.hold_runs, 1, __ATOMIC_SEQ_CST);
        std::expected<PortraitEvidence, std::string> result = std::unexpected(std::string("not run"));
        std::thread run([&] { result = run_engine(package, 1); });
        // Held inside the subject model's run, with the face step done beside it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A closed result means that the detection is over and the landmarker is no longer in use.
        // Releasing earlier could find it still working, and the counts would depend on timing.
        while ((__atomic_load_n(&record.runs_entered, __ATOMIC_SEQ_CST) == 0 ||
                __atomic_load_n(&landmarker_state().result_closes, __ATOMIC_SEQ_CST) == 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Releases while another thread is inside a model run. The pool drops its references, but
        // the run has its own, so its session and provider stay usable until it ends.
        release_portrait_runtime();
        // The worker lets go of the landmarker as it ends, and the last reference closes it and then
        // unloads the library.
        while (__atomic_load_n(&landmarker_state().libraries, __ATOMIC_SEQ_CST) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string log = "held: " + left_alive(record, mapped, held);
        __atomic_store_n(&record.hold_runs, 0, __ATOMIC_SEQ_CST);
        run.join();
        log += " | " + outcome(result);
        // The finished run has already let go of its session; the evidence is what still holds the
        // provider, so it is dropped before the last count.
        result = std::unexpected(std::string("dropped"));
        log += " | ended: " + left_alive(record, mapped, held);
        return log;
    });
    // While held: the run's subject session (two copies), its provider (one copy, mapped); the
    // landmarker went with the release, its detection done.
    EXPECT_EQ(out,
              "held: sessions 1 landmarker libraries 0 landmarkers 0 images 0 results 0 errors 0 libraries mapped 1 "
              "copies 3 | ok faces 0 | ended: sessions 0 landmarker libraries 0 landmarkers 0 images 0 results 0 "
              "errors 0 libraries mapped 0 copies 0");
}

TEST(PortraitEngine, LibraryNamesNeverResolveToAnUnloadedCopy) {
    // A library loaded from a copy whose descriptor was then closed keeps its loader name; a new copy
    // on the same descriptor must not be handed that library.
    const std::string out = test::run_in_child([] {
        test::reset_fake_landmarker();
        auto stale = verify_pinned_file(CORV_FAKE_PROVIDER_NODILATE,
                                        sha256_hex(test::read_file(CORV_FAKE_PROVIDER_NODILATE)), 100'000'000);
        if (!stale) return "stale: " + stale.error();
        // The number is noted before `close`, as it is needed below to bring about the collision
        // on purpose.
        const int fd = stale->fd();
        if (::dlopen(stale->loader_path().c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) return std::string("no load");
        // Closing the descriptor does not unload the library. It stays mapped under the name it
        // was opened by, while the number becomes free for the next file.
        stale->close();
        auto fresh = verify_pinned_file(CORV_CV_PROVIDER_PATH, sha256_hex(test::read_file(CORV_CV_PROVIDER_PATH)),
                                        100'000'000);
        if (!fresh) return "fresh: " + fresh.error();
        // The new copy on the descriptor the stale library was opened by (where it usually lands).
        PinnedFile collided = std::move(*fresh);
        // A new descriptor normally gets the lowest free number, but that is not certain here. If
        // it landed elsewhere, `dup2` puts the same file on the old number, so the collision
        // happens either way.
        if (collided.fd() != fd) {
            if (::dup2(collided.fd(), fd) != fd) return std::string("no dup");
            collided = PinnedFile(fd, collided.size());
        }
        // `RTLD_NOLOAD` opens nothing new: it returns a handle only if the loader already knows
        // this name. A handle here proves that the name still leads to the old library.
        std::string log = ::dlopen(collided.loader_path().c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr ? "name taken"
                                                                                                     : "name free";
        // Must come before the real load. It moves the file to another descriptor when the name is
        // taken, and so changes both `fd()` and `loader_path()`; a path read earlier would be out
        // of date.
        if (auto claimed = claim_loader_name(collided); !claimed) return "claim: " + claimed.error();
        log += collided.fd() == fd ? ", kept" : ", moved";
        void* module = ::dlopen(collided.loader_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        // The old library was chosen because it lacks this function. Finding it proves that the
        // loader opened the new file and did not hand back the one it already had.
        log += module != nullptr && ::dlsym(module, "kv_cv_dilate640") != nullptr ? ", our provider" : ", stale library";
        return log;
    });
    EXPECT_EQ(out, "name taken, moved, our provider");
}

}  // namespace
}  // namespace corv
