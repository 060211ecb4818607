// The three reply texts.

#include "artwork/source_replies.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

// Both masks hold nine entries, one for each pixel of the 3 x 3 size. The value is built anew on
// each call, so a test can change its fields freely.
SourcePreparation small_preparation() {
    SourcePreparation p;
    p.preparation = "source70y-v1";
    p.job_id = 41;
    p.width = 3;
    p.height = 3;
    p.native_ms = 2.5;
    // Nine entries are one more than a byte holds, so the packed form in the upload reply takes
    // two bytes. The single 1 comes last, so dropping the partial byte would lose it.
    p.stencil.mask = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    // JSON has no NaN, so the third point's x must come out as null, while whole coordinates keep
    // a decimal part, as in 1.0.
    p.stencil.paths = {{{1, 2}, {3.25, 4}, {NAN, 0}}};
    p.artwork.mask = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    return p;
}

TEST(SourceReplies, UploadFinish) {
    EXPECT_EQ(write_source_upload_reply(small_preparation()),
              R"({"schema":1,"jobId":41,"preparation":"source70y-v1","width":3,"height":3,)"
              R"("stencil":{"maskBits":"AAE=","paths":[[{"x":1.0,"y":2.0},{"x":3.25,"y":4.0},{"x":null,"y":0.0}]]},)"
              R"("artwork":{"maskBits":"/wE=","paths":[]},"nativeMs":2.5,"transport":"source-upload70y-v1"})");
}

TEST(SourceReplies, OneCallWithAndWithoutDiagnostics) {
    SourcePreparation p = small_preparation();
    // An infinite time has no JSON number either and must also become null.
    p.native_ms = INFINITY;
    const std::string plain = write_source_prepare_reply(p);
    EXPECT_EQ(plain,
              R"({"schema":1,"jobId":41,"preparation":"source70y-v1","width":3,"height":3,)"
              R"("stencil":{"mask":[0,0,0,0,0,0,0,0,1],"paths":[[{"x":1.0,"y":2.0},{"x":3.25,"y":4.0},{"x":null,"y":0.0}]]},)"
              R"("artwork":{"mask":[1,1,1,1,1,1,1,1,1],"paths":[]},"nativeMs":null})");

    PreparedDiagnostics d;
    d.initial = {1, 0};
    d.before_small = {0, 1};
    d.distance_bits = {0, 1065353216};
    d.raw_paths = {{{0.5, 0.5}, {1, 0.5}, {1, 1}}};
    p.artwork.diagnostics = d;
    // The level is set on the artwork, but the reply writes it inside the diagnostics; the plain
    // text above has no level.
    p.artwork.level = 0.51;
    // Parsing sorts object keys by name, so this comparison proves the contents but not the
    // written order, which the raw text is searched for below.
    auto traced = nlohmann::json::parse(write_source_prepare_reply(p));
    const auto& diagnostics = traced["artwork"]["diagnostics"];
    EXPECT_EQ(diagnostics.dump(),
              R"({"beforeSmall":[0,1],"distanceBits":[0,1065353216],"initial":[1,0],"level":0.51,)"
              R"("rawPaths":[[{"x":0.5,"y":0.5},{"x":1.0,"y":0.5},{"x":1.0,"y":1.0}]]})");
    const std::string text = write_source_prepare_reply(p);
    EXPECT_LT(text.find("\"initial\""), text.find("\"beforeSmall\""));
    EXPECT_LT(text.find("\"beforeSmall\""), text.find("\"distanceBits\""));
    EXPECT_LT(text.find("\"distanceBits\""), text.find("\"rawPaths\""));
    EXPECT_LT(text.find("\"rawPaths\""), text.find("\"level\""));
}

TEST(SourceReplies, PreviewKeysInByteOrder) {
    SourcePreview preview;
    // Nine set entries in a 9 x 1 strip pack to the same text as the 3 x 3 artwork mask above, so
    // row ends add no padding.
    preview.mask = std::vector<std::uint8_t>(9, 1);
    preview.job_id = 890'000'001;
    preview.width = 9;
    preview.height = 1;
    preview.native_ms = 0.125;
    EXPECT_EQ(write_source_preview_reply(preview),
              R"({"height":1,"jobId":890000001,"maskBits":"/wE=","nativeMs":0.125,"schema":1,)"
              R"("transport":"preview-mask70z-v1","width":9})");
}

}  // namespace
}  // namespace corv
