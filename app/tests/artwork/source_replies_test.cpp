// Packed masks (bit order, partial last byte, any non-zero byte counts) and the three reply texts.

#include "artwork/source_replies.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"

namespace corv {
namespace {

std::vector<std::uint8_t> naive_pack(const std::vector<std::uint8_t>& mask) {
    std::vector<std::uint8_t> out((mask.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] != 0) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1 << (i % 8)));
    }
    return out;
}

TEST(MaskBits, LeastSignificantBitFirst) {
    EXPECT_EQ(pack_mask_bits(std::vector<std::uint8_t>{1}), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(pack_mask_bits(std::vector<std::uint8_t>{0}), (std::vector<std::uint8_t>{0}));
    std::vector<std::uint8_t> nine(9, 0);
    nine[8] = 1;
    EXPECT_EQ(pack_mask_bits(nine), (std::vector<std::uint8_t>{0, 1}));
    nine[1] = 0x80;  // any non-zero byte is foreground
    nine[7] = 1;
    EXPECT_EQ(pack_mask_bits(nine), (std::vector<std::uint8_t>{0x82, 1}));
    EXPECT_EQ(pack_mask_bits_base64(nine), "ggE=");
    EXPECT_TRUE(pack_mask_bits(std::vector<std::uint8_t>{}).empty());

    std::mt19937 random(17);
    for (std::size_t n = 1; n < 100; n += 3) {
        std::vector<std::uint8_t> mask(n);
        for (auto& b : mask) b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 256 : 0);
        EXPECT_EQ(pack_mask_bits(mask), naive_pack(mask)) << n;
    }
}

SourcePreparation small_preparation() {
    SourcePreparation p;
    p.preparation = "source70y-v1";
    p.job_id = 41;
    p.width = 3;
    p.height = 3;
    p.native_ms = 2.5;
    p.stencil.mask = {0, 0, 0, 0, 0, 0, 0, 0, 1};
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
    p.artwork.level = 0.51;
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
