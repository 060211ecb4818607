// The host's own portrait prerequisites: which files must be present, what counts as present, the
// engine's file list and the one sentence for the engine's load failures.

#include "portrait/runtime_prerequisites.hpp"

#include "common/test_file_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace corv {
namespace {

namespace fs = std::filesystem;

// Builds a scratch folder with the four files a check without people asks for. One byte each is
// enough, since the check accepts them whatever they contain, so a test can spoil one file and see
// the verdict change.
class RuntimePrerequisitesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("corv-assets");
        assets_ = folder_->path();
        for (const char* name : {"mi02_cv_provider.dll", "onnxruntime.dll", "onnxruntime_providers_shared.dll",
                                 "birefnet_lite_p12_512_fp32.onnx"}) {
            std::ofstream(assets_ / name) << "x";
        }
    }
    void TearDown() override { folder_.reset(); }
    // Folds the result into one string, ok or the refusal text, so a single comparison covers both
    // outcomes.
    std::string check(bool people) const {
        const auto checked = check_portrait_resource_files(assets_, people);
        return checked ? "ok" : checked.error();
    }
    std::optional<test::ScratchTestFolder> folder_;
    fs::path assets_;
};

TEST_F(RuntimePrerequisitesTest, FaceFilesAreNeededOnlyForPeople) {
    const std::string missing(kPortraitResourcesMissingText);
    EXPECT_EQ(check(false), "ok");
    EXPECT_EQ(check(true), missing);
    for (const char* name : {"libmediapipe.dll", "face_landmarker_exact_run40.task", "selfie_multiclass_exact_run40.onnx"}) {
        std::ofstream(assets_ / name) << "x";
    }
    EXPECT_EQ(check(true), "ok");
    EXPECT_TRUE(check_visual_cpp_runtime().has_value());
}

TEST_F(RuntimePrerequisitesTest, OnlyANonEmptyPlainFileIsPresent) {
    // Each case starts from a fresh folder, so the path is taken when it runs.
    const auto runtime = [this] { return assets_ / "onnxruntime.dll"; };
    // Each spoil leaves the other required files whole, so the refusal comes from the one it
    // touches: emptied, replaced by a folder, replaced by a link, or removed. The link points at a
    // non-empty plain file, so a check that followed links would accept it.
    const std::function<void()> spoils[] = {
        [&] { std::ofstream(runtime(), std::ios::trunc); },
        [&] {
            fs::remove(runtime());
            fs::create_directory(runtime());
        },
        [&] {
            fs::remove(runtime());
            std::ofstream(assets_ / "elsewhere.dll") << "x";
            fs::create_symlink(assets_ / "elsewhere.dll", runtime());
        },
        [&] { fs::remove(assets_ / "onnxruntime_providers_shared.dll"); },
    };
    for (const auto& spoil : spoils) {
        // The fixture has already run SetUp once, so the folder is dropped and rebuilt by hand
        // before each spoil; otherwise earlier damage could cause the refusal.
        TearDown();
        SetUp();
        spoil();
        EXPECT_EQ(check(false), kPortraitResourcesMissingText);
    }
}

TEST(RuntimePrerequisites, EngineFilesAndLoadFailures) {
    const PinnedRuntimeFiles files = pinned_runtime_paths("/pkg/MI02_Assets");
    // Compared by position, so the order counts as well as the names. The shared providers library
    // that the folder check needs is not in this list.
    const char* expected[] = {"mi02_cv_provider.dll", "onnxruntime.dll", "birefnet_lite_p12_512_fp32.onnx",
                              "libmediapipe.dll", "face_landmarker_exact_run40.task", "selfie_multiclass_exact_run40.onnx"};
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i], fs::path("/pkg/MI02_Assets") / expected[i]) << i;

    for (const char* text : {"Cannot load pinned native runtime", "Pinned native CV provider load refused",
                             "Pinned MediaPipe library could not load"}) {
        EXPECT_EQ(map_runtime_load_error(text), kPortraitRuntimeLoadText) << text;
        // One added full stop leaves the text unmapped: the match is on the whole sentence, not on
        // its beginning.
        EXPECT_EQ(map_runtime_load_error(std::string(text) + "."), std::string(text) + ".");
    }
    EXPECT_EQ(map_runtime_load_error("Pinned asset SHA-256 mismatch"), "Pinned asset SHA-256 mismatch");
}

}  // namespace
}  // namespace corv
